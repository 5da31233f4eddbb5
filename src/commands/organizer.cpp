#include <functional>

#include "commands/handlers.hpp"
#include "commands/sinks.hpp"
#include "organizer/local_organize.hpp"
#include "organizer/options.hpp"
#include "organizer/rebuild.hpp"
#include "organizer/reorganize.hpp"
#include "organizer/scan.hpp"
#include "state/shared_state.hpp"

namespace pixmoor::commands {
namespace {

const std::function<std::expected<organizer::OrganizeOptions, std::string>(const nlohmann::json&)>
    read_options = organizer::read_organize_options;

template <class T>
shell::Answer answer(const std::expected<T, std::string>& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return organizer::to_json(*outcome);
}

}  // namespace

shell::Answer scan_local_folder_cmd(const ArgReader& args) {
  auto source = args.path("sourceDir");
  if (!source) return std::unexpected(source.error());
  auto skip = args.boolean("skipLiveClips");
  if (!skip) return std::unexpected(skip.error());
  return answer(organizer::scan_local_folder(*source, *skip));
}

runtime::Task<shell::Answer> run_local_organize(const ArgReader& args) {
  auto source = args.path("sourceDir");
  auto dest = args.path("destRoot");
  auto options = args.record<organizer::OrganizeOptions>("options", read_options);
  auto activity = args.state<state::BackupActivityState>("backupActivity");
  if (!source) co_return std::unexpected(source.error());
  if (!dest) co_return std::unexpected(dest.error());
  if (!options) co_return std::unexpected(options.error());
  if (!activity) co_return std::unexpected(activity.error());
  co_return answer(co_await organizer::run_local_organize(
      progress_events(args.app(), progress::kOrganizeProgressEvent), *source, *dest, *options,
      *activity));
}

runtime::Task<shell::Answer> reorganize_existing_archive_cmd(const ArgReader& args) {
  auto dest = args.path("destRoot");
  auto options = args.record<organizer::OrganizeOptions>("options", read_options);
  auto activity = args.state<state::BackupActivityState>("backupActivity");
  if (!dest) co_return std::unexpected(dest.error());
  if (!options) co_return std::unexpected(options.error());
  if (!activity) co_return std::unexpected(activity.error());
  co_return answer(co_await organizer::reorganize_existing_archive(*dest, *options, *activity));
}

runtime::Task<shell::Answer> rebuild_location_view_cmd(const ArgReader& args) {
  auto dest = args.path("destRoot");
  auto zh = args.boolean("preferZh");
  auto activity = args.state<state::BackupActivityState>("backupActivity");
  if (!dest) co_return std::unexpected(dest.error());
  if (!zh) co_return std::unexpected(zh.error());
  if (!activity) co_return std::unexpected(activity.error());
  co_return answer(co_await organizer::rebuild_location_view(*dest, *zh, *activity));
}

}  // namespace pixmoor::commands
