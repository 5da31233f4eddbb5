/*
 * Builds small geographic packs in memory, signs and parses them, and checks which place a
 * coordinate resolves to. The lookup tests follow the stages of the search: a region that holds
 * the point, then a country outline, then a city nearby. The first two stages share one pack that
 * is built once, while the other lookup tests build their own. The ring test and the nearest-city
 * test call the geometry helpers directly on hand-made arrays, without a pack.
 */
#include "geo/reverse_geocode.hpp"

#include <gtest/gtest.h>

#include "geopack/reader.hpp"
#include "pack_builder.hpp"

namespace pixmoor::geo {
namespace {

using geopack::testing::PackBuilder;
using geopack::testing::Ring;

// Sends the builder's data through signing and parsing, so the tests look up in a pack that was
// really read. A pack that does not parse throws, which fails the calling test with the parser's
// message.
GeoPack read(const PackBuilder& builder) {
  const auto& key = geopack::testing::run_key();
  auto pack = geopack::parse_geo_pack_with_key(geopack::testing::signed_pack(builder, key),
                                               "external", key.public_key_hex());
  if (!pack) throw std::runtime_error(pack.error());
  return std::move(*pack);
}

// Keeps three outcomes apart: "<no place>" when nothing was found, an empty optional when a place
// was found without a city, and otherwise the city's name.
std::optional<std::string> city_at(const GeoPack& pack, double lat, double lon,
                                   std::string_view lang = "en") {
  const auto place = reverse_geocode(pack, lat, lon, lang);
  if (!place) return "<no place>";
  return place->city;
}

// Around (10, 10): a region with a far city of its own; around (10, 30): a region with
// no city entry and no country city within 250 km; around (10, 50): a region whose
// country city is 197 km away. Country outlines south of the equator.
const GeoPack& stages_pack() {
  // Built on the first call and then shared as a constant, so no test can change it for another.
  static const GeoPack pack = read([] {
    PackBuilder b;
    const auto aa = b.country("AA", {"Aland", "甲国"});
    const auto ss = b.country("SS", {"Statia", "城邦"}, /*cityState=*/true);
    const auto bb = b.country("BB", {"Bland", "乙国"});
    b.region(aa, "AA.1", {"North", "北区"}, {PackBuilder::square(10, 10, 1)});
    b.city(aa, "AA.1", 10, 20.5, {"Far Own", "远城"});  // over 1,000 km east
    b.region(aa, "AA.2", {"Middle", "中区"}, {PackBuilder::square(10, 30, 0.5)});
    b.region(aa, "AA.3", {"South", "南区"}, {PackBuilder::square(10, 50, 0.5)});
    // The nearer of the two cities is added second, so taking the first one met would give the
    // wrong answer.
    b.city(aa, std::nullopt, 10, 52.5, {"Near Country", "近城"});  // ~274 km from (10, 50)
    b.city(aa, std::nullopt, 10, 51.8, {"Closer", "更近"});        // ~197 km
    b.region(ss, "SS.1", {"Harbour", "港区"}, {PackBuilder::square(20, 10, 0.5)});
    // This city lies exactly on the point that is looked up, yet the answer for a city-state must
    // have no city.
    b.city(ss, "SS.1", 20, 10, {"Port", "港"});
    b.region(aa, "AA.4", {"Capital", "京"}, {PackBuilder::square(30, 10, 0.5)},
             /*municipality=*/true);
    // Also exactly on the point, so the test shows that a municipality's own name goes before a
    // city inside it.
    b.city(aa, "AA.4", 30, 10, {"Inner", "内城"});
    b.region(aa, "AA.5", {"", ""}, {PackBuilder::square(40, 10, 0.5)}, /*municipality=*/true);
    // Outlines: BB around (-10, 10) with a city 250 km away, around (-10, 40) with
    // the nearest city 330 km away; SS around (-30, 10).
    b.outline(bb, {PackBuilder::square(-10, 10, 1)});
    // 2.28° of longitude at latitude 10° is about 2.28 x 109.5 = 250 km, within the 300 km limit
    // of this stage; the 3° of "Beyond" come to about 329 km.
    b.city(bb, std::nullopt, -10, 12.28, {"Outline Town", "边城"});
    b.outline(bb, {PackBuilder::square(-10, 40, 1)});
    b.city(bb, std::nullopt, -10, 43.0, {"Beyond", "远边"});
    b.outline(ss, {PackBuilder::square(-30, 10, 1)});
    return b;
  }());
  return pack;
}

TEST(ReverseGeocode, RegionStage) {
  const GeoPack& pack = stages_pack();
  EXPECT_EQ(city_at(pack, 10, 10), "Far Own") << "same region: no distance limit";
  EXPECT_EQ(city_at(pack, 10, 30), "Middle") << "country city over 250 km: the region";
  EXPECT_EQ(city_at(pack, 10, 50), "Closer") << "country city within 250 km";
  EXPECT_EQ(city_at(pack, 20, 10), std::nullopt) << "city-state";
  EXPECT_EQ(city_at(pack, 30, 10, "zh"), "京") << "municipality";
  EXPECT_EQ(city_at(pack, 40, 10), std::nullopt) << "an empty name is no name";

  // The zh lookup has to take both the country and the city from the second name column.
  const auto place = reverse_geocode(pack, 10, 10, "zh");
  ASSERT_TRUE(place.has_value());
  EXPECT_EQ(*place, (ResolvedPlace{"AA", "甲国", "远城"}));
}

TEST(ReverseGeocode, OutlineStage) {
  const GeoPack& pack = stages_pack();
  EXPECT_EQ(city_at(pack, -10, 10), "Outline Town");
  // An empty optional, not "<no place>": the outline still settles the country when no city is
  // near enough.
  EXPECT_EQ(city_at(pack, -10, 40), std::nullopt) << "nearest city over 300 km";
  const auto cityState = reverse_geocode(pack, -30, 10, "en");
  ASSERT_TRUE(cityState.has_value());
  EXPECT_EQ(*cityState, (ResolvedPlace{"SS", "Statia", std::nullopt}));
}

// This pack has no region and no outline, so each lookup gets as far as the nearby-city stage. The
// cities stand far enough apart that each check concerns its own one or two.
TEST(ReverseGeocode, NearbyCityStage) {
  PackBuilder b;
  const auto aa = b.country("AA", {"Aland"});
  const auto ss = b.country("SS", {"Statia"}, true);
  b.city(aa, std::nullopt, 0, 179.95, {"East End"});
  b.city(aa, std::nullopt, 60, 5.0, {"North Far"});
  b.city(aa, std::nullopt, -20, 0, {"First"});
  b.city(aa, std::nullopt, -20, 2, {"Second"});  // as far from (-20, 1) as "First"
  b.city(ss, std::nullopt, -40, 0, {"Island"});
  b.city(aa, std::nullopt, -50, 0.5, {"Lone"});
  const GeoPack pack = read(b);

  // The two longitudes are 0.1° apart across the date line, about 11 km, though their numbers
  // differ by almost 360.
  EXPECT_EQ(city_at(pack, 0, -179.95), "East End") << "columns wrap at 180°";
  // The city is 4.5° of longitude away, about 250 km at this latitude and so within 300 km. Only
  // the number of columns searched separates this answer from the next one.
  EXPECT_EQ(city_at(pack, 60.0, 0.5), "<no place>") << "3 columns at 60°";
  EXPECT_EQ(city_at(pack, 60.0001, 0.5), "North Far") << "6 columns above 60°";
  EXPECT_EQ(city_at(pack, -20, 1), "First") << "ties keep the first city met";
  EXPECT_EQ(city_at(pack, -40, 0.5), std::nullopt) << "city-state";
  // One degree of latitude is about 111.2 km: 2.64° gives 294 km and 2.76° gives 307 km, one on
  // each side of the 300 km limit.
  EXPECT_EQ(city_at(pack, -52.64, 0.5), "Lone") << "about 294 km";
  EXPECT_EQ(city_at(pack, -52.76, 0.5), "<no place>") << "about 307 km";
  EXPECT_EQ(city_at(pack, 40, -40), "<no place>");
}

TEST(ReverseGeocode, LanguageColumn) {
  PackBuilder b({"fr", "en", "zh", "ZH"});
  const auto aa = b.country("AA", {"Pays", "Land", "国", "国2"});
  b.city(aa, std::nullopt, 0, 1, {"Ville", "Town", "城", "城2"});
  const GeoPack pack = read(b);
  // The code is trimmed, lower-cased and cut at the first hyphen or underscore, so " ZH-Hant "
  // looks for zh and takes the first column that matches, not the later ZH. The codes pt and x and
  // the empty one get English, while de, which the pack lacks as well, gets column 0.
  const std::pair<const char*, const char*> cases[] = {
      {" ZH-Hant ", "城"}, {"zh", "城"},  {"Zh_CN", "城"},    {"en", "Town"},  {"pt", "Town"},
      {"", "Town"},        {"x", "Town"}, {"FR-ca", "Ville"}, {"de", "Ville"},  // no de: column 0
  };
  for (const auto& [lang, city] : cases) EXPECT_EQ(city_at(pack, 0, 1.1, lang), city) << lang;
}

TEST(ReverseGeocode, CountryCodeBytesAreShownAsText) {
  PackBuilder b;
  // The literal is split because a hex escape takes every hex digit that follows: \xFFA would be
  // read as one escape.
  const auto odd = b.country(
      "\xFF"
      "A",
      {"Odd"});
  b.city(odd, std::nullopt, 0, 1, {"Town"});
  const auto place = reverse_geocode(read(b), 0, 1, "en");
  ASSERT_TRUE(place.has_value());
  EXPECT_EQ(place->cc,
            "\uFFFD"
            "A");
}

TEST(PointInRings, EvenOddOverAllRings) {
  // The ring does not repeat its first point at the end, so the closing edge is implied.
  const std::vector<GeoRing> ring = {{{0, 0}, {0, 10}, {10, 10}, {10, 0}}};
  EXPECT_TRUE(point_in_rings(5, 5, ring));
  EXPECT_FALSE(point_in_rings(5, 15, ring));
  std::vector<GeoRing> holed = ring;
  holed.push_back({{4, 4}, {4, 6}, {6, 6}, {6, 4}});
  // The point lies within both rings, an even number, and so counts as outside.
  EXPECT_FALSE(point_in_rings(5, 5, holed)) << "inside the hole";
  EXPECT_TRUE(point_in_rings(2, 2, holed));
  holed.push_back({{4, 4}, {6, 6}});  // too short to count
  EXPECT_FALSE(point_in_rings(5, 5, holed));
}

TEST(NearestCity, FirstOfEqualDistancesAndEmptyList) {
  const std::vector<GeoCity> cities = {{{0}, 0, 1, 0}, {{0}, 0, -1, 0}, {{0}, 0, 0.5f, 0}};
  // With equal distances the order of this list decides, not the order of the cities. The result
  // is also an index into cities: the winner stands at position 0 of the list but is city 1.
  const std::vector<std::uint32_t> tied = {1, 0};
  EXPECT_EQ(nearest_city(cities, tied, 0, 0)->index, 1u);
  const std::vector<std::uint32_t> all = {0, 1, 2};
  const auto nearest = nearest_city(cities, all, 0, 0);
  EXPECT_EQ(nearest->index, 2u);
  // Half a degree along a great circle: 0.5 x 111.2 = 55.6 km.
  EXPECT_NEAR(nearest->distanceKm, 55.6, 0.1);
  EXPECT_FALSE(nearest_city(cities, {}, 0, 0).has_value());
}

TEST(ResolvedPlaceText, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(debug_text({"CN", "中国", "烟台"}),
            R"(ResolvedPlace { cc: "CN", country: "中国", city: Some("烟台") })");
  EXPECT_EQ(debug_text({"X\"", "a\\b\n\x01", std::nullopt}),
            R"(ResolvedPlace { cc: "X\"", country: "a\\b\n\u{1}", city: None })");
}

}  // namespace
}  // namespace pixmoor::geo
