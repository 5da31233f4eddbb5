#pragma once
// The domain's sinks bound to the application handle: progress records and phone
// snapshots leave the program as events to the page.

#include <memory>
#include <string_view>

#include "iphone/health.hpp"
#include "progress/events.hpp"
#include "progress/payload.hpp"
#include "shell/app.hpp"
#include "shell/updater/service.hpp"
#include "state/shared_state.hpp"

namespace pixmoor::commands {

// Sends each record as `event`. The handle must outlive the sink (a command's own
// request keeps it).
[[nodiscard]] progress::ProgressSink progress_events(shell::AppHandle& app, std::string_view event);

// Sends each snapshot as "device-health-changed"; the sink keeps the handle alive, as
// the device-watch loop outlives every request.
[[nodiscard]] iphone::HealthEventSink device_health_events(std::shared_ptr<shell::AppHandle> app);

// The self-update takes the long jobs' busy flag while it replaces the program file,
// and is refused with the jobs' own text while one runs.
[[nodiscard]] updater::JobLock long_job_lock(state::BackupActivityState busy);

}  // namespace pixmoor::commands
