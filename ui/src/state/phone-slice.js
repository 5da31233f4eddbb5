// The phone: the health stream, the status refresh beside every phone read, the
// device switcher, and the backup tab's screen mode derived from them.
import { batch, computed } from "@preact/signals";
import { deriveScreenMode, emptyHealthStore, mergeHealthSnapshot, shouldLeaveDoneCard } from "./health.js";
import { previewHealth } from "./preview.js";
import { errorText } from "./job.js";
import { APP_VERSION } from "../build-settings.js";

export function createPhoneSlice(view) {
  const { actions, shell, invoke } = view;
  const s = view.own({ healthStore: emptyHealthStore(), healthLoading: true, deviceSwitching: false });
  // Status answers overtaken by a newer refresh are dropped.
  let statusGen = 0;

  function applyHealthSnapshot(snapshot) {
    const before = s.healthStore.value;
    const after = mergeHealthSnapshot(before, snapshot);
    if (after === before) return;
    batch(() => {
      s.healthStore.value = after;
      if (shouldLeaveDoneCard(before.health, after.health)) actions.leaveDoneCard();
    });
  }

  function applyPreview() {
    batch(() => {
      applyHealthSnapshot(previewHealth(s.healthStore.value.lastSeq + 1));
      actions.showPreviewAccount();
      actions.showPreviewLibrary();
      s.healthLoading.value = false;
    });
  }

  async function refreshPhoneHealth(quiet, force) {
    if (!quiet) s.healthLoading.value = true;
    actions.setBackupError("");
    if (!shell) return applyPreview();
    refreshStatuses();
    if (force && s.icloudStatus.value?.loggedIn) actions.queryCloudCount(true);
    try {
      applyHealthSnapshot(await invoke("get_phone_health", { force }));
    } catch (error) {
      actions.setBackupError(errorText(error));
    } finally {
      s.healthLoading.value = false;
    }
  }

  function onHealthEvent(payload) {
    batch(() => {
      applyHealthSnapshot(payload);
      s.healthLoading.value = false;
      if (payload?.driverRunning === true) actions.driverFound();
    });
    refreshStatuses();
  }

  async function refreshStatuses() {
    if (!shell) return;
    const mine = ++statusGen;
    const [status, defaultDir, version] = await Promise.allSettled([
      invoke("get_icloud_status"),
      invoke("get_default_dest_dir"),
      invoke("plugin:app|version"),
    ]);
    if (mine !== statusGen) return;
    const failed = [status, defaultDir].find((answer) => answer.status === "rejected");
    if (failed) {
      actions.setBackupError(errorText(failed.reason));
    } else {
      batch(() => {
        actions.applyIcloudStatus(status.value);
        actions.applyAppVersion(version.status === "fulfilled" ? version.value : APP_VERSION);
        actions.fillLibraryFolder(defaultDir.value);
      });
    }
    try {
      const driver = await invoke("get_driver_setup_status");
      if (mine === statusGen) actions.applyDriverStatus(driver);
    } catch {
      // The last known driver status stays.
    }
  }

  async function selectDevice(udid) {
    if (!udid || s.healthLoading.value || s.deviceSwitching.value) return;
    batch(() => {
      s.deviceSwitching.value = true;
      s.healthLoading.value = true;
      actions.setBackupError("");
    });
    try {
      if (shell) {
        applyHealthSnapshot(await invoke("select_apple_device", { udid }));
        actions.leaveDoneCard();
      }
    } catch (error) {
      actions.setBackupError(errorText(error));
    } finally {
      s.deviceSwitching.value = false;
      s.healthLoading.value = false;
    }
  }

  return {
    derived: {
      screenMode: computed(() =>
        deriveScreenMode(s.healthLoading.value, s.healthStore.value.health, s.icloudStatus.value),
      ),
    },
    actions: { applyHealthSnapshot, refreshPhoneHealth, onHealthEvent, refreshStatuses, selectDevice },
  };
}
