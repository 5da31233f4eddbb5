#include "commands/sinks.hpp"

#include <string>

#include "organizer/guard.hpp"

namespace pixmoor::commands {

// An event that cannot be delivered changes nothing for the job that sent it, so the
// failure is dropped here.

progress::ProgressSink progress_events(shell::AppHandle& app, std::string_view event) {
  return [&app, event = std::string(event)](const progress::ProgressPayload& payload) {
    (void)app.emit(event, progress::to_json(payload));
  };
}

iphone::HealthEventSink device_health_events(std::shared_ptr<shell::AppHandle> app) {
  return [app = std::move(app)](const iphone::PhoneHealth& health) {
    (void)app->emit(iphone::kDeviceHealthEvent, iphone::phone_health_json(health));
  };
}

updater::JobLock long_job_lock(state::BackupActivityState busy) {
  return [busy]() -> std::expected<std::shared_ptr<void>, std::string> {
    auto task = organizer::try_begin_exclusive_task(busy);
    if (!task) return std::unexpected(task.error());
    return std::make_shared<organizer::ExclusiveTask>(std::move(*task));
  };
}

}  // namespace pixmoor::commands
