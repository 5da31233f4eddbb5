// The backup run, the iCloud sheet, the driver card and the settings' rows
// against a stand-in shell: what each routine sends and which answers count.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createAppView } from "../src/state/app-view.js";
import { fakeShell } from "./fake-shell.js";

const tick = () => new Promise((resolve) => setTimeout(resolve, 0));
const settle = async () => {
  for (let i = 0; i < 5; i++) await tick();
};

// A promise a test settles later, with its resolve and reject.
function deferred() {
  let resolve, reject;
  const promise = new Promise((ok, fail) => ((resolve = ok), (reject = fail)));
  return { promise, resolve, reject };
}

const appWith = (shell, languageTag = "zh-CN") =>
  createAppView({ shell, storage: null, languageTag, delay: () => Promise.resolve() });

const phone = (fields = {}) => ({
  seq: 1,
  connected: true,
  driverRunning: true,
  udid: "U1",
  deviceName: "Lin",
  connectionType: "USB",
  activeTotal: 5,
  localOriginals: 5,
  localBytes: 1e9,
  icloudOnlyOriginals: 0,
  icloudOnlyBytes: 0,
  ...fields,
});

test("startBackup sends the exact request and moves ready → running → done", async () => {
  const run = deferred();
  const shell = fakeShell({ run_full_safe_backup: () => run.promise, get_geo_pack_status: {} });
  const { state, actions } = appWith(shell);
  actions.applyHealthSnapshot(phone({ icloudOnlyBytes: 2e9, icloudOnlyOriginals: 3 }));
  state.healthLoading.value = false;
  state.icloudStatus.value = { loggedIn: true, username: "a", domain: "cn" };
  state.destRoot.value = " /lib";
  state.stagingDir.value = "  ";
  state.dateLayout.value = "ymd";
  state.groupByAlbum.value = true;

  const started = actions.startBackup(false);
  assert.equal(state.backupView.value, "running");
  assert.deepEqual(state.backupProgress.value, { stage: "local", percent: 5, current: 0, total: 1, message: "备份中" });
  const [call] = shell.calls("run_full_safe_backup");
  assert.equal(JSON.stringify(call.args), JSON.stringify({
    req: {
      destRoot: " /lib",
      stagingDir: null,
      skipLiveClips: true,
      includeLocal: true,
      includeIcloud: true,
      preferZh: true,
      organizeOptions: {
        preferZh: true,
        dateLayout: "ymd",
        namingMode: "date_device",
        skipLiveClips: true,
        dryRun: false,
        groupByLocation: false,
        groupByAlbum: true,
      },
      expectedIcloudBytes: 2e9,
      deviceUdid: "U1",
    },
  }), "keys in the core's order");
  run.resolve({ icloudTotalSeen: 77, organize: { newPhotos: 1 } });
  await started;
  assert.equal(state.backupView.value, "done");
  assert.equal(state.cloudTotal.value, 77);
  assert.equal(shell.names().at(-1), "get_geo_pack_status");

  // Skipping iCloud, from the sheet's link.
  state.backupView.value = "ready";
  await actions.startBackup(true);
  assert.equal(shell.calls("run_full_safe_backup")[1].args.req.includeIcloud, false);

  const busy = "已有备份或整理任务正在运行，请等待当前任务完成后再试";
  const refusing = appWith(fakeShell({ run_full_safe_backup: () => Promise.reject(busy) }));
  refusing.actions.applyHealthSnapshot(phone());
  refusing.state.destRoot.value = "/lib";
  await refusing.actions.startBackup(false);
  assert.equal(refusing.state.backupView.value, "ready");
  assert.equal(refusing.state.backupError.value, busy);
});

test("startBackup: originals only in iCloud wait for a sign-in; no source sends nothing", async () => {
  const shell = fakeShell({});
  const { state, actions } = appWith(shell, "en-US");
  actions.applyHealthSnapshot(phone({ icloudOnlyOriginals: 4 }));
  state.icloudStatus.value = { loggedIn: false };
  state.destRoot.value = "/lib";
  state.codeStep.value = true;
  await actions.startBackup(false);
  assert.equal(state.openSheet.value, "icloud");
  assert.equal(state.codeStep.value, false);
  assert.deepEqual(shell.sent, []);

  state.openSheet.value = null;
  state.cloudSourceOn.value = false;
  state.localSourceOn.value = false;
  await actions.startBackup(false);
  assert.equal(state.backupError.value, "Select a source");
  assert.equal(state.openSheet.value, null);
  assert.deepEqual(shell.sent, []);
});

test("sign-in: the code step, the password leaves with the request, a wrong code returns to the form", async () => {
  const shell = fakeShell({
    icloud_login: { status: "mfa_required", message: "请输入验证码" },
    icloud_submit_mfa: { status: "error", message: "验证码错误" },
  });
  const { state, actions } = appWith(shell);
  actions.openIcloudSheet();
  state.accountInput.value = " user@example.com";
  state.passwordInput.value = "s3cret";
  state.icloudRegion.value = "com";
  const signingIn = actions.submitSignIn();
  assert.equal(state.icloudBusy.value, true);
  assert.equal(state.passwordInput.value, "", "the page keeps no copy of the password");
  await signingIn;
  assert.deepEqual(shell.calls("icloud_login")[0].args, { username: " user@example.com", password: "s3cret", domain: "com" });
  assert.equal(state.codeStep.value, true);
  assert.equal(state.icloudMessage.value, "请输入验证码");
  assert.equal(state.icloudBusy.value, false);

  assert.equal(actions.pasteCode("12 34-56"), 5);
  await actions.submitCode();
  assert.deepEqual(shell.calls("icloud_submit_mfa")[0].args, { code: "123456" });
  assert.equal(state.codeStep.value, false);
  assert.equal(state.openSheet.value, "icloud");
  assert.equal(state.icloudMessage.value, "验证码错误");

  // A code that is not whole is not sent.
  state.codeStep.value = true;
  state.codeDigits.value = ["1", "2", "", "", "", ""];
  await actions.submitCode();
  assert.equal(shell.calls("icloud_submit_mfa").length, 1);
});

test("sign-in authenticated: the sheet closes, the phone is read, then a forced count", async () => {
  const shell = fakeShell({
    icloud_login: { status: "authenticated", message: "登录成功" },
    get_phone_health: phone(),
    get_icloud_status: { loggedIn: true, username: "u", domain: "cn" },
    get_default_dest_dir: "/d",
    "plugin:app|version": "0.9.7",
    get_icloud_cloud_count: { totalItems: 12, error: null },
  });
  const { state, actions } = appWith(shell);
  actions.openIcloudSheet();
  state.cloudCountKey.value = "old|cn";
  state.accountInput.value = "u";
  state.passwordInput.value = "p";
  await actions.submitSignIn();
  await settle();
  assert.equal(state.openSheet.value, null);
  assert.equal(state.cloudTotal.value, 12);
  const names = shell.names();
  assert.ok(names.indexOf("get_phone_health") < names.lastIndexOf("get_icloud_cloud_count"));
  // The status refresh and the forced count share one dry run of the downloader.
  assert.equal(shell.calls("get_icloud_cloud_count").length, 1);
});

test("stale iCloud answers are dropped whole; a stale code request is stopped once", async () => {
  const login = deferred();
  const shell = fakeShell({ icloud_login: () => login.promise, icloud_cancel_mfa: null });
  const { state, actions } = appWith(shell);
  actions.openIcloudSheet();
  state.accountInput.value = "u";
  state.passwordInput.value = "p";
  const signingIn = actions.submitSignIn();
  actions.closeIcloudSheet();
  assert.deepEqual(shell.names(), ["icloud_login", "icloud_cancel_mfa"]);
  assert.equal(state.icloudBusy.value, false);
  state.icloudMessage.value = "kept";
  login.resolve({ status: "mfa_required", message: "请输入验证码" });
  await signingIn;
  assert.equal(state.codeStep.value, false);
  assert.equal(state.icloudMessage.value, "kept");
  // The core had not yet put the sign-in aside when the first cancel came.
  assert.deepEqual(shell.names(), ["icloud_login", "icloud_cancel_mfa", "icloud_cancel_mfa"]);

  // An answer overtaken by a newer sign-in leaves the newer one alone.
  const first = deferred();
  const second = deferred();
  const answers = [first, second];
  const other = fakeShell({ icloud_login: () => answers.shift().promise, icloud_cancel_mfa: null });
  const app = appWith(other);
  app.actions.openIcloudSheet();
  app.state.accountInput.value = "u";
  app.state.passwordInput.value = "p";
  const one = app.actions.submitSignIn();
  app.actions.closeIcloudSheet();
  app.actions.openIcloudSheet();
  app.state.passwordInput.value = "p2";
  const two = app.actions.submitSignIn();
  first.resolve({ status: "mfa_required", message: "old" });
  await one;
  assert.equal(app.state.icloudBusy.value, true, "the stale answer does not end the newer request");
  second.resolve({ status: "error", message: "密码错误" });
  await two;
  assert.deepEqual(other.names(), ["icloud_login", "icloud_cancel_mfa", "icloud_login"]);
  assert.equal(app.state.icloudMessage.value, "密码错误");
  assert.equal(app.state.icloudBusy.value, false);

  // A failure after the close is not shown either.
  const failing = deferred();
  const third = appWith(fakeShell({ icloud_submit_mfa: () => failing.promise, icloud_cancel_mfa: null }));
  third.state.codeStep.value = true;
  third.state.codeDigits.value = ["1", "2", "3", "4", "5", "6"];
  const code = third.actions.submitCode();
  third.actions.closeIcloudSheet();
  failing.reject("timeout");
  await code;
  assert.equal(third.state.icloudMessage.value, "");
});

test("closing: Cancel in the code step stops the sign-in, Got it sends nothing; sign-out", async () => {
  const shell = fakeShell({
    icloud_cancel_mfa: null,
    icloud_logout: { loggedIn: false, username: "u", domain: "cn" },
  });
  const { state, actions } = appWith(shell);
  state.icloudStatus.value = { loggedIn: true, username: "u", domain: "cn" };
  actions.openIcloudSheet();
  actions.closeIcloudSheet();
  assert.deepEqual(shell.sent, []);
  actions.openIcloudSheet();
  state.codeStep.value = true;
  actions.closeIcloudSheet();
  assert.deepEqual(shell.names(), ["icloud_cancel_mfa"]);
  assert.equal(state.openSheet.value, null);

  actions.openIcloudSheet();
  state.cloudTotal.value = 9;
  state.cloudCountKey.value = "u|cn";
  state.cloudCountError.value = "x";
  await actions.signOut();
  assert.equal(state.openSheet.value, "icloud", "the sheet stays open on the form");
  assert.equal(state.icloudStatus.value.loggedIn, false);
  assert.deepEqual([state.cloudTotal.value, state.cloudCountKey.value, state.cloudCountError.value], [null, "", ""]);

  const refusing = appWith(fakeShell({ icloud_logout: () => Promise.reject("无法删除登录凭证") }));
  refusing.state.icloudStatus.value = { loggedIn: true };
  await refusing.actions.signOut();
  assert.equal(refusing.state.logoutError.value, "无法删除登录凭证");
  assert.equal(refusing.state.icloudMessage.value, "无法删除登录凭证");
  assert.equal(refusing.state.icloudStatus.value.loggedIn, true);
});

test("cloud counts are single-flight", async () => {
  const count = deferred();
  const shell = fakeShell({ get_icloud_cloud_count: () => count.promise });
  const { state, actions } = appWith(shell);
  const a = actions.queryCloudCount(false, "u|cn");
  const b = actions.queryCloudCount(true);
  assert.equal(shell.calls("get_icloud_cloud_count").length, 1);
  assert.equal(state.cloudCountBusy.value, true);
  count.resolve({ totalItems: null, error: "iCloud 暂时无法统计" });
  await Promise.all([a, b]);
  assert.equal(state.cloudCountError.value, "iCloud 暂时无法统计");
  assert.equal(state.cloudCountBusy.value, false);
  await actions.queryCloudCount(true);
  assert.equal(shell.calls("get_icloud_cloud_count").length, 2, "the next count is sent again");
});

test("driver install: our first frame, then the answer; a failure keeps the last frame", async () => {
  const install = deferred();
  const shell = fakeShell({
    install_apple_driver: () => install.promise,
    get_phone_health: phone(),
    get_icloud_status: { loggedIn: false },
    get_default_dest_dir: "",
    "plugin:app|version": "0.9.7",
  });
  const { state, actions } = appWith(shell, "en-US");
  const running = actions.runDriverInstall();
  assert.deepEqual(state.driverProgress.value, {
    stage: "preparing",
    percent: 8,
    componentName: "Official Apple Devices (Microsoft Store ID 9NP83LWLPZ9K)",
    publisher: "Apple Inc. via Microsoft Store (Free · Ad-Free)",
    purpose:
      "Provides Apple's official USB/Wi-Fi driver on Windows to detect your iPhone, read true free space, and copy original photos & videos losslessly",
    message:
      "Windows does not include Apple's mobile-device driver out of the box. Here is exactly what will be installed and why:",
  });
  assert.deepEqual(shell.calls("install_apple_driver")[0].args, { preferZh: false });
  actions.runDriverInstall();
  assert.equal(shell.calls("install_apple_driver").length, 1, "one install at a time");
  install.resolve({ driverRunning: true, appleDevicesInstalled: true, wingetAvailable: true });
  await running;
  assert.equal(state.driverInstalling.value, false);
  assert.deepEqual(shell.calls("get_phone_health").at(-1).args, { force: true });

  const failure = "winget 安装失败";
  const other = appWith(fakeShell({ install_apple_driver: () => Promise.reject(failure), launch_apple_devices_app: () => Promise.reject("无法打开") }));
  const frame = { stage: "error", percent: 0, message: failure };
  const attempt = other.actions.runDriverInstall();
  other.state.driverProgress.value = frame;
  await attempt;
  assert.equal(other.state.driverError.value, failure);
  assert.equal(other.state.driverProgress.value, frame);
  assert.equal(other.state.driverInstalling.value, false);
  await other.actions.startAppleDevicesApp();
  assert.equal(other.state.driverError.value, "无法打开");
});

test("geo pack: a cancelled dialog sends nothing; import and reset read the status again", async () => {
  const dialogs = [null, "/packs/new.clgp"];
  const shell = fakeShell({
    "plugin:dialog|open": () => dialogs.shift(),
    import_geo_pack_cmd: () => Promise.reject("地理包内容不完整（国家或城市数量过少）"),
    reset_geo_pack_cmd: null,
    get_geo_pack_status: { activePack: { source: "builtin" } },
  });
  const { state, actions } = appWith(shell);
  await actions.importGeoPack();
  assert.deepEqual(shell.names(), ["plugin:dialog|open"]);
  assert.deepEqual(shell.sent[0].args.options, {
    multiple: false,
    directory: false,
    title: "全球离线地理词库（GeoNames + Natural Earth + CLDR）",
    filters: [{ name: "Pixmoor GeoPack", extensions: ["clgp"] }],
  });
  assert.equal(state.geoBusy.value, false);
  await actions.importGeoPack();
  assert.deepEqual(shell.calls("import_geo_pack_cmd")[0].args, { packPath: "/packs/new.clgp" });
  assert.equal(state.geoError.value, "地理包内容不完整（国家或城市数量过少）");
  await actions.resetGeoPack();
  assert.equal(state.geoError.value, "");
  assert.deepEqual(shell.names().slice(-2), ["reset_geo_pack_cmd", "get_geo_pack_status"]);
});

test("place-view rebuild: two presses; a failure stays in the confirm step", async () => {
  const answers = [Promise.reject("整理目标目录不存在，无需刷新地域视图"), { linkedFiles: 1 }];
  const shell = fakeShell({ rebuild_location_view_cmd: () => answers.shift(), get_geo_pack_status: {} });
  const { state, actions } = appWith(shell, "en-US");
  state.destRoot.value = "/lib";
  actions.askRebuild();
  assert.equal(state.rebuildConfirm.value, true);
  assert.deepEqual(shell.sent, []);
  await actions.rebuildPlaceView();
  assert.deepEqual(shell.sent[0], { cmd: "rebuild_location_view_cmd", args: { destRoot: "/lib", preferZh: false } });
  assert.equal(state.rebuildError.value, "整理目标目录不存在，无需刷新地域视图");
  assert.equal(state.rebuildConfirm.value, true);
  await actions.rebuildPlaceView();
  assert.deepEqual(state.rebuildResult.value, { linkedFiles: 1 });
  assert.equal(state.rebuildConfirm.value, false);
  assert.equal(shell.names().at(-1), "get_geo_pack_status");
});

test("updates: check, release the previous find, install then restart; failures in our own words", async () => {
  const checks = [{ rid: 7, currentVersion: "0.9.7", version: "0.9.8" }, null, () => Promise.reject("network down")];
  const shell = fakeShell({
    "plugin:updater|check": () => {
      const next = checks.shift();
      return typeof next === "function" ? next() : next;
    },
    "plugin:resources|close": null,
    "plugin:updater|download_and_install": () => Promise.reject("signature mismatch"),
    "plugin:process|restart": null,
  });
  const { state, actions } = appWith(shell);
  state.appVersion.value = "0.9.7";
  await actions.checkForUpdate();
  assert.equal(state.updateNote.value, "发现新版本: v0.9.8");
  assert.equal(state.pendingUpdate.value.rid, 7);

  state.backupView.value = "running";
  await actions.installUpdate();
  assert.equal(shell.calls("plugin:updater|download_and_install").length, 0, "not while a backup runs");
  state.backupView.value = "ready";
  await actions.installUpdate();
  assert.deepEqual(shell.calls("plugin:updater|download_and_install")[0].args, { rid: 7 });
  assert.equal(shell.calls("plugin:process|restart").length, 0);
  assert.match(state.updateNote.value, /^更新包下载或签名校验失败/);
  assert.equal(state.updateInstallBusy.value, false);

  await actions.checkForUpdate();
  assert.deepEqual(shell.calls("plugin:resources|close")[0].args, { rid: 7 });
  assert.equal(state.pendingUpdate.value, null);
  assert.equal(state.updateNote.value, "当前已是最新版本 (v0.9.7)");
  await actions.checkForUpdate();
  assert.match(state.updateNote.value, /^暂未连接更新源/);

  const good = fakeShell({
    "plugin:updater|check": { rid: 3, version: "1.0.0" },
    "plugin:updater|download_and_install": null,
    "plugin:process|restart": null,
  });
  const other = appWith(good);
  await other.actions.checkForUpdate();
  await other.actions.installUpdate();
  assert.deepEqual(good.names().slice(-2), ["plugin:updater|download_and_install", "plugin:process|restart"]);
  assert.equal(other.state.updateInstallBusy.value, true, "busy until the restart");
});

test("diagnostics: the path the core saved to, or its failure text", async () => {
  const answers = [{ savedPath: "/home/u/Desktop/Pixmoor_Diagnostics_20261226_101010.json" }, Promise.reject("无法写入诊断报告")];
  const shell = fakeShell({ export_diagnostics_cmd: () => answers.shift() });
  const { state, actions } = appWith(shell, "en-US");
  await actions.exportDiagnostics();
  assert.deepEqual(shell.sent[0].args, { destRoot: "" });
  assert.equal(state.diagNote.value, "Saved to Desktop: /home/u/Desktop/Pixmoor_Diagnostics_20261226_101010.json");
  await actions.exportDiagnostics();
  assert.deepEqual([state.diagNote.value, state.diagError.value], ["", "无法写入诊断报告"]);
  assert.equal(state.diagBusy.value, false);
});

test("the browser preview: a run shows done without a result; sign-in fails in the sheet", async () => {
  const { state, actions } = appWith(null, "en-US");
  state.appVersion.value = "0.9.7";
  actions.mount();
  await settle();
  await actions.startBackup(false);
  assert.equal(state.backupView.value, "done");
  assert.equal(state.backupResult.value, null);
  state.accountInput.value = "u";
  state.passwordInput.value = "p";
  await actions.submitSignIn();
  assert.equal(state.icloudMessage.value, "Command icloud_login needs the Pixmoor shell");
  await actions.checkForUpdate();
  assert.equal(state.updateNote.value, "You are on the latest version (v0.9.7)");
  await actions.exportDiagnostics();
  assert.equal(state.diagNote.value, "Saved to Desktop: Desktop\\Pixmoor_Diagnostics_demo.json");
  actions.askRebuild();
  await actions.rebuildPlaceView();
  assert.equal(state.rebuildResult.value.linkedFiles, 28);
});
