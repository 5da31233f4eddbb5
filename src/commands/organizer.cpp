/*
 * Starts the archive organizer's jobs for the page: a direct folder scan, and three tasks that
 * organize, reorganize or rebuild an archive. The tasks are handed the shared backup activity
 * state, the same state the self-update uses to claim its exclusive turn; the scan does without
 * it. All four outcomes pass through one template that yields either JSON or the error text.
 */
#include <functional>

#include "commands/handlers.hpp"
#include "commands/sinks.hpp"
#include "organizer/local_organize.hpp"
#include "organizer/options.hpp"
#include "organizer/rebuild.hpp"
#include "organizer/reorganize.hpp"
#include "organizer/scan.hpp"
#include "platform/try.hpp"
#include "state/shared_state.hpp"

namespace pixmoor::commands {
namespace {

// Wrapping the reader once gives both organizing handlers the same callable type for args.record,
// so they accept the same options in the same way.
const std::function<std::expected<organizer::OrganizeOptions, std::string>(const nlohmann::json&)>
    read_options = organizer::read_organize_options;

// The overload of to_json is picked by T, so a new result type needs its own overload in the
// organizer module.
template <class T>
shell::Answer answer(const std::expected<T, std::string>& outcome) {
  return organizer::to_json(TRY(outcome));
}

}  // namespace

shell::Answer scan_local_folder_cmd(const ArgReader& args) {
  const std::string source = TRY(args.path("sourceDir"));
  const bool skip = TRY(args.boolean("skipLiveClips"));
  return answer(organizer::scan_local_folder(source, skip));
}

runtime::Task<shell::Answer> run_local_organize(const ArgReader& args) {
  auto source = CO_TRY(args.path("sourceDir"));
  auto dest = CO_TRY(args.path("destRoot"));
  auto options = CO_TRY(args.record<organizer::OrganizeOptions>("options", read_options));
  auto activity = CO_TRY(args.state<state::BackupActivityState>("backupActivity"));
  // The progress sink holds the application handle by reference, which is valid because the job is
  // awaited here, within the request that keeps the handle.
  co_return answer(co_await organizer::run_local_organize(
      progress_events(args.app(), progress::kOrganizeProgressEvent), source, dest, options,
      activity));
}

runtime::Task<shell::Answer> reorganize_existing_archive_cmd(const ArgReader& args) {
  auto dest = CO_TRY(args.path("destRoot"));
  auto options = CO_TRY(args.record<organizer::OrganizeOptions>("options", read_options));
  auto activity = CO_TRY(args.state<state::BackupActivityState>("backupActivity"));
  co_return answer(co_await organizer::reorganize_existing_archive(dest, options, activity));
}

runtime::Task<shell::Answer> rebuild_location_view_cmd(const ArgReader& args) {
  auto dest = CO_TRY(args.path("destRoot"));
  const bool zh = CO_TRY(args.boolean("preferZh"));
  auto activity = CO_TRY(args.state<state::BackupActivityState>("backupActivity"));
  co_return answer(co_await organizer::rebuild_location_view(dest, zh, activity));
}

}  // namespace pixmoor::commands
