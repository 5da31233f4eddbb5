#include "commands/handlers.hpp"
#include "icloud/account.hpp"
#include "icloud/cloud_count.hpp"
#include "icloud/sign_in.hpp"

namespace pixmoor::commands {
namespace {

std::expected<icloud::ICloudManager, std::string> manager_of(const ArgReader& args) {
  return args.state<icloud::ICloudManager>("icloudMgr");
}

}  // namespace

runtime::Task<shell::Answer> get_icloud_status(const ArgReader& args) {
  auto manager = manager_of(args);
  if (!manager) co_return std::unexpected(manager.error());
  co_return icloud::to_json(co_await icloud::icloud_status_snapshot(*manager));
}

runtime::Task<shell::Answer> get_icloud_cloud_count(const ArgReader& args) {
  auto force = args.boolean("force");
  if (!force) co_return std::unexpected(force.error());
  auto skip_live_clips = args.boolean("skipLiveClips");
  if (!skip_live_clips) co_return std::unexpected(skip_live_clips.error());
  auto manager = manager_of(args);
  if (!manager) co_return std::unexpected(manager.error());
  auto result = co_await icloud::query_icloud_cloud_count(*manager, *force, *skip_live_clips);
  if (!result) co_return std::unexpected(result.error());
  co_return icloud::to_json(*result);
}

runtime::Task<shell::Answer> icloud_login(const ArgReader& args) {
  auto username = args.text("username");
  if (!username) co_return std::unexpected(username.error());
  auto password = args.text("password");
  if (!password) co_return std::unexpected(password.error());
  auto domain = args.text("domain");
  if (!domain) co_return std::unexpected(domain.error());
  auto manager = manager_of(args);
  if (!manager) co_return std::unexpected(manager.error());
  auto result = co_await icloud::icloud_login(*manager, std::move(*username), std::move(*password),
                                              std::move(*domain));
  if (!result) co_return std::unexpected(result.error());
  co_return icloud::to_json(*result);
}

runtime::Task<shell::Answer> icloud_submit_mfa(const ArgReader& args) {
  auto code = args.text("code");
  if (!code) co_return std::unexpected(code.error());
  auto manager = manager_of(args);
  if (!manager) co_return std::unexpected(manager.error());
  auto result = co_await icloud::icloud_submit_mfa(*manager, std::move(*code));
  if (!result) co_return std::unexpected(result.error());
  co_return icloud::to_json(*result);
}

runtime::Task<shell::Answer> icloud_cancel_mfa(const ArgReader& args) {
  auto manager = manager_of(args);
  if (!manager) co_return std::unexpected(manager.error());
  co_await icloud::cancel_pending_icloud_auth(*manager);
  co_return nullptr;
}

runtime::Task<shell::Answer> icloud_logout(const ArgReader& args) {
  auto manager = manager_of(args);
  if (!manager) co_return std::unexpected(manager.error());
  auto status = co_await icloud::icloud_logout(*manager);
  if (!status) co_return std::unexpected(status.error());
  co_return icloud::to_json(*status);
}

}  // namespace pixmoor::commands
