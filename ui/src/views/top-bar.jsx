import { inline, t } from "../text/index.js";

const TABS = [
  ["backup", "tabBackup"],
  ["organize", "tabOrganize"],
  ["settings", "tabSettings"],
];

export function TopBar({ app }) {
  const { state: s, actions } = app;
  const lang = s.lang.value;
  return (
    <header class="top-bar">
      <div class="brand">
        <img class="brand-icon" src="/app-icon.png" alt="" />
        <span class="brand-name">Pixmoor</span>
      </div>
      <nav class="tabs" role="tablist">
        {TABS.map(([tab, key]) => (
          <button
            type="button"
            role="tab"
            class={s.tab.value === tab ? "tab active" : "tab"}
            aria-selected={s.tab.value === tab}
            data-testid={`tab-${tab}`}
            onClick={() => actions.setTab(tab)}
          >
            {t(lang, key)}
          </button>
        ))}
      </nav>
      <div class="top-actions">
        <button type="button" class="chip-btn" data-testid="lang-toggle" onClick={actions.toggleLang}>
          {inline(lang, "langSwitch")}
        </button>
        <button type="button" class="chip-btn" data-testid="theme-toggle" onClick={actions.toggleTheme}>
          {t(lang, s.theme.value === "light" ? "darkMode" : "lightMode")}
        </button>
      </div>
    </header>
  );
}
