// AppView: the one root state of the page and every routine that changes it.
// Screens read the signals and call the routines; nothing else holds state.
import { batch, effect, signal } from "@preact/signals";
import { t } from "../text/index.js";
import { buildOrganizeOptions } from "./rules.js";
import { emptyHealthStore, mergeHealthSnapshot, shouldLeaveDoneCard } from "./health.js";
import {
  readSavedSettings,
  safeStorage,
  writeConnectionMode,
  writeDest,
  writeLocalSource,
  writeRules,
  writeStaging,
} from "./settings.js";
import {
  PREVIEW_SOURCE,
  previewGeoStatus,
  previewHealth,
  previewIcloudStatus,
  previewOrganizeResult,
  previewReorganizeResult,
  previewScan,
} from "./preview.js";
import { isBlank } from "./blank.js";
import { APP_VERSION } from "../build-settings.js";

export const languageFromTag = (tag) =>
  typeof tag === "string" && tag.toLowerCase().startsWith("zh") ? "zh" : "en";

const startProgress = (stage) => ({ stage, percent: 0, current: 0, total: 1, message: "" });

// The core rejects with its own text; anything else (a broken bridge) is shown
// as plainly as it can be.
export const errorText = (error) =>
  typeof error === "string" ? error : error?.message ? String(error.message) : String(error);


const DRAG_EVENTS = ["enter", "over", "drop", "leave"];

// Every field of the root view, with its start value.
function createFields(saved, lang) {
  const fields = {
    lang,
    theme: "light",
    tab: "backup",
    healthStore: emptyHealthStore(),
    healthLoading: true,
    icloudStatus: null,
    cloudTotal: null,
    cloudCountBusy: false,
    cloudCountError: "",
    cloudCountKey: "",
    driverStatus: null,
    driverInstalling: false,
    driverProgress: null,
    driverError: "",
    destRoot: saved.destRoot,
    stagingDir: saved.stagingDir,
    dateLayout: saved.dateLayout,
    namingMode: saved.namingMode,
    groupByLocation: saved.groupByLocation,
    groupByAlbum: saved.groupByAlbum,
    skipLiveClips: true,
    connectionMode: saved.connectionMode,
    icloudRegion: lang === "zh" ? "cn" : "com",
    destCheck: null,
    appVersion: APP_VERSION,
    localSourceOn: true,
    cloudSourceOn: true,
    deviceSwitching: false,
    backupView: "ready",
    backupProgress: startProgress("local"),
    backupResult: null,
    backupError: "",
    openSheet: null,
    accountInput: "",
    passwordInput: "",
    codeStep: false,
    codeDigits: ["", "", "", "", "", ""],
    icloudBusy: false,
    icloudMessage: "",
    logoutError: "",
    icloudRequestGen: 0,
    // Organize tab.
    localSource: saved.localSource,
    scanResult: null,
    scanBusy: false,
    organizeView: "ready",
    dragOver: false,
    organizeProgress: startProgress("organize"),
    organizeResult: null,
    organizeError: "",
    // Settings: reorganize.
    reorganizeConfirm: false,
    reorganizeBusy: false,
    reorganizeResult: null,
    reorganizeError: "",
    // Settings: geo pack, rebuild, updates, diagnostics.
    geoStatus: null,
    geoBusy: false,
    geoError: "",
    rebuildConfirm: false,
    rebuildBusy: false,
    rebuildResult: null,
    rebuildError: "",
    updateCheckBusy: false,
    updateInstallBusy: false,
    updateNote: "",
    pendingUpdate: null,
    diagBusy: false,
    diagNote: "",
    diagError: "",
  };
  return Object.fromEntries(Object.entries(fields).map(([name, value]) => [name, signal(value)]));
}

// env: { shell: {invoke, listen} or null, storage, languageTag, setThemeAttribute(theme),
//        onWindowFocus(handler) -> remove, delay(ms) -> Promise }
export function createAppView(env) {
  const store = safeStorage(env.storage);
  const s = createFields(readSavedSettings(store), languageFromTag(env.languageTag));
  const shell = env.shell ?? null;
  const delay = env.delay ?? ((ms) => new Promise((resolve) => setTimeout(resolve, ms)));
  const invoke = (cmd, args = {}) => shell.invoke(cmd, args);
  const text = (key) => t(s.lang.value, key);
  // Answers that are overtaken by a newer request of their kind are dropped.
  const gen = { status: 0, scan: 0, destCheck: 0 };

  const health = () => s.healthStore.value.health;
  const organizeOptions = () =>
    buildOrganizeOptions({
      lang: s.lang.value,
      dateLayout: s.dateLayout.value,
      namingMode: s.namingMode.value,
      skipLiveClips: s.skipLiveClips.value,
      groupByLocation: s.groupByLocation.value,
      groupByAlbum: s.groupByAlbum.value,
    });

  // ---- Phone health --------------------------------------------------------

  function applyHealthSnapshot(snapshot) {
    const before = s.healthStore.value;
    const after = mergeHealthSnapshot(before, snapshot);
    if (after === before) return;
    batch(() => {
      s.healthStore.value = after;
      if (s.backupView.value === "done" && shouldLeaveDoneCard(before.health, after.health)) {
        s.backupView.value = "ready";
        s.backupResult.value = null;
      }
    });
  }

  function applyPreview() {
    batch(() => {
      applyHealthSnapshot(previewHealth(s.healthStore.value.lastSeq + 1));
      s.icloudStatus.value = previewIcloudStatus;
      s.cloudTotal.value = 32;
      if (s.destRoot.value === "") s.destRoot.value = "Pictures/Pixmoor";
      s.healthLoading.value = false;
    });
  }

  async function refreshPhoneHealth(quiet, force) {
    if (!quiet) s.healthLoading.value = true;
    s.backupError.value = "";
    if (!shell) return applyPreview();
    refreshStatuses();
    if (force && s.icloudStatus.value?.loggedIn) queryCloudCount(true);
    try {
      applyHealthSnapshot(await invoke("get_phone_health", { force }));
    } catch (error) {
      s.backupError.value = errorText(error);
    } finally {
      s.healthLoading.value = false;
    }
  }

  function onHealthEvent(payload) {
    batch(() => {
      applyHealthSnapshot(payload);
      s.healthLoading.value = false;
      if (payload?.driverRunning === true) {
        s.driverInstalling.value = false;
        s.driverProgress.value = null;
        s.driverError.value = "";
      }
    });
    refreshStatuses();
  }

  async function refreshStatuses() {
    if (!shell) return;
    const mine = ++gen.status;
    const [status, defaultDir, version] = await Promise.allSettled([
      invoke("get_icloud_status"),
      invoke("get_default_dest_dir"),
      invoke("plugin:app|version"),
    ]);
    if (mine !== gen.status) return;
    const failed = [status, defaultDir].find((answer) => answer.status === "rejected");
    if (failed) {
      s.backupError.value = errorText(failed.reason);
    } else {
      applyStatuses(status.value, defaultDir.value, version);
    }
    try {
      const driver = await invoke("get_driver_setup_status");
      if (mine === gen.status) s.driverStatus.value = driver;
    } catch {
      // The last known driver status stays.
    }
  }

  function applyStatuses(icloud, defaultDir, version) {
    batch(() => {
      s.icloudStatus.value = icloud;
      const v = version.status === "fulfilled" ? version.value : APP_VERSION;
      if (typeof v === "string" && v !== "") s.appVersion.value = v;
      if (typeof defaultDir === "string" && defaultDir !== "" && isBlank(s.destRoot.value)) {
        s.destRoot.value = defaultDir;
      }
      const username = typeof icloud?.username === "string" ? icloud.username : "";
      if (username !== "" && s.accountInput.value === "") s.accountInput.value = username;
      if ((icloud?.loggedIn || username !== "") && (icloud?.domain === "com" || icloud?.domain === "cn")) {
        s.icloudRegion.value = icloud.domain;
      }
      if (icloud?.loggedIn) {
        const key = `${username}|${icloud.domain}`;
        if (typeof icloud.cloudTotalItems === "number") {
          s.cloudTotal.value = icloud.cloudTotalItems;
          s.cloudCountKey.value = key;
        } else if (s.cloudCountKey.value !== key) {
          queryCloudCount(false, key);
        }
      } else {
        s.cloudCountKey.value = "";
        s.cloudTotal.value = null;
      }
    });
  }

  async function queryCloudCount(force = false, key) {
    if (!shell) return;
    if (key !== undefined) s.cloudCountKey.value = key;
    s.cloudCountBusy.value = true;
    s.cloudCountError.value = "";
    try {
      const answer = await invoke("get_icloud_cloud_count", {
        force,
        skipLiveClips: s.skipLiveClips.value,
      });
      if (typeof answer?.totalItems === "number") s.cloudTotal.value = answer.totalItems;
      if (typeof answer?.error === "string" && answer.error !== "") {
        s.cloudCountError.value = answer.error;
      }
    } catch (error) {
      s.cloudCountError.value = errorText(error);
    } finally {
      s.cloudCountBusy.value = false;
    }
  }

  async function selectDevice(udid) {
    if (!udid || s.healthLoading.value || s.deviceSwitching.value) return;
    batch(() => {
      s.deviceSwitching.value = true;
      s.healthLoading.value = true;
      s.backupError.value = "";
    });
    try {
      if (shell) {
        applyHealthSnapshot(await invoke("select_apple_device", { udid }));
        if (s.backupView.value === "done") {
          s.backupView.value = "ready";
          s.backupResult.value = null;
        }
      }
    } catch (error) {
      s.backupError.value = errorText(error);
    } finally {
      s.deviceSwitching.value = false;
      s.healthLoading.value = false;
    }
  }

  function openIcloudSheet() {
    batch(() => {
      s.codeStep.value = false;
      s.icloudMessage.value = "";
      s.openSheet.value = "icloud";
    });
  }

  // ---- Archive, geo pack and destination -----------------------------------

  async function refreshGeoStatus(destRoot = s.destRoot.value, preferZh = s.lang.value === "zh") {
    if (!shell) {
      s.geoStatus.value = previewGeoStatus;
      return;
    }
    try {
      s.geoStatus.value = await invoke("get_geo_pack_status", { destRoot, preferZh });
    } catch {
      // Not shown: the last status stays.
    }
  }

  async function checkDestination(destRoot) {
    const mine = ++gen.destCheck;
    if (!shell || isBlank(destRoot)) {
      s.destCheck.value = null;
      return;
    }
    let answer = null;
    try {
      answer = await invoke("check_dest_filesystem_cmd", { destRoot });
    } catch {
      answer = null;
    }
    if (mine === gen.destCheck && s.destRoot.value === destRoot) s.destCheck.value = answer;
  }

  // A dialog answer: a path, or null when the user cancelled.
  const openDialog = (options) => invoke("plugin:dialog|open", { options });
  const pickedPath = (answer) => (typeof answer === "string" && answer !== "" ? answer : null);

  async function pickFolderInto(field) {
    if (!shell) return;
    try {
      const path = pickedPath(await openDialog({ directory: true, multiple: false }));
      if (path) s[field].value = path;
    } catch (error) {
      s.backupError.value = errorText(error);
    }
  }
  const pickLibraryFolder = () => pickFolderInto("destRoot");
  const pickStagingFolder = () => pickFolderInto("stagingDir");

  async function setConnectionMode(mode) {
    s.connectionMode.value = mode;
    writeConnectionMode(store, mode);
    if (!shell) return;
    try {
      await invoke("set_connection_preference", { mode });
    } catch (error) {
      s.backupError.value = errorText(error);
      return;
    }
    await refreshPhoneHealth(false, true);
  }

  // ---- Organize tab --------------------------------------------------------

  async function scanFolder(path) {
    if (isBlank(path)) return;
    const mine = ++gen.scan;
    batch(() => {
      s.scanBusy.value = true;
      s.organizeError.value = "";
    });
    try {
      const answer = shell
        ? await invoke("scan_local_folder_cmd", {
            sourceDir: path,
            skipLiveClips: s.skipLiveClips.value,
          })
        : previewScan(path);
      if (mine !== gen.scan) return;
      batch(() => {
        // A file stands for the folder that holds it; the core says which.
        if (typeof answer?.sourceDir === "string" && answer.sourceDir !== "" && answer.sourceDir !== path) {
          s.localSource.value = answer.sourceDir;
        }
        s.scanResult.value = answer;
      });
    } catch (error) {
      if (mine !== gen.scan) return;
      batch(() => {
        s.organizeError.value = errorText(error);
        s.scanResult.value = null;
      });
    } finally {
      if (mine === gen.scan) s.scanBusy.value = false;
    }
  }

  function takeSource(path) {
    batch(() => {
      s.localSource.value = path;
      s.organizeView.value = "ready";
    });
    scanFolder(path);
  }

  async function pickSourceFolder() {
    if (!shell) return takeSource(PREVIEW_SOURCE);
    try {
      const path = pickedPath(await openDialog({ directory: true, multiple: false }));
      if (path) takeSource(path);
    } catch (error) {
      s.organizeError.value = errorText(error);
    }
  }

  const dropsWelcome = () => s.tab.value === "organize" && s.organizeView.value === "ready";

  function onDrag(kind, payload) {
    if (!dropsWelcome()) {
      s.dragOver.value = false;
      return;
    }
    if (kind === "enter" || kind === "over") s.dragOver.value = true;
    else if (kind === "leave") s.dragOver.value = false;
    else if (kind === "drop") {
      s.dragOver.value = false;
      const first = Array.isArray(payload?.paths) ? payload.paths[0] : undefined;
      if (typeof first === "string" && first !== "") takeSource(first);
    }
  }

  async function startOrganize() {
    if (isBlank(s.localSource.value) || isBlank(s.destRoot.value)) return;
    const scanned = s.scanResult.value?.totalMedia;
    batch(() => {
      s.organizeError.value = "";
      s.organizeView.value = "running";
      s.organizeProgress.value = {
        stage: "organize",
        percent: 8,
        current: 0,
        total: scanned ? scanned : 1,
        message: text("orgRunningTitle"),
      };
    });
    try {
      let answer;
      if (shell) {
        answer = await invoke("run_local_organize", {
          sourceDir: s.localSource.value,
          destRoot: s.destRoot.value,
          options: organizeOptions(),
        });
      } else {
        await delay(900);
        answer = previewOrganizeResult(s.destRoot.value, s.groupByLocation.value);
      }
      batch(() => {
        s.organizeResult.value = answer;
        s.organizeView.value = "done";
      });
      refreshGeoStatus();
    } catch (error) {
      batch(() => {
        s.organizeError.value = errorText(error);
        s.organizeView.value = "ready";
      });
    }
  }

  function organizeBack() {
    s.organizeView.value = "ready";
    if (s.localSource.value !== "") scanFolder(s.localSource.value);
  }

  async function openLibraryFolder() {
    if (!shell) return;
    try {
      await invoke("open_folder_in_explorer", { path: s.destRoot.value });
    } catch (error) {
      s.backupError.value = errorText(error);
    }
  }

  // ---- Settings: reorganize -------------------------------------------------

  function askReorganize() {
    batch(() => {
      s.reorganizeResult.value = null;
      s.reorganizeError.value = "";
      s.reorganizeConfirm.value = true;
    });
  }

  async function reorganizeArchive() {
    if (isBlank(s.destRoot.value)) return;
    batch(() => {
      s.reorganizeBusy.value = true;
      s.reorganizeError.value = "";
      s.reorganizeResult.value = null;
    });
    try {
      let answer;
      if (shell) {
        answer = await invoke("reorganize_existing_archive_cmd", {
          destRoot: s.destRoot.value,
          options: organizeOptions(),
        });
      } else {
        await delay(300);
        answer = previewReorganizeResult;
      }
      batch(() => {
        s.reorganizeResult.value = answer;
        s.reorganizeConfirm.value = false;
      });
    } catch (error) {
      s.reorganizeError.value = errorText(error);
    } finally {
      s.reorganizeBusy.value = false;
    }
  }

  // ---- Mount -----------------------------------------------------------------

  // Runs the start-up in its order and answers the function that undoes it.
  function mount() {
    const undo = [];
    const keep = (fn) => undo.push(fn);
    let mounted = true;
    keep(effect(() => env.setThemeAttribute?.(s.theme.value)));
    keep(effect(() => writeDest(store, s.destRoot.value)));
    keep(effect(() => writeStaging(store, s.stagingDir.value)));
    keep(
      effect(() =>
        writeRules(store, {
          dateLayout: s.dateLayout.value,
          namingMode: s.namingMode.value,
          groupByLocation: s.groupByLocation.value,
          groupByAlbum: s.groupByAlbum.value,
        }),
      ),
    );
    keep(effect(() => writeLocalSource(store, s.localSource.value)));
    keep(effect(() => void checkDestination(s.destRoot.value)));
    keep(effect(() => void refreshGeoStatus(s.destRoot.value, s.lang.value === "zh")));
    // Drops are for the organize form only.
    keep(
      effect(() => {
        if (!dropsWelcome()) s.dragOver.value = false;
      }),
    );

    if (!shell) {
      refreshPhoneHealth(false, false);
      return () => undo.forEach((fn) => fn());
    }
    invoke("set_connection_preference", { mode: s.connectionMode.value })
      .catch(() => {})
      .then(() => refreshPhoneHealth(false, false));

    const subscriptions = [
      ["device-health-changed", (payload) => onHealthEvent(payload)],
      ["backup-progress", (payload) => (s.backupProgress.value = payload)],
      ["organize-progress", (payload) => (s.organizeProgress.value = payload)],
      ["driver-install-progress", (payload) => (s.driverProgress.value = payload)],
    ];
    for (const [event, apply] of subscriptions) listenWhileMounted(event, apply);
    keep(
      env.onWindowFocus?.(() => {
        if (s.backupView.value !== "running") refreshPhoneHealth(true, false);
      }) ?? (() => {}),
    );
    for (const kind of DRAG_EVENTS) {
      listenWhileMounted(`shell://drag-${kind}`, (payload) => onDrag(kind, payload));
    }

    function listenWhileMounted(event, apply) {
      shell
        .listen(event, ({ payload }) => {
          if (mounted) apply(payload);
        })
        .then((stop) => (mounted ? keep(stop) : stop()))
        .catch(() => {});
    }
    return () => {
      mounted = false;
      undo.forEach((fn) => fn());
    };
  }

  const actions = {
    mount,
    toggleLang: () => (s.lang.value = s.lang.value === "zh" ? "en" : "zh"),
    toggleTheme: () => (s.theme.value = s.theme.value === "light" ? "dark" : "light"),
    setTab: (tab) => (s.tab.value = tab),
    refreshPhoneHealth,
    refreshStatuses,
    queryCloudCount,
    refreshGeoStatus,
    applyHealthSnapshot,
    onHealthEvent,
    onDrag,
    selectDevice,
    openIcloudSheet,
    pickLibraryFolder,
    pickStagingFolder,
    setConnectionMode,
    scanFolder,
    pickSourceFolder,
    startOrganize,
    organizeBack,
    openLibraryFolder,
    askReorganize,
    cancelReorganize: () => (s.reorganizeConfirm.value = false),
    reorganizeArchive,
    organizeOptions,
  };
  return { state: s, actions };
}
