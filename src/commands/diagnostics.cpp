#include "commands/handlers.hpp"
#include "diagnostics/export.hpp"
#include "iphone/coordinator.hpp"
#include "state/shared_state.hpp"

namespace pixmoor::commands {
namespace {

// Where the report meets the cloud library's status. Until that status can be asked
// here, the report says what holds without it: no engine found, no account signed in.
diagnostics::ICloudFacts icloud_facts_seam(const state::ICloudManager&) { return {}; }

}  // namespace

runtime::Task<shell::Answer> export_diagnostics_cmd(const ArgReader& args) {
  auto destRoot = args.text("destRoot");
  if (!destRoot) co_return std::unexpected(destRoot.error());
  auto icloud = args.state<state::ICloudManager>("icloudMgr");
  if (!icloud) co_return std::unexpected(icloud.error());
  auto health = args.state<iphone::HealthCoordinator>("healthCoord");
  if (!health) co_return std::unexpected(health.error());
  auto busy = args.state<state::BackupActivityState>("backupActivity");
  if (!busy) co_return std::unexpected(busy.error());

  diagnostics::ExportEnv env =
      diagnostics::system_export_env(args.app().context().package.version.text());
  env.timing = driver::driver_timing_from_environment();
  auto result = co_await diagnostics::export_diagnostics(*destRoot, icloud_facts_seam(*icloud),
                                                         *health, *busy, std::move(env));
  if (!result) co_return std::unexpected(result.error());
  co_return diagnostics::to_json(*result);
}

}  // namespace pixmoor::commands
