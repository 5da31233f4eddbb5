// The report's record and text, its time stamp and file name, and the shape of a
// photo-library copy read as the untrusted file it is.
#include "diagnostics/report.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace pixmoor::diagnostics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Builds a UTC time point from calendar parts. The nanoseconds are added last, so the fraction is
// exactly what the caller passed.
WallTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ns) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
         nanoseconds{ns};
}

// The fraction has zero, three, six or nine digits. 250000000 ns is whole milliseconds and gives
// .250, while 123456700 ns is not whole microseconds and needs all nine digits, trailing zeros
// included.
TEST(ReportFormat, TheTimeStampUsesTheFewestExactFractionDigits) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "2026-12-19T07:43:18+00:00"},
      {250000000, "2026-12-19T07:43:18.250+00:00"},
      {123456000, "2026-12-19T07:43:18.123456+00:00"},
      {123456700, "2026-12-19T07:43:18.123456700+00:00"},
      {1, "2026-12-19T07:43:18.000000001+00:00"},
  };
  for (auto [ns, text] : cases)
    EXPECT_EQ(format_generated_at(at(2026, 12, 19, 7, 43, 18, ns)), text);
  // Single-digit months, days and hours are padded with zeros.
  EXPECT_EQ(format_generated_at(at(1999, 1, 2, 0, 0, 0, 0)), "1999-01-02T00:00:00+00:00");
}

TEST(ReportFormat, FileNameDomainAndTheOwnFolderTest) {
  std::tm local{};
  // std::tm counts years from 1900 and months from 0, so 126 and 11 mean December 2026.
  local.tm_year = 126;
  local.tm_mon = 11;
  local.tm_mday = 19;
  local.tm_hour = 15;
  local.tm_min = 43;
  local.tm_sec = 18;
  EXPECT_EQ(diagnostics_file_name(local), "Pixmoor_Diagnostics_20261219_154318.json");
  // Just the exact words cn and com pass. Anything else becomes other, so an account typed into
  // the wrong field does not reach the report.
  EXPECT_EQ(report_domain("cn"), "cn");
  EXPECT_EQ(report_domain("com"), "com");
  EXPECT_EQ(report_domain("COM"), "other");
  EXPECT_EQ(report_domain("ann@example.com"), "other");
  const fs::path exe = "/opt/App/pixmoor";
  // An engine counts as bundled in the program's own folder or in a folder below it.
  EXPECT_TRUE(engine_bundled(fs::path("/opt/App/bin/icloudpd"), exe));
  EXPECT_TRUE(engine_bundled(fs::path("/opt/App/icloudpd"), exe));
  // /opt/App2 begins with the same letters as /opt/App but is another folder, so comparing the
  // paths as plain text would be wrong.
  EXPECT_FALSE(engine_bundled(fs::path("/opt/App2/icloudpd"), exe));
  EXPECT_FALSE(engine_bundled(fs::path("/opt/icloudpd"), exe));
  // Without one of the two paths there is nothing to compare, and the answer is false.
  EXPECT_FALSE(engine_bundled(std::nullopt, exe));
  EXPECT_FALSE(engine_bundled(fs::path("/opt/App/icloudpd"), std::nullopt));
  // Bare names have an empty parent folder. Two empty parents must not count as the same folder.
  EXPECT_FALSE(engine_bundled(fs::path("icloudpd"), fs::path("pixmoor")));
}

// The golden file is made from these values, so a change here needs the matching change in
// report.json.
DiagnosticsFacts golden_facts() {
  DiagnosticsFacts f;
  f.generatedAt = at(2026, 12, 19, 7, 43, 18, 250000000);
  f.appVersion = "0.9.7";
  f.os = "linux";
  f.arch = "x86_64";
  f.driver = {"linux", true, true, "AppleInc.AppleDevices_nzyj5cx40ttqa", false};
  f.phone.seq = 7;
  f.phone.udid = "00008030-001A2B3C4D5E6F70";
  f.phone.deviceName = "Ann's iPhone";
  f.phone.availableDevices = {{"00008030-001A2B3C4D5E6F70", "Ann's iPhone", "USB"}};
  f.phone.driverRunning = true;
  f.phone.connected = false;
  f.phone.productType = "iPhone13,2";
  f.phone.iosVersion = "27.2.1";
  f.phone.connectionType = "USB";
  f.phone.icloudPhotosEnabled = true;
  // The counts agree with each other: 141 photos and 24 videos make 165, as do 12 local and 153
  // iCloud-only originals. The 99 trashed items are outside that total.
  f.phone.counts.activeTotal = 165;
  f.phone.counts.activePhotos = 141;
  f.phone.counts.activeVideos = 24;
  f.phone.counts.localOriginals = 12;
  f.phone.counts.icloudOnlyOriginals = 153;
  f.phone.counts.trashedCount = 99;
  // One message brings together non-ASCII text, quotes, a tab, a path below the app-data folder, a
  // UDID and the device name, so escaping and redaction are tested on the same string.
  f.phone.errorMessage =
      "读取失败 \"/home/ann/.local/share/Pixmoor/cache/ios_db/00008030-001A2B3C4D5E6F70/"
      "Photos.sqlite\"\tAnn's iPhone";
  f.schema = PhotosDbSchema{{"Z_28ASSETS"}, {}, -1};
  f.icloud = {true, fs::path("/opt/pixmoor/bin/icloudpd"), true, "ann@example.com", "cn"};
  f.engineBundled = true;
  f.geoPack.version = "2026.11.0";
  f.geoPack.countryCount = 250;
  f.geoPack.cityCount = 33123;
  f.geoPack.source = "builtin";
  f.dest = {"/home/ann/Pictures/Pixmoor", true, false};
  return f;
}

// The app-data folder lies inside the home folder, so the golden text depends on which of the two
// is matched first.
RedactionContext golden_redaction() {
  return {"/home/ann",
          "/home/ann/.local/share/Pixmoor",
          {"00008030-001A2B3C4D5E6F70"},
          {"Ann's iPhone"},
          {"ann@example.com"}};
}

TEST(ReportText, MatchesTheGoldenFileByteForByte) {
  const std::string text =
      diagnostics_report_text(diagnostics_report(golden_facts(), golden_redaction()));
  // Binary mode keeps line ends as they are on disk. A golden file that cannot be opened reads as
  // empty and fails the comparison.
  std::ifstream golden(fs::path(PIXMOOR_DIAGNOSTICS_GOLDEN) / "report.json", std::ios::binary);
  const std::string expected((std::istreambuf_iterator<char>(golden)), {});
  EXPECT_EQ(text, expected);
  // Beside the test binary for comparing by eye.
  if (text != expected) std::ofstream("report.actual.json", std::ios::binary) << text;
}

TEST(ReportText, AMissingCopyAndAMissingMessageAreNull) {
  DiagnosticsFacts facts = golden_facts();
  facts.schema.reset();
  facts.phone.errorMessage.reset();
  // An empty context still gives a report; no known folders or names are looked for.
  const auto report = diagnostics_report(facts, {});
  EXPECT_TRUE(report["photosDbSchema"].is_null());
  EXPECT_TRUE(report["phoneSummary"]["errorMessage"].is_null());
  const std::string text = diagnostics_report_text(report);
  // The searched text includes the indent and the comma, so the key must be present with a null
  // value and not left out.
  EXPECT_NE(text.find("\n  \"photosDbSchema\": null,\n"), std::string::npos);
  // Invalid bytes from a phone are written as U+FFFD, never as a broken file.
  facts.phone.productType = "iPhone\xff";
  // The byte 0xFF cannot occur in valid UTF-8, so the writer has to replace it.
  EXPECT_NE(diagnostics_report_text(diagnostics_report(facts, {})).find("iPhone\uFFFD"),
            std::string::npos);
}

// Photo-library copies built here with SQLite itself.
class Schema : public ::testing::Test {
 protected:
  // mkdtemp writes the real name over the six X characters in place, which is why root is taken
  // from the same string afterwards. The short busy timeout keeps the locked-file test quick.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pixmoor-schema-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    root = pattern;
    timing.schema_busy_timeout = milliseconds(50);
  }
  void TearDown() override { fs::remove_all(root); }

  // Closes its connection before returning, so no lock is left when the reader opens the file. It
  // uses EXPECT because ASSERT cannot be used in a function that returns a value.
  fs::path make(const std::string& name, const std::string& sql) {
    const fs::path file = root / name;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    // Freeing a null message does nothing, so success needs no separate path.
    sqlite3_free(error);
    sqlite3_close(db);
    return file;
  }
  // Returns the raw SHA-256 bytes. The length is passed on because a digest may contain zero
  // bytes.
  static std::string digest(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(out), n);
  }
  fs::path root;
  driver::DriverTiming timing;
};

// The expected names fit Z, one character of any kind, anything, then ASSETS, ignoring case.
// ZASSETS is one character too short, and Z_9ASSETS fits but is a view. The order is that of
// creation, not of the alphabet.
TEST_F(Schema, TablesMatchTheWildcardPatternInTheirOrder) {
  const fs::path db = make("a.sqlite",
                           "CREATE TABLE ZASSET(Z_PK INTEGER PRIMARY KEY, ZFILENAME TEXT);"
                           "INSERT INTO ZASSET(ZFILENAME) VALUES('a'),('b'),('c');"
                           "CREATE TABLE Z_28ASSETS(x); CREATE TABLE Z_1ASSETS(x);"
                           "CREATE TABLE ZXASSETS(x); CREATE TABLE z_3assets(x);"
                           "CREATE TABLE Z_ASSETS(x); CREATE TABLE ZASSETS(x);"
                           "CREATE VIEW Z_9ASSETS AS SELECT 1;");
  EXPECT_EQ(read_photos_db_schema(db, timing),
            (PhotosDbSchema{{"Z_28ASSETS", "Z_1ASSETS", "ZXASSETS", "z_3assets", "Z_ASSETS"},
                            {"Z_PK", "ZFILENAME"},
                            3}));
}

TEST_F(Schema, MissingTablesGarbageViewsAndNonFiles) {
  const fs::path no_asset = make("b.sqlite", "CREATE TABLE Z_28ASSETS(x);");
  // A row count of -1 says that ZASSET could not be counted, which differs from an empty table
  // with 0 rows.
  EXPECT_EQ(read_photos_db_schema(no_asset, timing), (PhotosDbSchema{{"Z_28ASSETS"}, {}, -1}));
  // A view could make every statement run for ever; it is never read.
  const fs::path hostile =
      make("c.sqlite",
           "CREATE VIEW ZASSET AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
           "LIMIT 1000000000) SELECT i AS Z_PK FROM n;");
  EXPECT_EQ(read_photos_db_schema(hostile, timing), (PhotosDbSchema{{}, {}, -1}));
  // The temporary stream is destroyed at the end of the statement, so the bytes are on disk before
  // the read.
  std::ofstream(root / "garbage.sqlite") << std::string(4096, 'g');
  EXPECT_EQ(read_photos_db_schema(root / "garbage.sqlite", timing), (PhotosDbSchema{{}, {}, -1}));
  fs::create_directory(root / "folder.sqlite");
  // A folder or a missing file gives no record at all, while an existing file that cannot be read
  // as a database gives an empty one.
  EXPECT_EQ(read_photos_db_schema(root / "folder.sqlite", timing), std::nullopt);
  EXPECT_EQ(read_photos_db_schema(root / "missing.sqlite", timing), std::nullopt);
}

TEST_F(Schema, ALockedCopyGivesEmptyListsAfterTheBusyWait) {
  const fs::path db = make("d.sqlite", "CREATE TABLE ZASSET(Z_PK); CREATE TABLE Z_2ASSETS(x);");
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
  // The exclusive transaction keeps other connections from reading until the holder is closed.
  ASSERT_EQ(sqlite3_exec(holder, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  // The reader gives up after the 50 ms set in SetUp, and the answer is the same as for garbage.
  EXPECT_EQ(read_photos_db_schema(db, timing), (PhotosDbSchema{{}, {}, -1}));
  // Closing the holder rolls its transaction back and releases the lock before the folder is
  // removed.
  sqlite3_close(holder);
}

TEST_F(Schema, AWalCopyIsReadWithoutWritingToIt) {
  const fs::path db = root / "e.sqlite";
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &writer), SQLITE_OK);
  // With automatic checkpoints off, the table and its row stay in the -wal file. Finding them
  // below shows that the reader looks there and not just at the main file.
  ASSERT_EQ(sqlite3_exec(writer,
                         "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                         "CREATE TABLE ZASSET(Z_PK, ZFILENAME); INSERT INTO ZASSET VALUES(1,'a');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The writer stays open, so the -wal file stays as the phone left it.
  fs::path wal = db;
  wal += "-wal";
  ASSERT_TRUE(fs::exists(wal));
  // Both files are hashed, as a checkpoint would change the main file and a write would change the
  // log.
  const std::string before_db = digest(db), before_wal = digest(wal);
  EXPECT_EQ(read_photos_db_schema(db, timing), (PhotosDbSchema{{}, {"Z_PK", "ZFILENAME"}, 1}));
  EXPECT_EQ(digest(db), before_db);
  EXPECT_EQ(digest(wal), before_wal);
  sqlite3_close(writer);
}

}  // namespace
}  // namespace pixmoor::diagnostics
