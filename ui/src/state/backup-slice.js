// The backup tab's run: the two source cards, the start, the running card's
// progress and the done card, and the tab's error line.
import { batch } from "@preact/signals";
import { backupSources, buildBackupRequest } from "./backup.js";
import { startProgress } from "./format.js";
import { errorText, tabRun } from "./job.js";

export function createBackupSlice(view) {
  const { derived, actions, shell, invoke, text, delay } = view;
  const s = view.own({
    localSourceOn: true,
    cloudSourceOn: true,
    backupView: "ready",
    backupProgress: startProgress("local"),
    backupResult: null,
    backupError: "",
  });

  function leaveDoneCard() {
    if (s.backupView.value !== "done") return;
    batch(() => {
      s.backupView.value = "ready";
      s.backupResult.value = null;
    });
  }

  const backupRun = tabRun({ view: s.backupView, error: s.backupError, result: s.backupResult });
  async function startBackup(skipCloud = false) {
    if (s.backupView.value === "running") return;
    const h = s.healthStore.value.health;
    const status = s.icloudStatus.value;
    const sources = backupSources({
      mode: derived.screenMode.value,
      health: h,
      icloudStatus: status,
      localSourceOn: s.localSourceOn.value,
      cloudSourceOn: s.cloudSourceOn.value,
    });
    const includeLocal = sources.includeLocal;
    const includeIcloud = sources.includeIcloud && !skipCloud;
    s.backupError.value = "";
    // Originals that only iCloud holds wait for a sign-in, or for the sheet's skip link.
    if (!skipCloud && h?.icloudOnlyOriginals > 0 && status && !status.loggedIn && s.cloudSourceOn.value) {
      actions.openIcloudSheet();
      return;
    }
    if (!includeLocal && !includeIcloud) {
      s.backupError.value = text("sourceTapHint");
      return;
    }
    const req = buildBackupRequest({
      destRoot: s.destRoot.value,
      stagingDir: s.stagingDir.value,
      skipLiveClips: s.skipLiveClips.value,
      includeLocal,
      includeIcloud,
      lang: s.lang.value,
      organizeOptions: derived.organizeOptions.value,
      health: h,
    });
    await backupRun(
      async () => {
        if (shell) return invoke("run_full_safe_backup", { req });
        await delay(1200);
        return null;
      },
      {
        start: () =>
          (s.backupProgress.value = {
            stage: includeLocal ? "local" : "icloud",
            percent: 5,
            current: 0,
            total: 1,
            message: text("kickerRunning"),
          }),
        done: (answer) => {
          if (typeof answer?.icloudTotalSeen === "number") actions.setCloudTotal(answer.icloudTotalSeen);
          actions.refreshGeoStatus();
        },
      },
    );
  }

  function backupBack() {
    s.backupView.value = "ready";
    return actions.refreshPhoneHealth(false, false);
  }

  // Both done cards open the archive; a failure shows on the backup tab.
  async function openLibraryFolder() {
    if (!shell) return;
    try {
      await invoke("open_folder_in_explorer", { path: s.destRoot.value });
    } catch (error) {
      s.backupError.value = errorText(error);
    }
  }

  return {
    actions: {
      startBackup,
      backupBack,
      leaveDoneCard,
      openLibraryFolder,
      setBackupError: (message) => (s.backupError.value = message),
      setLocalSourceOn: (on) => (s.localSourceOn.value = on),
      setCloudSourceOn: (on) => (s.cloudSourceOn.value = on),
      showBackupProgress: (payload) => (s.backupProgress.value = payload),
    },
  };
}
