/*
 * Answers the page's requests about the phone driver and the archive folder: arguments are read
 * first, then a driver or platform call runs and its outcome becomes JSON. The three driver tasks
 * suspend while they wait and read their timing from the environment anew on each request; the
 * others return directly. A failed step ends its handler early with the error as the answer, and
 * an action with nothing to report answers null.
 */
#include "commands/handlers.hpp"
#include "driver/apple_devices.hpp"
#include "driver/install.hpp"
#include "driver/status.hpp"
#include "platform/library_folder.hpp"
#include "platform/text.hpp"
#include "platform/try.hpp"

namespace pixmoor::commands {

runtime::Task<shell::Answer> get_driver_setup_status(const ArgReader&) {
  co_return driver::to_json(
      co_await driver::collect_driver_setup_status(driver::driver_timing_from_environment()));
}

runtime::Task<shell::Answer> install_apple_driver(const ArgReader& args) {
  const bool preferZh = CO_TRY(args.boolean("preferZh"));
  // The sink shares ownership of the application handle, so the handle lives as long as the
  // install keeps the sink. The emit result is discarded: an undelivered event does not stop the
  // install.
  driver::ProgressSink sink =
      [app = args.app().shared_from_this()](const driver::DriverInstallProgress& p) {
        (void)app->emit(progress::kDriverInstallProgressEvent, driver::to_json(p));
      };
  auto status = co_await driver::install_apple_driver(preferZh, std::move(sink),
                                                      driver::driver_timing_from_environment());
  co_return driver::to_json(CO_TRY(status));
}

runtime::Task<shell::Answer> launch_apple_devices_app(const ArgReader&) {
  auto opened = co_await driver::open_apple_devices_app(driver::driver_timing_from_environment());
  CO_TRY(opened);
  co_return nullptr;
}

shell::Answer open_microsoft_store_apple_devices(const ArgReader&) {
  TRY(driver::open_microsoft_store_apple_devices());
  return nullptr;
}

shell::Answer get_default_dest_dir(const ArgReader&) {
  return platform::path_to_text_lossy(platform::default_library_folder());
}

shell::Answer check_dest_filesystem_cmd(const ArgReader& args) {
  const std::string destRoot = TRY(args.path("destRoot"));
  // The probe hands back a plain record, so a missing target reaches the page as `exists` and not
  // as an error.
  const platform::DestFilesystemCheck check = platform::probe_dest_filesystem(destRoot);
  return nlohmann::ordered_json{{"targetPath", check.targetPath},
                                {"exists", check.exists},
                                {"hardlinkSupported", check.hardlinkSupported}};
}

}  // namespace pixmoor::commands
