import { test } from "node:test";
import assert from "node:assert/strict";
import {
  backupSources,
  buildBackupRequest,
  decideStartButton,
  describeBackupResult,
  describeLibraryTotals,
  describeStage,
  judgeBackupResult,
  judgeVerification,
  sourceCounts,
  stepPills,
} from "../src/state/backup.js";

const phone = (fields = {}) => ({
  connected: true,
  connectionType: "USB",
  udid: "U1",
  activeTotal: 165,
  activePhotos: 141,
  activeVideos: 24,
  localOriginals: 12,
  localBytes: 5.04e9,
  icloudOnlyOriginals: 153,
  icloudOnlyBytes: 2.68e9,
  ...fields,
});
const signedIn = { loggedIn: true, username: "a@b.c", domain: "cn" };
const signedOut = { loggedIn: false, username: null, domain: null };

test("library totals: the totals line, the cloud card's number and its second line", () => {
  const cases = [
    // [health, status, cloudTotal, busy, lang, totalLine, num, meta]
    [phone(), signedOut, null, false, "zh", "共 165 项 · 照片 141 · 视频 24 · 仅云端 153", "153", "2.50 GB"],
    [phone({ icloudOnlyOriginals: 0, icloudOnlyBytes: 0 }), signedOut, null, false, "en", "165 total · 141 photos · 24 videos", "0", "—"],
    [phone(), signedIn, 900, false, "zh", "共 900 项（手机相册 165 · iCloud 云端总计 900）· 照片 141 · 视频 24", "900", "2.50 GB"],
    [phone(), signedIn, 900, false, "en", "900 total (165 on iPhone · 900 in iCloud) · 141 photos · 24 videos", "900", "2.50 GB"],
    // A cloud total not above the phone's keeps the phone's line.
    [phone({ icloudOnlyBytes: 0 }), signedIn, 100, false, "en", "165 total · 141 photos · 24 videos · 153 cloud-only", "100", "Cloud total · cn"],
    [phone({ icloudOnlyBytes: 0 }), signedIn, null, true, "zh", "共 165 项 · 照片 141 · 视频 24 · 仅云端 153", "…", "查询中…"],
    [phone({ icloudOnlyBytes: 0 }), signedIn, null, false, "en", "165 total · 141 photos · 24 videos · 153 cloud-only", "≥153", "cn"],
    [phone({ icloudOnlyOriginals: 0, icloudOnlyBytes: 0 }), signedIn, null, false, "en", "165 total · 141 photos · 24 videos", "—", "cn"],
    [{ connected: false }, signedIn, 7, false, "en", "", "7", "Cloud total · cn"],
  ];
  for (const [health, status, cloudTotal, busy, lang, totalLine, num, meta] of cases) {
    const totals = describeLibraryTotals(health, status, cloudTotal, busy, lang);
    assert.deepEqual(
      [totals.totalLine, totals.cloudCardNum, totals.cloudCardMeta],
      [totalLine, num, meta],
      JSON.stringify([health, status, cloudTotal, busy]),
    );
  }
  assert.deepEqual(sourceCounts(phone(), signedOut), {
    localCount: 12,
    localBytes: 5.04e9,
    cloudCount: 153,
    cloudBytes: 2.68e9,
    cloudNeedsLogin: true,
    hasCloudOnly: true,
  });
  assert.equal(sourceCounts(null, null).localCount, 0);
});

test("start button: the sources a start includes and its label", () => {
  const label = (mode, health, status, localOn, cloudOn, cloudTotal, lang) => {
    const sources = backupSources({ mode, health, icloudStatus: status, localSourceOn: localOn, cloudSourceOn: cloudOn });
    return [sources, decideStartButton({ ...sources, health, cloudTotal, lang })];
  };
  const cases = [
    [["ready", phone(), signedIn, true, true, 5, "zh"], true, true, "开始备份（手机 + iCloud）", true],
    [["ready", phone(), signedIn, true, true, 5, "en"], true, true, "Back Up (iPhone + iCloud)", true],
    [["ready", phone(), signedOut, true, true, null, "zh"], true, false, "备份手机（12 项 · USB）", true],
    [["ready", phone({ connectionType: "Wi-Fi" }), signedIn, true, false, 5, "en"], true, false, "Back Up iPhone (12 · Wi-Fi)", true],
    // A phone with originals only in iCloud still sends its local part.
    [["ready", phone({ localOriginals: 0, connectionType: "" }), signedOut, true, true, null, "zh"], true, false, "备份手机（0 项 · USB）", true],
    [["ready", phone({ localOriginals: 0 }), signedOut, true, true, null, "en"], true, false, "Back Up iPhone (0 · USB)", true],
    // An empty phone with iCloud signed in offers iCloud alone.
    [["ready", phone({ activeTotal: 0 }), signedIn, true, true, 32, "zh"], false, true, "备份 iCloud（32 项）", true],
    [["ready", phone(), signedIn, false, true, null, "en"], false, true, "Back Up iCloud", true],
    [["icloud_only", { connected: false }, signedIn, true, false, 9, "en"], false, true, "Back Up iCloud (9)", true],
    [["ready", phone(), signedIn, false, false, 9, "zh"], false, false, "请选择备份来源", false],
    [["ready", phone(), signedOut, false, true, null, "en"], false, false, "Select a source", false],
  ];
  for (const [args, includeLocal, includeIcloud, buttonLabel, canStart] of cases) {
    const [sources, button] = label(...args);
    assert.deepEqual(sources, { includeLocal, includeIcloud }, JSON.stringify(args));
    assert.deepEqual(button, { buttonLabel, canStart }, JSON.stringify(args));
  }
});

test("the backup request: keys in the core's order, blanks and empties as null", () => {
  const options = { preferZh: true, dateLayout: "ym" };
  const request = buildBackupRequest({
    destRoot: "  /lib ",
    stagingDir: " /inbox  ",
    skipLiveClips: true,
    includeLocal: true,
    includeIcloud: false,
    lang: "zh",
    organizeOptions: options,
    health: phone(),
  });
  assert.deepEqual(Object.keys(request), [
    "destRoot",
    "stagingDir",
    "skipLiveClips",
    "includeLocal",
    "includeIcloud",
    "preferZh",
    "organizeOptions",
    "expectedIcloudBytes",
    "deviceUdid",
  ]);
  assert.deepEqual(request, {
    destRoot: "  /lib ",
    stagingDir: "/inbox",
    skipLiveClips: true,
    includeLocal: true,
    includeIcloud: false,
    preferZh: true,
    organizeOptions: options,
    expectedIcloudBytes: 2.68e9,
    deviceUdid: "U1",
  });
  const bare = buildBackupRequest({
    destRoot: "/lib",
    stagingDir: "   ",
    skipLiveClips: false,
    includeLocal: false,
    includeIcloud: true,
    lang: "en",
    organizeOptions: options,
    health: phone({ udid: "", icloudOnlyBytes: 0 }),
  });
  assert.deepEqual(
    [bare.stagingDir, bare.preferZh, bare.expectedIcloudBytes, bare.deviceUdid],
    [null, false, null, null],
  );
  const noPhone = buildBackupRequest({ destRoot: "/l", stagingDir: "", health: null, lang: "en" });
  assert.deepEqual([noPhone.expectedIcloudBytes, noPhone.deviceUdid], [null, null]);
});

test("the running card: stage texts and step pills", () => {
  assert.deepEqual(describeStage("local", "USB", "zh"), { kicker: "手机本地 · USB", badge: "USB" });
  assert.deepEqual(describeStage("local", "", "en"), { kicker: "iPhone · Direct", badge: "Direct" });
  assert.deepEqual(describeStage("local", undefined, "zh"), { kicker: "手机本地 · 直连", badge: "直连" });
  assert.deepEqual(describeStage("icloud", "USB", "zh"), { kicker: "iCloud 云端", badge: "iCloud" });
  assert.deepEqual(describeStage("organize", "USB", "en"), { kicker: "Organizing", badge: "Organize" });
  assert.deepEqual(describeStage("reconcile", "USB", "zh"), { kicker: "核对完整性", badge: "核对" });
  assert.deepEqual(describeStage("done", "USB", "en"), { kicker: "Backing up", badge: "Working" });

  const pills = (stage, fields = {}) =>
    stepPills({
      stage,
      health: phone(),
      mode: "ready",
      icloudStatus: signedIn,
      localSourceOn: true,
      cloudSourceOn: true,
      lang: "zh",
      ...fields,
    }).map((pill) => `${pill.text}:${pill.state}`);
  assert.deepEqual(pills("local"), ["手机本地 (USB):current", "iCloud:plain", "整理:plain", "核对:plain"]);
  assert.deepEqual(pills("icloud"), ["手机本地 (USB):done", "iCloud:current", "整理:plain", "核对:plain"]);
  assert.deepEqual(pills("organize"), ["手机本地 (USB):done", "iCloud:done", "整理:current", "核对:plain"]);
  assert.deepEqual(pills("reconcile"), ["手机本地 (USB):done", "iCloud:done", "整理:done", "核对:current"]);
  assert.deepEqual(pills("done"), ["手机本地 (USB):done", "iCloud:done", "整理:done", "核对:done"]);
  assert.deepEqual(pills("local", { icloudStatus: signedOut, health: phone({ connectionType: "" }) }), [
    "手机本地 (USB):current",
    "整理:plain",
    "核对:plain",
  ]);
  // iCloud alone: no phone pill, and the iCloud pill even with its card unselected.
  assert.deepEqual(
    pills("icloud", { health: { connected: false }, mode: "icloud_only", cloudSourceOn: false }),
    ["iCloud:current", "整理:plain", "核对:plain"],
  );
  assert.deepEqual(pills("organize", { localSourceOn: false, cloudSourceOn: false }), ["整理:current", "核对:plain"]);
});

test("the result line", () => {
  const result = (fields) => ({
    localSaved: 10,
    localSkipped: 3,
    icloudDownloaded: 4,
    localConnectionType: "Wi-Fi",
    includedLocal: true,
    includedIcloud: true,
    icloudSeededFromLocal: 0,
    localErrors: 0,
    ...fields,
  });
  const cases = [
    [result(), "zh", "手机 (Wi-Fi) +10（跳过 3）· iCloud +4"],
    [result(), "en", "iPhone (Wi-Fi) +10 (3 skipped) · iCloud +4"],
    [
      result({ icloudDownloaded: 0, icloudSeededFromLocal: 2, localErrors: 1 }),
      "zh",
      "手机 (Wi-Fi) +10（跳过 3）（1 项中断）· iCloud +0（云端原片已由本地覆盖，无需重复下载）",
    ],
    [
      result({ icloudDownloaded: 0, icloudSeededFromLocal: 2, localErrors: 1 }),
      "en",
      "iPhone (Wi-Fi) +10 (3 skipped) (1 interrupted) · iCloud +0 (already covered locally)",
    ],
    [result({ includedLocal: false, localConnectionType: null }), "zh", "iCloud 下载 4 项"],
    [result({ includedLocal: false }), "en", "iCloud +4 downloaded"],
    [result({ includedIcloud: false, localConnectionType: null }), "zh", "手机 (USB) +10（跳过 3）"],
    [result({ includedIcloud: false, localConnectionType: "", localErrors: 2 }), "en", "iPhone (USB) +10 (3 skipped) (2 interrupted)"],
    [result({ includedIcloud: false, includedLocal: false }), "en", ""],
    [null, "zh", ""],
  ];
  for (const [r, lang, line] of cases) assert.equal(describeBackupResult(r, lang), line, JSON.stringify(r));
});

test("the verification verdict", () => {
  const reconcile = (matchedCount, totalActive, missingCount) => ({ matchedCount, totalActive, missingCount });
  const cases = [
    // [reconcile, lang, le, oe, text, complete, note]
    [reconcile(165, 165, 0), "zh", 0, 0, "165/165", true, ""],
    [reconcile(165, 165, 0), "en", 2, 1, "165/165", false, "3 items failed during transfer or archive write — check disk space/permissions and retry"],
    [reconcile(160, 165, 5), "zh", 1, 2, "160/165", false, "归档阶段有 2 项写入失败（常见于目标磁盘空间不足或权限受限）"],
    [reconcile(164, 165, 1), "zh", 1, 0, "164/165", false, "其中 1 项因连接波动中断未能拉取，保持手机亮屏（或插线）再点一次备份即可自动补齐"],
    [
      reconcile(164, 165, 1),
      "en",
      1,
      0,
      "164/165",
      false,
      "1 items were interrupted mid-transfer — keep your iPhone awake (or plug in USB) and run Backup once more to complete",
    ],
    [reconcile(160, 165, 5), "zh", 0, 0, "160/165", false, "另有 5 项暂未在本地匹配（可能仍在 iCloud 上传中，稍后再次增量备份即可补齐）"],
    [null, "zh", 0, 0, "未核对", false, "本次为仅云端备份（无手机索引逐项核对），请打开目标文件夹确认后再清理手机"],
    [null, "en", 0, 0, "Unverified", false, "Cloud-only run has no iPhone index reconciliation — open the destination folder to verify before deleting anything"],
    [null, "zh", 1, 2, "存在异常", false, "有 3 项传输或写入未完成，请保持设备连接或检查磁盘空间后重试"],
    [null, "en", 0, 4, "Partial", false, "4 items failed to transfer or save — check connectivity/disk space and retry"],
  ];
  for (const [r, lang, le, oe, text, isComplete, note] of cases) {
    assert.deepEqual(judgeVerification(r, lang, le, oe), { text, isComplete, note }, JSON.stringify([r, lang, le, oe]));
  }
});

test("done verdict: archived originals the cloud stage saw changed keep a run from complete", () => {
  const reconcile = { totalActive: 3, matchedCount: 3, missingCount: 0 };
  const cases = [
    // [reconcile, organize errors, icloudErrors, lang, text, isComplete, note]
    [reconcile, 0, 0, "en", "3/3", true, ""],
    [reconcile, 0, 2, "en", "3/3", false, "2 items failed during transfer or archive write — check disk space/permissions and retry"],
    [reconcile, 1, 2, "zh", "3/3", false, "归档阶段有 3 项写入失败（请检查磁盘空间或权限后再试）"],
    [null, 0, 2, "zh", "存在异常", false, "有 2 项传输或写入未完成，请保持设备连接或检查磁盘空间后重试"],
  ];
  for (const [r, oe, ie, lang, text, isComplete, note] of cases) {
    const result = { reconcile: r, localErrors: 0, organize: { errors: oe }, icloudErrors: ie };
    assert.deepEqual(judgeBackupResult(result, lang), { text, isComplete, note }, JSON.stringify([r, oe, ie]));
  }
});
