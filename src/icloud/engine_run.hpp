#pragma once
// One run of the external downloader, owned from its start to its end: started so that
// it and its group die with the program, its input and its two output pipes, and its
// stop together with every process it started, on every way out.

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "icloud/engine.hpp"
#include "icloud/output_pipes.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "runtime/runtime.hpp"

namespace pixmoor::icloud {

// How a run starts, and what it answers when it cannot: `cannot_start` goes before the
// system's text, the others name the pipe that could not be made. Both output pipes are
// always made, the input pipe only `with_input`.
struct EngineStart {
  bool with_input = false;
  std::string_view cannot_start;
  std::string_view no_input = {};
  std::string_view no_output;
  std::string_view no_error_output;
};

// A destructor cannot wait, so a coroutine ends a run it is done with through `stop`,
// which also waits for the exit. A run dropped unstopped (its coroutine abandoned, a
// waiting sign-in dropped) still has its whole tree killed at once; its exit status is
// then collected by the reaper.
class EngineRun {
 public:
  // Starts `command` on the process-wide list of live engines; its output is read on the
  // strand of the calling coroutine.
  static runtime::Task<std::expected<EngineRun, std::string>> start(const EngineCommand& command,
                                                                    EngineStart how);

  EngineRun(EngineRun&& other) noexcept;
  EngineRun& operator=(EngineRun&& other) noexcept;
  EngineRun(const EngineRun&) = delete;
  EngineRun& operator=(const EngineRun&) = delete;
  ~EngineRun();

  // Our end of the engine's standard input; empty when the run has none.
  platform::UniqueFd& input() { return input_; }
  OutputPipes& output() { return *output_; }

  // Stops reading the output and keeps its pipes open, so that the run can wait in a
  // slot; `resume` reads it again on the strand of the calling coroutine.
  void park();
  runtime::Task<void> resume();

  std::expected<std::optional<platform::ExitStatus>, std::string> try_wait() {
    return child_.try_wait();
  }
  std::expected<platform::ExitStatus, std::string> wait() { return child_.wait(); }

  // Waits at most `limit` for the exit status, the engine running on.
  runtime::Task<std::optional<platform::ExitStatus>> wait_exit(std::chrono::milliseconds limit);

  // Stops the engine and every process it started (only helpers it left behind, when it
  // has ended by itself), then waits at most `exit_wait` for its exit status. Afterwards
  // the run does nothing more: a second stop, or the destructor, sends nothing.
  runtime::Task<void> stop(std::chrono::milliseconds exit_wait = kEngineLimits.kill_exit_wait);

 private:
  explicit EngineRun(platform::Child child);
  // The signals of `stop` without the wait; true when the engine was still running.
  bool kill_now();

  platform::Child child_;
  platform::UniqueFd input_;
  std::unique_ptr<OutputPipes> output_;
  bool stopped_ = false;
};

// Stops every engine on the list with what it started; the program calls this on its
// way out, so that no engine outlives it.
void stop_live_engines();

// Runs an engine run on a strand of its own, as its output reader needs.
template <class T>
runtime::Task<T> on_own_strand(runtime::Task<T> run) {
  co_return co_await asio::co_spawn(asio::make_strand(runtime::executor()), std::move(run),
                                    asio::use_awaitable);
}

}  // namespace pixmoor::icloud
