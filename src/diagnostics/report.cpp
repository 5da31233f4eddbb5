/*
 * Turns the gathered facts into the JSON report and its text, and reads the shape of a
 * photo-library copy for it. read_photos_db_schema opens the copy and runs a few small queries; a
 * query that fails leaves an empty or shortened list or a count of -1 and does not spoil the rest.
 * diagnostics_report lays the facts out in a fixed key order and sends strings from the phone, the
 * database and the geo pack through redact_text with one context. diagnostics_report_text then
 * serialises that record. The other functions prepare single values, such as the time stamp and
 * the file name.
 */
#include "diagnostics/report.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "iphone/untrusted_db.hpp"
#include "platform/text.hpp"

namespace pixmoor::diagnostics {
namespace {

using json = nlohmann::ordered_json;

using iphone::Statement;

// Gives a null Statement when the SQL does not compile, for instance because a table is missing,
// so callers test it before stepping. On success the Statement owns the handle.
Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return nullptr;
  }
  return Statement(raw);
}

// Column `col` of every row as text; rows without valid text are skipped, and a
// failing step ends the list.
std::vector<std::string> text_column(sqlite3* db, const char* sql, int col) {
  std::vector<std::string> values;
  Statement stmt = prepare(db, sql);
  if (!stmt) return values;
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
    // SQLite would convert a number to text on request, so the stored type is tested before the
    // value is fetched.
    if (sqlite3_column_type(stmt.get(), col) != SQLITE_TEXT) continue;
    // The text is fetched before its length, so that the byte count belongs to the UTF-8 form.
    // Building the string from that count keeps embedded NUL bytes.
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), col));
    std::string value(bytes ? bytes : "",
                      static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), col)));
    if (platform::is_valid_utf8(value)) values.push_back(std::move(value));
  }
  return values;
}

bool zasset_is_table(sqlite3* db) {
  Statement stmt = prepare(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='ZASSET'");
  return stmt && sqlite3_step(stmt.get()) == SQLITE_ROW;
}

// -1 stands for "no count", as in a fresh PhotosDbSchema, and is distinct from an empty table's 0.
// A step that fails part-way through the count ends here too.
std::int64_t zasset_rows(sqlite3* db) {
  Statement stmt = prepare(db, "SELECT COUNT(*) FROM ZASSET");
  if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW ||
      sqlite3_column_type(stmt.get(), 0) != SQLITE_INTEGER)
    return -1;
  return sqlite3_column_int64(stmt.get(), 0);
}

json string_list(const std::vector<std::string>& values, const RedactionContext& redaction) {
  json list = json::array();
  for (const std::string& value : values) list.push_back(redact_text(value, redaction));
  return list;
}

}  // namespace

std::optional<PhotosDbSchema> read_photos_db_schema(const std::filesystem::path& path,
                                                    const driver::DriverTiming& timing) {
  // A folder or a pipe of that name is no copy, and opening a pipe waits for a writer.
  struct stat info {};
  // stat follows links, so a link to a regular file passes; a missing path ends here as well.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  auto db =
      iphone::open_untrusted_db(path, {timing.schema_busy_timeout, timing.schema_read_budget});
  if (!db) return std::nullopt;
  // Borrowed from `db`, which must stay alive while the queries run.
  sqlite3* const raw = db->get();

  PhotosDbSchema schema;
  // In LIKE the underscore stands for any one character, so "Z_30ASSETS" matches and "ZXASSETS"
  // does too.
  schema.zAssetsTables = text_column(
      raw, "SELECT name FROM sqlite_master WHERE type='table' AND name LIKE 'Z_%ASSETS'", 0);
  // A view named ZASSET could run any query the file's author wrote.
  if (zasset_is_table(raw)) {
    // Column 1 of table_info is the column's name; column 0 is its number.
    schema.zassetColumns = text_column(raw, "PRAGMA table_info(ZASSET)", 1);
    schema.zassetRowCount = zasset_rows(raw);
  }
  return schema;
}

bool engine_bundled(const std::optional<std::filesystem::path>& engine,
                    const std::optional<std::filesystem::path>& own_executable) {
  if (!engine || !own_executable || !own_executable->has_parent_path()) return false;
  const std::filesystem::path folder = own_executable->parent_path();
  // Walks both paths side by side; the engine may have parts left over, the folder may not. With
  // the folder /opt/app, /opt/app/bin/tool passes and /opt/app2/tool does not, though a plain
  // string prefix would accept it. Only the spelling counts, nothing is resolved on disk.
  auto e = engine->begin();
  for (const auto& part : folder) {
    if (part.empty()) continue;  // a trailing separator's empty name
    if (e == engine->end() || *e != part) return false;
    ++e;
  }
  return true;
}

// Maps the setting to three possible words, so whatever else it may hold does not reach the
// report.
std::string report_domain(std::string_view domain) {
  if (domain == "cn" || domain == "com") return std::string(domain);
  return "other";
}

std::string format_generated_at(WallTime moment) {
  // floor rounds down for moments before 1970 too, which keeps the remainder between 0 and
  // 999,999,999 nanoseconds.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(moment);
  const auto nanos = (moment - seconds).count();
  std::string fraction;
  // Tries the coarsest unit first: 120,000,000 ns gives ".120", 1,250,000 ns gives ".001250", and
  // 1,500 ns needs all nine digits, ".000001500".
  if (nanos % 1000000 == 0 && nanos != 0)
    fraction = fmt::format(".{:03}", nanos / 1000000);
  else if (nanos % 1000 == 0 && nanos != 0)
    fraction = fmt::format(".{:06}", nanos / 1000);
  else if (nanos != 0)
    fraction = fmt::format(".{:09}", nanos);
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(seconds)};
  const std::chrono::hh_mm_ss time{seconds - std::chrono::floor<std::chrono::days>(seconds)};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(day.year()),
                     static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count(),
                     fraction);
}

std::string diagnostics_file_name(const std::tm& local) {
  char stamp[32];
  // With a four-digit year the stamp has 15 characters and fits the buffer. It resolves whole
  // seconds, so two calls within one second give the same name.
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  return "Pixmoor_Diagnostics_" + std::string(stamp, n) + ".json";
}

json diagnostics_report(const DiagnosticsFacts& f, const RedactionContext& r) {
  const auto text = [&](const std::string& value) { return redact_text(value, r); };
  // An ordered_json keeps keys as they are inserted, so the order of the assignments below is the
  // order in the file.
  json report;
  report["generatedAtUtc"] = format_generated_at(f.generatedAt);
  report["appVersion"] = f.appVersion;
  report["os"] = f.os;
  report["arch"] = f.arch;
  report["driverSetup"] = {{"driverRunning", f.driver.driverRunning},
                           {"appleDevicesInstalled", f.driver.appleDevicesInstalled},
                           {"wingetAvailable", f.driver.wingetAvailable}};
  const iphone::PhoneHealth& p = f.phone;
  report["phoneSummary"] = {
      {"driverRunning", p.driverRunning},
      {"connected", p.connected},
      {"productType", text(p.productType)},
      {"iosVersion", text(p.iosVersion)},
      {"connectionType", text(p.connectionType)},
      {"icloudPhotosEnabled", p.icloudPhotosEnabled},
      {"activeTotal", p.counts.activeTotal},
      {"activePhotos", p.counts.activePhotos},
      {"activeVideos", p.counts.activeVideos},
      {"localOriginals", p.counts.localOriginals},
      {"icloudOnlyOriginals", p.counts.icloudOnlyOriginals},
      {"trashedCount", p.counts.trashedCount},
      {"errorMessage", p.errorMessage ? json(text(*p.errorMessage)) : json(nullptr)}};
  // Null says that no copy could be read; an object with an empty column list and a count of -1
  // says that one opened but had no usable ZASSET table.
  if (f.schema)
    report["photosDbSchema"] = {{"zAssetsTables", string_list(f.schema->zAssetsTables, r)},
                                {"zassetColumns", string_list(f.schema->zassetColumns, r)},
                                {"zassetRowCount", f.schema->zassetRowCount}};
  else
    report["photosDbSchema"] = nullptr;
  // Of the cloud facts, the user name and the engine's path are not written, only flags and the
  // reduced domain.
  report["icloudSummary"] = {{"engineAvailable", f.icloud.engineAvailable},
                             {"engineBundled", f.engineBundled},
                             {"domain", report_domain(f.icloud.domain)},
                             {"loggedIn", f.icloud.loggedIn}};
  report["geoPack"] = {{"version", text(f.geoPack.version)},
                       {"countryCount", f.geoPack.countryCount},
                       {"cityCount", f.geoPack.cityCount},
                       {"source", text(f.geoPack.source)}};
  report["destFilesystem"] = {{"exists", f.dest.exists},
                              {"hardlinkSupported", f.dest.hardlinkSupported}};
  return report;
}

std::string diagnostics_report_text(const json& report) {
  // The library's default handler throws on invalid UTF-8; replacing instead means one bad byte
  // cannot cost the whole report.
  return report.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace pixmoor::diagnostics
