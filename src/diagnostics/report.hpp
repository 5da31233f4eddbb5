#pragma once
// The diagnostics report: its facts, its JSON record and the text written to the file.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/redact.hpp"
#include "driver/status.hpp"
#include "driver/timing.hpp"
#include "geopack/active.hpp"
#include "iphone/records.hpp"
#include "platform/library_folder.hpp"

namespace pixmoor::diagnostics {

using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct PhotosDbSchema {
  std::vector<std::string> zAssetsTables;
  std::vector<std::string> zassetColumns;
  std::int64_t zassetRowCount = -1;
  bool operator==(const PhotosDbSchema&) const = default;
};

// The shape of a photo-library copy, read as the untrusted file it is: read-only,
// defensive, ZASSET described only when it is a real table, and cut short after the
// read budget. None when the path is not a regular file or does not open.
std::optional<PhotosDbSchema> read_photos_db_schema(
    const std::filesystem::path& db, const driver::DriverTiming& timing = driver::kDriverTiming);

// What the report needs of the cloud library's set-up.
struct ICloudFacts {
  bool engineAvailable = false;
  std::optional<std::filesystem::path> enginePath;
  bool loggedIn = false;
  std::optional<std::string> username;
  std::string domain = "cn";
};

// True when the engine lies inside the program's own folder, compared component by
// component.
bool engine_bundled(const std::optional<std::filesystem::path>& engine,
                    const std::optional<std::filesystem::path>& own_executable);

// "cn" and "com" as they are; any other domain as "other".
std::string report_domain(std::string_view domain);

// RFC 3339 in UTC with "+00:00": the fraction left out when zero, else 3, 6 or 9 digits,
// the fewest that are exact.
std::string format_generated_at(WallTime moment);

// "Pixmoor_Diagnostics_%Y%m%d_%H%M%S.json".
std::string diagnostics_file_name(const std::tm& local);

struct DiagnosticsFacts {
  WallTime generatedAt;
  std::string appVersion;
  std::string os;
  std::string arch;
  driver::DriverSetupStatus driver;
  iphone::PhoneHealth phone;
  std::optional<PhotosDbSchema> schema;
  ICloudFacts icloud;
  bool engineBundled = false;
  geopack::GeoPackInfo geoPack;
  platform::DestFilesystemCheck dest;
};

// The report record; every text that came from elsewhere is redacted.
nlohmann::ordered_json diagnostics_report(const DiagnosticsFacts& facts,
                                          const RedactionContext& redaction);

// Two spaces a level, "key": value, [] for an empty list, UTF-8 (invalid bytes as
// U+FFFD) with only quotes, backslashes and control characters escaped, no final break.
std::string diagnostics_report_text(const nlohmann::ordered_json& report);

}  // namespace pixmoor::diagnostics
