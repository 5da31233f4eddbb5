/*
 * Decodes the backup command's "req" argument into a FullBackupRequest, runs the backup and
 * answers with its JSON. One table of fields drives both accepted forms, the object looked up by
 * key and the array read by position, so each field's type rule is written once. The first field
 * that fails ends the decoding with its error, and the backup does not start.
 */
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

// Leaves `out` untouched when `value` holds an error, and passes that error on.
template <class T>
Read store(std::expected<T, std::string> value, T& out) {
  out = TRY(std::move(value));
  return {};
}

// A null leaves the field unset; any other value is read by `read`.
template <class T>
Read store_unless_null(const json& value, std::optional<T>& out,
                       std::expected<T, std::string> (*read)(const json&)) {
  if (!value.is_null()) out = TRY(read(value));
  return {};
}

std::expected<std::uint64_t, std::string> read_u64(const json& value) {
  // The unsigned test has to come first, because the JSON library counts unsigned numbers as
  // integers too. So 7 is returned, -7 gets the "invalid value" text, and 7.0, a floating-point
  // number, falls through to the type mismatch.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer())  // negative
    return std::unexpected(
        fmt::format("invalid value: {}, expected u64", shell::describe_json_value(value)));
  return std::unexpected(shell::type_mismatch(value, "u64"));
}

struct Field {
  const char* key;
  // Concerns the object form only: a missing key is refused when this is true and otherwise leaves
  // the request's default.
  bool required;
  std::function<Read(const json&, FullBackupRequest&)> read;
};

// In the order the array form gives the values.
const std::array<Field, 9>& request_fields() {
  // Built once, on the first call. The order of the entries is part of the array form, so moving
  // or inserting one changes what callers' arrays mean.
  static const std::array<Field, 9> fields = {{
      {"destRoot", true,
       [](const json& v, FullBackupRequest& r) {
         return store(ArgReader::path_field(v), r.destRoot);
       }},
      {"stagingDir", false,
       [](const json& v, FullBackupRequest& r) {
         return store_unless_null(v, r.stagingDir, ArgReader::path_field);
       }},
      {"skipLiveClips", true,
       [](const json& v, FullBackupRequest& r) {
         return store(ArgReader::boolean_field(v), r.skipLiveClips);
       }},
      {"includeLocal", true,
       [](const json& v, FullBackupRequest& r) {
         return store(ArgReader::boolean_field(v), r.includeLocal);
       }},
      {"includeIcloud", true,
       [](const json& v, FullBackupRequest& r) {
         return store(ArgReader::boolean_field(v), r.includeIcloud);
       }},
      {"preferZh", true,
       [](const json& v, FullBackupRequest& r) {
         return store(ArgReader::boolean_field(v), r.preferZh);
       }},
      {"organizeOptions", false,
       [](const json& v, FullBackupRequest& r) {
         return store_unless_null(v, r.organizeOptions, organizer::read_organize_options);
       }},
      {"expectedIcloudBytes", false,
       [](const json& v, FullBackupRequest& r) {
         return store_unless_null(v, r.expectedIcloudBytes, read_u64);
       }},
      {"deviceUdid", false,
       [](const json& v, FullBackupRequest& r) {
         return store_unless_null(v, r.deviceUdid, ArgReader::text_field);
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
      // Fields are read in table order, so with several bad values the first in the table is
      // reported, wherever it stands in the object.
      TRY(field.read(*it, request));
    }
    return request;
  }
  if (value.is_array()) {
    // The sixth value is preferZh, the last required field. stagingDir, the second, is optional in
    // an object but needs its place here, with null for unset.
    constexpr std::size_t required = 6;
    // The upper bound also keeps fields[i] below within the table. Five values are refused; seven
    // set everything up to organizeOptions and leave the last two fields unset.
    if (value.size() < required || value.size() > fields.size())
      return std::unexpected(
          fmt::format("invalid length {}, expected struct FullBackupRequest with 6 to 9 elements",
                      value.size()));
    for (std::size_t i = 0; i < value.size(); ++i) TRY(fields[i].read(value[i], request));
    return request;
  }
  return std::unexpected(shell::type_mismatch(value, "struct FullBackupRequest"));
}

}  // namespace

runtime::Task<shell::Answer> run_full_safe_backup(const ArgReader& args) {
  // The request and both state objects are obtained before the backup starts, so a failure in any
  // of them ends the command with no folder touched.
  auto request = CO_TRY(args.record<FullBackupRequest>("req", read_full_backup_request));
  auto icloud = CO_TRY(args.state<icloud::ICloudManager>("icloudMgr"));
  auto activity = CO_TRY(args.state<state::BackupActivityState>("backupActivity"));
  auto result = co_await backup::run_full_safe_backup(
      std::move(request), icloud, activity,
      progress_events(args.app(), progress::kBackupProgressEvent));
  co_return backup::to_json(CO_TRY(result));
}

}  // namespace pixmoor::commands
