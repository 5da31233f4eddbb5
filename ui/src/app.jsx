import { signal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { invoke, shellPresent } from "./bridge.js";

// Shown until the shell answers, and kept when the version query fails.
const FALLBACK_VERSION = __PIXMOOR_VERSION__;

const appVersion = signal(FALLBACK_VERSION);

async function refreshVersion() {
  if (!shellPresent()) return;
  try {
    const version = await invoke("plugin:app|version");
    if (typeof version === "string" && version !== "") appVersion.value = version;
  } catch {
    // A failed query leaves the built-in version on screen.
  }
}

export function App() {
  useEffect(() => {
    refreshVersion();
  }, []);
  return (
    <main class="app">
      <header class="top-bar">
        <img class="brand-icon" src="/app-icon.png" alt="" />
        <span class="brand-name">Pixmoor</span>
      </header>
      <p class="version" data-testid="app-version">
        v{appVersion}
      </p>
    </main>
  );
}
