// Places: the geo pack in use (its status, import and reset) and the rebuild of
// the archive's place view.
import { openDialog, pickedPath } from "./dialogs.js";
import { isBlank } from "./blank.js";
import { previewGeoStatus, previewRebuildResult } from "./preview.js";
import { confirmStep, errorText, job } from "./job.js";

export function createGeoSlice(view) {
  const { shell, invoke, text, delay } = view;
  const s = view.own({
    geoStatus: null,
    geoBusy: false,
    geoError: "",
    rebuildConfirm: false,
    rebuildBusy: false,
    rebuildResult: null,
    rebuildError: "",
  });

  async function refreshGeoStatus(destRoot = s.destRoot.value, preferZh = s.lang.value === "zh") {
    if (!shell) {
      s.geoStatus.value = previewGeoStatus;
      return;
    }
    try {
      s.geoStatus.value = await invoke("get_geo_pack_status", { destRoot, preferZh });
    } catch {
      // Not shown: the last status stays.
    }
  }

  // An import or reset, then the status of the pack now in use.
  const packJob = job({ busy: s.geoBusy, error: s.geoError });
  const changePack = (send) =>
    packJob(async () => {
      await send();
      await refreshGeoStatus();
    });

  async function importGeoPack() {
    if (!shell || s.geoBusy.value) return;
    s.geoError.value = "";
    let path;
    try {
      path = pickedPath(
        await openDialog(invoke, {
          multiple: false,
          directory: false,
          title: text("geoPackTitle"),
          filters: [{ name: "Pixmoor GeoPack", extensions: ["clgp"] }],
        }),
      );
    } catch (error) {
      s.geoError.value = errorText(error);
      return;
    }
    if (!path) return;
    await changePack(() => invoke("import_geo_pack_cmd", { packPath: path }));
  }

  async function resetGeoPack() {
    if (!shell || s.geoBusy.value) return;
    await changePack(() => invoke("reset_geo_pack_cmd"));
  }

  const rebuildStep = confirmStep({ confirm: s.rebuildConfirm, result: s.rebuildResult, error: s.rebuildError });
  const rebuildJob = job({ busy: s.rebuildBusy, error: s.rebuildError, result: s.rebuildResult });
  async function rebuildPlaceView() {
    if (isBlank(s.destRoot.value) || s.rebuildBusy.value) return;
    await rebuildJob(
      async () => {
        if (shell) {
          return invoke("rebuild_location_view_cmd", { destRoot: s.destRoot.value, preferZh: s.lang.value === "zh" });
        }
        await delay(300);
        return previewRebuildResult;
      },
      {
        done: () => {
          s.rebuildConfirm.value = false;
          refreshGeoStatus();
        },
      },
    );
  }

  return {
    actions: {
      refreshGeoStatus,
      importGeoPack,
      resetGeoPack,
      askRebuild: rebuildStep.ask,
      cancelRebuild: rebuildStep.cancel,
      rebuildPlaceView,
    },
  };
}
