/*
 * Answers the command that exports a diagnostics report. It reads the destination and the shared
 * state objects first, so a bad path or an absent object ends the command early, then gathers the
 * cloud library's facts and passes everything to the exporter.
 */
#include "commands/handlers.hpp"
#include "diagnostics/export.hpp"
#include "icloud/account.hpp"
#include "icloud/engine.hpp"
#include "icloud/manager.hpp"
#include "iphone/coordinator.hpp"
#include "platform/try.hpp"
#include "state/shared_state.hpp"

namespace pixmoor::commands {
namespace {

// Where the report meets the cloud library's status.
runtime::Task<diagnostics::ICloudFacts> icloud_facts(icloud::ICloudManager manager) {
  // One snapshot supplies every fact except the engine's path, so the login state, user name and
  // domain belong together.
  const icloud::ICloudStatus status = co_await icloud::icloud_status_snapshot(manager);
  co_return diagnostics::ICloudFacts{.engineAvailable = status.engine_available,
                                     .enginePath = icloud::locate_icloud_engine(),
                                     .loggedIn = status.logged_in,
                                     .username = status.username,
                                     .domain = status.domain};
}

}  // namespace

runtime::Task<shell::Answer> export_diagnostics_cmd(const ArgReader& args) {
  auto destRoot = CO_TRY(args.path("destRoot"));
  auto icloud = CO_TRY(args.state<icloud::ICloudManager>("icloudMgr"));
  auto health = CO_TRY(args.state<iphone::HealthCoordinator>("healthCoord"));
  auto busy = CO_TRY(args.state<state::BackupActivityState>("backupActivity"));

  diagnostics::ExportEnv env =
      diagnostics::system_export_env(args.app().context().package.version.text());
  // Replaces the timing in the environment built above, and must be set before env is moved into
  // the export call.
  env.timing = driver::driver_timing_from_environment();
  auto result = co_await diagnostics::export_diagnostics(destRoot, co_await icloud_facts(icloud),
                                                         health, busy, std::move(env));
  co_return diagnostics::to_json(CO_TRY(result));
}

}  // namespace pixmoor::commands
