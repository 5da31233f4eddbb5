// AppView: the one root state of the page and every routine that changes it.
// Screens read the signals and call the routines; nothing else holds state.
import { batch, effect, signal } from "@preact/signals";
import { t } from "../text/index.js";
import { buildOrganizeOptions, pathPreview } from "./rules.js";
import {
  deriveScreenMode,
  emptyHealthStore,
  mergeHealthSnapshot,
  shouldLeaveDoneCard,
} from "./health.js";
import { backupSources, buildBackupRequest } from "./backup.js";
import { backspaceInBox, codeComplete, emptyCode, pasteIntoBoxes, typeIntoBox } from "./code-boxes.js";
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
  PREVIEW_DIAGNOSTICS_PATH,
  previewOrganizeResult,
  previewRebuildResult,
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
    codeDigits: emptyCode(),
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
  // Where the current rules file a photo and a video, as the settings and organize tabs show it.
  const filingPreview = () =>
    pathPreview({
      destRoot: s.destRoot.value,
      stagingDir: s.stagingDir.value,
      dateLayout: s.dateLayout.value,
      namingMode: s.namingMode.value,
      groupByLocation: s.groupByLocation.value,
      groupByAlbum: s.groupByAlbum.value,
      lang: s.lang.value,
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

  // One count at a time: a count is a whole dry run of the downloader, so a
  // request while one runs shares its answer.
  let countInFlight = null;
  function queryCloudCount(force = false, key) {
    if (!shell) return Promise.resolve();
    if (key !== undefined) s.cloudCountKey.value = key;
    if (countInFlight) return countInFlight;
    batch(() => {
      s.cloudCountBusy.value = true;
      s.cloudCountError.value = "";
    });
    countInFlight = (async () => {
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
        countInFlight = null;
      }
    })();
    return countInFlight;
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

  // ---- Backup run ------------------------------------------------------------

  const screenMode = () => deriveScreenMode(s.healthLoading.value, health(), s.icloudStatus.value);

  async function startBackup(skipCloud = false) {
    if (s.backupView.value === "running") return;
    const h = health();
    const status = s.icloudStatus.value;
    const sources = backupSources({
      mode: screenMode(),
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
      openIcloudSheet();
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
      organizeOptions: organizeOptions(),
      health: h,
    });
    batch(() => {
      s.backupView.value = "running";
      s.backupProgress.value = {
        stage: includeLocal ? "local" : "icloud",
        percent: 5,
        current: 0,
        total: 1,
        message: text("kickerRunning"),
      };
    });
    if (!shell) {
      await delay(1200);
      batch(() => {
        s.backupResult.value = null;
        s.backupView.value = "done";
      });
      return;
    }
    try {
      const answer = await invoke("run_full_safe_backup", { req });
      batch(() => {
        s.backupResult.value = answer;
        if (typeof answer?.icloudTotalSeen === "number") s.cloudTotal.value = answer.icloudTotalSeen;
        s.backupView.value = "done";
      });
      refreshGeoStatus();
    } catch (error) {
      batch(() => {
        s.backupError.value = errorText(error);
        s.backupView.value = "ready";
      });
    }
  }

  function backupBack() {
    s.backupView.value = "ready";
    return refreshPhoneHealth(false, false);
  }

  // ---- iCloud sheet ----------------------------------------------------------

  // Every request and every close moves the generation on; an answer sent
  // under an older one is dropped whole.
  const nextIcloudGen = () => ++s.icloudRequestGen.value;
  const stillCurrent = (g) => s.icloudRequestGen.value === g;
  const previewRefusal = (cmd) => Promise.reject(`Command ${cmd} needs the Pixmoor shell`);

  async function afterAuthenticated() {
    batch(() => {
      s.codeStep.value = false;
      s.openSheet.value = null;
      s.passwordInput.value = "";
      s.cloudCountKey.value = "";
    });
    await refreshPhoneHealth(false, false);
    queryCloudCount(true);
  }

  async function submitSignIn() {
    if (s.icloudBusy.value || s.accountInput.value === "" || s.passwordInput.value === "") return;
    const g = nextIcloudGen();
    batch(() => {
      s.icloudBusy.value = true;
      s.icloudMessage.value = "";
      s.logoutError.value = "";
    });
    const args = { username: s.accountInput.value, password: s.passwordInput.value, domain: s.icloudRegion.value };
    const request = shell ? invoke("icloud_login", args) : previewRefusal("icloud_login");
    // The password is on its way to the core; the page keeps no copy of it.
    s.passwordInput.value = "";
    try {
      const answer = await request;
      if (!stillCurrent(g)) {
        // The sheet moved on, but the core may now hold a sign-in waiting for a
        // code that nobody will type: stop it, unless a newer sign-in is alive.
        if (answer?.status === "mfa_required" && !s.icloudBusy.value && !s.codeStep.value) {
          invoke("icloud_cancel_mfa").catch(() => {});
        }
        return;
      }
      s.icloudMessage.value = typeof answer?.message === "string" ? answer.message : "";
      if (answer?.status === "mfa_required") {
        batch(() => {
          s.codeStep.value = true;
          s.codeDigits.value = emptyCode();
        });
      } else if (answer?.status === "authenticated") {
        await afterAuthenticated();
      }
    } catch (error) {
      if (stillCurrent(g)) s.icloudMessage.value = errorText(error);
    } finally {
      if (stillCurrent(g)) s.icloudBusy.value = false;
    }
  }

  async function submitCode() {
    if (s.icloudBusy.value || !codeComplete(s.codeDigits.value)) return;
    const g = nextIcloudGen();
    batch(() => {
      s.icloudBusy.value = true;
      s.icloudMessage.value = "";
    });
    const code = s.codeDigits.value.join("");
    try {
      const answer = await (shell ? invoke("icloud_submit_mfa", { code }) : previewRefusal("icloud_submit_mfa"));
      if (!stillCurrent(g)) return;
      s.icloudMessage.value = typeof answer?.message === "string" ? answer.message : "";
      if (answer?.status === "authenticated") await afterAuthenticated();
      else s.codeStep.value = false;
    } catch (error) {
      if (stillCurrent(g)) {
        batch(() => {
          s.icloudMessage.value = errorText(error);
          s.codeStep.value = false;
        });
      }
    } finally {
      if (stillCurrent(g)) s.icloudBusy.value = false;
    }
  }

  function closeIcloudSheet() {
    nextIcloudGen();
    if ((s.codeStep.value || s.icloudBusy.value) && shell) invoke("icloud_cancel_mfa").catch(() => {});
    batch(() => {
      s.codeStep.value = false;
      s.icloudBusy.value = false;
      s.openSheet.value = null;
    });
  }

  async function signOut() {
    nextIcloudGen();
    s.logoutError.value = "";
    if (!shell) return;
    try {
      const status = await invoke("icloud_logout");
      batch(() => {
        s.icloudStatus.value = status;
        s.cloudCountKey.value = "";
        s.cloudTotal.value = null;
        s.cloudCountError.value = "";
        s.passwordInput.value = "";
        s.icloudMessage.value = "";
      });
    } catch (error) {
      batch(() => {
        s.logoutError.value = errorText(error);
        s.icloudMessage.value = errorText(error);
      });
    }
  }

  // The code boxes answer the box to focus next, or null.
  function applyCodeEdit(edit) {
    if (!edit) return null;
    s.codeDigits.value = edit.digits;
    return edit.focus;
  }
  const typeCodeDigit = (index, typed) => applyCodeEdit(typeIntoBox(s.codeDigits.value, index, typed));
  const backspaceCode = (index) => applyCodeEdit(backspaceInBox(s.codeDigits.value, index));
  const pasteCode = (text) => applyCodeEdit(pasteIntoBoxes(text));

  // ---- Driver card -----------------------------------------------------------

  async function runDriverInstall() {
    if (!shell || s.driverInstalling.value) return;
    batch(() => {
      s.driverInstalling.value = true;
      s.driverError.value = "";
      // Our own first frame, until the core's first event replaces it.
      s.driverProgress.value = {
        stage: "preparing",
        percent: 8,
        componentName: text("specComponentVal"),
        publisher: text("specPublisherVal"),
        purpose: text("specPurposeVal"),
        message: text("noDriverDesc"),
      };
    });
    try {
      const status = await invoke("install_apple_driver", { preferZh: s.lang.value === "zh" });
      s.driverStatus.value = status;
      if (status?.driverRunning === true) await refreshPhoneHealth(false, true);
    } catch (error) {
      s.driverError.value = errorText(error);
    } finally {
      s.driverInstalling.value = false;
    }
  }

  async function runDriverCommand(cmd) {
    if (!shell) return;
    s.driverError.value = "";
    try {
      await invoke(cmd);
    } catch (error) {
      s.driverError.value = errorText(error);
    }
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

  // The folder the user picks, or null; a dialog failure is shown in `errorField`.
  async function pickFolder(errorField) {
    try {
      return pickedPath(await openDialog({ directory: true, multiple: false }));
    } catch (error) {
      s[errorField].value = errorText(error);
      return null;
    }
  }

  async function pickFolderInto(field) {
    if (!shell) return;
    const path = await pickFolder("backupError");
    if (path) s[field].value = path;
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
    const path = await pickFolder("organizeError");
    if (path) takeSource(path);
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

  // ---- Settings: geo pack, place view, updates, diagnostics -----------------

  async function geoPackAction(send) {
    s.geoBusy.value = true;
    try {
      await send();
      await refreshGeoStatus();
    } catch (error) {
      s.geoError.value = errorText(error);
    } finally {
      s.geoBusy.value = false;
    }
  }

  async function importGeoPack() {
    if (!shell || s.geoBusy.value) return;
    s.geoError.value = "";
    let path;
    try {
      path = pickedPath(
        await openDialog({
          multiple: false,
          directory: false,
          title: text("geoPackTitle"),
          filters: [{ name: "Pixmoor GeoPack", extensions: ["clgp"] }],
        }),
      );
    } catch (error) {
      s.geoError.value = errorText(error);
      return;
    }
    if (!path) return;
    await geoPackAction(() => invoke("import_geo_pack_cmd", { packPath: path }));
  }

  async function resetGeoPack() {
    if (!shell || s.geoBusy.value) return;
    s.geoError.value = "";
    await geoPackAction(() => invoke("reset_geo_pack_cmd"));
  }

  function askRebuild() {
    batch(() => {
      s.rebuildResult.value = null;
      s.rebuildError.value = "";
      s.rebuildConfirm.value = true;
    });
  }

  async function rebuildPlaceView() {
    if (isBlank(s.destRoot.value) || s.rebuildBusy.value) return;
    batch(() => {
      s.rebuildBusy.value = true;
      s.rebuildError.value = "";
      s.rebuildResult.value = null;
    });
    try {
      let answer;
      if (shell) {
        answer = await invoke("rebuild_location_view_cmd", {
          destRoot: s.destRoot.value,
          preferZh: s.lang.value === "zh",
        });
      } else {
        await delay(300);
        answer = previewRebuildResult;
      }
      batch(() => {
        s.rebuildResult.value = answer;
        s.rebuildConfirm.value = false;
      });
      refreshGeoStatus();
    } catch (error) {
      s.rebuildError.value = errorText(error);
    } finally {
      s.rebuildBusy.value = false;
    }
  }

  const upToDateNote = () => `${text("updateUpToDate")} (v${s.appVersion.value})`;
  const longJobRunning = () => s.backupView.value === "running" || s.organizeView.value === "running";

  async function checkForUpdate() {
    if (!shell) {
      s.updateNote.value = upToDateNote();
      return;
    }
    if (s.updateCheckBusy.value) return;
    batch(() => {
      s.updateCheckBusy.value = true;
      s.updateNote.value = "";
    });
    const previous = s.pendingUpdate.value;
    if (previous) {
      s.pendingUpdate.value = null;
      await invoke("plugin:resources|close", { rid: previous.rid }).catch(() => {});
    }
    try {
      const update = await invoke("plugin:updater|check", {});
      if (update && typeof update === "object") {
        batch(() => {
          s.pendingUpdate.value = update;
          s.updateNote.value = `${text("updateAvailable")}: v${update.version}`;
        });
      } else {
        s.updateNote.value = upToDateNote();
      }
    } catch {
      s.updateNote.value = text("updateUnavailable");
    } finally {
      s.updateCheckBusy.value = false;
    }
  }

  async function installUpdate() {
    const update = s.pendingUpdate.value;
    if (!shell || !update || longJobRunning() || s.updateInstallBusy.value) return;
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

  async function exportDiagnostics() {
    if (!shell) {
      batch(() => {
        s.diagError.value = "";
        s.diagNote.value = `${text("diagExportedOk")}: ${PREVIEW_DIAGNOSTICS_PATH}`;
      });
      return;
    }
    if (s.diagBusy.value) return;
    batch(() => {
      s.diagBusy.value = true;
      s.diagNote.value = "";
      s.diagError.value = "";
    });
    try {
      const answer = await invoke("export_diagnostics_cmd", { destRoot: s.destRoot.value });
      s.diagNote.value = `${text("diagExportedOk")}: ${answer?.savedPath ?? ""}`;
    } catch (error) {
      s.diagError.value = errorText(error);
    } finally {
      s.diagBusy.value = false;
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
    startBackup,
    backupBack,
    submitSignIn,
    submitCode,
    closeIcloudSheet,
    signOut,
    typeCodeDigit,
    backspaceCode,
    pasteCode,
    runDriverInstall,
    startAppleDevicesApp: () => runDriverCommand("launch_apple_devices_app"),
    openStorePage: () => runDriverCommand("open_microsoft_store_apple_devices"),
    importGeoPack,
    resetGeoPack,
    askRebuild,
    cancelRebuild: () => (s.rebuildConfirm.value = false),
    rebuildPlaceView,
    checkForUpdate,
    installUpdate,
    exportDiagnostics,
    screenMode,
    organizeOptions,
    filingPreview,
    longJobRunning,
  };
  return { state: s, actions };
}
