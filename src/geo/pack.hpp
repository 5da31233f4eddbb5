#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace pixmoor::geo {

// What a pack file says about itself. The four counts are informational only: every
// report uses the real table lengths.
struct GeoPackHeader {
  std::string version;
  std::string builtAt;
  std::string attribution;
  std::vector<std::string> langs;  // order of the name columns of every table
  std::uint64_t countryCount = 0;
  std::uint64_t admin1Count = 0;
  std::uint64_t admin0Count = 0;
  std::uint64_t cityCount = 0;
  std::string payloadSha256;
  std::optional<std::string> signatureHex;
};

struct GeoPoint {
  float lat;
  float lon;
};
using GeoRing = std::vector<GeoPoint>;

// In 1e-4 degree, as stored.
struct GeoBbox {
  std::int32_t minLat;
  std::int32_t maxLat;
  std::int32_t minLon;
  std::int32_t maxLon;
};

struct GeoCountry {
  std::vector<std::uint32_t> names;  // one string id per language
  std::array<char, 2> cc;
  bool isCityState = false;
};

struct GeoAdmin1 {
  std::vector<std::uint32_t> names;
  std::vector<GeoRing> rings;
  GeoBbox bbox;
  std::uint32_t keyId;
  std::uint16_t countryIdx;
  bool isMunicipality = false;
};

struct GeoAdmin0 {
  std::vector<GeoRing> rings;
  GeoBbox bbox;
  std::uint16_t countryIdx;
};

struct GeoCity {
  std::vector<std::uint32_t> names;
  float lat;
  float lon;
  std::uint16_t countryIdx;
};

// A one-degree index of the globe: 180 rows of 360 columns, each cell listing row
// indices of one table in the order they were added.
class GeoGrid {
 public:
  static constexpr int kRows = 180;
  static constexpr int kColumns = 360;

  // floor(lat + 90) and floor(lon + 180), clamped to the grid.
  static int row_of(double lat);
  static int column_of(double lon);

  const std::vector<std::uint32_t>& cell(int row, int column) const;
  // The cell's list for adding; the grid's cells are made on the first call.
  std::vector<std::uint32_t>& cell(int row, int column);

 private:
  // Empty until something is added, so that packs that are refused part-way, or have
  // no rows of a kind, cost nothing here.
  std::vector<std::vector<std::uint32_t>> cells_;
};

// Key of `GeoPack::citiesByAdmin1`: the country index and the region's key string id.
constexpr std::uint64_t admin1_city_key(std::uint16_t countryIdx, std::uint32_t keyId) {
  return (static_cast<std::uint64_t>(countryIdx) << 32) | keyId;
}

// A parsed pack. Built once by the reader and never changed, so any number of threads
// may read it at once.
struct GeoPack {
  GeoPackHeader header;
  std::string source;  // "builtin" or "external"
  std::vector<std::string> strings;
  std::vector<GeoCountry> countries;
  std::vector<GeoAdmin1> admin1;
  std::vector<GeoAdmin0> admin0;
  std::vector<GeoCity> cities;
  GeoGrid admin1Grid;
  GeoGrid admin0Grid;
  GeoGrid cityGrid;
  // Only cities with a region key (not 0) are entered.
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> citiesByAdmin1;
  // Indexed by country; an empty list means the country has no city.
  std::vector<std::vector<std::uint32_t>> citiesByCountry;
  std::uint64_t sizeBytes = 0;
};

}  // namespace pixmoor::geo
