/*
 * Reads a copied photo-library database into a list of untrashed assets with storage and album
 * totals. It works in passes over one connection: album titles by key, memberships by asset
 * through a join table recognised by its shape, the local state and size of each original, and
 * last the assets, which look up the earlier maps by primary key. Tables and columns that may be
 * absent are probed before the asset query is built, and their absence costs only the data they
 * hold.
 */
#include "iphone/photos_library.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "iphone/untrusted_db.hpp"
#include "platform/text.hpp"
#include "platform/try.hpp"

namespace pixmoor::iphone {
namespace {

constexpr std::string_view kOpenFailure = "无法读取 Photos.sqlite: ";
// Seconds from 1970-01-01 to 2001-01-01, the database's own epoch.
constexpr std::int64_t kAppleEpochOffset = 978307200;

using Failure = std::unexpected<std::string>;

std::string error_text(sqlite3* db) { return sqlite3_errmsg(db); }

// A statement cut short by the time budget is reported like a file that would not
// open; every other failure with SQLite's message alone.
std::string failure_text(sqlite3* db, int rc) {
  // The low byte of an extended result code is its primary code, so the mask also catches extended
  // forms.
  if ((rc & 0xff) == SQLITE_INTERRUPT) return std::string(kOpenFailure) + error_text(db);
  return error_text(db);
}

std::expected<Statement, std::string> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite leaves the handle null on error and finalizing null does nothing, so the message read
    // next is still the one from prepare.
    sqlite3_finalize(raw);
    return Failure(failure_text(db, rc));
  }
  return Statement(raw);
}

// Typed column reads: a value of another type fails the read, and so the row.
std::optional<std::int64_t> integer(sqlite3_stmt* s, int col) {
  // SQLite would convert silently, turning the text "abc" into 0, so the stored type is checked
  // first.
  if (sqlite3_column_type(s, col) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(s, col);
}
std::optional<double> real(sqlite3_stmt* s, int col) {
  const int type = sqlite3_column_type(s, col);
  // A whole number may be stored as an integer, which converts to a double without trouble.
  if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return std::nullopt;
  return sqlite3_column_double(s, col);
}
std::optional<std::string> text(sqlite3_stmt* s, int col) {
  if (sqlite3_column_type(s, col) != SQLITE_TEXT) return std::nullopt;
  // The text call comes before the byte count, so that the count describes the UTF-8 form.
  // Building from the length keeps embedded NULs, which the callers that write SQL must then check
  // for.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  std::string value(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
  if (!platform::is_valid_utf8(value)) return std::nullopt;
  return value;
}
// Optional columns also accept NULL: the outer optional is the read, the inner the value.
template <class Read>
auto nullable(Read read, sqlite3_stmt* s, int col)
    -> std::optional<std::optional<typename decltype(read(s, col))::value_type>> {
  using Value = typename decltype(read(s, col))::value_type;
  // There are three outcomes: a NULL kind gives an engaged outer optional with an empty inner one
  // and keeps the row, a text kind gives an empty outer one and drops it, and an integer fills
  // both.
  if (sqlite3_column_type(s, col) == SQLITE_NULL) return std::optional<Value>{};
  auto value = read(s, col);
  if (!value) return std::nullopt;
  return std::optional<Value>(std::move(*value));
}

// What an error while stepping through rows means for the read.
enum class OnStepError {
  // Chosen for schema names and album memberships, where a short result loses only titles or
  // optional columns.
  end_quietly,      // keep the rows read so far
  // Chosen for album titles, originals and assets.
  fail_if_damaged,  // a damaged or unreadable file fails the read; others end quietly
};

bool is_damage(int rc) {
  // SQLITE_IOERR_READ is 266, and 266 & 0xff is 10, the plain SQLITE_IOERR.
  const int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_IOERR || primary == SQLITE_NOTADB;
}

// Steps through every row. An interrupted statement (the time budget ran out) always
// fails the read, since the result would silently be a shorter library.
template <class OnRow>
std::expected<void, std::string> for_each_row(sqlite3* db, sqlite3_stmt* stmt, OnStepError policy,
                                              OnRow on_row) {
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      // The callback must copy what it keeps, because the next step invalidates the row's column
      // pointers.
      on_row(stmt);
      continue;
    }
    if (rc == SQLITE_DONE) return {};
    if ((rc & 0xff) == SQLITE_INTERRUPT ||
        (policy == OnStepError::fail_if_damaged && is_damage(rc)))
      return Failure(failure_text(db, rc));
    return {};
  }
}

std::expected<std::vector<std::string>, std::string> text_column(sqlite3* db, sqlite3_stmt* stmt,
                                                                 int col) {
  std::vector<std::string> values;
  // A value that is not valid text is skipped without ending the read; running out of time still
  // fails it.
  TRY(for_each_row(db, stmt, OnStepError::end_quietly, [&](sqlite3_stmt* s) {
    if (auto value = text(s, col)) values.push_back(std::move(*value));
  }));
  return values;
}

// A name from the database, written so that SQL can only ever read it as one identifier.
std::string quoted_identifier(std::string_view name) {
  // An embedded quote is doubled, so the name a"b is written as "a""b" and cannot close the
  // identifier early.
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

// The names are held as the schema spells them, unquoted, so they must pass through
// quoted_identifier before they enter SQL.
struct JoinTable {
  std::string table;
  std::string album_column;
  std::string asset_column;
};

// Returns the first table whose name and columns both fit, an empty optional when none does, and
// an error only when a statement fails to prepare or is interrupted.
std::expected<std::optional<JoinTable>, std::string> find_join_table(sqlite3* db) {
  // In LIKE the underscore stands for any one character and the percent sign for any run, so this
  // pattern is broad; the exclusions and column checks below narrow it.
  const Statement list = TRY(
      prepare(db, "SELECT name FROM sqlite_master WHERE type='table' AND name LIKE 'Z_%ASSETS'"));
  const std::vector<std::string> names = TRY(text_column(db, list.get(), 0));
  for (const std::string& name : names) {
    if (name.find("KEYASSETS") != std::string::npos || name.find("MEMORIES") != std::string::npos ||
        name.find("SUGGESTIONS") != std::string::npos)
      continue;
    // A NUL would end the statement text early; no real table is named so.
    if (name.find('\0') != std::string::npos) continue;
    const Statement info = TRY(prepare(db, "PRAGMA table_info(" + quoted_identifier(name) + ")"));
    // Column 1 of table_info is the column's name.
    const std::vector<std::string> columns = TRY(text_column(db, info.get(), 1));
    // Only the endings are compared, so a name such as Z_28ALBUMS fits whatever its number is.
    const auto album =
        std::ranges::find_if(columns, [](auto& c) { return ends_with(c, "ALBUMS"); });
    const auto asset =
        std::ranges::find_if(columns, [](auto& c) { return ends_with(c, "ASSETS"); });
    if (album == columns.end() || asset == columns.end()) continue;
    if (album->find('\0') != std::string::npos || asset->find('\0') != std::string::npos) continue;
    return JoinTable{name, *album, *asset};
  }
  return std::optional<JoinTable>{};
}

struct ResourceState {
  bool local = false;
  std::int64_t size = 0;
};

// Converting a double outside the 64-bit range is undefined, so NaN and both ends are handled
// before the cast. 2^63 is exact as a double while the largest int64 is not, hence the bound and
// the >=. An input of 1.9 is cut to 1 and gives 978307201; NaN gives 978307200.
std::int64_t saturating_created_unix(double seconds_since_2001) {
  constexpr double kTwoTo63 = 9223372036854775808.0;
  std::int64_t whole;
  if (std::isnan(seconds_since_2001))
    whole = 0;
  else if (seconds_since_2001 >= kTwoTo63)
    whole = std::numeric_limits<std::int64_t>::max();
  else if (seconds_since_2001 < -kTwoTo63)
    whole = std::numeric_limits<std::int64_t>::min();
  else
    whole = static_cast<std::int64_t>(seconds_since_2001);  // cuts toward zero
  std::int64_t sum;
  // The offset is positive, so the sum can overflow only upward, and the maximum is the one clamp
  // needed.
  if (__builtin_add_overflow(whole, kAppleEpochOffset, &sum))
    return std::numeric_limits<std::int64_t>::max();
  return sum;
}

bool plausible_position(double lat, double lon) {
  // NaN makes every comparison below false and would otherwise pass as plausible.
  if (!std::isfinite(lat) || !std::isfinite(lon)) return false;
  if (std::fabs(lat) > 90 || std::fabs(lon) > 180) return false;
  if (lat <= -179 || lon <= -179) return false;
  // Both coordinates must be near zero to be refused, so a point on the equator such as 0, 30 is
  // kept.
  return !(std::fabs(lat) < 1e-6 && std::fabs(lon) < 1e-6);
}

std::string_view strip_slashes(std::string_view dir) {
  while (!dir.empty() && dir.front() == '/') dir.remove_prefix(1);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return dir;
}

}  // namespace

// Fails when the file does not open, the time budget cuts a row loop short, or one of the album,
// resource and asset queries cannot be prepared. The trash count, memberships, position and
// original filename are extras whose queries may fail to prepare without failing the read.
std::expected<PhotosLibrary, std::string> read_photos_library(const std::filesystem::path& path,
                                                              const DeviceTiming& timing) {
  auto db = open_untrusted_db(path, {timing.photos_busy_timeout, timing.photos_read_budget});
  if (!db) return Failure(std::string(kOpenFailure) + db.error());
  // Borrowed from db, which is declared before the statements and so is destroyed after them.
  sqlite3* const raw = db->get();

  const std::optional<JoinTable> join = TRY(find_join_table(raw));

  // Doubles as the album filter: a membership whose album has no entry here is dropped in the next
  // pass.
  std::unordered_map<std::int64_t, std::string> album_titles;
  {
    const Statement albums =
        TRY(prepare(raw,
                    "SELECT Z_PK, ZTITLE FROM ZGENERICALBUM WHERE ZKIND = 2 AND "
                    "ZTRASHEDSTATE = 0 AND ZTITLE IS NOT NULL"));
    TRY(for_each_row(raw, albums.get(), OnStepError::fail_if_damaged, [&](sqlite3_stmt* s) {
      auto key = integer(s, 0);
      auto title = text(s, 1);
      if (key && title) album_titles[*key] = std::move(*title);
    }));
  }

  std::unordered_map<std::int64_t, std::vector<std::string>> memberships;
  if (join) {
    const JoinTable& t = *join;
    auto rows =
        prepare(raw, "SELECT " + quoted_identifier(t.album_column) + ", " +
                         quoted_identifier(t.asset_column) + " FROM " + quoted_identifier(t.table));
    // The table was picked by shape alone, so a query it rejects just leaves the memberships
    // empty.
    if (rows) {
      TRY(for_each_row(raw, rows->get(), OnStepError::end_quietly, [&](sqlite3_stmt* s) {
        auto album = integer(s, 0);
        auto asset = integer(s, 1);
        if (!album || !asset) return;
        if (auto title = album_titles.find(*album); title != album_titles.end())
          memberships[*asset].push_back(title->second);
      }));
    }
  }

  PhotosLibrary library;
  if (auto trash = prepare(raw, "SELECT COUNT(*) FROM ZASSET WHERE ZTRASHEDSTATE != 0")) {
    if (sqlite3_step(trash->get()) == SQLITE_ROW)
      if (auto count = integer(trash->get(), 0); count && *count > 0)
        library.counts.trashedCount = static_cast<std::uint64_t>(*count);
  }

  std::unordered_map<std::int64_t, ResourceState> resources;
  {
    const Statement rows =
        TRY(prepare(raw,
                    "SELECT r.ZASSET, r.ZLOCALAVAILABILITY, r.ZDATALENGTH FROM "
                    "ZINTERNALRESOURCE r JOIN ZASSET a ON r.ZASSET = a.Z_PK WHERE "
                    "a.ZTRASHEDSTATE = 0 AND r.ZVERSION = 0 AND r.ZDATASTORESUBTYPE = 1"));
    TRY(for_each_row(raw, rows.get(), OnStepError::fail_if_damaged, [&](sqlite3_stmt* s) {
      auto asset = integer(s, 0);
      auto availability = nullable(integer, s, 1);
      auto length = nullable(integer, s, 2);
      if (!asset || !availability || !length) return;
      // An empty optional never equals 1, so a NULL availability means not local. A NULL or
      // negative length becomes 0.
      const ResourceState row{*availability == 1, *length && **length > 0 ? **length : 0};
      auto [state, created] = resources.try_emplace(*asset, row);
      // The first row for an asset stands unless a later one is local and it is not. Rows of (0,
      // 500), (1, 300) and (1, 900) for availability and length end as local with 300 bytes.
      if (!created && row.local && !state->second.local) state->second = row;
    }));
  }

  // Naming a missing column would make the asset query fail to prepare, so both must be seen
  // first. The comparison ignores ASCII case, as SQLite does for column names.
  bool has_gps_columns = false;
  if (auto info = prepare(raw, "PRAGMA table_info(ZASSET)")) {
    const std::vector<std::string> columns = TRY(text_column(raw, info->get(), 1));
    const auto has = [&](std::string_view name) {
      return std::ranges::any_of(
          columns, [&](auto& c) { return platform::equal_ignoring_ascii_case(c, name); });
    };
    has_gps_columns = has("ZLATITUDE") && has("ZLONGITUDE");
  }

  // Joining a missing table would fail the asset query in the same way.
  bool has_attributes = false;
  if (auto check = prepare(raw,
                           "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND "
                           "name='ZADDITIONALASSETATTRIBUTES'")) {
    if (sqlite3_step(check->get()) == SQLITE_ROW)
      if (auto count = integer(check->get(), 0)) has_attributes = *count >= 1;
  }

  // NULL placeholders keep each value at the same column number in every variant, so add_asset
  // needs to know only one layout.
  const std::string position = has_gps_columns ? "a.ZLATITUDE, a.ZLONGITUDE" : "NULL, NULL";
  // The left join keeps assets without an attributes row. Newest come first, and assets without a
  // date last, since SQLite orders NULL below every value.
  const std::string sql =
      has_attributes
          ? "SELECT a.Z_PK, a.ZDIRECTORY, a.ZFILENAME, a.ZKIND, a.ZDATECREATED, "
            "attr.ZORIGINALFILENAME, " +
                position +
                " FROM ZASSET a LEFT JOIN ZADDITIONALASSETATTRIBUTES attr ON attr.ZASSET = "
                "a.Z_PK WHERE a.ZTRASHEDSTATE = 0 ORDER BY a.ZDATECREATED DESC"
          : "SELECT a.Z_PK, a.ZDIRECTORY, a.ZFILENAME, a.ZKIND, a.ZDATECREATED, NULL, " + position +
                " FROM ZASSET a WHERE a.ZTRASHEDSTATE = 0 ORDER BY a.ZDATECREATED DESC";
  const Statement assets = TRY(prepare(raw, sql));

  // Keyed by title so that albums sharing a title share one entry; the map's order is
  // the tie-break among equal totals.
  std::map<std::string, AlbumCount> album_counts;
  // An attributes table with two rows for one asset would list the asset twice and
  // count it twice; its first row is the one kept.
  std::unordered_set<std::int64_t> seen;
  // Reads all eight columns before touching any total, so a row with a value of the wrong type is
  // dropped whole and leaves the counts consistent.
  const auto add_asset = [&](sqlite3_stmt* s) {
    auto pk = integer(s, 0);
    auto directory = nullable(text, s, 1);
    auto filename = nullable(text, s, 2);
    auto kind = nullable(integer, s, 3);
    auto created = nullable(real, s, 4);
    auto original = nullable(text, s, 5);
    auto lat = nullable(real, s, 6);
    auto lon = nullable(real, s, 7);
    if (!pk || !directory || !filename || !kind || !created || !original || !lat || !lon) return;
    // The key is recorded only after the row has passed the type checks, so a bad first row does
    // not block a good second one.
    if (!seen.insert(*pk).second) return;

    PhotosAsset asset;
    asset.pk = *pk;
    // The stripped view points into a temporary that lives until the end of this statement, so it
    // is copied into a string here.
    asset.directory = std::string(strip_slashes(directory->value_or("")));
    asset.filename = std::string(platform::trim_unicode_whitespace(filename->value_or("")));
    // Both parts are needed: "DCIM/100APPLE" and "IMG_1.HEIC" give "/DCIM/100APPLE/IMG_1.HEIC",
    // while a missing part leaves the path at its default.
    if (!asset.directory.empty() && !asset.filename.empty())
      asset.devicePath = "/" + asset.directory + "/" + asset.filename;
    asset.originalFilename = std::move(*original);
    // A NULL kind, like any value other than 1, counts as a photo.
    const bool video = kind->value_or(0) == 1;
    asset.mediaKind = video ? "video" : "photo";
    ++(video ? library.counts.activeVideos : library.counts.activePhotos);
    if (*created) asset.createdUnix = saturating_created_unix(**created);

    // An asset without a resource row keeps the record's defaults.
    if (auto state = resources.find(asset.pk); state != resources.end()) {
      asset.isLocal = state->second.local;
      asset.sizeBytes = state->second.size;
    }
    const auto size = static_cast<std::uint64_t>(asset.sizeBytes);
    if (asset.isLocal) {
      ++library.counts.localOriginals;
      library.counts.localBytes += size;
    } else {
      ++library.counts.icloudOnlyOriginals;
      library.counts.icloudOnlyBytes += size;
    }

    if (auto titles = memberships.find(asset.pk); titles != memberships.end())
      asset.albumTitles = titles->second;
    for (const std::string& title : asset.albumTitles) {
      AlbumCount& count = album_counts[title];
      count.title = title;
      ++count.total;
      ++(asset.isLocal ? count.local : count.icloudOnly);
    }

    if (*lat && *lon && plausible_position(**lat, **lon)) asset.gps = GpsPosition{**lat, **lon};
    library.assets.push_back(std::move(asset));
  };

  const int first = sqlite3_step(assets.get());
  // Any error on the first step fails the read, damage or not, because ending quietly here would
  // look like an empty library.
  if (first != SQLITE_ROW && first != SQLITE_DONE) return Failure(failure_text(raw, first));
  if (first == SQLITE_ROW) {
    // The loop below begins by stepping, so the row already fetched must be added first or it
    // would be lost.
    add_asset(assets.get());
    TRY(for_each_row(raw, assets.get(), OnStepError::fail_if_damaged, add_asset));
  }

  // Each listed asset raised one of the photo and video counts and one of the local and iCloud
  // counts, so either pair adds up to this total.
  library.counts.activeTotal = library.assets.size();
  for (auto& [title, count] : album_counts) library.counts.albums.push_back(std::move(count));
  // Stability keeps the map's title order among equals: totals of A 2, B 5 and C 5 come out as B,
  // C, A.
  std::ranges::stable_sort(library.counts.albums, std::greater<>{}, &AlbumCount::total);
  return library;
}

}  // namespace pixmoor::iphone
