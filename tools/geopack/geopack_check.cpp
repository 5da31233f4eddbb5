// geopack_check PACK PUBLIC_KEY_HEX_FILE
// Exit status 0 when the pack reads with the key, meets the import rules and names the
// known places as expected; the figures go to standard output.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "geo/folder_names.hpp"
#include "geo/reverse_geocode.hpp"
#include "geopack/reader.hpp"

namespace {

using pixmoor::geo::GeoPack;

// A file that cannot be opened gives an empty string, just as an empty file does, so no error is
// raised here and main leaves it to the pack parser to judge the bytes.
std::string read_all(const char* file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Expected {
  double lat, lon;
  const char* lang;
  const char* folder;  // nullptr: no place
};

// Names are compared exactly, with underscores for spaces as in United_States-New_York. Some
// points appear once per language: 39.9, 116.4 must give 中国-北京市 for zh and China-Beijing for en,
// which checks the language choice apart from the lookup.
constexpr Expected kPlaces[] = {
    {37.53242, 121.36799, "zh", "中国-烟台"},
    {35.6589, 139.7066, "en", "Japan-Tokyo"},
    {1.29, 103.85, "zh", "新加坡"},
    {40.0, -40.0, "en", nullptr},
    {39.9, 116.4, "zh", "中国-北京市"},
    {39.9, 116.4, "en", "China-Beijing"},
    {48.8566, 2.3522, "en", "France-Paris"},
    {48.8566, 2.3522, "zh", "法国-巴黎"},
    {-33.8688, 151.2093, "en", "Australia-Sydney"},
    {40.7128, -74.0060, "en", "United_States-New_York"},
    {40.7128, -74.0060, "zh", "美国-纽约"},
    {-23.5505, -46.6333, "en", "Brazil-São_Paulo"},
    {31.23, 121.47, "zh", "中国-上海市"},
    {22.28, 114.16, "zh", "香港"},
    {25.03, 121.56, "zh", "台湾-台北"},
    {55.75, 37.62, "en", "Russia-Moscow"},
    {-1.29, 36.82, "en", "Kenya-Nairobi"},
};

}  // namespace

// Status 2 means wrong usage. Status 1 means the pack did not parse or at least one check failed.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: geopack_check PACK PUBLIC_KEY_HEX_FILE\n");
    return 2;
  }
  const std::string bytes = read_all(argv[1]);
  // Only newlines and spaces at the end are cut, so "ab12 \n" becomes "ab12"; other characters
  // reach the parser as they are.
  std::string key = read_all(argv[2]);
  while (!key.empty() && (key.back() == '\n' || key.back() == ' ')) key.pop_back();
  const auto pack = pixmoor::geopack::parse_geo_pack_with_key(
      {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, "external", key);
  if (!pack) {
    std::fprintf(stderr, "%s\n", pack.error().c_str());
    return 1;
  }
  std::printf("bytes %zu, strings %zu, countries %zu, regions %zu, outlines %zu, cities %zu\n",
              bytes.size(), pack->strings.size(), pack->countries.size(), pack->admin1.size(),
              pack->admin0.size(), pack->cities.size());
  int failures = 0;
  // Too small a pack counts as one failure but does not end the run, so the places below are still
  // tried and one run reports every problem.
  if (pack->countries.size() < 150 || pack->cities.size() < 5000) {
    std::printf("FAIL too few countries or cities for an import\n");
    ++failures;
  }
  for (const Expected& e : kPlaces) {
    const auto place = pixmoor::geo::reverse_geocode(*pack, e.lat, e.lon, e.lang);
    const auto folder = pixmoor::geo::place_folder_name(place, e.lang);
    // Where a name is expected, an empty folder compares unequal to it and fails without being
    // dereferenced. Where none is expected, the place itself must be missing; the folder is not
    // consulted.
    const bool ok = e.folder ? folder == std::optional<std::string>(e.folder) : !place;
    if (!ok) ++failures;
    std::printf("%s %.4f,%.4f %s -> %s (%s)\n", ok ? "ok  " : "FAIL", e.lat, e.lon, e.lang,
                folder.value_or("<none>").c_str(),
                place ? pixmoor::geo::debug_text(*place).c_str() : "no place");
  }
  return failures == 0 ? 0 : 1;
}
