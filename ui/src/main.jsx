import { render } from "preact";
import { App } from "./app.jsx";
import { createAppView } from "./state/app-view.js";
import { shellPresent, invoke, listen } from "./bridge.js";
import "./style.css";

const app = createAppView({
  shell: shellPresent() ? { invoke, listen } : null,
  storage: (() => {
    try {
      return window.localStorage;
    } catch {
      return null;
    }
  })(),
  languageTag: navigator.language,
  setThemeAttribute: (theme) => document.documentElement.setAttribute("data-theme", theme),
  onWindowFocus: (handler) => {
    window.addEventListener("focus", handler);
    return () => window.removeEventListener("focus", handler);
  },
});

render(<App app={app} />, document.getElementById("root"));
