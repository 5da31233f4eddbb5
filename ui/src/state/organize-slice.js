// The organize tab: a folder picked or dropped, its scan, the run into the
// archive and its result.
import { batch, computed } from "@preact/signals";
import { pickFolder } from "./dialogs.js";
import { isBlank } from "./blank.js";
import { startProgress } from "./format.js";
import { PREVIEW_SOURCE, previewOrganizeResult, previewScan } from "./preview.js";
import { errorText, job, tabRun } from "./job.js";

export function createOrganizeSlice(view) {
  const { derived, actions, shell, invoke, text, delay, saved } = view;
  const s = view.own({
    localSource: saved.localSource,
    scanResult: null,
    scanBusy: false,
    organizeView: "ready",
    dragOver: false,
    organizeProgress: startProgress("organize"),
    organizeResult: null,
    organizeError: "",
  });
  // A scan overtaken by a newer one is dropped.
  let scanGen = 0;
  const scanJob = job({ busy: s.scanBusy, error: s.organizeError });

  async function scanFolder(path) {
    if (isBlank(path)) return;
    const mine = ++scanGen;
    await scanJob(
      () =>
        shell
          ? invoke("scan_local_folder_cmd", { sourceDir: path, skipLiveClips: s.skipLiveClips.value })
          : previewScan(path),
      {
        current: () => mine === scanGen,
        done: (answer) => {
          // A file stands for the folder that holds it; the core says which.
          if (typeof answer?.sourceDir === "string" && answer.sourceDir !== "" && answer.sourceDir !== path) {
            s.localSource.value = answer.sourceDir;
          }
          s.scanResult.value = answer;
        },
        failed: () => (s.scanResult.value = null),
      },
    );
  }

  function takeSource(path) {
    batch(() => {
      s.localSource.value = path;
      s.organizeView.value = "ready";
    });
    scanFolder(path);
  }

  async function pickSourceFolder() {
    if (!shell) return takeSource(PREVIEW_SOURCE);
    let path;
    try {
      path = await pickFolder(invoke);
    } catch (error) {
      s.organizeError.value = errorText(error);
      return;
    }
    if (path) takeSource(path);
  }

  // Drops are for the organize form only.
  const dropsWelcome = computed(() => s.tab.value === "organize" && s.organizeView.value === "ready");

  function onDrag(kind, payload) {
    if (!dropsWelcome.value) {
      s.dragOver.value = false;
      return;
    }
    if (kind === "enter" || kind === "over") s.dragOver.value = true;
    else if (kind === "leave") s.dragOver.value = false;
    else if (kind === "drop") {
      s.dragOver.value = false;
      const first = Array.isArray(payload?.paths) ? payload.paths[0] : undefined;
      if (typeof first === "string" && first !== "") takeSource(first);
    }
  }

  const organizeRun = tabRun({ view: s.organizeView, error: s.organizeError, result: s.organizeResult });
  async function startOrganize() {
    if (isBlank(s.localSource.value) || isBlank(s.destRoot.value)) return;
    const scanned = s.scanResult.value?.totalMedia;
    await organizeRun(
      async () => {
        if (shell) {
          return invoke("run_local_organize", {
            sourceDir: s.localSource.value,
            destRoot: s.destRoot.value,
            options: derived.organizeOptions.value,
          });
        }
        await delay(900);
        return previewOrganizeResult(s.destRoot.value, s.groupByLocation.value);
      },
      {
        start: () =>
          (s.organizeProgress.value = {
            stage: "organize",
            percent: 8,
            current: 0,
            total: scanned ? scanned : 1,
            message: text("orgRunningTitle"),
          }),
        done: () => actions.refreshGeoStatus(),
      },
    );
  }

  function organizeBack() {
    s.organizeView.value = "ready";
    if (s.localSource.value !== "") scanFolder(s.localSource.value);
  }

  return {
    derived: { dropsWelcome },
    actions: {
      scanFolder,
      pickSourceFolder,
      onDrag,
      endDrag: () => (s.dragOver.value = false),
      startOrganize,
      organizeBack,
      showOrganizeProgress: (payload) => (s.organizeProgress.value = payload),
    },
  };
}
