#include <fmt/format.h>

#include <array>
#include <functional>
#include <limits>

#include "backup/run.hpp"
#include "commands/handlers.hpp"
#include "commands/sinks.hpp"
#include "icloud/manager.hpp"
#include "organizer/options.hpp"
#include "platform/try.hpp"
#include "state/shared_state.hpp"

namespace pixmoor::commands {
namespace {

using backup::FullBackupRequest;
using nlohmann::json;
using Read = std::expected<void, std::string>;

std::string wrong_type(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", shell::describe_json_value(value), expected);
}

Read read_text(const json& value, std::string& out) {
  if (!value.is_string()) return std::unexpected(wrong_type(value, "a string"));
  out = value.get<std::string>();
  return {};
}

// The archive and staging folders: a NUL would end the path early and send the files
// into another folder than the one named.
Read read_path(const json& value, std::string& out) {
  if (auto read = read_text(value, out); !read) return read;
  if (out.find('\0') != std::string::npos) return std::unexpected(std::string(kNulInPath));
  return {};
}

Read read_flag(const json& value, bool& out) {
  if (!value.is_boolean()) return std::unexpected(wrong_type(value, "a boolean"));
  out = value.get<bool>();
  return {};
}

// A null leaves the field unset; any other value is read by `read`.
Read read_optional_string(const json& value, std::optional<std::string>& out,
                          Read (*read)(const json&, std::string&)) {
  if (value.is_null()) return {};
  std::string text;
  if (auto done = read(value, text); !done) return done;
  out = std::move(text);
  return {};
}

Read read_optional_u64(const json& value, std::optional<std::uint64_t>& out) {
  if (value.is_null()) return {};
  if (value.is_number_unsigned()) {
    out = value.get<std::uint64_t>();
    return {};
  }
  if (value.is_number_integer())  // negative
    return std::unexpected(
        fmt::format("invalid value: {}, expected u64", shell::describe_json_value(value)));
  return std::unexpected(wrong_type(value, "u64"));
}

Read read_optional_options(const json& value, std::optional<organizer::OrganizeOptions>& out) {
  if (value.is_null()) return {};
  auto options = organizer::read_organize_options(value);
  if (!options) return std::unexpected(options.error());
  out = std::move(*options);
  return {};
}

struct Field {
  const char* key;
  bool required;
  std::function<Read(const json&, FullBackupRequest&)> read;
};

// In the order the array form gives the values.
const std::array<Field, 9>& request_fields() {
  static const std::array<Field, 9> fields = {{
      {"destRoot", true,
       [](const json& v, FullBackupRequest& r) { return read_path(v, r.destRoot); }},
      {"stagingDir", false,
       [](const json& v, FullBackupRequest& r) {
         return read_optional_string(v, r.stagingDir, read_path);
       }},
      {"skipLiveClips", true,
       [](const json& v, FullBackupRequest& r) { return read_flag(v, r.skipLiveClips); }},
      {"includeLocal", true,
       [](const json& v, FullBackupRequest& r) { return read_flag(v, r.includeLocal); }},
      {"includeIcloud", true,
       [](const json& v, FullBackupRequest& r) { return read_flag(v, r.includeIcloud); }},
      {"preferZh", true,
       [](const json& v, FullBackupRequest& r) { return read_flag(v, r.preferZh); }},
      {"organizeOptions", false,
       [](const json& v, FullBackupRequest& r) {
         return read_optional_options(v, r.organizeOptions);
       }},
      {"expectedIcloudBytes", false,
       [](const json& v, FullBackupRequest& r) {
         return read_optional_u64(v, r.expectedIcloudBytes);
       }},
      {"deviceUdid", false,
       [](const json& v, FullBackupRequest& r) {
         return read_optional_string(v, r.deviceUdid, read_text);
       }},
  }};
  return fields;
}

// An object with the keys in any order (unknown keys ignored), or an array of the nine
// values in field order of which the first six must be there. A key named twice is
// refused where the frame is parsed.
std::expected<FullBackupRequest, std::string> read_full_backup_request(const json& value) {
  const auto& fields = request_fields();
  FullBackupRequest request;
  if (value.is_object()) {
    for (const Field& field : fields) {
      auto it = value.find(field.key);
      if (it == value.end()) {
        if (field.required) return std::unexpected(fmt::format("missing field `{}`", field.key));
        continue;
      }
      if (auto read = field.read(*it, request); !read) return std::unexpected(read.error());
    }
    return request;
  }
  if (value.is_array()) {
    constexpr std::size_t required = 6;
    if (value.size() < required || value.size() > fields.size())
      return std::unexpected(
          fmt::format("invalid length {}, expected struct FullBackupRequest with 6 to 9 elements",
                      value.size()));
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto read = fields[i].read(value[i], request); !read)
        return std::unexpected(read.error());
    return request;
  }
  return std::unexpected(wrong_type(value, "struct FullBackupRequest"));
}

}  // namespace

runtime::Task<shell::Answer> run_full_safe_backup(const ArgReader& args) {
  auto request = CO_TRY(args.record<FullBackupRequest>("req", read_full_backup_request));
  auto icloud = CO_TRY(args.state<icloud::ICloudManager>("icloudMgr"));
  auto activity = CO_TRY(args.state<state::BackupActivityState>("backupActivity"));
  auto result = co_await backup::run_full_safe_backup(
      std::move(request), icloud, activity,
      progress_events(args.app(), organizer::kBackupProgressEvent));
  co_return backup::to_json(CO_TRY(result));
}

}  // namespace pixmoor::commands
