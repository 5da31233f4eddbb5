// Result lines built from the core's answers.
import { inline } from "../text/index.js";
import { orZero } from "./format.js";

// Zero to two lines: where the run linked places, then albums.
export function organizeSummaryLines(result, { groupByLocation, groupByAlbum }, lang) {
  const lines = [];
  const locationLinks = orZero(result?.locationLinks);
  const albumLinks = orZero(result?.albumLinks);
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
    moved: orZero(result?.moved),
    alreadyInPlace: orZero(result?.alreadyInPlace),
    emptyDirsRemoved: orZero(result?.emptyDirsRemoved),
    errors: orZero(result?.errors),
  };
  return inline(lang, values.errors > 0 ? "reorgDoneWithErrors" : "reorgDone", values);
}

// A web view may report a language tag that is no locale ("c", say): its
// numbers are then grouped the default way.
function groupDigits(n, locale) {
  try {
    return n.toLocaleString(locale);
  } catch {
    return n.toLocaleString();
  }
}

// The active geo pack in one line. The city count is grouped the way the web
// view's locale groups digits.
export function geoPackLabel(pack, lang, locale) {
  const mb = (orZero(pack?.sizeBytes) / 1048576).toFixed(1);
  return inline(lang, "geoPackLine", {
    version: pack?.version ?? "",
    countries: orZero(pack?.countryCount),
    cities: groupDigits(orZero(pack?.cityCount), locale),
    langs: Array.isArray(pack?.langs) ? pack.langs.length : 0,
    source: inline(lang, pack?.source === "external" ? "geoSourceExternal" : "geoSourceBuiltin"),
    mb,
  });
}

export function rebuildSummary(result, lang) {
  const parts = [
    inline(lang, "rebuildMain", {
      version: result?.geoPackVersion ?? "",
      linked: orZero(result?.linkedFiles),
      locations: orZero(result?.locationsCount),
    }),
  ];
  for (const [key, value] of [
    ["rebuildCleaned", result?.oldLinksCleaned],
    ["rebuildOrphans", result?.preservedOrphans],
    ["rebuildNoGps", result?.skippedNoGps],
  ]) {
    if (orZero(value) > 0) parts.push(inline(lang, key, { n: orZero(value) }));
  }
  return parts.filter(Boolean).join(" · ");
}
