#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "geo/pack.hpp"

namespace pixmoor::geo {

// One answer of the lookup, owning its texts.
struct ResolvedPlace {
  std::string cc;       // the country's two code bytes as UTF-8 (invalid bytes as U+FFFD)
  std::string country;  // may be empty when the pack has no name
  std::optional<std::string> city;

  bool operator==(const ResolvedPlace&) const = default;
};

// `ResolvedPlace { cc: "CN", country: "中国", city: Some("烟台") }`, for error messages.
std::string debug_text(const ResolvedPlace& place);

// The place at (lat, lon) in degrees, named in `lang` ("zh", "en", "zh-Hant", ...): the
// region whose outline holds the point, else the country whose outline holds it, else
// the nearest city within 300 km. Nothing when none of these applies.
std::optional<ResolvedPlace> reverse_geocode(const GeoPack& pack, double lat, double lon,
                                             std::string_view lang);

// Even-odd test over all rings of one polygon, latitude on the x axis.
bool point_in_rings(double lat, double lon, std::span<const GeoRing> rings);

struct NearestCity {
  std::uint32_t index;
  double distanceKm;
};

// The nearest of the listed cities; ties keep the earlier one.
std::optional<NearestCity> nearest_city(std::span<const GeoCity> cities,
                                        std::span<const std::uint32_t> indices, double lat,
                                        double lon);

}  // namespace pixmoor::geo
