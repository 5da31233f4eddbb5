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
  const mb = (count(pack?.sizeBytes) / 1048576).toFixed(1);
  return inline(lang, "geoPackLine", {
    version: pack?.version ?? "",
    countries: count(pack?.countryCount),
    cities: groupDigits(count(pack?.cityCount), locale),
    langs: Array.isArray(pack?.langs) ? pack.langs.length : 0,
    source: inline(lang, pack?.source === "external" ? "geoSourceExternal" : "geoSourceBuiltin"),
    mb,
  });
}

export function rebuildSummary(result, lang) {
  const parts = [
    inline(lang, "rebuildMain", {
      version: result?.geoPackVersion ?? "",
      linked: count(result?.linkedFiles),
      locations: count(result?.locationsCount),
    }),
  ];
  for (const [key, value] of [
    ["rebuildCleaned", result?.oldLinksCleaned],
    ["rebuildOrphans", result?.preservedOrphans],
    ["rebuildNoGps", result?.skippedNoGps],
  ]) {
    if (count(value) > 0) parts.push(inline(lang, key, { n: count(value) }));
  }
  return parts.filter(Boolean).join(" · ");
}
