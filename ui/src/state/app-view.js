// AppView: the one root state of the page and every routine that changes it,
// put together from one slice a feature. Every field lives in one flat `state`
// of signals, the values worked out from them in `derived`, and the routines
// in `actions`; screens read the first two and change state only through the
// third. A slice owns its fields: what it changes elsewhere goes through the
// owning slice's routines.
import { computed, effect, signal } from "@preact/signals";
import { t } from "../text/index.js";
import { readSavedSettings, safeStorage, writeDest, writeLocalSource, writeRules, writeStaging } from "./settings.js";
import { createPhoneSlice } from "./phone-slice.js";
import { createBackupSlice } from "./backup-slice.js";
import { createCloudSlice } from "./cloud-slice.js";
import { createDriverSlice } from "./driver-slice.js";
import { createSettingsSlice } from "./settings-slice.js";
import { createGeoSlice } from "./geo-slice.js";
import { createOrganizeSlice } from "./organize-slice.js";
import { createUpdatesSlice } from "./updates-slice.js";

export const languageFromTag = (tag) =>
  typeof tag === "string" && tag.toLowerCase().startsWith("zh") ? "zh" : "en";

const SLICES = [
  createPhoneSlice,
  createBackupSlice,
  createCloudSlice,
  createDriverSlice,
  createSettingsSlice,
  createGeoSlice,
  createOrganizeSlice,
  createUpdatesSlice,
];

const DRAG_EVENTS = ["enter", "over", "drop", "leave"];

// Adds `part`'s entries to `into`; a name two slices claim is a mistake.
function claim(into, part) {
  for (const [name, value] of Object.entries(part ?? {})) {
    if (name in into) throw new Error(`AppView: ${name} is claimed twice`);
    into[name] = value;
  }
}

// env: { shell: {invoke, listen} or null, storage, languageTag, setThemeAttribute(theme),
//        onWindowFocus(handler) -> remove, delay(ms) -> Promise }
export function createAppView(env) {
  const store = safeStorage(env.storage);
  const shell = env.shell ?? null;
  const state = {};
  const derived = {};
  const actions = {};
  const startLang = languageFromTag(env.languageTag);
  // What every slice works with; `state`, `derived` and `actions` are complete
  // once all slices are made, before any routine runs.
  const view = {
    state,
    derived,
    actions,
    shell,
    store,
    saved: readSavedSettings(store),
    startLang,
    delay: env.delay ?? ((ms) => new Promise((resolve) => setTimeout(resolve, ms))),
    invoke: (cmd, args = {}) => shell.invoke(cmd, args),
    text: (key) => t(state.lang.value, key),
    // A slice's fields with their start values, as signals; answers the whole state.
    own(fields) {
      claim(state, Object.fromEntries(Object.entries(fields).map(([name, value]) => [name, signal(value)])));
      return state;
    },
  };

  const s = view.own({ lang: startLang, theme: "light", tab: "backup" });
  for (const createSlice of SLICES) {
    const slice = createSlice(view);
    claim(derived, slice.derived);
    claim(actions, slice.actions);
  }
  claim(derived, {
    // A backup or organize run is on: the archive-wide actions and the update install wait.
    longJobRunning: computed(() => s.backupView.value === "running" || s.organizeView.value === "running"),
  });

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
    keep(effect(() => void actions.checkDestination(s.destRoot.value)));
    keep(effect(() => void actions.refreshGeoStatus(s.destRoot.value, s.lang.value === "zh")));
    keep(
      effect(() => {
        if (!derived.dropsWelcome.value) actions.endDrag();
      }),
    );

    if (!shell) {
      actions.refreshPhoneHealth(false, false);
      return () => undo.forEach((fn) => fn());
    }
    view
      .invoke("set_connection_preference", { mode: s.connectionMode.value })
      .catch(() => {})
      .then(() => actions.refreshPhoneHealth(false, false));

    const subscriptions = [
      ["device-health-changed", actions.onHealthEvent],
      ["backup-progress", actions.showBackupProgress],
      ["organize-progress", actions.showOrganizeProgress],
      ["driver-install-progress", actions.showDriverProgress],
    ];
    for (const [event, apply] of subscriptions) listenWhileMounted(event, apply);
    keep(
      env.onWindowFocus?.(() => {
        if (s.backupView.value !== "running") actions.refreshPhoneHealth(true, false);
      }) ?? (() => {}),
    );
    for (const kind of DRAG_EVENTS) {
      listenWhileMounted(`shell://drag-${kind}`, (payload) => actions.onDrag(kind, payload));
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

  claim(actions, {
    mount,
    toggleLang: () => (s.lang.value = s.lang.value === "zh" ? "en" : "zh"),
    toggleTheme: () => (s.theme.value = s.theme.value === "light" ? "dark" : "light"),
    setTab: (tab) => (s.tab.value = tab),
  });
  return { state, derived, actions };
}
