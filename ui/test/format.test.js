import { test } from "node:test";
import assert from "node:assert/strict";
import {
  describeProgress,
  formatBytes,
  formatSpeed,
  formatStorageSize,
  formatTimeLeft,
} from "../src/state/format.js";

const GiB = 1024 ** 3;
const MiB = 1024 ** 2;

test("sizes, speeds and times read as the screens show them", () => {
  const cases = [
    [formatBytes, undefined, "0 B"],
    [formatBytes, NaN, "0 B"],
    [formatBytes, -5, "0 B"],
    [formatBytes, 1023, "1023 B"],
    [formatBytes, 1024, "1.0 KB"],
    [formatBytes, 1536, "1.5 KB"],
    [formatBytes, 102400, "100 KB"],
    [formatBytes, 1.5 * MiB, "1.5 MB"],
    [formatBytes, 100 * MiB, "100 MB"],
    [formatBytes, 5 * GiB, "5.00 GB"],
    [formatBytes, 10 * GiB, "10.0 GB"],
    [formatStorageSize, 0, "0 GB"],
    [formatStorageSize, null, "0 GB"],
    [formatStorageSize, 999e6, "999 MB"],
    [formatStorageSize, 1e9, "1.00 GB"],
    [formatStorageSize, 3.47e9, "3.47 GB"],
    [formatStorageSize, 128e9, "128.0 GB"],
    [formatSpeed, 0, ""],
    [formatSpeed, Infinity, ""],
    [formatSpeed, 500, "< 1 KB/s"],
    [formatSpeed, 300 * 1024, "300 KB/s"],
    [formatSpeed, 1.5 * MiB, "1.5 MB/s"],
    [formatSpeed, 150 * MiB, "150 MB/s"],
  ];
  for (const [format, input, expected] of cases) {
    assert.equal(format(input), expected, `${format.name}(${input})`);
  }
  const times = [
    [0.4, "即将完成", "Almost done"],
    [12, "剩余 12 秒", "12s left"],
    [59.6, "剩余 1 分 00 秒", "1m 00s left"],
    [125, "剩余 2 分 05 秒", "2m 05s left"],
    [3600, "剩余 1 小时 00 分", "1h 00m left"],
    [7500, "剩余 2 小时 05 分", "2h 05m left"],
    [-1, "", ""],
    [null, "", ""],
  ];
  for (const [seconds, zh, en] of times) {
    assert.equal(formatTimeLeft(seconds, "zh"), zh, `zh ${seconds}`);
    assert.equal(formatTimeLeft(seconds, "en"), en, `en ${seconds}`);
  }
});

test("progress texts of a running card", () => {
  const empty = { leftText: "", rightText: "", currentFileText: "" };
  assert.deepEqual(describeProgress({ current: 0, total: 0 }, "en"), empty);
  assert.deepEqual(describeProgress(null, "zh"), empty);

  assert.deepEqual(
    describeProgress(
      {
        current: 3,
        total: 10,
        bytesDone: 1.5 * MiB,
        bytesTotal: 3 * MiB,
        speedBytesPerSec: 1.5 * MiB,
        etaSeconds: 65,
        currentFileBytesDone: MiB,
        currentFileBytesTotal: 2 * MiB,
      },
      "zh",
    ),
    {
      leftText: "3 / 10 项 · 1.5 MB / 3.0 MB",
      rightText: "1.5 MB/s · 剩余 1 分 05 秒",
      currentFileText: "当前大文件：1.0 MB / 2.0 MB (50%)",
    },
  );
  // Bytes without a total, no speed yet: the card says it is measuring.
  assert.deepEqual(describeProgress({ current: 0, total: 0, bytesDone: 2048 }, "zh"), {
    leftText: "已传 2.0 KB",
    rightText: "正在测速…",
    currentFileText: "",
  });
  assert.deepEqual(
    describeProgress(
      { current: 1, total: 4, currentFileBytesDone: 3 * MiB, currentFileBytesTotal: null },
      "en",
    ),
    { leftText: "1 / 4", rightText: "Calculating…", currentFileText: "Current file: 3.0 MB" },
  );
  // A file that reports more than its size stays at 100 %.
  assert.equal(
    describeProgress({ currentFileBytesDone: 5 * MiB, currentFileBytesTotal: 4 * MiB }, "en")
      .currentFileText,
    "Current file: 5.0 MB / 4.0 MB (100%)",
  );
});
