// The root view: the top bar over the current tab.
import { useEffect } from "preact/hooks";
import { TopBar } from "./views/top-bar.jsx";
import { BackupTab } from "./views/backup-tab.jsx";
import { OrganizeTab } from "./views/organize-tab.jsx";
import { SettingsTab } from "./views/settings-tab.jsx";
import { IcloudSheet } from "./views/icloud-sheet.jsx";

const PAGES = { backup: BackupTab, organize: OrganizeTab, settings: SettingsTab };

export function App({ app }) {
  useEffect(() => app.actions.mount(), [app]);
  const Page = PAGES[app.state.tab.value] ?? BackupTab;
  return (
    <div class="app">
      <TopBar app={app} />
      <main class="content">
        <Page app={app} />
      </main>
      <IcloudSheet app={app} />
    </div>
  );
}
