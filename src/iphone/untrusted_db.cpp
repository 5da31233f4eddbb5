/*
 * Opens a SQLite file read-only and ties the connection to one deadline that its progress handler
 * polls. Both live in a single heap object owned by UntrustedDb, so moving the owner leaves the
 * address held by SQLite unchanged. The restrictions and the handler are in place before the
 * caller receives the connection.
 */
#include "iphone/untrusted_db.hpp"

#include <sqlite3.h>

#include <chrono>

namespace pixmoor::iphone {

// The deadline lives beside the connection: SQLite's progress handler holds its address
// for as long as the connection is open.
struct UntrustedDb::Connection {
  std::chrono::steady_clock::time_point deadline;
  sqlite3* db = nullptr;
  // Closing a null handle does nothing, so this also serves an open that produced no connection.
  ~Connection() { sqlite3_close_v2(db); }
};

namespace {

// A nonzero answer makes SQLite interrupt the running statement.
int past_deadline(void* context) {
  const auto* deadline = static_cast<const std::chrono::steady_clock::time_point*>(context);
  return std::chrono::steady_clock::now() >= *deadline ? 1 : 0;
}

}  // namespace

void StatementFinalizer::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

UntrustedDb::UntrustedDb(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}
UntrustedDb::UntrustedDb(UntrustedDb&&) noexcept = default;
UntrustedDb& UntrustedDb::operator=(UntrustedDb&&) noexcept = default;
UntrustedDb::~UntrustedDb() = default;

// Not to be called on a moved-from object, whose connection_ is null.
sqlite3* UntrustedDb::get() const { return connection_->db; }

std::expected<UntrustedDb, std::string> open_untrusted_db(const std::filesystem::path& path,
                                                          UntrustedDbLimits limits) {
  auto connection = std::make_unique<UntrustedDb::Connection>();
  const int opened = sqlite3_open_v2(path.c_str(), &connection->db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3* db = connection->db;
  if (opened != SQLITE_OK) {
    // A failed open usually still yields a handle carrying the message; without one, only the
    // result code can be turned into text.
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(opened);
    // The low byte is the primary result code, so extended variants of SQLITE_CANTOPEN match too.
    if ((opened & 0xff) == SQLITE_CANTOPEN) message += ": " + path.string();
    return std::unexpected(std::move(message));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(limits.busy_timeout.count()));
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  // The budget is one span shared by all statements of the connection, not renewed for each.
  connection->deadline = std::chrono::steady_clock::now() + limits.read_budget;
  sqlite3_progress_handler(db, 64, past_deadline, &connection->deadline);
  return UntrustedDb(std::move(connection));
}

}  // namespace pixmoor::iphone
