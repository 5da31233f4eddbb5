import { test } from "node:test";
import assert from "node:assert/strict";
import { buildOrganizeOptions, pathPreview } from "../src/state/rules.js";
import { geoPackLabel, organizeSummaryLines, rebuildSummary, reorganizeResultLine } from "../src/state/summaries.js";

const rules = {
  destRoot: "",
  stagingDir: "",
  dateLayout: "ym",
  namingMode: "date_device",
  groupByLocation: false,
  groupByAlbum: false,
  lang: "en",
};

test("the live path preview", () => {
  assert.deepEqual(pathPreview(rules), {
    effectiveStaging: "Pictures/Pixmoor/Unorganized",
    photoExample: "Pictures/Pixmoor/Photos/2026/2026-12/20261202_Apple_iPhone_12_1.heic",
    videoExample: "Pictures/Pixmoor/Videos/2026/20261202_Apple_iPhone_12_1.mov",
    extraViews: [],
  });
  assert.deepEqual(
    pathPreview({
      ...rules,
      destRoot: "D:\\Photos\\",
      dateLayout: "ymd",
      namingMode: "keep_original",
      groupByLocation: true,
      lang: "zh",
    }),
    {
      effectiveStaging: "D:\\Photos\\未整理",
      photoExample: "D:\\Photos\\照片\\2026\\2026-12\\2026-12-02\\IMG_8502.HEIC",
      videoExample: "D:\\Photos\\视频\\2026\\2026-12\\IMG_8503.MOV",
      extraViews: ["D:\\Photos\\按地域\\中国-上海\\IMG_8502.HEIC"],
    },
  );
  assert.deepEqual(pathPreview({ ...rules, lang: "zh" }).photoExample, "图片\\Pixmoor\\照片\\2026\\2026-12\\20261202_Apple_iPhone_12_1.heic");
  const custom = pathPreview({
    ...rules,
    destRoot: " /srv/lib// ",
    stagingDir: " /mnt/in ",
    groupByLocation: true,
    groupByAlbum: true,
  });
  assert.equal(custom.effectiveStaging, "/mnt/in");
  assert.deepEqual(custom.extraViews, [
    "/srv/lib/By_Location/China-Shanghai/20261202_Apple_iPhone_12_1.heic",
    "/srv/lib/By_Album/Travel/20261202_Apple_iPhone_12_1.heic",
  ]);
  // Blanks only are no custom staging folder.
  assert.equal(pathPreview({ ...rules, destRoot: "/a", stagingDir: "   " }).effectiveStaging, "/a/Unorganized");
});

test("organize options keep the core's key order and never ask for a dry run", () => {
  const options = buildOrganizeOptions({
    lang: "zh",
    dateLayout: "ymd",
    namingMode: "keep_original",
    skipLiveClips: false,
    groupByLocation: true,
    groupByAlbum: false,
  });
  assert.equal(
    JSON.stringify(options),
    '{"preferZh":true,"dateLayout":"ymd","namingMode":"keep_original","skipLiveClips":false,"dryRun":false,"groupByLocation":true,"groupByAlbum":false}',
  );
});

test("result lines of organize and reorganize", () => {
  const off = { groupByLocation: false, groupByAlbum: false };
  const on = { groupByLocation: true, groupByAlbum: true };
  const six = ["A", "B", "C", "D", "E", "F"];
  const cases = [
    [{ locationLinks: 0, locationsFound: [] }, off, "zh", []],
    [{}, on, "zh", ["按地域：本次文件未含 GPS 位置信息", "按相簿：当前选中文件不在任何 iPhone 自定义相簿中"]],
    [{ locationLinks: 9, locationsFound: six, albumLinks: 2 }, off, "zh", ["地域归类：9 项（A、B、C、D）", "相簿归类：2 项"]],
    [{ locationLinks: 9, locationsFound: [] }, off, "en", ["By Location: 9 linked"]],
    [{ locationLinks: 0, locationsFound: ["日本-东京"] }, on, "en", ["By Location: Already archived (日本-东京)", "By Album: No iPhone custom album tags matched"]],
  ];
  for (const [result, views, lang, lines] of cases) {
    assert.deepEqual(organizeSummaryLines(result, views, lang), lines, JSON.stringify(result));
  }
  const result = { scanned: 46, moved: 3, alreadyInPlace: 40, emptyDirsRemoved: 2, errors: 1 };
  assert.equal(reorganizeResultLine(result, "zh"), "已完成：重整移动 3 个，原位保持 40 个，清理空目录 2 个，失败 1 个");
  assert.equal(reorganizeResultLine(result, "en"), "Done: moved 3, unchanged 40, pruned 2 empty dirs");
  assert.equal(reorganizeResultLine({ ...result, errors: 0 }, "zh"), "已完成：重整移动 3 个，原位保持 40 个，清理空目录 2 个");
});

test("the geo pack line and the rebuild summary", () => {
  const pack = {
    version: "2026.12.0",
    source: "builtin",
    countryCount: 252,
    cityCount: 29078,
    langs: ["en", "zh", "ja", "ko", "fr", "de", "es"],
    sizeBytes: 3214172,
  };
  assert.equal(
    geoPackLabel(pack, "en", "en-US"),
    "v2026.12.0 · 252 countries · 29,078 cities · 7 langs · Built-in (3.1 MB)",
  );
  assert.equal(
    geoPackLabel({ ...pack, source: "external" }, "zh", "zh-CN"),
    "v2026.12.0 · 252 国家/地区 · 29,078 城市 · 7 种语言 · 已更新外置包 (3.1 MB)",
  );
  assert.equal(geoPackLabel({ ...pack, source: "external" }, "en", "de-DE").split(" · ")[2], "29.078 cities");
  // A language tag that names no locale must not take the settings tab down.
  assert.match(geoPackLabel(pack, "en", "c").split(" · ")[2], /^29.?078 cities$/);

  const result = {
    scannedCanonical: 34,
    linkedFiles: 28,
    locationsCount: 5,
    oldLinksCleaned: 28,
    preservedOrphans: 0,
    skippedNoGps: 6,
    geoPackVersion: "2026.12.0",
  };
  assert.equal(rebuildSummary(result, "en"), "Rebuilt 28 items across 5 locations (v2026.12.0) · cleaned 28 old links");
  assert.equal(rebuildSummary(result, "zh"), "已按 v2026.12.0 重建 28 项（5 个地区） · 清理旧链接 28 项 · 无 GPS 6 项");
  assert.equal(
    rebuildSummary({ ...result, oldLinksCleaned: 0, preservedOrphans: 2, skippedNoGps: 0 }, "en"),
    "Rebuilt 28 items across 5 locations (v2026.12.0) · preserved 2 orphan(s)",
  );
});
