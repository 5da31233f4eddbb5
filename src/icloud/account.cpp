#include "icloud/account.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>

#include "geo/json_record.hpp"
#include "icloud/engine.hpp"
#include "platform/app_data.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"

namespace pixmoor::icloud {
namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> os_failure(int err) {
  return std::unexpected(platform::os_error_text(err));
}

// mkdir -p where each folder made here gets mode 0700 whatever the umask says.
std::expected<void, std::string> create_folders(const fs::path& folder) {
  fs::path prefix;
  for (const fs::path& part : folder) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      if (::chmod(prefix.c_str(), 0700) != 0) return os_failure(errno);
      continue;
    }
    if (errno != EEXIST) return os_failure(errno);
    struct stat info {};
    if (::stat(prefix.c_str(), &info) != 0) return os_failure(errno);
    if (!S_ISDIR(info.st_mode)) return os_failure(ENOTDIR);
  }
  return {};
}

// The whole file replaced in one step: a reader sees the old or the new account.
std::expected<void, std::string> replace_file(const fs::path& file, std::string_view bytes) {
  const fs::path temporary = fs::path(file).concat(".tmp-" + std::to_string(::getpid()));
  platform::UniqueFd fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return os_failure(errno);
  int failed = 0;
  while (!bytes.empty() && failed == 0) {
    const ssize_t put = ::write(fd.get(), bytes.data(), bytes.size());
    if (put < 0 && errno != EINTR) failed = errno;
    if (put > 0) bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  if (failed == 0 && ::fsync(fd.get()) != 0) failed = errno;
  if (failed == 0 && ::close(fd.release()) != 0) failed = errno;
  if (failed == 0 && ::rename(temporary.c_str(), file.c_str()) != 0) failed = errno;
  if (failed != 0) {
    ::unlink(temporary.c_str());
    return os_failure(failed);
  }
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
  std::ifstream in(icloud_account_path(), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return parse_account_file(text.str());
}

std::expected<void, std::string> save_icloud_account(std::string_view username,
                                                     std::string_view domain) {
  if (auto created = create_folders(platform::app_data_root()); !created) return created;
  const ICloudAccountMeta account{std::string(platform::trim_unicode_whitespace(username)),
                                  normalize_domain(domain)};
  return replace_file(icloud_account_path(), account_file_text(account));
}

std::expected<void, std::string> create_cookie_dir() { return create_folders(icloud_cookie_dir()); }

bool icloud_session_present() {
  std::error_code error;
  fs::directory_iterator it(icloud_cookie_dir(), error);
  for (fs::directory_iterator end; !error && it != end; it.increment(error)) {
    std::error_code entry_error;
    const fs::file_status status = it->symlink_status(entry_error);
    if (entry_error || fs::is_directory(status) || fs::is_symlink(status)) continue;
    const std::uintmax_t size = it->file_size(entry_error);
    if (!entry_error && size >= 21) return true;
  }
  return false;
}

nlohmann::ordered_json to_json(const ICloudStatus& status) {
  nlohmann::ordered_json record;
  record["engineAvailable"] = status.engine_available;
  record["enginePath"] = status.engine_path ? nlohmann::ordered_json(*status.engine_path) : nullptr;
  record["loggedIn"] = status.logged_in;
  record["username"] = status.username ? nlohmann::ordered_json(*status.username) : nullptr;
  record["domain"] = status.domain;
  record["awaitingMfa"] = status.awaiting_mfa;
  record["cloudTotalItems"] =
      status.cloud_total_items ? nlohmann::ordered_json(*status.cloud_total_items) : nullptr;
  return record;
}

runtime::Task<ICloudStatus> icloud_status_snapshot(state::ICloudManager manager) {
  ICloudStatus status;
  if (auto engine = locate_icloud_engine()) {
    status.engine_available = true;
    status.engine_path = platform::path_to_text_lossy(*engine);
  }
  const auto account = load_icloud_account();
  {
    auto guard = co_await manager.pending->mutex.lock();
    status.awaiting_mfa = manager.pending->value.has_value();
  }
  if (account) {
    status.username = account->username;
    status.domain = account->domain;
    status.logged_in = icloud_session_present();
    if (status.logged_in) status.cloud_total_items = co_await cached_count_for(manager, *account);
  }
  co_return status;
}

runtime::Task<void> cancel_pending_icloud_auth(state::ICloudManager manager) {
  manager.cancel_generation->fetch_add(1);
  auto guard = co_await manager.pending->mutex.lock();
  std::optional<state::PendingIcloudAuth> pending = std::exchange(manager.pending->value, {});
  if (pending) co_await kill_icloud_engine(pending->engine);
}

runtime::Task<void> clear_count_cache(state::ICloudManager manager) {
  auto guard = co_await manager.count_cache->mutex.lock();
  manager.count_cache->value.reset();
}

runtime::Task<std::optional<std::uint64_t>> cached_count_for(state::ICloudManager manager,
                                                             const ICloudAccountMeta& account) {
  auto guard = co_await manager.count_cache->mutex.lock();
  const auto& cache = manager.count_cache->value;
  if (cache && cache->username == account.username && cache->domain == account.domain)
    co_return cache->count;
  co_return std::nullopt;
}

runtime::Task<void> store_count(state::ICloudManager manager, const ICloudAccountMeta& account,
                                std::uint64_t count) {
  auto guard = co_await manager.count_cache->mutex.lock();
  manager.count_cache->value = state::IcloudCountCache{
      .username = account.username, .domain = account.domain, .count = count};
}

std::optional<std::string> refuse_while_syncing(const state::ICloudManager& manager) {
  if (manager.sync_running->load()) return "iCloud 同步进行中，请在备份完成后再试";
  return std::nullopt;
}

runtime::Task<std::expected<ICloudStatus, std::string>> icloud_logout(
    state::ICloudManager manager) {
  if (auto refused = refuse_while_syncing(manager)) co_return std::unexpected(*refused);
  co_await cancel_pending_icloud_auth(manager);
  co_await clear_count_cache(manager);
  if (auto removed = platform::remove_tree(icloud_cookie_dir()); !removed)
    co_return std::unexpected("清理 iCloud Cookie 目录失败: " +
                              platform::os_error_text(removed.error()));
  if (::unlink(icloud_account_path().c_str()) != 0 && errno != ENOENT)
    co_return std::unexpected("清理 iCloud 账号记录失败: " + platform::os_error_text(errno));
  co_return co_await icloud_status_snapshot(manager);
}

}  // namespace pixmoor::icloud
