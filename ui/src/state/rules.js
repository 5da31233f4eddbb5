// The filing rules as command arguments, and the live preview of where they
// put a photo and a video.
import { inline } from "../text/index.js";

// Key order as the core's OrganizeOptions.
export function buildOrganizeOptions({
  lang,
  dateLayout,
  namingMode,
  skipLiveClips,
  groupByLocation,
  groupByAlbum,
}) {
  return {
    preferZh: lang === "zh",
    dateLayout,
    namingMode,
    skipLiveClips,
    dryRun: false,
    groupByLocation,
    groupByAlbum,
  };
}

export function pathPreview({
  destRoot,
  stagingDir,
  dateLayout,
  namingMode,
  groupByLocation,
  groupByAlbum,
  lang,
}) {
  const word = (key) => inline(lang, key);
  const rootText = destRoot.trim() || word("previewRoot");
  const sep = rootText.includes("\\") ? "\\" : "/";
  const root = rootText.replace(/[/\\]+$/, "");
  const join = (...parts) => parts.join(sep);

  const staging = stagingDir.trim();
  const effectiveStaging = staging !== "" ? staging : join(root, word("wordUnorganized"));
  const keepOriginal = namingMode === "keep_original";
  const photoName = keepOriginal ? "IMG_8502.HEIC" : "20261202_Apple_iPhone_12_1.heic";
  const videoName = keepOriginal ? "IMG_8503.MOV" : "20261202_Apple_iPhone_12_1.mov";
  const byDay = dateLayout === "ymd";

  // Videos sit one level above photos, as the organizer files them.
  const photoExample = join(
    ...[root, word("wordPhotos"), "2026", "2026-12", ...(byDay ? ["2026-12-02"] : []), photoName],
  );
  const videoExample = join(
    ...[root, word("wordVideos"), "2026", ...(byDay ? ["2026-12"] : []), videoName],
  );
  const extraViews = [];
  if (groupByLocation) extraViews.push(join(root, word("wordByLocation"), word("samplePlace"), photoName));
  if (groupByAlbum) extraViews.push(join(root, word("wordByAlbum"), word("sampleAlbum"), photoName));
  return { effectiveStaging, photoExample, videoExample, extraViews };
}
