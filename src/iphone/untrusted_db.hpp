#pragma once
// The one way to open a copy of the phone's photo database. The file is the phone's
// work, so it is read as hostile: nothing in it may write, run functions of its schema
// or keep a statement running past the read's budget.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "iphone/timing.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace pixmoor::iphone {

struct UntrustedDbLimits {
  Millis busy_timeout;  // how long a locked file is waited on
  Millis read_budget;   // from the open on; a statement still running then is interrupted
};

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const;
};
// A prepared statement of such a connection; finalized when it goes.
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// An open connection; closed when it goes.
class UntrustedDb {
 public:
  UntrustedDb(UntrustedDb&&) noexcept;
  UntrustedDb& operator=(UntrustedDb&&) noexcept;
  ~UntrustedDb();

  sqlite3* get() const;

 private:
  struct Connection;
  explicit UntrustedDb(std::unique_ptr<Connection> connection);
  friend std::expected<UntrustedDb, std::string> open_untrusted_db(const std::filesystem::path&,
                                                                   UntrustedDbLimits);

  std::unique_ptr<Connection> connection_;
};

// Opens the file read-only (never created, no URI names), with extended result codes,
// the busy wait, defensive mode and no trust in its schema. Fails with SQLite's
// message; when SQLite cannot open the file at all, followed by ": " and the path.
std::expected<UntrustedDb, std::string> open_untrusted_db(const std::filesystem::path& path,
                                                          UntrustedDbLimits limits);

}  // namespace pixmoor::iphone
