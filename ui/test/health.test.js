import { test } from "node:test";
import assert from "node:assert/strict";
import {
  deriveScreenMode,
  emptyHealthStore,
  mergeHealthSnapshot,
  shouldLeaveDoneCard,
} from "../src/state/health.js";

const phone = (fields) => ({
  seq: 1,
  udid: "A",
  deviceName: "Phone A",
  connected: true,
  connectionType: "USB",
  driverRunning: true,
  availableDevices: [{ udid: "A", name: "Phone A", connectionType: "USB" }],
  ...fields,
});

test("snapshots are ordered by seq: older ones are dropped, equal ones shown again", () => {
  const first = mergeHealthSnapshot(emptyHealthStore(), phone({ seq: 5 }));
  assert.equal(first.lastSeq, 5);
  assert.equal(first.health.deviceName, "Phone A");

  assert.equal(mergeHealthSnapshot(first, phone({ seq: 4, deviceName: "old" })), first);
  const again = mergeHealthSnapshot(first, phone({ seq: 5, deviceName: "again" }));
  assert.equal(again.health.deviceName, "again");
  assert.equal(mergeHealthSnapshot(first, "garbage"), first);
  // A snapshot without a usable seq cannot overtake a numbered one.
  assert.equal(mergeHealthSnapshot(first, phone({ seq: "7" })), first);
});

test("a lost phone shows nothing of the phone it was", () => {
  const store = mergeHealthSnapshot(
    emptyHealthStore(),
    phone({ seq: 2, connected: false, errorMessage: "请在 iPhone 屏幕上点「信任此电脑」" }),
  );
  assert.deepEqual(
    {
      udid: store.health.udid,
      deviceName: store.health.deviceName,
      connectionType: store.health.connectionType,
      availableDevices: store.health.availableDevices,
    },
    { udid: "", deviceName: "", connectionType: "", availableDevices: [] },
  );
  assert.equal(store.health.errorMessage, "请在 iPhone 屏幕上点「信任此电脑」");
  assert.equal(store.health.driverRunning, true);
});

test("the done card leaves when another phone or a better link shows up", () => {
  const lost = phone({ connected: false });
  const wifi = phone({ connectionType: "Wi-Fi" });
  const cases = [
    [null, phone(), true],
    [lost, phone(), true],
    [wifi, phone(), true],
    [phone(), wifi, false],
    [phone(), phone({ udid: "B" }), true],
    [phone(), phone({ udid: "" , deviceName: "Phone A"}), false],
    [phone(), phone({ deviceName: "Phone B" }), true],
    [phone(), lost, false],
    [phone(), phone(), false],
  ];
  for (const [before, after, leaves] of cases) {
    assert.equal(shouldLeaveDoneCard(before, after), leaves, JSON.stringify([before, after]));
  }
});

test("screen mode from the snapshot, the loading flag and the account", () => {
  const signedIn = { loggedIn: true };
  const signedOut = { loggedIn: false };
  const cases = [
    // [healthLoading, health, icloudStatus, mode]
    [true, null, null, "loading"],
    [true, null, signedIn, "loading"],
    [false, null, signedIn, "icloud_only"],
    [false, null, signedOut, "no_phone"],
    [false, null, null, "no_phone"],
    [true, phone(), null, "ready"],
    [false, phone({ connected: false }), signedIn, "icloud_only"],
    [false, phone({ connected: false }), null, "no_phone"],
    [false, phone({ connected: false, driverRunning: false }), signedOut, "no_driver"],
    [false, phone({ connected: false, driverRunning: false }), signedIn, "icloud_only"],
  ];
  for (const [loading, health, icloud, mode] of cases) {
    assert.equal(deriveScreenMode(loading, health, icloud), mode, JSON.stringify([loading, health, icloud]));
  }
});
