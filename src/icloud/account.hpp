#pragma once
// The signed-in account: which account it is (the account file), whether the engine
// holds a session for it (the cookie folder), and the status the page shows.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "icloud/manager.hpp"
#include "runtime/runtime.hpp"

namespace pixmoor::icloud {

struct ICloudAccountMeta {
  std::string username;
  std::string domain;
  bool operator==(const ICloudAccountMeta&) const = default;
};

std::filesystem::path icloud_account_path();
std::filesystem::path icloud_cookie_dir();

// "com" only for exactly "com"; every other region is "cn".
std::string normalize_domain(std::string_view domain);

// The account file's bytes: two-space indentation, no final line break.
std::string account_file_text(const ICloudAccountMeta& account);

// Nothing for a missing or unreadable file, invalid JSON, trailing text, a missing or
// repeated key or a value that is not a string. Values are taken as stored.
std::optional<ICloudAccountMeta> parse_account_file(std::string_view text);
std::optional<ICloudAccountMeta> load_icloud_account();

// Stores the trimmed user name and the normalized domain; the error is the system's text.
std::expected<void, std::string> save_icloud_account(std::string_view username,
                                                     std::string_view domain);

// Creates the cookie folder (mode 0700) and its parents; the error is the system's text.
std::expected<void, std::string> create_cookie_dir();

// True at the first direct entry of the cookie folder that is neither a folder nor a
// symbolic link and holds at least 21 bytes.
bool icloud_session_present();

struct ICloudStatus {
  bool engine_available = false;
  std::optional<std::string> engine_path;
  bool logged_in = false;
  std::optional<std::string> username;
  std::string domain = "cn";
  bool awaiting_mfa = false;
  std::optional<std::uint64_t> cloud_total_items;
};

nlohmann::ordered_json to_json(const ICloudStatus& status);

runtime::Task<ICloudStatus> icloud_status_snapshot(ICloudManager manager);

// Takes a waiting sign-in out of its slot and stops its engine while holding the lock.
runtime::Task<void> cancel_pending_icloud_auth(ICloudManager manager);

runtime::Task<void> clear_count_cache(ICloudManager manager);

// The cached count when it belongs to `account`.
runtime::Task<std::optional<std::uint64_t>> cached_count_for(ICloudManager manager,
                                                             const ICloudAccountMeta& account);
runtime::Task<void> store_count(ICloudManager manager, const ICloudAccountMeta& account,
                                std::uint64_t count);

// The account lock, for a sign-in to try and a sign-out to hold while it removes the
// account; refused with the text the page shows while a download holds it.
std::expected<runtime::AsyncMutex::Guard, std::string> try_take_account(
    const ICloudManager& manager);

// The cookie folder's direct entries as they are, so that what one engine run wrote
// there can be told apart afterwards.
struct CookieFolderState {
  struct Entry {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const Entry&) const = default;
  };
  std::map<std::string, Entry> entries;
};
CookieFolderState cookie_folder_state();

// Removes every entry of the cookie folder that is new or changed since `before`.
void remove_cookies_written_since(const CookieFolderState& before);

// Cancels, empties the cache, removes the cookie folder and the account file, and answers
// the status afterwards.
runtime::Task<std::expected<ICloudStatus, std::string>> icloud_logout(ICloudManager manager);

}  // namespace pixmoor::icloud
