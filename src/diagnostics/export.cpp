/*
 * Produces the diagnostics report file. The export gathers driver and phone facts first, reads the
 * schema of the cached photo database under that cache's lock, adds the local facts, then redacts,
 * writes and reveals the file on the blocking pool. The environment record supplies the clock,
 * folders and reveal action as callables, so the steps can run against substitutes. Missing facts
 * leave gaps in the report, while a failed write fails the export.
 */
#include "diagnostics/export.hpp"

#include <ctime>

#include "iphone/device_cache.hpp"
#include "platform/app_data.hpp"
#include "platform/executable.hpp"
#include "platform/files.hpp"
#include "platform/host.hpp"
#include "platform/known_folders.hpp"
#include "platform/os_error.hpp"
#include "platform/reveal.hpp"
#include "platform/text.hpp"

namespace pixmoor::diagnostics {
namespace {

using std::filesystem::path;

// An empty path means the executable could not be determined; it becomes nullopt so it is not
// compared as a real location.
std::optional<path> own_executable() {
  const path& self = platform::current_executable();
  if (self.empty()) return std::nullopt;
  return self;
}

// Collects the personal values the report has to mask. The other available devices are included
// beside the current phone, since their ids and names are in the same health record.
RedactionContext redaction_for(const iphone::PhoneHealth& phone, const ICloudFacts& icloud,
                               const ExportEnv& env) {
  RedactionContext context;
  if (auto home = env.profile()) context.home = platform::path_to_text_lossy(*home);
  context.app_data = platform::path_to_text_lossy(env.app_data_root());
  context.udids.push_back(phone.udid);
  context.device_names.push_back(phone.deviceName);
  for (const iphone::AvailableDevice& device : phone.availableDevices) {
    context.udids.push_back(device.udid);
    context.device_names.push_back(device.name);
  }
  if (icloud.username) context.accounts.push_back(*icloud.username);
  return context;
}

DiagnosticsFacts fixed_facts(const ExportEnv& env) {
  DiagnosticsFacts facts;
  facts.appVersion = env.appVersion;
  facts.os = std::string(platform::kHostPlatform);
  facts.arch = std::string(platform::kBuildArchitecture);
  return facts;
}

// The phone's own copy, else the most recent one, else where a copy would be.
path report_db_path(const path& cache, const std::string& udid) {
  // An empty id means no phone is known, and the lookup then gets nullopt instead of a search for
  // a device with an empty name.
  std::optional<std::string> wanted;
  if (!udid.empty()) wanted = udid;
  if (auto found = iphone::find_cached_photos_db(cache, wanted)) return *found;
  // This path need not exist. It still gives the caller a parent folder to lock and a file name to
  // try.
  return cache / "ios_db" / std::string(iphone::kPhotosDbName);
}

void add_local_facts(DiagnosticsFacts& facts, ICloudFacts icloud, std::string_view destRoot,
                     const ExportEnv& env) {
  // Availability and path are read before `icloud` is moved into the facts below; swapping the two
  // statements would read a moved-from record.
  facts.engineBundled =
      icloud.engineAvailable && engine_bundled(icloud.enginePath, env.own_executable());
  facts.icloud = std::move(icloud);
  facts.geoPack = env.geo_pack();
  facts.dest = platform::probe_dest_filesystem(destRoot);
  facts.generatedAt = std::chrono::time_point_cast<std::chrono::nanoseconds>(env.now());
}

// Serializes, writes and, once written, shows the file.
std::expected<DiagnosticsExportResult, std::string> write_report(const DiagnosticsFacts& facts,
                                                                 const ExportEnv& env) {
  // Redaction is built from the same facts that are reported, so a new field holding personal data
  // also needs its value added in redaction_for.
  const std::string text = diagnostics_report_text(
      diagnostics_report(facts, redaction_for(facts.phone, facts.icloud, env)));
  // The clock is read again here, in local time for the file name, so the name can differ slightly
  // from generatedAt inside the report.
  const std::time_t now = std::chrono::system_clock::to_time_t(env.now());
  std::tm local{};
  ::localtime_r(&now, &local);
  const path file = report_folder(env) / diagnostics_file_name(local);
  // The name is easy to guess, so whatever stands there (a link planted to make us
  // write through it) is replaced by a new file, never opened.
  if (auto stored = platform::replace_file(file, text); !stored)
    return std::unexpected(std::string(kWriteFailure) + platform::os_error_text(stored.error()));
  // Revealing comes after the write has succeeded, and its outcome does not alter the result.
  env.reveal(file);
  return DiagnosticsExportResult{platform::path_to_text_lossy(file), text.size()};
}

}  // namespace

nlohmann::ordered_json to_json(const DiagnosticsExportResult& result) {
  return {{"savedPath", result.savedPath}, {"bytesWritten", result.bytesWritten}};
}

ExportEnv system_export_env(std::string appVersion) {
  ExportEnv env;
  env.appVersion = std::move(appVersion);
  env.now = [] { return std::chrono::system_clock::now(); };
  env.desktop = platform::desktop;
  env.documents = platform::documents;
  env.profile = platform::profile;
  env.own_executable = own_executable;
  env.app_data_root = platform::app_data_root;
  env.geo_pack = geopack::active_geo_pack_info;
  // The time limit is copied when this closure is made; changing env.timing afterwards does not
  // affect the reveal step.
  env.reveal = [limit = env.timing.reveal_answer](const path& file) {
    (void)platform::reveal_file(file, limit);
  };
  return env;
}

path report_folder(const ExportEnv& env) {
  // The first folder that resolves wins: without a desktop but with a documents folder, the report
  // goes to documents. The working directory is the last resort.
  for (const auto* known : {&env.desktop, &env.documents, &env.profile})
    if (auto folder = (*known)()) return *folder;
  return path(".");
}

// Chooses how to learn about the phone without disturbing a long job. While one runs, the last
// cached health is used, or a summary holding just the driver state and a note; otherwise an
// unforced snapshot is taken.
runtime::Task<iphone::PhoneHealth> report_phone_snapshot(const iphone::HealthCoordinator& health,
                                                         const state::BackupActivityState& busy,
                                                         bool driver_running) {
  if (busy.busy->load()) {
    if (auto cached = co_await health.cached()) co_return cached->health;
    iphone::PhoneHealth summary;
    summary.driverRunning = driver_running;
    summary.errorMessage = std::string(kBusyNote);
    co_return summary;
  }
  co_return co_await health.snapshot(false);
}

runtime::Task<std::expected<DiagnosticsExportResult, std::string>> export_diagnostics(
    std::string destRoot, ICloudFacts icloud, iphone::HealthCoordinator health,
    state::BackupActivityState busy, ExportEnv env) {
  DiagnosticsFacts facts = fixed_facts(env);
  // The driver comes first because its running state is needed for the phone summary when a job is
  // busy.
  facts.driver = co_await driver::collect_driver_setup_status(env.timing);
  facts.phone = co_await report_phone_snapshot(health, busy, facts.driver.driverRunning);

  // The phone's id picks the database, so the snapshot has to be complete by now. The lock below
  // covers the folder of the file actually chosen, which may belong to another device if the
  // lookup fell back.
  const path db = report_db_path(env.app_data_root() / "cache", facts.phone.udid);
  const path device_dir = db.parent_path();
  {
    // The copy is not read while a probe or a backup replaces it.
    auto guard = co_await iphone::lock_device_cache(device_dir);
    // A named job: GCC 12 destroys a temporary closure in a co_await expression twice.
    auto read_schema = [db, timing = env.timing] { return read_photos_db_schema(db, timing); };
    // The guard stays in scope across this await, so the lock is held until the blocking read is
    // done.
    auto schema = co_await runtime::spawn_blocking(std::move(read_schema));
    // If the read job fails, the schema keeps its default and the export carries on.
    if (schema) facts.schema = std::move(*schema);
  }
  add_local_facts(facts, std::move(icloud), destRoot, env);

  // Capturing by reference works because `facts` and `env` live in this coroutine's frame, which
  // stays suspended until the job ends.
  auto write = [&] { return write_report(facts, env); };
  auto written = co_await runtime::spawn_blocking(std::move(write));
  // Two failures are kept apart: this one means the job itself did not complete, while an error
  // from write_report sits inside `written` and is returned as it is.
  if (!written) co_return std::unexpected(std::string(kWriteFailure) + written.error().message);
  co_return std::move(*written);
}

}  // namespace pixmoor::diagnostics
