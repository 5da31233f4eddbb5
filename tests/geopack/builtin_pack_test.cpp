/*
 * Runs the reader and the place lookup against the real embedded pack instead of a generated one.
 * The first test checks minimum table sizes, languages and attribution; the others send
 * coordinates through reverse geocoding and compare the names that come back. They share one
 * parsed pack, which is built on first use.
 */
#include "geopack/builtin_pack.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "geo/folder_names.hpp"
#include "geo/reverse_geocode.hpp"
#include "geopack/reader.hpp"

namespace pixmoor::geopack {
namespace {

// The pack compiled into this build, read with the key compiled into this build: a
// mismatch between geodata/ and the key setting fails here rather than at start-up.
const geo::GeoPack& builtin() {
  // Parsed once and kept for the whole run. A parse error is thrown with the reader's own text, so
  // the test that asked reports it; the static then stays uninitialised and the next call tries
  // again.
  static const geo::GeoPack pack = [] {
    auto parsed = parse_geo_pack(builtin_geo_pack_bytes(), "builtin");
    if (!parsed) throw std::runtime_error(parsed.error());
    return std::move(*parsed);
  }();
  return pack;
}

TEST(BuiltinPack, ReadsWithCompiledInKeyAndMeetsImportRules) {
  const geo::GeoPack& pack = builtin();
  EXPECT_EQ(pack.sizeBytes, builtin_geo_pack_bytes().size());
  EXPECT_GE(pack.countries.size(), 150u);
  EXPECT_GE(pack.cities.size(), 5000u);
  EXPECT_EQ(pack.header.langs.at(0), "en");
  EXPECT_NE(std::ranges::find(pack.header.langs, "zh"), pack.header.langs.end());
  EXPECT_EQ(pack.strings.at(0), "");
  EXPECT_FALSE(pack.header.attribution.empty());
}

struct KnownPlace {
  double lat, lon;
  const char* lang;
  std::optional<std::string> cc;  // none: no place at all
  std::optional<std::string> city;
  std::optional<std::string> folder;
};

TEST(BuiltinPack, NamesKnownPlaces) {
  const KnownPlace places[] = {
      {37.53242, 121.36799, "zh", "CN", "烟台", "中国-烟台"},
      {35.6589, 139.7066, "en", "JP", "Tokyo", "Japan-Tokyo"},
      {1.29, 103.85, "zh", "SG", std::nullopt, "新加坡"},
      {1.29, 103.85, "en", "SG", std::nullopt, "Singapore"},
      {40.0, -40.0, "en", std::nullopt, std::nullopt, std::nullopt},
      {48.8566, 2.3522, "en", "FR", "Paris", "France-Paris"},
      {-33.8688, 151.2093, "en", "AU", "Sydney", "Australia-Sydney"},
      {40.7128, -74.0060, "en", "US", "New York", "United_States-New_York"},
      {-23.5505, -46.6333, "en", "BR", "São Paulo", "Brazil-São_Paulo"},
  };
  for (const KnownPlace& p : places) {
    const auto place = geo::reverse_geocode(builtin(), p.lat, p.lon, p.lang);
    SCOPED_TRACE(std::to_string(p.lat) + "," + std::to_string(p.lon) + " " + p.lang);
    // Both sides must agree on whether there is a place at all: the point 40, -40 expects none.
    // ASSERT ends the test here because the checks below dereference both optionals.
    ASSERT_EQ(place.has_value(), p.cc.has_value()) << (place ? geo::debug_text(*place) : "");
    if (!place) continue;
    EXPECT_EQ(place->cc, *p.cc);
    EXPECT_EQ(place->city, p.city) << geo::debug_text(*place);
    EXPECT_EQ(geo::place_folder_name(place, p.lang), p.folder);
  }
}

TEST(BuiltinPack, BeijingIsAMunicipality) {
  const geo::GeoPack& pack = builtin();
  const auto place = geo::reverse_geocode(pack, 39.9, 116.4, "zh");
  ASSERT_TRUE(place.has_value());
  EXPECT_EQ(place->cc, "CN");
  EXPECT_EQ(place->country, "中国");
  // Names are stored as one id per language, in the order of header.langs, so the position of "zh"
  // there is also the index into names.
  const std::size_t zh = static_cast<std::size_t>(std::ranges::find(pack.header.langs, "zh") -
                                                  pack.header.langs.begin());
  const auto beijing = std::ranges::find_if(pack.admin1, [&](const geo::GeoAdmin1& region) {
    // Index 0 is English, which the first test pins down with langs.at(0).
    return region.isMunicipality && pack.strings[region.names[0]] == "Beijing";
  });
  ASSERT_NE(beijing, pack.admin1.end());
  EXPECT_EQ(place->city, pack.strings[beijing->names[zh]]);
}

}  // namespace
}  // namespace pixmoor::geopack
