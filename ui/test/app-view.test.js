// The root view's routines against a stand-in shell: what is sent in which
// order, and which answers are applied.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createAppView } from "../src/state/app-view.js";
import { fakeShell } from "./fake-shell.js";

const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

const memoryStorage = (entries = {}) => {
  const map = new Map(Object.entries(entries));
  return { map, getItem: (k) => (map.has(k) ? map.get(k) : null), setItem: (k, v) => map.set(k, v) };
};

function appWith(shell, { storage = memoryStorage(), languageTag = "zh-CN" } = {}) {
  const themes = [];
  let focus = null;
  const app = createAppView({
    shell,
    storage,
    languageTag,
    setThemeAttribute: (theme) => themes.push(theme),
    onWindowFocus: (handler) => {
      focus = handler;
      return () => (focus = null);
    },
  });
  return { ...app, storage, themes, focus: () => focus?.() };
}

const health = (seq, fields = {}) => ({ seq, connected: true, driverRunning: true, udid: "A", deviceName: "A", connectionType: "USB", ...fields });

test("start-up runs in its order and then only reacts", async () => {
  const shell = fakeShell({
    check_dest_filesystem_cmd: { targetPath: "/lib", exists: true, hardlinkSupported: true },
    get_geo_pack_status: { needsRefresh: false },
    set_connection_preference: "wifi",
    get_phone_health: health(1),
    "plugin:app|version": "0.9.7",
  });
  const { state, actions, themes, storage } = appWith(shell, {
    storage: memoryStorage({ pixmoor_dest: "/lib", clipmoor_conn_pref: "wifi" }),
  });
  const unmount = actions.mount();
  await tick();
  await tick();
  assert.deepEqual(themes, ["light"]);
  // The phone read starts a status refresh beside it (its four commands follow).
  assert.deepEqual(shell.names().slice(0, 8), [
    "check_dest_filesystem_cmd",
    "get_geo_pack_status",
    "set_connection_preference",
    "get_icloud_status",
    "get_default_dest_dir",
    "plugin:app|version",
    "get_phone_health",
    "get_driver_setup_status",
  ]);
  assert.deepEqual(shell.sent[2].args, { mode: "wifi" });
  assert.deepEqual(shell.sent[6].args, { force: false });
  assert.equal(storage.map.has("pixmoor_conn_pref"), false);
  assert.equal(storage.map.get("pixmoor_staging"), "");
  assert.deepEqual(
    shell.listening().sort(),
    [
      "backup-progress",
      "device-health-changed",
      "driver-install-progress",
      "organize-progress",
      "shell://drag-drop",
      "shell://drag-enter",
      "shell://drag-leave",
      "shell://drag-over",
    ],
  );
  assert.equal(state.healthStore.value.health.udid, "A");
  // The status refresh failed in the core's words, shown on the backup tab.
  assert.equal(state.backupError.value, "Command get_icloud_status not found");

  // A language switch asks only for the geo pack status in the new language.
  const mark = shell.sent.length;
  actions.toggleLang();
  assert.deepEqual(shell.sent.slice(mark), [
    { cmd: "get_geo_pack_status", args: { destRoot: "/lib", preferZh: false } },
  ]);
  assert.equal(state.icloudRegion.value, "cn", "the region does not follow the language");

  unmount();
  assert.deepEqual(shell.listening(), []);
});

test("health events: older snapshots are dropped but still end loading and refresh", async () => {
  const shell = fakeShell({ get_phone_health: health(1) });
  const { state, actions } = appWith(shell);
  actions.mount();
  await tick();
  shell.emit("device-health-changed", health(5, { deviceName: "five" }));
  state.healthLoading.value = true;
  const mark = shell.sent.length;
  shell.emit("device-health-changed", health(3, { deviceName: "three" }));
  assert.equal(state.healthStore.value.health.deviceName, "five");
  assert.equal(state.healthLoading.value, false);
  assert.ok(shell.sent.slice(mark).some((call) => call.cmd === "get_icloud_status"));

  state.driverInstalling.value = true;
  state.driverError.value = "x";
  shell.emit("device-health-changed", health(6, { connected: false, driverRunning: true }));
  assert.equal(state.driverInstalling.value, false);
  assert.equal(state.driverError.value, "");
  assert.equal(state.healthStore.value.health.deviceName, "");
});

test("window focus refreshes quietly unless a backup runs", async () => {
  const shell = fakeShell({ get_phone_health: health(1) });
  const app = appWith(shell);
  app.actions.mount();
  await tick();
  await tick();
  let mark = shell.sent.length;
  app.focus();
  assert.equal(app.state.healthLoading.value, false);
  assert.deepEqual(shell.sent.slice(mark).find((call) => call.cmd === "get_phone_health").args, { force: false });
  app.state.backupView.value = "running";
  mark = shell.sent.length;
  app.focus();
  assert.deepEqual(shell.sent.slice(mark), []);
});

test("only the latest scan and status refresh are applied", async () => {
  const pending = [];
  const later = (value) => new Promise((resolve) => pending.push(() => resolve(value)));
  const shell = fakeShell({
    scan_local_folder_cmd: ({ sourceDir }) => later({ sourceDir, totalMedia: sourceDir.length }),
  });
  const { state, actions } = appWith(shell);
  actions.scanFolder("/first");
  actions.scanFolder("/second/x.jpg");
  assert.equal(state.scanBusy.value, true);
  pending[1]();
  await tick();
  pending[0]();
  await tick();
  assert.equal(state.scanResult.value.sourceDir, "/second/x.jpg");
  assert.equal(state.scanBusy.value, false);

  const statuses = [];
  const statusShell = fakeShell({
    get_icloud_status: () => new Promise((resolve) => statuses.push(resolve)),
    get_default_dest_dir: "/default",
    "plugin:app|version": "1.0.0",
  });
  const other = appWith(statusShell);
  other.actions.refreshStatuses();
  other.actions.refreshStatuses();
  statuses[1]({ loggedIn: false });
  await tick();
  await tick();
  assert.equal(other.state.destRoot.value, "/default");
  assert.equal(other.state.appVersion.value, "1.0.0");
  other.state.destRoot.value = "/mine";
  statuses[0]({ loggedIn: true, username: "old", domain: "com", cloudTotalItems: 9 });
  await tick();
  await tick();
  assert.equal(other.state.icloudStatus.value.loggedIn, false, "the older answer is dropped");
  assert.equal(other.state.cloudTotal.value, null);
});

test("drops count only on the organize form, and only their first path", async () => {
  const shell = fakeShell({ scan_local_folder_cmd: ({ sourceDir }) => ({ sourceDir: "/d", totalMedia: 1 }) });
  const { state, actions } = appWith(shell);
  actions.onDrag("enter", { paths: ["/a"] });
  assert.equal(state.dragOver.value, false);
  actions.onDrag("drop", { paths: ["/a"] });
  assert.equal(shell.sent.length, 0);
  actions.setTab("organize");
  actions.onDrag("over", { paths: ["/a"] });
  assert.equal(state.dragOver.value, true);
  actions.onDrag("drop", { paths: ["/d/file.heic", "/b", "/c"] });
  assert.equal(state.dragOver.value, false);
  await tick();
  assert.deepEqual(shell.sent, [{ cmd: "scan_local_folder_cmd", args: { sourceDir: "/d/file.heic", skipLiveClips: true } }]);
  assert.equal(state.localSource.value, "/d", "a file stands for its folder");
  state.organizeView.value = "done";
  actions.onDrag("drop", { paths: ["/e"] });
  assert.equal(shell.sent.length, 1);
});

test("organize run: start values, answer, failure text", async () => {
  const shell = fakeShell({
    run_local_organize: { newPhotos: 1, newVideos: 0, skippedDuplicates: 0, errors: 0 },
    get_geo_pack_status: { needsRefresh: true },
  });
  const { state, actions } = appWith(shell, { languageTag: "en-US" });
  state.localSource.value = "/src";
  state.destRoot.value = "/lib";
  const run = actions.startOrganize();
  assert.equal(state.organizeView.value, "running");
  assert.deepEqual(state.organizeProgress.value, {
    stage: "organize",
    percent: 8,
    current: 0,
    total: 1,
    message: "Organizing",
  });
  await run;
  assert.equal(state.organizeView.value, "done");
  assert.equal(shell.names().at(-1), "get_geo_pack_status");

  const busy = "已有备份或整理任务正在运行，请等待当前任务完成后再试";
  const refusing = fakeShell({ run_local_organize: () => Promise.reject(busy) });
  const second = appWith(refusing);
  second.state.localSource.value = "/src";
  second.state.destRoot.value = "/lib";
  await second.actions.startOrganize();
  assert.equal(second.state.organizeView.value, "ready");
  assert.equal(second.state.organizeError.value, busy);
});

test("the browser preview runs on samples and sends nothing", async () => {
  const { state, actions } = appWith(null);
  actions.mount();
  await tick();
  assert.equal(state.healthStore.value.health.deviceName, "iPhone 12");
  assert.equal(state.destRoot.value, "Pictures/Pixmoor");
  assert.equal(state.geoStatus.value.activePack.version, "2026.12.0");
  await actions.pickSourceFolder();
  await tick();
  assert.equal(state.scanResult.value.totalMedia, 48);
});
