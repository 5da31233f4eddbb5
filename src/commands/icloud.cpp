/*
 * Runs the cloud account requests: each handler reads its arguments, takes the shared account
 * manager from the application state, awaits one account operation on it and converts the result
 * to JSON. A missing argument or manager ends the request before the operation starts. Sign-in and
 * code submission are separate requests, joined through that manager and not through anything kept
 * here.
 */
#include "commands/handlers.hpp"
#include "icloud/account.hpp"
#include "icloud/cloud_count.hpp"
#include "icloud/sign_in.hpp"
#include "platform/try.hpp"

namespace pixmoor::commands {
namespace {

// The key and the type must both match what was registered at start-up; otherwise the handlers get
// an error to pass on.
std::expected<icloud::ICloudManager, std::string> manager_of(const ArgReader& args) {
  return args.state<icloud::ICloudManager>("icloudMgr");
}

}  // namespace

runtime::Task<shell::Answer> get_icloud_status(const ArgReader& args) {
  auto manager = CO_TRY(manager_of(args));
  // The snapshot carries no error branch, so once the manager is found the answer is a status
  // record.
  co_return icloud::to_json(co_await icloud::icloud_status_snapshot(manager));
}

runtime::Task<shell::Answer> get_icloud_cloud_count(const ArgReader& args) {
  const bool force = CO_TRY(args.boolean("force"));
  const bool skip_live_clips = CO_TRY(args.boolean("skipLiveClips"));
  auto manager = CO_TRY(manager_of(args));
  auto result = co_await icloud::query_icloud_cloud_count(manager, force, skip_live_clips);
  co_return icloud::to_json(CO_TRY(result));
}

runtime::Task<shell::Answer> icloud_login(const ArgReader& args) {
  std::string username = CO_TRY(args.text("username"));
  std::string password = CO_TRY(args.text("password"));
  std::string domain = CO_TRY(args.text("domain"));
  auto manager = CO_TRY(manager_of(args));
  // The credentials are moved into the operation, which leaves no second filled copy in this
  // coroutine while it is suspended.
  auto result = co_await icloud::icloud_login(manager, std::move(username), std::move(password),
                                              std::move(domain));
  co_return icloud::to_json(CO_TRY(result));
}

runtime::Task<shell::Answer> icloud_submit_mfa(const ArgReader& args) {
  std::string code = CO_TRY(args.text("code"));
  auto manager = CO_TRY(manager_of(args));
  auto result = co_await icloud::icloud_submit_mfa(manager, std::move(code));
  co_return icloud::to_json(CO_TRY(result));
}

runtime::Task<shell::Answer> icloud_cancel_mfa(const ArgReader& args) {
  auto manager = CO_TRY(manager_of(args));
  // Cancelling returns no outcome to check, so the page gets null.
  co_await icloud::cancel_pending_icloud_auth(manager);
  co_return nullptr;
}

runtime::Task<shell::Answer> icloud_logout(const ArgReader& args) {
  auto manager = CO_TRY(manager_of(args));
  auto status = co_await icloud::icloud_logout(manager);
  co_return icloud::to_json(CO_TRY(status));
}

}  // namespace pixmoor::commands
