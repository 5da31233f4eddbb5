/*
 * Finds the place name for a coordinate by trying three stages in turn, each starting from the
 * grid cell of the point. Region outlines come first, then country outlines, then cities in the
 * surrounding cells; the first stage that yields a place ends the lookup. Lookup holds the query,
 * the chosen name column and the cosine of the latitude, which the stages share without changing
 * the pack. The stages build their answers through place_in, so the city-state rule applies to
 * each of them.
 */
#include "geo/reverse_geocode.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/text.hpp"

namespace pixmoor::geo {
namespace {

constexpr double kDegreesToRadians = 0.017453292519943295;
constexpr double kEarthDiameterKm = 12742.0;
constexpr double kBboxUnit = 1e-4;
constexpr double kRegionCountryCityLimitKm = 250.0;
constexpr double kOutlineCityLimitKm = 300.0;
constexpr double kNearbyCityLimitKm = 300.0;
constexpr int kNearbyRows = 3;

// Only the first two letters count, so "zh-Hant" selects "zh". A language outside the list becomes
// "en", and a pack that lacks the wanted column falls back to column 0.
std::size_t name_column(const GeoPack& pack, std::string_view lang) {
  std::string wanted = platform::ascii_lower(platform::trim_unicode_whitespace(lang).substr(0, 2));
  constexpr std::string_view kKnown[] = {"zh", "ja", "ko", "fr", "de", "es"};
  if (std::ranges::find(kKnown, wanted) == std::end(kKnown)) wanted = "en";

  const auto& langs = pack.header.langs;
  for (std::size_t i = 0; i < langs.size(); ++i) {
    const std::string& code = langs[i];
    if (code.size() == 2 && platform::equal_ignoring_ascii_case(code, wanted)) return i;
  }
  return 0;
}

// Haversine; `cosLat` is cos(lat) of the query point, computed once per search.
double distance_km(const GeoCity& city, double lat, double lon, double cosLat) {
  const double cityLat = city.lat;
  const double cityLon = city.lon;
  const double a = std::sin((cityLat - lat) * kDegreesToRadians * 0.5);
  // The squared sine repeats every full turn, so the date line needs no special case: longitudes
  // 179.9 and -179.9 differ by 359.8 degrees but measure as 0.2.
  const double b = std::sin((cityLon - lon) * kDegreesToRadians * 0.5);
  const double h = b * b * (std::cos(cityLat * kDegreesToRadians) * cosLat) + a * a;
  // Rounding can lift the root slightly above 1 for nearly opposite points, where asin would
  // return NaN.
  return std::asin(std::min(std::sqrt(h), 1.0)) * kEarthDiameterKm;
}

double cos_of_latitude(double lat) { return std::cos(lat * kDegreesToRadians); }

std::optional<NearestCity> nearest_of(std::span<const GeoCity> cities,
                                      std::span<const std::uint32_t> indices, double lat,
                                      double lon, double cosLat) {
  std::optional<NearestCity> best;
  for (const std::uint32_t index : indices) {
    const double km = distance_km(cities[index], lat, lon, cosLat);
    if (!best || km < best->distanceKm) best = {index, km};
  }
  return best;
}

// Edges are inclusive. This cheap test spares most candidates the walk over their ring points.
bool bbox_holds(const GeoBbox& box, double lat, double lon) {
  return box.minLat * kBboxUnit <= lat && lat <= box.maxLat * kBboxUnit &&
         box.minLon * kBboxUnit <= lon && lon <= box.maxLon * kBboxUnit;
}

// Reads a pack for one lookup in one name column.
class Lookup {
 public:
  Lookup(const GeoPack& pack, double lat, double lon, std::string_view lang)
      : pack_(pack),
        lat_(lat),
        lon_(lon),
        cosLat_(cos_of_latitude(lat)),
        column_(name_column(pack, lang)) {}

  std::optional<ResolvedPlace> run() const {
    const int row = GeoGrid::row_of(lat_);
    const int column = GeoGrid::column_of(lon_);
    if (auto place = region_stage(row, column)) return place;
    if (auto place = outline_stage(row, column)) return place;
    return nearby_city_stage(row, column);
  }

 private:
  // An empty string in the pack means the name is missing in this language, so it becomes no city
  // instead of an empty one.
  std::optional<std::string> name(const std::vector<std::uint32_t>& names) const {
    const std::string& text = pack_.strings[names[column_]];
    if (text.empty()) return std::nullopt;
    return text;
  }

  // A city-state drops whatever city the caller found. The country name is passed on even when
  // empty.
  ResolvedPlace place_in(std::uint16_t countryIdx, std::optional<std::string> city) const {
    const GeoCountry& country = pack_.countries[countryIdx];
    if (country.isCityState) city.reset();
    return {platform::to_utf8_lossy(std::string_view(country.cc.data(), country.cc.size())),
            pack_.strings[country.names[column_]], std::move(city)};
  }

  std::optional<std::string> nearest_name(std::span<const std::uint32_t> indices,
                                          double limitKm) const {
    const auto nearest = nearest_of(pack_.cities, indices, lat_, lon_, cosLat_);
    if (!nearest || nearest->distanceKm > limitKm) return std::nullopt;
    return name(pack_.cities[nearest->index].names);
  }

  std::span<const std::uint32_t> cities_of_country(std::uint16_t countryIdx) const {
    return pack_.citiesByCountry[countryIdx];
  }

  // The first region in cell order that holds the point decides the answer, even if no city name
  // can be found for it; later regions and stages are then not tried.
  std::optional<ResolvedPlace> region_stage(int row, int column) const {
    for (const std::uint32_t index : pack_.admin1Grid.cell(row, column)) {
      const GeoAdmin1& region = pack_.admin1[index];
      if (!bbox_holds(region.bbox, lat_, lon_) || !point_in_rings(lat_, lon_, region.rings))
        continue;
      if (pack_.countries[region.countryIdx].isCityState)
        return place_in(region.countryIdx, std::nullopt);
      // A municipality is itself the city, so its own name is used and no city search is made.
      if (region.isMunicipality) return place_in(region.countryIdx, name(region.names));
      const auto sameRegion =
          pack_.citiesByAdmin1.find(admin1_city_key(region.countryIdx, region.keyId));
      // Cities that share the region's key are taken at any distance, because belonging to the
      // same region matters more here than being close.
      if (sameRegion != pack_.citiesByAdmin1.end())
        return place_in(region.countryIdx,
                        nearest_name(sameRegion->second, std::numeric_limits<double>::infinity()));
      // Without cities of its own, a region borrows the country's nearest city up to 250 km away:
      // one at 240 km is used, while at 260 km the region's own name stands in.
      const auto inCountry = cities_of_country(region.countryIdx);
      if (const auto nearest = nearest_of(pack_.cities, inCountry, lat_, lon_, cosLat_);
          nearest && nearest->distanceKm <= kRegionCountryCityLimitKm)
        return place_in(region.countryIdx, name(pack_.cities[nearest->index].names));
      return place_in(region.countryIdx, name(region.names));
    }
    return std::nullopt;
  }

  std::optional<ResolvedPlace> outline_stage(int row, int column) const {
    for (const std::uint32_t index : pack_.admin0Grid.cell(row, column)) {
      const GeoAdmin0& outline = pack_.admin0[index];
      if (!bbox_holds(outline.bbox, lat_, lon_) || !point_in_rings(lat_, lon_, outline.rings))
        continue;
      // When the nearest city is beyond 300 km, the country is still answered, without a city.
      return place_in(outline.countryIdx,
                      nearest_name(cities_of_country(outline.countryIdx), kOutlineCityLimitKm));
    }
    return std::nullopt;
  }

  std::optional<ResolvedPlace> nearby_city_stage(int row, int column) const {
    // At 60 degrees a degree of longitude is half as long as at the equator, so the window doubles
    // from 3 to 6 columns on each side.
    const int width = std::abs(lat_) > 60.0 ? 6 : 3;
    std::optional<NearestCity> best;
    for (int r = row - kNearbyRows; r <= row + kNearbyRows; ++r) {
      if (r < 0 || r >= GeoGrid::kRows) continue;
      for (int d = -width; d <= width; ++d) {
        // Columns wrap around the date line: column 1 with d = -3 gives -2, which becomes 358. The
        // second remainder is needed because % keeps the sign in C++. Rows end at the poles and
        // are skipped instead.
        const int c = ((column + d) % GeoGrid::kColumns + GeoGrid::kColumns) % GeoGrid::kColumns;
        for (const std::uint32_t index : pack_.cityGrid.cell(r, c)) {
          const double km = distance_km(pack_.cities[index], lat_, lon_, cosLat_);
          if (km <= kNearbyCityLimitKm && (!best || km < best->distanceKm)) best = {index, km};
        }
      }
    }
    if (!best) return std::nullopt;
    const GeoCity& city = pack_.cities[best->index];
    return place_in(city.countryIdx, name(city.names));
  }

  // Held by reference, so the pack must outlive the Lookup.
  const GeoPack& pack_;
  double lat_;
  double lon_;
  double cosLat_;
  std::size_t column_;
};

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned char>(c));
          out += escape;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace

std::string debug_text(const ResolvedPlace& place) {
  std::string out = "ResolvedPlace { cc: ";
  append_quoted(out, place.cc);
  out += ", country: ";
  append_quoted(out, place.country);
  out += ", city: ";
  if (place.city) {
    out += "Some(";
    append_quoted(out, *place.city);
    out += ")";
  } else {
    out += "None";
  }
  out += " }";
  return out;
}

std::optional<NearestCity> nearest_city(std::span<const GeoCity> cities,
                                        std::span<const std::uint32_t> indices, double lat,
                                        double lon) {
  return nearest_of(cities, indices, lat, lon, cos_of_latitude(lat));
}

// Casts a ray towards larger longitudes and flips the answer at each edge it crosses, so a ring
// inside another acts as a hole. For a square from 0 to 10 and the point (5, 5), the side at
// longitude 0 is not ahead and the side at 10 is, giving one crossing: inside.
bool point_in_rings(double lat, double lon, std::span<const GeoRing> rings) {
  bool inside = false;
  for (const GeoRing& ring : rings) {
    const std::size_t count = ring.size();
    if (count < 3) continue;
    // Starting j at the last point closes the ring, so its first point need not be repeated at the
    // end.
    for (std::size_t i = 0, j = count - 1; i < count; j = i++) {
      const double latI = ring[i].lat;
      const double lonI = ring[i].lon;
      const double latJ = ring[j].lat;
      const double lonJ = ring[j].lon;
      // Strict on both sides, so a vertex shared by two edges is not counted twice, and an edge of
      // constant latitude is never divided by.
      if ((lat < latI) != (lat < latJ)) {
        const double x = (lat - latI) * (lonJ - lonI) / (latJ - latI + 1e-18) + lonI;
        if (lon < x) inside = !inside;
      }
    }
  }
  return inside;
}

std::optional<ResolvedPlace> reverse_geocode(const GeoPack& pack, double lat, double lon,
                                             std::string_view lang) {
  return Lookup(pack, lat, lon, lang).run();
}

}  // namespace pixmoor::geo
