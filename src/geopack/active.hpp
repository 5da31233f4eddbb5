#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "geo/pack.hpp"

namespace pixmoor::geopack {

// Summary of a pack as the settings page and the diagnostics report show it.
struct GeoPackInfo {
  std::string version;
  std::string builtAt;
  std::string attribution;
  std::string source;  // "builtin" or "external"
  std::vector<std::string> langs;
  std::uint64_t countryCount = 0;  // real table lengths, never the header's counts
  std::uint64_t admin1Count = 0;
  std::uint64_t cityCount = 0;
  std::uint64_t sizeBytes = 0;
  std::string builtinVersion;

  bool operator==(const GeoPackInfo&) const = default;
};

struct GeoPackStatus {
  bool locationDirExists = false;
  std::optional<std::string> archiveGeoVersion;
  std::optional<std::string> archiveLang;
  GeoPackInfo activePack;
  bool needsRefresh = false;
};

nlohmann::ordered_json to_json(const GeoPackInfo& info);
nlohmann::ordered_json to_json(const GeoPackStatus& status);

GeoPackInfo build_geo_pack_info(const geo::GeoPack& pack, std::string_view builtinVersion);

// The numeric parts of a version text: each "."-separated part that reads as an
// unsigned 64-bit decimal (a leading "+" allowed); other parts are skipped.
std::vector<std::uint64_t> version_components(std::string_view version);

// Negative, zero or positive as `a` is lower than, equal to or higher than `b`:
// numerically by components (a missing one counts as 0), then byte by byte.
int compare_geo_pack_versions(std::string_view a, std::string_view b);

// Where the process's pack comes from: the built-in pack with the key it is checked
// against, and the app data folder holding an installed pack.
struct GeoPackEnv {
  std::span<const std::uint8_t> builtinBytes;
  std::string publicKeyHex;
  std::function<std::filesystem::path()> appDataRoot;
};

// The slot holding the active pack. The program has one (`active_geo_pack`) built on
// the compiled-in pack and key; tests build their own on packs they sign themselves.
// Readers copy the shared pointer under a short read lock and work on that snapshot
// without any lock; import and reset swap the pointer under the write lock.
class GeoPackSlot {
 public:
  explicit GeoPackSlot(GeoPackEnv env);

  std::shared_ptr<const geo::GeoPack> current();
  GeoPackInfo active_info();
  // The built-in pack's version, read once from its header; "0.0.0" when that does
  // not read.
  const std::string& builtin_version();
  std::filesystem::path active_pack_path() const;

  std::expected<GeoPackInfo, std::string> import_pack(std::string_view packPath);
  std::expected<GeoPackInfo, std::string> reset();
  GeoPackStatus status(std::string_view destRoot, bool preferZh);

 private:
  std::expected<geo::GeoPack, std::string> parse(std::span<const std::uint8_t> bytes,
                                                 std::string_view source) const;
  std::shared_ptr<const geo::GeoPack> load();
  void install(std::shared_ptr<const geo::GeoPack> pack);

  GeoPackEnv env_;
  std::once_flag loaded_;
  std::once_flag builtinVersionOnce_;
  std::string builtinVersion_;
  std::shared_mutex lock_;
  std::shared_ptr<const geo::GeoPack> active_;
};

GeoPackSlot& active_geo_pack();

// The process-wide slot's operations under the names the rest of the program uses.
std::shared_ptr<const geo::GeoPack> current_geo_pack();
GeoPackInfo active_geo_pack_info();
std::string builtin_geo_pack_version();
std::filesystem::path active_geo_pack_path();

// The three geo-pack commands. Errors are the user-facing texts.
GeoPackStatus get_geo_pack_status(std::string_view destRoot, bool preferZh);
std::expected<GeoPackInfo, std::string> import_geo_pack_cmd(std::string_view packPath);
std::expected<GeoPackInfo, std::string> reset_geo_pack_cmd();

}  // namespace pixmoor::geopack
