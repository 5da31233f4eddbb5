// The settings that shape the archive and the phone link: the two folders and
// the destination check, the filing rules with what they make of a photo, the
// connection mode, and re-applying the rules to the archive.
import { computed } from "@preact/signals";
import { buildOrganizeOptions, pathPreview } from "./rules.js";
import { writeConnectionMode } from "./settings.js";
import { pickFolder } from "./dialogs.js";
import { isBlank } from "./blank.js";
import { previewReorganizeResult } from "./preview.js";
import { confirmStep, errorText, job } from "./job.js";

export function createSettingsSlice(view) {
  const { actions, shell, invoke, store, delay, saved } = view;
  const s = view.own({
    destRoot: saved.destRoot,
    stagingDir: saved.stagingDir,
    dateLayout: saved.dateLayout,
    namingMode: saved.namingMode,
    groupByLocation: saved.groupByLocation,
    groupByAlbum: saved.groupByAlbum,
    skipLiveClips: true,
    connectionMode: saved.connectionMode,
    destCheck: null,
    reorganizeConfirm: false,
    reorganizeBusy: false,
    reorganizeResult: null,
    reorganizeError: "",
  });
  const derived = {
    organizeOptions: computed(() =>
      buildOrganizeOptions({
        lang: s.lang.value,
        dateLayout: s.dateLayout.value,
        namingMode: s.namingMode.value,
        skipLiveClips: s.skipLiveClips.value,
        groupByLocation: s.groupByLocation.value,
        groupByAlbum: s.groupByAlbum.value,
      }),
    ),
    // Where the current rules file a photo and a video, as the settings and organize tabs show it.
    filingPreview: computed(() =>
      pathPreview({
        destRoot: s.destRoot.value,
        stagingDir: s.stagingDir.value,
        dateLayout: s.dateLayout.value,
        namingMode: s.namingMode.value,
        groupByLocation: s.groupByLocation.value,
        groupByAlbum: s.groupByAlbum.value,
        lang: s.lang.value,
      }),
    ),
  };

  // A destination check overtaken by a newer one is dropped.
  let destCheckGen = 0;

  async function checkDestination(destRoot) {
    const mine = ++destCheckGen;
    if (!shell || isBlank(destRoot)) {
      s.destCheck.value = null;
      return;
    }
    let answer = null;
    try {
      answer = await invoke("check_dest_filesystem_cmd", { destRoot });
    } catch {
      answer = null;
    }
    if (mine === destCheckGen && s.destRoot.value === destRoot) s.destCheck.value = answer;
  }

  // The core's default library folder fills a blank one.
  function fillLibraryFolder(defaultDir) {
    if (typeof defaultDir === "string" && defaultDir !== "" && isBlank(s.destRoot.value)) {
      s.destRoot.value = defaultDir;
    }
  }

  function showPreviewLibrary() {
    if (s.destRoot.value === "") s.destRoot.value = "Pictures/Pixmoor";
  }

  // A picker failure shows on the backup tab.
  async function pickFolderInto(field) {
    if (!shell) return;
    let path;
    try {
      path = await pickFolder(invoke);
    } catch (error) {
      actions.setBackupError(errorText(error));
      return;
    }
    if (path) s[field].value = path;
  }

  async function setConnectionMode(mode) {
    s.connectionMode.value = mode;
    writeConnectionMode(store, mode);
    if (!shell) return;
    try {
      await invoke("set_connection_preference", { mode });
    } catch (error) {
      actions.setBackupError(errorText(error));
      return;
    }
    await actions.refreshPhoneHealth(false, true);
  }

  const reorganizeStep = confirmStep({
    confirm: s.reorganizeConfirm,
    result: s.reorganizeResult,
    error: s.reorganizeError,
  });
  const reorganizeJob = job({ busy: s.reorganizeBusy, error: s.reorganizeError, result: s.reorganizeResult });
  async function reorganizeArchive() {
    if (isBlank(s.destRoot.value)) return;
    await reorganizeJob(
      async () => {
        if (shell) {
          return invoke("reorganize_existing_archive_cmd", {
            destRoot: s.destRoot.value,
            options: derived.organizeOptions.value,
          });
        }
        await delay(300);
        return previewReorganizeResult;
      },
      { done: () => (s.reorganizeConfirm.value = false) },
    );
  }

  return {
    derived,
    actions: {
      checkDestination,
      fillLibraryFolder,
      showPreviewLibrary,
      pickLibraryFolder: () => pickFolderInto("destRoot"),
      pickStagingFolder: () => pickFolderInto("stagingDir"),
      setStagingDir: (path) => (s.stagingDir.value = path),
      setDateLayout: (layout) => (s.dateLayout.value = layout),
      setNamingMode: (mode) => (s.namingMode.value = mode),
      setGroupByLocation: (on) => (s.groupByLocation.value = on),
      setGroupByAlbum: (on) => (s.groupByAlbum.value = on),
      setSkipLiveClips: (on) => (s.skipLiveClips.value = on),
      setConnectionMode,
      askReorganize: reorganizeStep.ask,
      cancelReorganize: reorganizeStep.cancel,
      reorganizeArchive,
    },
  };
}
