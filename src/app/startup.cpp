#include "app/startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "commands/dispatch.hpp"
#include "commands/sinks.hpp"
#include "config/app_context.hpp"
#include "config/embedded_assets.hpp"
#include "icloud/engine_run.hpp"
#include "icloud/manager.hpp"
#include "iphone/coordinator.hpp"
#include "iphone/watch.hpp"
#include "platform/thread.hpp"
#include "shell/gtk/window_host.hpp"
#include "shell/pipe_host.hpp"
#include "shell/shell.hpp"
#include "state/shared_state.hpp"

namespace pixmoor::app {
namespace {

// Building the context parses compiled-in values and decodes icons; it gets a
// roomy stack of its own so the main thread's limits never matter.
constexpr std::size_t kStartupStack = 8u << 20;

shell::AppContext build_on_startup_thread() {
  struct Job {
    std::optional<shell::AppContext> context;
    bool failed = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStartupStack);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* job = static_cast<Job*>(arg);
        platform::set_current_thread_name("startup");
        try {
          job->context = build_app_context();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "failed to build the application context: %s\n", e.what());
          job->failed = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (created != 0) throw std::runtime_error("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (job.failed) std::exit(101);
  return std::move(*job.context);
}

std::expected<void, std::string> setup_app(shell::AppHandle& app, state::BackupActivityState busy,
                                           iphone::HealthCoordinator health) {
  if (shell::Host* host = app.host())
    for (const auto& window : app.windows()) host->set_window_icons(window);
  // The watch loop runs for the life of the process, so it starts once even if a host
  // calls the hook again, and keeps the application handle alive for as long.
  static std::once_flag watch_started;
  std::call_once(watch_started, [&] {
    runtime::spawn_detached(
        iphone::device_watch_loop(commands::device_health_events(app.shared_from_this()),
                                  std::move(busy), std::move(health), iphone::kDeviceTiming));
  });
  return {};
}

}  // namespace

shell::AppContext build_app_context() {
  return config::generate_app_context(config::embedded_assets());
}

int run(HostKind host_kind) {
  state::BackupActivityState busy;
  iphone::HealthCoordinator health;

  shell::Builder builder;
  builder.plugin("dialog").plugin("opener").plugin("updater").plugin("process");
  builder.manage(icloud::ICloudManager{}).manage(busy).manage(health);
  builder.setup([busy, health](shell::AppHandle& app) { return setup_app(app, busy, health); });
  builder.invoke_handler(commands::dispatch_command);
  builder.update_lock(commands::long_job_lock(busy));

  auto shell = builder.build(build_on_startup_thread());
  if (!shell) throw std::runtime_error("error while running Pixmoor: " + shell.error());

  const int code =
      host_kind == HostKind::pipe ? shell::run_pipe_host(*shell) : shell::run_window_host(*shell);
  // A sign-in waiting for its code, a count or a download must not outlive us.
  icloud::stop_live_engines();
  return code;
}

}  // namespace pixmoor::app
