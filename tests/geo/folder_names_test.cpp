/*
 * Checks with tables of inputs how a looked-up place becomes a folder name. The tests go from
 * cleaning one string, through making one component with or without spaces, to joining country and
 * city into the final name. They share no state and make no folder on disk.
 */
#include "geo/folder_names.hpp"

#include <gtest/gtest.h>

namespace pixmoor::geo {
namespace {

// Each forbidden or control character becomes one underscore, counted by character and not by
// byte: \x7F, \xC2\x80 and \xC2\x9F are three characters in five bytes and give three. Blanks,
// dots and underscores at the ends are stripped, so "Bar?" ends as "Bar".
TEST(SanitizeFolderName, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Foo: Bar?  ", "Foo_ Bar"},
      {"..x..", "x"},
      {"___", ""},
      {"a\tb", "a_b"},
      {"a\"*/:<>?\\|b", "a_________b"},
      {"x\x7F\xC2\x80\xC2\x9Fy", "x___y"},
      {"\u3000北京\u3000", "北京"},
      {"é \xC2\xA0ü", "é \xC2\xA0ü"},  // no-break space inside stays
      {"bad\xFFtext", "bad\uFFFDtext"},
      {"CON", "CON_"},
      {"con.txt", "con_.txt"},
      {"Com7", "Com7_"},
      {"LPT1 .log", "LPT1_ .log"},
      {"COM0", "COM0"},
      {"CONSOLE", "CONSOLE"},
      {"NUL_", "NUL_"},  // stripped to NUL, then marked again
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(sanitize_folder_name(input), expected) << input;
}

TEST(SanitizeFolderName, CutsAt255Utf16UnitsBetweenCharacters) {
  const std::string ascii(300, 'a');
  EXPECT_EQ(sanitize_folder_name(ascii), std::string(255, 'a'));

  std::string astral;  // U+1F600 needs two UTF-16 units
  for (int i = 0; i < 130; ++i) astral += "\U0001F600";
  const std::string cut = sanitize_folder_name(astral);
  EXPECT_EQ(cut.size(), 127u * 4) << "127 characters = 254 units; a 128th would need 256";

  // These 256 units are cut to 255, which leaves 254 letters and the dot. The dot goes too, so the
  // ends have to be trimmed after the cut.
  std::string dotted = std::string(254, 'b') + ".c";
  EXPECT_EQ(sanitize_folder_name(dotted), std::string(254, 'b'))
      << "the cut leaves a '.' at the end";
}

TEST(PlaceFolderComponent, SpacesAndTrimming) {
  EXPECT_EQ(place_folder_component("New York", false), "New_York");
  EXPECT_EQ(place_folder_component("New York", true), "New York");
  EXPECT_EQ(place_folder_component(" \u00A0São Paulo\n", false), "São_Paulo");
  EXPECT_EQ(place_folder_component("a\u3000b", false), "a\u3000b") << "only U+0020 becomes _";
  EXPECT_EQ(place_folder_component(" _ ", false), "");
}

TEST(PlaceFolderName, FromLookupAnswers) {
  struct Case {
    std::optional<ResolvedPlace> place;
    const char* lang;
    std::optional<std::string> expected;
  };
  // The ko row keeps the space inside its city, although its code has capitals and outer blanks,
  // while en turns spaces into underscores. A city that cleans to nothing, like "?", is left out;
  // a country that cleans to nothing yields no name at all.
  const Case cases[] = {
      {ResolvedPlace{"CN", "中国", "烟台"}, "zh", "中国-烟台"},
      {ResolvedPlace{"SG", "新加坡", std::nullopt}, "zh", "新加坡"},
      {ResolvedPlace{"US", "United States", "New York"}, "en", "United_States-New_York"},
      {ResolvedPlace{"KR", "대한민국", "서울 특별시"}, " KO ", "대한민국-서울 특별시"},
      {ResolvedPlace{"HK", "Hong Kong", "Kong"}, "en", "Hong_Kong"},  // a suffix of the country
      {ResolvedPlace{"LU", "Luxembourg", "Luxembourg"}, "en", "Luxembourg"},
      {ResolvedPlace{"XX", "Land", "?"}, "en", "Land"},
      {ResolvedPlace{"XX", " ", "Town"}, "en", std::nullopt},
      {std::nullopt, "en", std::nullopt},
      {ResolvedPlace{"XX", "A:B", "C"}, "en", "A_B-C"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(place_folder_name(c.place, c.lang), c.expected)
        << (c.place ? debug_text(*c.place) : "none");
}

}  // namespace
}  // namespace pixmoor::geo
