import { test } from "node:test";
import assert from "node:assert/strict";
import {
  describeDeviceBar,
  icloudLinkText,
  noPhoneMessage,
  showsDeviceSwitcher,
  storageMeter,
} from "../src/state/device-bar.js";

const phone = (fields) => ({ connected: true, connectionType: "USB", deviceName: "Lin", driverRunning: true, ...fields });

test("the device bar's title and line", () => {
  const cases = [
    [true, null, "zh", { title: "正在读取 iPhone 状态…", meta: "USB / Wi-Fi", isConnected: false }],
    [true, phone(), "zh", { title: "Lin", meta: "USB 已连接", isConnected: true }],
    [false, phone({ deviceName: "", connectionType: "Wi-Fi" }), "en", { title: "iPhone", meta: "Wi-Fi Connected", isConnected: true }],
    [false, phone({ connectionType: "" }), "en", { title: "iPhone Not Connected", meta: "Not Connected", isConnected: false }],
    [false, phone({ connected: false, driverRunning: false }), "zh", { title: "iPhone 未连接", meta: "Apple Driver", isConnected: false }],
  ];
  for (const [loading, health, lang, bar] of cases) {
    assert.deepEqual(describeDeviceBar(loading, health, lang), bar, JSON.stringify(health));
  }
  assert.equal(icloudLinkText(null, "zh"), "登录 iCloud");
  assert.equal(icloudLinkText({ loggedIn: true, username: "a@b.c", domain: "com" }, "en"), "a@b.c (com)");
  assert.equal(icloudLinkText({ loggedIn: true, domain: "cn" }, "en"), "iCloud Signed In");
});

test("the storage meter stays within 0–100 and turns red when space runs low", () => {
  assert.equal(storageMeter(phone({ totalDiskBytes: 0, realFreeBytes: 5 })), null);
  assert.equal(storageMeter(phone({ connected: false, totalDiskBytes: 10e9 })), null);
  assert.deepEqual(storageMeter(phone({ totalDiskBytes: 128e9, realFreeBytes: 32e9 })), {
    total: 128e9,
    free: 32e9,
    usedPercent: 75,
    low: false,
  });
  // A phone reporting more free space than it has, or less than none.
  assert.equal(storageMeter(phone({ totalDiskBytes: 64e9, realFreeBytes: 80e9 })).usedPercent, 0);
  assert.equal(storageMeter(phone({ totalDiskBytes: 64e9, realFreeBytes: -3 })).usedPercent, 100);
  assert.equal(storageMeter(phone({ totalDiskBytes: 64e9, realFreeBytes: 4.9e9 })).low, true);
});

test("the no-phone screen passes on only messages the user can act on", () => {
  const trust = "请在 iPhone 屏幕上点「信任此电脑」并输入锁屏密码。";
  assert.equal(noPhoneMessage({ errorMessage: trust }, "en"), trust);
  assert.equal(noPhoneMessage({ errorMessage: "Lockdown TIMEOUT while pairing" }, "zh"), "Lockdown TIMEOUT while pairing");
  assert.equal(noPhoneMessage({ errorMessage: "未检测到已连接的 iPhone" }, "zh"), "插 USB 即连，或同 Wi-Fi 亮屏自动发现");
  assert.equal(noPhoneMessage(null, "en"), "Plug in USB, or wake paired iPhone on the same Wi-Fi");
  assert.equal(showsDeviceSwitcher(phone({ availableDevices: [{}, {}] })), true);
  assert.equal(showsDeviceSwitcher(phone({ connected: false, availableDevices: [{}, {}] })), false);
  assert.equal(showsDeviceSwitcher(phone({ availableDevices: [{}] })), false);
});
