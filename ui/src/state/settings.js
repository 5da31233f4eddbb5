// The settings kept in the web view's storage. Each is read once at mount; a
// key of the program's earlier name is read only when the current key is absent
// (an empty text counts as present), and is never written or removed.

export const KEY_PREFIX = "pixmoor_";
export const LEGACY_PREFIX = "clipmoor_";

// Storage that a web view may refuse (disabled, full, sandboxed): a failed read
// counts as an absent value and a failed write is dropped.
export function safeStorage(storage) {
  return {
    get(key) {
      try {
        const value = storage?.getItem(key);
        return typeof value === "string" ? value : null;
      } catch {
        return null;
      }
    },
    set(key, value) {
      try {
        storage?.setItem(key, value);
      } catch {
        // Nothing to do: the setting lives on in memory for this session.
      }
    },
  };
}

export function readSetting(store, name) {
  const current = store.get(KEY_PREFIX + name);
  return current !== null ? current : store.get(LEGACY_PREFIX + name);
}

export function readSavedSettings(store) {
  const text = (name) => readSetting(store, name) ?? "";
  const connPref = readSetting(store, "conn_pref");
  return {
    destRoot: text("dest"),
    stagingDir: text("staging"),
    dateLayout: readSetting(store, "date_layout") === "ymd" ? "ymd" : "ym",
    namingMode: readSetting(store, "naming") === "keep_original" ? "keep_original" : "date_device",
    groupByLocation: readSetting(store, "group_loc") === "true",
    groupByAlbum: readSetting(store, "group_album") === "true",
    connectionMode: connPref === "wifi" || connPref === "usb" ? connPref : "auto",
    localSource: text("local_source"),
  };
}

export const writeDest = (store, destRoot) => {
  if (destRoot.trim() !== "") store.set(KEY_PREFIX + "dest", destRoot);
};
export const writeStaging = (store, stagingDir) => store.set(KEY_PREFIX + "staging", stagingDir);
export const writeLocalSource = (store, localSource) =>
  store.set(KEY_PREFIX + "local_source", localSource);
export const writeConnectionMode = (store, mode) => store.set(KEY_PREFIX + "conn_pref", mode);
export function writeRules(store, { dateLayout, namingMode, groupByLocation, groupByAlbum }) {
  store.set(KEY_PREFIX + "date_layout", dateLayout);
  store.set(KEY_PREFIX + "naming", namingMode);
  store.set(KEY_PREFIX + "group_loc", String(groupByLocation));
  store.set(KEY_PREFIX + "group_album", String(groupByAlbum));
}
