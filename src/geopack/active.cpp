/*
 * Decides which place-name pack the program uses and lets it be imported, reset and reported on.
 * GeoPackSlot loads a pack on first use, choosing between the built-in one and an installed file,
 * and hands out shared pointers, so a lookup can go on with its snapshot while another pack is
 * swapped in. Import and reset change the file on disk first and the pack in memory last, so a
 * reported error leaves the active pack in place. The free functions at the end forward to one
 * slot shared by the whole process.
 */
#include "geopack/active.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "geo/reverse_geocode.hpp"
#include "geo/view_state.hpp"
#include "geopack/builtin_pack.hpp"
#include "geopack/pack_file.hpp"
#include "geopack/reader.hpp"
#include "platform/app_data.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"

namespace pixmoor::geopack {
namespace {

namespace fs = std::filesystem;
using geo::GeoPack;
using Unexpected = std::unexpected<std::string>;

// These minimums are applied on import only; load does not check them.
constexpr std::size_t kMinCountries = 150;
constexpr std::size_t kMinCities = 5000;

// Two places every usable pack must name correctly: a city region lookup in Chinese
// and a large city's ward in English.
struct SmokePlace {
  double lat;
  double lon;
  std::string_view lang;
  std::string_view expectedCity;
  std::string_view missingText;
};
constexpr SmokePlace kSmokePlaces[] = {
    {37.53242, 121.36799, "zh", "烟台", "geopack smoke failed: Yantai missing"},
    {35.6589, 139.7066, "en", "Tokyo", "geopack smoke failed: Tokyo missing"},
};

std::expected<void, std::string> smoke_test(const GeoPack& pack) {
  for (const SmokePlace& place : kSmokePlaces) {
    const auto found = geo::reverse_geocode(pack, place.lat, place.lon, place.lang);
    if (!found) return Unexpected(std::string(place.missingText));
    // An answer without a city is unequal to any text, so it fails here as well.
    if (found->city != place.expectedCity)
      return Unexpected("geopack smoke failed: expected " + std::string(place.expectedCity) +
                        ", got " + geo::debug_text(*found));
  }
  return {};
}

// Accepts a whole unsigned number with at most one leading plus sign, which from_chars itself
// would refuse. Trailing letters, as in "3b", a minus sign and values beyond 64 bits all give
// nothing.
std::optional<std::uint64_t> parse_component(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

fs::path trimmed_path(std::string_view text) {
  return fs::path(std::string(platform::trim_unicode_whitespace(text)));
}

}  // namespace

nlohmann::ordered_json to_json(const GeoPackInfo& info) {
  nlohmann::ordered_json out;
  out["version"] = info.version;
  out["builtAt"] = info.builtAt;
  out["attribution"] = info.attribution;
  out["source"] = info.source;
  out["langs"] = info.langs;
  out["countryCount"] = info.countryCount;
  out["admin1Count"] = info.admin1Count;
  out["cityCount"] = info.cityCount;
  out["sizeBytes"] = info.sizeBytes;
  out["builtinVersion"] = info.builtinVersion;
  return out;
}

nlohmann::ordered_json to_json(const GeoPackStatus& status) {
  // An absent text is written as null, so the key is present in either case.
  const auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json out;
  out["locationDirExists"] = status.locationDirExists;
  out["archiveGeoVersion"] = text_or_null(status.archiveGeoVersion);
  out["archiveLang"] = text_or_null(status.archiveLang);
  out["activePack"] = to_json(status.activePack);
  out["needsRefresh"] = status.needsRefresh;
  return out;
}

// The values are matched by position, and neighbours share a type, so a swapped pair would still
// compile.
GeoPackInfo build_geo_pack_info(const GeoPack& pack, std::string_view builtinVersion) {
  return {
      pack.header.version, pack.header.builtAt,        pack.header.attribution, pack.source,
      pack.header.langs,   pack.countries.size(),      pack.admin1.size(),      pack.cities.size(),
      pack.sizeBytes,      std::string(builtinVersion)};
}

// Parts that are not numbers are dropped instead of counting as 0, and the later ones move up:
// "2024.x.3" gives 2024 and 3.
std::vector<std::uint64_t> version_components(std::string_view version) {
  std::vector<std::uint64_t> parts;
  for (;;) {
    const auto dot = version.find('.');
    if (const auto value = parse_component(version.substr(0, dot))) parts.push_back(*value);
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return parts;
}

// Compares number by number with missing parts as 0, so "1.2" is below "1.10". If all numbers
// agree, the bytes decide: "1.2" comes before "1.2.0", and only identical texts give 0.
int compare_geo_pack_versions(std::string_view a, std::string_view b) {
  const auto left = version_components(a);
  const auto right = version_components(b);
  for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
    const std::uint64_t x = i < left.size() ? left[i] : 0;
    const std::uint64_t y = i < right.size() ? right[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  const int bytes = a.compare(b);
  return bytes < 0 ? -1 : bytes > 0 ? 1 : 0;
}

GeoPackSlot::GeoPackSlot(GeoPackEnv env) : env_(std::move(env)) {}

std::expected<GeoPack, std::string> GeoPackSlot::parse(std::span<const std::uint8_t> bytes,
                                                       std::string_view source) const {
  return parse_geo_pack_with_key(bytes, source, env_.publicKeyHex);
}

fs::path GeoPackSlot::active_pack_path() const {
  return env_.appDataRoot() / "geodata" / "active.clgp";
}

// The built-in pack is parsed even when another is installed, because it provides both the version
// to compare with and the fallback. An installed file that cannot be read or parsed, or is older,
// is passed over without an error; one of equal version is preferred.
std::shared_ptr<const GeoPack> GeoPackSlot::load() {
  auto builtin = parse(env_.builtinBytes, "builtin");
  if (!builtin) {
    // A build whose own pack does not read cannot name any place; the build's tests
    // parse the embedded pack, so this is never reached by a released program.
    std::fprintf(stderr, "built-in CLGP geopack must always be valid: %s\n",
                 builtin.error().c_str());
    std::abort();
  }
  const auto bytes = read_pack_file(active_pack_path());
  if (!bytes) return std::make_shared<const GeoPack>(std::move(*builtin));
  auto installed = parse(*bytes, "external");
  if (!installed ||
      compare_geo_pack_versions(installed->header.version, builtin->header.version) < 0)
    return std::make_shared<const GeoPack>(std::move(*builtin));
  return std::make_shared<const GeoPack>(std::move(*installed));
}

// The first caller loads while others wait in call_once; later calls only copy the pointer under
// the shared lock. That copy keeps its pack alive after install replaces it.
std::shared_ptr<const GeoPack> GeoPackSlot::current() {
  std::call_once(loaded_, [this] {
    auto pack = load();
    // This lock ends with the lambda, before the shared lock below is taken; holding both in one
    // thread would deadlock.
    std::unique_lock lock(lock_);
    active_ = std::move(pack);
  });
  std::shared_lock lock(lock_);
  return active_;
}

void GeoPackSlot::install(std::shared_ptr<const GeoPack> pack) {
  current();  // the first-use load must not later overwrite this pack
  std::shared_ptr<const GeoPack> previous;
  {
    std::unique_lock lock(lock_);
    previous = std::exchange(active_, std::move(pack));
  }
  // `previous` is released here, outside the lock, if no snapshot holds it.
}

// The text is assigned only inside call_once, so the returned reference can be read without a
// lock. A container that fails its check gives "0.0.0".
const std::string& GeoPackSlot::builtin_version() {
  std::call_once(builtinVersionOnce_, [this] {
    // The header alone names the version: the tables need not be decoded for it.
    auto header = check_geo_pack_container(env_.builtinBytes, env_.builtinBytes.size());
    builtinVersion_ = header ? header->version : "0.0.0";
  });
  return builtinVersion_;
}

GeoPackInfo GeoPackSlot::active_info() {
  // The temporary pointer from current() lives until the end of the full expression, so the pack
  // cannot vanish while its details are copied.
  return build_geo_pack_info(*current(), builtin_version());
}

// All checks on the content run before anything is written: parsing, the minimum table sizes and
// the two sample lookups. Then the file is put in place, and only after that does the pack become
// active in memory.
std::expected<GeoPackInfo, std::string> GeoPackSlot::import_pack(std::string_view packPath) {
  const auto bytes = read_pack_file(trimmed_path(packPath));
  if (!bytes) {
    // A system error gets a prefix saying that reading failed; other kinds carry a text that is
    // shown as it is.
    if (bytes.error().kind == PackFileError::Kind::system)
      return Unexpected("读取地理包文件失败: " + bytes.error().text);
    return Unexpected(bytes.error().text);
  }
  auto pack = parse(*bytes, "external");
  if (!pack) return Unexpected(pack.error());
  if (pack->countries.size() < kMinCountries || pack->cities.size() < kMinCities)
    return Unexpected("地理包内容不完整（国家或城市数量过少）");
  if (auto smoke = smoke_test(*pack); !smoke) return Unexpected(smoke.error());

  const fs::path target = active_pack_path();
  const fs::path folder = target.parent_path();
  // The app data folder holds the user's own files: it is made private, whoever
  // creates it first.
  if (auto made = platform::create_private_folders(folder); !made)
    return Unexpected("创建地理包目录失败: " + platform::os_error_text(made.error()));

  // The installed pack is replaced in one rename, so a failure at any step leaves it
  // as it was.
  fs::path temporary = target;
  // Replaces the extension of "active.clgp" to give "active.clgp.tmp" in the same folder, so the
  // rename stays within one file system.
  temporary.replace_extension("clgp.tmp");
  // Writes the very bytes that were parsed and tested above. Reading the source path again could
  // pick up a file that had changed since.
  const std::span<const char> content(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto written = platform::write_synced_file(temporary, content, platform::Create::truncate);
      !written)
    return Unexpected("写入临时地理包失败: " + platform::os_error_text(written.error()));
  std::error_code error;
  fs::rename(temporary, target, error);
  if (error) {
    // A separate code keeps a failed clean-up from overwriting the rename error that is reported
    // next.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return Unexpected("切换离线地理包失败: " + platform::os_error_text(error));
  }
  // The new pack is already active; a folder that cannot be flushed only risks the
  // rename after a crash, when the previous file is still there.
  (void)platform::sync_folder(folder);

  // Must be built before the next line moves the tables out of the pack, or the counts would be
  // taken from a moved-from object.
  const GeoPackInfo info = build_geo_pack_info(*pack, builtin_version());
  install(std::make_shared<const GeoPack>(std::move(*pack)));
  return info;
}

// The built-in pack is parsed before the installed file is removed, so a parse failure leaves the
// file alone. A failed removal likewise returns before the active pack is changed.
std::expected<GeoPackInfo, std::string> GeoPackSlot::reset() {
  auto builtin = parse(env_.builtinBytes, "builtin");
  if (!builtin) return Unexpected(builtin.error());
  const fs::path installed = active_pack_path();
  if (auto removed = platform::remove_file(installed); !removed)
    return Unexpected("移除外部地理包失败: " + platform::os_error_text(removed.error()));
  const GeoPackInfo info = build_geo_pack_info(*builtin, builtin_version());
  install(std::make_shared<const GeoPack>(std::move(*builtin)));
  return info;
}

GeoPackStatus GeoPackSlot::status(std::string_view destRoot, bool preferZh) {
  GeoPackStatus status;
  status.activePack = active_info();
  // No archive chosen yet: there is no view to look at (and not one in the working
  // folder, which an empty root would otherwise name).
  const fs::path root = trimmed_path(destRoot);
  if (root.empty()) return status;
  // Each language has its own view folder, so a view made in the other language is not looked at
  // here.
  const fs::path view = root / (preferZh ? "按地域" : "By_Location");
  status.locationDirExists = geo::dir_has_media(view);
  // A view without media has no names to renew, so the state file is not read and the archive
  // fields stay unset.
  if (!status.locationDirExists) return status;
  const auto state = geo::read_geo_view_state(view);
  if (state) {
    status.archiveGeoVersion = state->geoPackVersion;
    status.archiveLang = state->lang;
  }
  // Any difference in version counts, not only a newer pack: going from "1.3" back to "1.2" also
  // asks for a refresh. A missing or malformed state does too, as nothing then tells how the names
  // were made.
  status.needsRefresh = !state || state->geoPackVersion != status.activePack.version ||
                        state->lang != (preferZh ? "zh" : "en");
  return status;
}

GeoPackSlot& active_geo_pack() {
  // Built on the first call, which C++ guarantees happens once even with several threads. This
  // stores only the environment; the pack itself is parsed when current() is first called.
  static GeoPackSlot slot(GeoPackEnv{builtin_geo_pack_bytes(),
                                     std::string(builtin_geo_pack_public_key()),
                                     platform::app_data_root});
  return slot;
}

std::shared_ptr<const GeoPack> current_geo_pack() { return active_geo_pack().current(); }
GeoPackInfo active_geo_pack_info() { return active_geo_pack().active_info(); }
std::string builtin_geo_pack_version() { return active_geo_pack().builtin_version(); }
fs::path active_geo_pack_path() { return active_geo_pack().active_pack_path(); }

GeoPackStatus get_geo_pack_status(std::string_view destRoot, bool preferZh) {
  return active_geo_pack().status(destRoot, preferZh);
}
std::expected<GeoPackInfo, std::string> import_geo_pack_cmd(std::string_view packPath) {
  return active_geo_pack().import_pack(packPath);
}
std::expected<GeoPackInfo, std::string> reset_geo_pack_cmd() { return active_geo_pack().reset(); }

}  // namespace pixmoor::geopack
