import { test } from "node:test";
import assert from "node:assert/strict";
import { readSavedSettings, readSetting, safeStorage, writeDest, writeRules } from "../src/state/settings.js";

const memory = (entries = {}) => {
  const map = new Map(Object.entries(entries));
  return {
    map,
    getItem: (key) => (map.has(key) ? map.get(key) : null),
    setItem: (key, value) => map.set(key, String(value)),
  };
};

const defaults = {
  destRoot: "",
  stagingDir: "",
  dateLayout: "ym",
  namingMode: "date_device",
  groupByLocation: false,
  groupByAlbum: false,
  connectionMode: "auto",
  localSource: "",
};

test("saved settings: current keys, the earlier program's keys, and odd values", () => {
  const cases = [
    [{}, {}],
    [
      {
        clipmoor_dest: "D:\\Old",
        clipmoor_staging: "E:\\Stage",
        clipmoor_date_layout: "ymd",
        clipmoor_naming: "keep_original",
        clipmoor_group_loc: "true",
        clipmoor_group_album: "true",
        clipmoor_conn_pref: "wifi",
        clipmoor_local_source: "F:\\Phone",
      },
      {
        destRoot: "D:\\Old",
        stagingDir: "E:\\Stage",
        dateLayout: "ymd",
        namingMode: "keep_original",
        groupByLocation: true,
        groupByAlbum: true,
        connectionMode: "wifi",
        localSource: "F:\\Phone",
      },
    ],
    // An empty current value is a value: it hides the earlier one.
    [{ pixmoor_staging: "", clipmoor_staging: "E:\\Stage" }, { stagingDir: "" }],
    [{ pixmoor_conn_pref: "usb", clipmoor_conn_pref: "wifi" }, { connectionMode: "usb" }],
    [{ pixmoor_dest: "  /photos  " }, { destRoot: "  /photos  " }],
    // Only the exact words count.
    [
      {
        pixmoor_date_layout: "YMD",
        pixmoor_naming: "Keep_Original",
        pixmoor_group_loc: "TRUE",
        pixmoor_group_album: "1",
        pixmoor_conn_pref: "Wi-Fi",
      },
      {},
    ],
    [{ pixmoor_conn_pref: "", clipmoor_conn_pref: "usb" }, { connectionMode: "auto" }],
  ];
  for (const [stored, expected] of cases) {
    assert.deepEqual(
      readSavedSettings(safeStorage(memory(stored))),
      { ...defaults, ...expected },
      JSON.stringify(stored),
    );
  }
});

test("a storage that fails counts as empty and drops writes", () => {
  const broken = {
    getItem() {
      throw new Error("SecurityError");
    },
    setItem() {
      throw new Error("QuotaExceededError");
    },
  };
  const store = safeStorage(broken);
  assert.deepEqual(readSavedSettings(store), defaults);
  assert.doesNotThrow(() => writeRules(store, { dateLayout: "ym", namingMode: "x", groupByLocation: true, groupByAlbum: false }));
  assert.deepEqual(readSavedSettings(safeStorage(null)), defaults);
  assert.equal(readSetting(safeStorage({ getItem: () => 5 }), "dest"), null);
});

test("the library folder is written only when it is not blank, untrimmed", () => {
  const storage = memory();
  const store = safeStorage(storage);
  writeDest(store, "   ");
  assert.equal(storage.map.has("pixmoor_dest"), false);
  writeDest(store, " /a ");
  assert.equal(storage.map.get("pixmoor_dest"), " /a ");
  writeRules(store, { dateLayout: "ymd", namingMode: "keep_original", groupByLocation: true, groupByAlbum: false });
  assert.deepEqual(Object.fromEntries(storage.map), {
    pixmoor_dest: " /a ",
    pixmoor_date_layout: "ymd",
    pixmoor_naming: "keep_original",
    pixmoor_group_loc: "true",
    pixmoor_group_album: "false",
  });
});
