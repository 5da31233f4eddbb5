/*
 * Starts a downloader process, lists its pid in a process-wide set behind a mutex and ties its
 * pipes and its end to one movable object. A start puts the output pipes behind an asynchronous
 * reader, which parking takes apart and resuming builds again from the same descriptors. Stopping
 * sends the kill signals first and waits afterwards, while destruction only sends them. A pid
 * leaves the set once its exit was collected or its signals were sent.
 */
#include "icloud/engine_run.hpp"

#include <signal.h>

#include <mutex>
#include <set>

namespace pixmoor::icloud {
namespace {

// Engines started and not yet waited for or stopped, by pid.
struct LiveEngines {
  std::mutex mutex;
  std::set<pid_t> pids;
};

LiveEngines& live_engines() {
  static LiveEngines engines;
  return engines;
}

void forget_engine(pid_t pid) {
  LiveEngines& live = live_engines();
  std::lock_guard lock(live.mutex);
  live.pids.erase(pid);
}

}  // namespace

void stop_live_engines() {
  LiveEngines& live = live_engines();
  std::lock_guard lock(live.mutex);
  for (pid_t pid : live.pids) {
    // Descendants are looked up while their parent still lives: one that moved to another group
    // escapes the group kill below, and the parent's death would cut the link to it.
    for (pid_t below : platform::process_descendants(pid)) ::kill(below, SIGKILL);
    ::kill(-pid, SIGKILL);
  }
  live.pids.clear();
}

EngineRun::EngineRun(platform::Child child) : child_(std::move(child)) {}

// The source is marked stopped, so its destructor sends no signal to the engine that now belongs
// to the new object.
EngineRun::EngineRun(EngineRun&& other) noexcept
    : child_(std::move(other.child_)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      stopped_(std::exchange(other.stopped_, true)) {}

EngineRun& EngineRun::operator=(EngineRun&& other) noexcept {
  // The run held so far is killed before it is overwritten, so self-assignment would kill the run
  // it should keep.
  if (this != &other) {
    (void)kill_now();
    child_ = std::move(other.child_);
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
    stopped_ = std::exchange(other.stopped_, true);
  }
  return *this;
}

// Dropping the Child afterwards hands the pid to the reaper.
EngineRun::~EngineRun() { (void)kill_now(); }

runtime::Task<std::expected<EngineRun, std::string>> EngineRun::start(const EngineCommand& command,
                                                                      EngineStart how) {
  const platform::StartOptions options{.pipe_stdin = how.with_input,
                                       .pipe_stdout = true,
                                       .pipe_stderr = true,
                                       .environment = command.environment,
                                       // A crashed program must not leave a downloader
                                       // writing beside the next run's.
                                       .die_with_program = true};
  // The lambda ends the lock with the start, so it is not held over the co_await calls below.
  auto started = [&] {
    LiveEngines& live = live_engines();
    // Held across the start, so that stopping all engines never misses one being started.
    std::lock_guard lock(live.mutex);
    auto child = platform::start_process(command.program, command.args, options);
    if (child) live.pids.insert(child->pid());
    return child;
  }();
  if (!started) co_return std::unexpected(std::string(how.cannot_start) + started.error());
  EngineRun run(std::move(*started));
  std::string_view missing;
  // Later checks overwrite earlier ones: with both output pipes missing, the answer is no_output.
  if (!run.child_.stderr_pipe()) missing = how.no_error_output;
  if (!run.child_.stdout_pipe()) missing = how.no_output;
  if (how.with_input && !run.child_.stdin_pipe()) missing = how.no_input;
  if (!missing.empty()) {
    co_await run.stop();
    co_return std::unexpected(std::string(missing));
  }
  run.input_ = std::move(run.child_.stdin_pipe());
  co_await run.resume();
  co_return std::move(run);
}

// Both descriptors go back into the Child before the close, which would otherwise close them too.
// A stream that has already ended comes back empty, and resume leaves it closed.
void EngineRun::park() {
  if (!output_) return;
  child_.stdout_pipe() = output_->release(Stream::out);
  child_.stderr_pipe() = output_->release(Stream::err);
  output_->close();
}

runtime::Task<void> EngineRun::resume() {
  output_ = std::make_unique<OutputPipes>(co_await asio::this_coro::executor,
                                          std::move(child_.stdout_pipe()),
                                          std::move(child_.stderr_pipe()), child_.exit_fd());
}

runtime::Task<std::optional<platform::ExitStatus>> EngineRun::wait_exit(
    std::chrono::milliseconds limit) {
  auto status = co_await platform::async_wait_exit(child_, limit);
  // A timeout and a failed wait both give nullopt, and the pid stays listed.
  if (!status || !*status) co_return std::nullopt;
  forget_engine(child_.pid());
  co_return **status;
}

bool EngineRun::kill_now() {
  if (stopped_) return false;
  stopped_ = true;
  auto collected = child_.try_wait();
  // A failed query counts as running, so the whole tree is stopped, not just the group.
  const bool running = !collected || !*collected;
  if (running)
    child_.stop_tree();
  else
    (void)child_.terminate_group(SIGKILL);  // helpers the engine left in its group
  forget_engine(child_.pid());
  return running;
}

runtime::Task<void> EngineRun::stop(std::chrono::milliseconds exit_wait) {
  // Not reaped within the limit: the reaper takes over once the run is dropped.
  if (kill_now()) (void)co_await wait_exit(exit_wait);
}

}  // namespace pixmoor::icloud
