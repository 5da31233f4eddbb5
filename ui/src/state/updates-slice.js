// The settings' app group: the program's version, the update check and install,
// and the diagnostics export.
import { batch } from "@preact/signals";
import { PREVIEW_DIAGNOSTICS_PATH } from "./preview.js";
import { job } from "./job.js";
import { APP_VERSION } from "../build-settings.js";

export function createUpdatesSlice(view) {
  const { derived, shell, invoke, text } = view;
  const s = view.own({
    appVersion: APP_VERSION,
    updateCheckBusy: false,
    updateInstallBusy: false,
    updateNote: "",
    pendingUpdate: null,
    diagBusy: false,
    diagNote: "",
    diagError: "",
  });

  const upToDateNote = () => `${text("updateUpToDate")} (v${s.appVersion.value})`;

  // The update row's one line carries the check's answer and its failure.
  const checkJob = job({ busy: s.updateCheckBusy, error: s.updateNote });
  async function checkForUpdate() {
    if (!shell) {
      s.updateNote.value = upToDateNote();
      return;
    }
    if (s.updateCheckBusy.value) return;
    await checkJob(
      async () => {
        const previous = s.pendingUpdate.value;
        if (previous) {
          s.pendingUpdate.value = null;
          await invoke("plugin:resources|close", { rid: previous.rid }).catch(() => {});
        }
        return invoke("plugin:updater|check", {});
      },
      {
        done: (update) => {
          if (update && typeof update === "object") {
            s.pendingUpdate.value = update;
            s.updateNote.value = `${text("updateAvailable")}: v${update.version}`;
          } else {
            s.updateNote.value = upToDateNote();
          }
        },
        failure: () => text("updateUnavailable"),
      },
    );
  }

  async function installUpdate() {
    const update = s.pendingUpdate.value;
    if (!shell || !update || derived.longJobRunning.value || s.updateInstallBusy.value) return;
    batch(() => {
      s.updateInstallBusy.value = true;
      s.updateNote.value = "";
    });
    try {
      await invoke("plugin:updater|download_and_install", { rid: update.rid });
      await invoke("plugin:process|restart");
      // Busy until the program restarts and this page goes with it.
    } catch {
      batch(() => {
        s.updateNote.value = text("updateDownloadErr");
        s.updateInstallBusy.value = false;
      });
    }
  }

  const diagJob = job({ busy: s.diagBusy, error: s.diagError });
  async function exportDiagnostics() {
    if (!shell) {
      batch(() => {
        s.diagError.value = "";
        s.diagNote.value = `${text("diagExportedOk")}: ${PREVIEW_DIAGNOSTICS_PATH}`;
      });
      return;
    }
    if (s.diagBusy.value) return;
    await diagJob(() => invoke("export_diagnostics_cmd", { destRoot: s.destRoot.value }), {
      start: () => (s.diagNote.value = ""),
      done: (answer) => (s.diagNote.value = `${text("diagExportedOk")}: ${answer?.savedPath ?? ""}`),
    });
  }

  function applyAppVersion(version) {
    if (typeof version === "string" && version !== "") s.appVersion.value = version;
  }

  return { actions: { applyAppVersion, checkForUpdate, installUpdate, exportDiagnostics } };
}
