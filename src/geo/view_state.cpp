/*
 * Keeps a small JSON record in a place view folder of the pack version and language its names were
 * made with, and checks whether such a folder holds media. Writing builds a GeoViewState with the
 * current time, turns it into text and replaces the file. Reading goes through parse_json_record
 * and gives either a complete state or none, so callers never meet a half-filled record.
 */
#include "geo/view_state.hpp"

#include <array>
#include <cstdio>
#include <system_error>

#include "geo/json_record.hpp"
#include "metadata/media.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"

namespace pixmoor::geo {
namespace {

namespace fs = std::filesystem;

constexpr std::array<JsonRecordField, 4> kStateFields{{
    {"geoPackVersion", true},
    {"lang", true},
    {"updatedAt", true},
    {"linkedCount", true},
}};

// The indices follow the order of kStateFields. Every field there is required, so a successful
// parse leaves no slot empty and the dereferences below hold; a JSON null fills its slot but fails
// the type check.
std::optional<GeoViewState> parse_state(std::string_view text) {
  if (!platform::is_valid_utf8(text)) return std::nullopt;
  const auto values = parse_json_record(text, kStateFields);
  if (!values) return std::nullopt;
  const auto version = json_string_field(*(*values)[0], "geoPackVersion");
  const auto lang = json_string_field(*(*values)[1], "lang");
  const auto updatedAt = json_string_field(*(*values)[2], "updatedAt");
  const auto linkedCount = json_u64_field(*(*values)[3], "linkedCount");
  if (!version || !lang || !updatedAt || !linkedCount) return std::nullopt;
  return GeoViewState{*version, *lang, *updatedAt, *linkedCount};
}

}  // namespace

std::optional<GeoViewState> read_geo_view_state(const fs::path& viewDir) {
  for (const std::string_view name : {kGeoViewStateFile, kLegacyGeoViewStateFile}) {
    const auto text = platform::read_whole_file(viewDir / name);
    if (!text) continue;
    // A current file that exists but does not parse also falls through to the legacy name.
    if (auto state = parse_state(*text)) return state;
  }
  return std::nullopt;
}

std::string geo_view_state_text(const GeoViewState& state) {
  nlohmann::ordered_json object;
  object["geoPackVersion"] = state.geoPackVersion;
  object["lang"] = state.lang;
  object["updatedAt"] = state.updatedAt;
  object["linkedCount"] = state.linkedCount;
  // The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw.
  return object.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto nanos = time_point_cast<nanoseconds>(when);
  // Rounding down instead of towards zero keeps the time of day positive before 1970: one second
  // before the epoch is 23:59:59 on 1969-12-31.
  const auto day = floor<days>(nanos);
  const year_month_day date{day};
  const hh_mm_ss time{floor<seconds>(nanos - day)};
  const auto fraction = (nanos - floor<seconds>(nanos)).count();

  char text[64];
  int length = std::snprintf(
      text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02lld", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
      static_cast<long long>(time.seconds().count()));
  if (fraction != 0) {
    // For example, 120'000'000 ns gives ".120", 1'500'000 ns gives ".001500" and 1'500 ns gives
    // ".000001500".
    if (fraction % 1'000'000 == 0)
      length += std::snprintf(text + length, sizeof text - length, ".%03lld",
                              static_cast<long long>(fraction / 1'000'000));
    else if (fraction % 1'000 == 0)
      length += std::snprintf(text + length, sizeof text - length, ".%06lld",
                              static_cast<long long>(fraction / 1'000));
    else
      length += std::snprintf(text + length, sizeof text - length, ".%09lld",
                              static_cast<long long>(fraction));
  }
  return std::string(text, length) + "+00:00";
}

std::expected<void, std::string> write_geo_view_state(const fs::path& viewDir,
                                                      std::string_view geoPackVersion,
                                                      bool preferZh, std::uint64_t linkedCount) {
  const GeoViewState state{std::string(geoPackVersion), preferZh ? "zh" : "en",
                           rfc3339_utc(std::chrono::system_clock::now()), linkedCount};
  const fs::path target = viewDir / kGeoViewStateFile;
  // The temporary file sits beside its target because a rename cannot cross file systems.
  fs::path temporary = target;
  temporary += ".tmp";
  if (auto written = platform::replace_file(target, geo_view_state_text(state), 0644, temporary);
      !written)
    return std::unexpected(platform::os_error_text(written.error()));
  return {};
}

bool dir_has_media(const fs::path& folder) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) return false;
  fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied,
                                        error);
  for (const fs::recursive_directory_iterator end; !error && walk != end; walk.increment(error)) {
    const fs::directory_entry& entry = *walk;
    if (platform::is_hidden_name(entry.path().filename().native())) {
      // Without this, the next increment would still descend into the hidden folder, since
      // continue only skips the entry itself.
      walk.disable_recursion_pending();
      continue;
    }
    std::error_code typeError;
    // The type is that of the entry itself, so a symbolic link to a photo does not count as a
    // regular file.
    if (entry.symlink_status(typeError).type() == fs::file_type::regular &&
        (metadata::is_photo_file(entry.path()) || metadata::is_video_file(entry.path())))
      return true;
  }
  return false;
}

}  // namespace pixmoor::geo
