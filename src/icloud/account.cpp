/*
 * Keeps the signed-in account on disk as a small JSON file next to a folder of cookies, and turns
 * both into the status record the page receives. A snapshot reads the disk afresh and adds what
 * the manager shares in memory: the pending sign-in and the cached count, each under its own
 * mutex. Signing out takes the account lock first, then stops a pending sign-in, empties the
 * cache, and removes the cookies before the account file. Listings of the cookie folder from two
 * moments are compared to remove what was written between them.
 */
#include "icloud/account.hpp"

#include <sys/stat.h>

#include <array>

#include "geo/json_record.hpp"
#include "icloud/engine.hpp"
#include "platform/app_data.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"

namespace pixmoor::icloud {
namespace {

namespace fs = std::filesystem;

// Leaves success empty and changes only the error type, so a platform result can be returned
// directly.
std::expected<void, std::string> with_os_text(std::expected<void, std::error_code> done) {
  if (!done) return std::unexpected(platform::os_error_text(done.error()));
  return {};
}

}  // namespace

fs::path icloud_account_path() { return platform::app_data_root() / "icloud_account.json"; }
fs::path icloud_cookie_dir() { return platform::app_data_root() / "icloud_cookies"; }

std::string normalize_domain(std::string_view domain) { return domain == "com" ? "com" : "cn"; }

std::string account_file_text(const ICloudAccountMeta& account) {
  // dump() escapes only what JSON requires and writes other characters as they are.
  return nlohmann::ordered_json{{"username", account.username}, {"domain", account.domain}}.dump(2);
}

std::optional<ICloudAccountMeta> parse_account_file(std::string_view text) {
  // Only an object holds an account, never the array form of the record reader.
  if (!platform::trim_unicode_whitespace(text).starts_with('{')) return std::nullopt;
  // Positions here are the indexes used below: 0 is the user name, 1 the domain. Reordering one
  // side alone would swap the two values.
  static constexpr std::array<geo::JsonRecordField, 2> kFields = {
      {{"username", true}, {"domain", true}}};
  auto values = geo::parse_json_record(text, kFields);
  if (!values) return std::nullopt;
  auto username = geo::json_string_field(*(*values)[0], "username");
  auto domain = geo::json_string_field(*(*values)[1], "domain");
  if (!username || !domain) return std::nullopt;
  return ICloudAccountMeta{std::move(*username), std::move(*domain)};
}

std::optional<ICloudAccountMeta> load_icloud_account() {
  // Opened without waiting: a pipe put in the file's place must not hang the status.
  auto text = platform::read_whole_file(icloud_account_path());
  // A failed read, whatever its cause, gives the same answer as having no account.
  if (!text) return std::nullopt;
  return parse_account_file(*text);
}

std::expected<void, std::string> save_icloud_account(std::string_view username,
                                                     std::string_view domain) {
  // The data root may not exist yet, and the account file can only be written into an existing
  // folder.
  if (auto created = with_os_text(platform::create_private_folders(platform::app_data_root()));
      !created)
    return created;
  // The region test is exact, so "COM" is stored as "cn".
  const ICloudAccountMeta account{std::string(platform::trim_unicode_whitespace(username)),
                                  normalize_domain(domain)};
  // Mode 0600 lets only the owner read or write the file.
  return with_os_text(
      platform::replace_file(icloud_account_path(), account_file_text(account), 0600));
}

std::expected<void, std::string> create_cookie_dir() {
  return with_os_text(platform::create_private_folders(icloud_cookie_dir()));
}

// Judges by file type and size alone. No cookie is opened, so true does not prove that the service
// still accepts the session.
bool icloud_session_present() {
  std::error_code error;
  // A missing or unreadable folder sets the error, which skips the loop and answers false.
  fs::directory_iterator it(icloud_cookie_dir(), error);
  for (fs::directory_iterator end; !error && it != end; it.increment(error)) {
    std::error_code entry_error;
    // Looks at the entry itself rather than at a link's target. The entry has its own error code,
    // so a file that vanishes during the listing is skipped without ending the loop.
    const fs::file_status status = it->symlink_status(entry_error);
    if (entry_error || fs::is_directory(status) || fs::is_symlink(status)) continue;
    const std::uintmax_t size = it->file_size(entry_error);
    if (!entry_error && size >= 21) return true;
  }
  return false;
}

// Absent values are written as null rather than left out, so the record has the same seven keys in
// the same order each time.
nlohmann::ordered_json to_json(const ICloudStatus& status) {
  nlohmann::ordered_json record;
  record["engineAvailable"] = status.engine_available;
  // Wrapping the string gives both branches a JSON type, which lets nullptr become JSON null.
  record["enginePath"] = status.engine_path ? nlohmann::ordered_json(*status.engine_path) : nullptr;
  record["loggedIn"] = status.logged_in;
  record["username"] = status.username ? nlohmann::ordered_json(*status.username) : nullptr;
  record["domain"] = status.domain;
  record["awaitingMfa"] = status.awaiting_mfa;
  record["cloudTotalItems"] =
      status.cloud_total_items ? nlohmann::ordered_json(*status.cloud_total_items) : nullptr;
  return record;
}

runtime::Task<ICloudStatus> icloud_status_snapshot(ICloudManager manager) {
  ICloudStatus status;
  if (auto engine = locate_icloud_engine()) {
    status.engine_available = true;
    status.engine_path = platform::path_to_text_lossy(*engine);
  }
  const auto account = load_icloud_account();
  {
    // The guard ends with this block, so the pending lock is not held while the count cache is
    // waited for.
    auto guard = co_await manager.pending->mutex.lock();
    status.awaiting_mfa = manager.pending->value.has_value();
  }
  // Without an account the domain stays "cn" and logged_in stays false, even if cookies remain in
  // the folder. The count comes from the cache only; a snapshot starts no query.
  if (account) {
    status.username = account->username;
    status.domain = account->domain;
    status.logged_in = icloud_session_present();
    if (status.logged_in) status.cloud_total_items = co_await cached_count_for(manager, *account);
  }
  co_return status;
}

runtime::Task<void> cancel_pending_icloud_auth(ICloudManager manager) {
  // Raised before waiting for the lock, so the new generation is visible even while another task
  // holds the slot.
  manager.cancel_generation->fetch_add(1);
  auto guard = co_await manager.pending->mutex.lock();
  // The slot is emptied before the engine is stopped. A snapshot waiting for this mutex therefore
  // finds no pending sign-in.
  std::optional<PendingIcloudAuth> pending = std::exchange(manager.pending->value, {});
  if (pending) co_await pending->engine.stop();
}

runtime::Task<void> clear_count_cache(ICloudManager manager) {
  auto guard = co_await manager.count_cache->mutex.lock();
  manager.count_cache->value.reset();
}

runtime::Task<std::optional<std::uint64_t>> cached_count_for(ICloudManager manager,
                                                             const ICloudAccountMeta& account) {
  auto guard = co_await manager.count_cache->mutex.lock();
  const auto& cache = manager.count_cache->value;
  // Both parts must match: a count stored for a name under "com" is not given for the same name
  // under "cn".
  if (cache && cache->username == account.username && cache->domain == account.domain)
    co_return cache->count;
  co_return std::nullopt;
}

runtime::Task<void> store_count(ICloudManager manager, const ICloudAccountMeta& account,
                                std::uint64_t count) {
  auto guard = co_await manager.count_cache->mutex.lock();
  manager.count_cache->value =
      IcloudCountCache{.username = account.username, .domain = account.domain, .count = count};
}

std::expected<runtime::AsyncMutex::Guard, std::string> try_take_account(
    const ICloudManager& manager) {
  // Does not wait: a busy account is refused at once. The caller owns the lock for as long as it
  // keeps the returned guard.
  auto guard = manager.account->try_lock();
  if (!guard) return std::unexpected("iCloud 同步进行中，请在备份完成后再试");
  return std::move(*guard);
}

CookieFolderState cookie_folder_state() {
  CookieFolderState state;
  std::error_code error;
  fs::directory_iterator it(icloud_cookie_dir(), error);
  for (fs::directory_iterator end; !error && it != end; it.increment(error)) {
    struct stat info {};
    // Describes a link itself, not its target. An entry that disappears before this call is left
    // out.
    if (::lstat(it->path().c_str(), &info) != 0) continue;
    // Seconds and nanoseconds are joined into one number: 5 s and 250 ns give 5,000,000,250.
    state.entries.emplace(
        it->path().filename().string(),
        CookieFolderState::Entry{
            .device = info.st_dev,
            .inode = info.st_ino,
            .size = info.st_size,
            .modified_ns = info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec});
  }
  return state;
}

void remove_cookies_written_since(const CookieFolderState& before) {
  // The second listing is complete before anything is removed, so removals cannot disturb a
  // directory walk in progress.
  for (const auto& [name, entry] : cookie_folder_state().entries) {
    const auto earlier = before.entries.find(name);
    // An entry stays only if device, inode, size and time all match. A file rewritten at the same
    // size differs by its time, a replaced one usually by its inode. Entries deleted since
    // `before` are not restored.
    if (earlier == before.entries.end() || !(earlier->second == entry))
      (void)platform::remove_tree(icloud_cookie_dir() / name);
  }
}

runtime::Task<std::expected<ICloudStatus, std::string>> icloud_logout(ICloudManager manager) {
  // The guard lives until the coroutine ends, so the final snapshot is also taken under the
  // account lock.
  auto account = try_take_account(manager);
  if (!account) co_return std::unexpected(account.error());
  co_await cancel_pending_icloud_auth(manager);
  co_await clear_count_cache(manager);
  // If this fails, the account file is still there, so the account stays known and signing out can
  // be repeated.
  if (auto removed = platform::remove_tree(icloud_cookie_dir()); !removed)
    co_return std::unexpected("清理 iCloud Cookie 目录失败: " +
                              platform::os_error_text(removed.error()));
  if (auto removed = platform::remove_file(icloud_account_path()); !removed)
    co_return std::unexpected("清理 iCloud 账号记录失败: " +
                              platform::os_error_text(removed.error()));
  co_return co_await icloud_status_snapshot(manager);
}

}  // namespace pixmoor::icloud
