// Result lines built from the core's answers.
import { inline } from "../text/index.js";

const count = (x) => (typeof x === "number" && Number.isFinite(x) ? x : 0);

// Zero to two lines: where the run linked places, then albums.
export function organizeSummaryLines(result, { groupByLocation, groupByAlbum }, lang) {
  const lines = [];
  const locationLinks = count(result?.locationLinks);
  const albumLinks = count(result?.albumLinks);
  const found = Array.isArray(result?.locationsFound) ? result.locationsFound : [];
  const places = found.slice(0, 4).join("、");
  if (locationLinks > 0) {
    lines.push(
      inline(lang, "placeLinked", { n: locationLinks }) +
        (places ? inline(lang, "placeList", { places }) : ""),
    );
  } else if (found.length > 0) {
    lines.push(inline(lang, "placeArchived", { places }));
  } else if (groupByLocation) {
    lines.push(inline(lang, "placeNoGps"));
  }
  if (albumLinks > 0) lines.push(inline(lang, "albumLinked", { n: albumLinks }));
  else if (groupByAlbum) lines.push(inline(lang, "albumNone"));
  return lines;
}

export function reorganizeResultLine(result, lang) {
  const values = {
    moved: count(result?.moved),
    alreadyInPlace: count(result?.alreadyInPlace),
    emptyDirsRemoved: count(result?.emptyDirsRemoved),
    errors: count(result?.errors),
  };
  return inline(lang, values.errors > 0 ? "reorgDoneWithErrors" : "reorgDone", values);
}
