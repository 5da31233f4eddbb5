// The owner of one engine run: its tree stopped on every way out, and a parked run read
// again on another strand, as a sign-in waiting for its code is.
#include "icloud/engine_run.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "runtime/runtime.hpp"
#include "standin.hpp"

namespace pixmoor::icloud {
namespace {

using testing::process_gone;

// Puts a shell script in the engine's place, so a test can decide exactly which processes exist
// and what they print. The rest of the command is built as for the real engine.
EngineCommand shell_engine(std::string script) {
  EngineCommand command = new_icloud_engine_command("/bin/sh");
  command.args = {"-c", std::move(script)};
  return command;
}

// The run gets an input pipe, which the parked test writes to. The texts are the caller's words
// for each way a start can fail.
constexpr EngineStart kStart{.with_input = true,
                             .cannot_start = "cannot start: ",
                             .no_input = "no input",
                             .no_output = "no output",
                             .no_error_output = "no error output"};

// What the run writes on its standard output until `lines` lines have come.
runtime::Task<std::string> read_lines(EngineRun& run, std::size_t lines) {
  // Only standard output is collected; pieces of standard error are read and dropped.
  std::string out;
  auto on_piece = [&](Piece& piece) -> runtime::Task<bool> {
    if (piece.stream == Stream::out) out += piece.bytes;
    // False ends the reading. With lines = 3, two line feeds go on (2 < 3) and the third stops it.
    // The result can hold more than was asked for, since a piece is taken whole.
    co_return std::count(out.begin(), out.end(), '\n') < static_cast<std::ptrdiff_t>(lines);
  };
  (void)co_await read_until_end(run.output(),
                                std::chrono::steady_clock::now() + std::chrono::minutes(1),
                                std::chrono::milliseconds(500), on_piece);
  co_return out;
}

// Polls for up to 10 seconds, 1000 rounds of 10 ms, and looks once more after the last sleep.
bool gone_in_time(pid_t pid) {
  for (int i = 0; i < 1000 && !process_gone(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return process_gone(pid);
}

// Stops at the first text that is not a number, so a damaged list comes out short and fails the
// size checks.
std::vector<pid_t> pids_of(const std::string& lines) {
  std::vector<pid_t> pids;
  std::istringstream in(lines);
  for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

// The engine, a helper in its group and one that left it for a session of its own.
const std::string kEngineWithHelpers =
    "sleep 1000 & echo $!; setsid sleep 1000 & echo $!; echo $$; exec sleep 1000";

TEST(EngineRun, ARunDroppedUnstoppedEndsItsWholeTree) {
  // The run is a local of the coroutine, so its destructor is all that can end the three
  // processes.
  auto abandoned = []() -> runtime::Task<std::vector<pid_t>> {
    auto run = co_await EngineRun::start(shell_engine(kEngineWithHelpers), kStart);
    if (!run) co_return std::vector<pid_t>{};
    // Returns without a stop, as an abandoned coroutine or a dropped waiting sign-in does.
    co_return pids_of(co_await read_lines(*run, 3));
  };
  const std::vector<pid_t> pids = runtime::block_on(on_own_strand(abandoned()));
  // One number for each echo of the script: the helper in the group, the one in its own session,
  // then the shell, whose number stays valid because exec keeps it.
  ASSERT_EQ(pids.size(), 3u);
  for (pid_t pid : pids) EXPECT_TRUE(gone_in_time(pid)) << pid;
}

TEST(EngineRun, AStoppedRunIsGoneWhenTheStopReturns) {
  auto stopped = []() -> runtime::Task<std::vector<pid_t>> {
    auto run = co_await EngineRun::start(shell_engine(kEngineWithHelpers), kStart);
    if (!run) co_return std::vector<pid_t>{};
    std::vector<pid_t> pids = pids_of(co_await read_lines(*run, 3));
    co_await run->stop();
    co_await run->stop();  // a second stop sends nothing
    co_return pids;
  };
  const std::vector<pid_t> pids = runtime::block_on(on_own_strand(stopped()));
  ASSERT_EQ(pids.size(), 3u);
  // Checked without waiting, unlike the helpers below, which may take a moment longer to
  // disappear.
  EXPECT_TRUE(process_gone(pids[2])) << "the engine itself is reaped by the stop";
  for (pid_t pid : pids) EXPECT_TRUE(gone_in_time(pid)) << pid;
}

TEST(EngineRun, AParkedRunIsReadAgainOnAnotherStrand) {
  // Reads the first line, parks the run and moves it out, so the engine stays blocked in its read
  // while the first strand ends.
  auto first = []() -> runtime::Task<std::optional<EngineRun>> {
    auto run = co_await EngineRun::start(
        shell_engine("echo waiting; read line; echo \"got $line\" >&2; echo done"), kStart);
    if (!run) co_return std::nullopt;
    if (co_await read_lines(*run, 1) != "waiting\n") co_return std::nullopt;
    run->park();
    co_return std::move(*run);
  };
  std::optional<EngineRun> parked = runtime::block_on(on_own_strand(first()));
  ASSERT_TRUE(parked);

  auto second = [&]() -> runtime::Task<std::pair<std::string, bool>> {
    // Must come before any reading, as the run was parked on a strand that is gone.
    co_await parked->resume();
    (void)::write(parked->input().get(), "code\n", 5);
    // Closes the engine's input, so a further read there would meet the end of the file.
    parked->input().reset();
    std::string both;
    // Takes both streams and never asks to stop, so the reading lasts until the output ends.
    auto on_piece = [&](Piece& piece) -> runtime::Task<bool> {
      both += piece.bytes;
      co_return true;
    };
    (void)co_await read_until_end(parked->output(),
                                  std::chrono::steady_clock::now() + std::chrono::minutes(1),
                                  std::chrono::milliseconds(500), on_piece);
    // The exit is awaited before the stop, so the status is that of the script ending by itself.
    auto exited = co_await parked->wait_exit(std::chrono::minutes(1));
    co_await parked->stop();
    co_return std::pair{both, exited && exited->success()};
  };
  const auto [output, success] = runtime::block_on(on_own_strand(second()));
  // The answer comes on standard error and "done" on standard output. Their order is not fixed,
  // hence a search for each.
  EXPECT_NE(output.find("got code\n"), std::string::npos) << output;
  EXPECT_NE(output.find("done\n"), std::string::npos) << output;
  EXPECT_TRUE(success);
}

TEST(EngineRun, AFailedStartIsTheSystemsTextAfterTheCallersWords) {
  auto failure = []() -> runtime::Task<std::string> {
    auto run =
        co_await EngineRun::start(new_icloud_engine_command("/nonexistent/icloudpd"), kStart);
    // A start that wrongly succeeds returns a text that cannot match the expected one.
    co_return run ? std::string("started") : run.error();
  };
  EXPECT_EQ(runtime::block_on(on_own_strand(failure())),
            "cannot start: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace pixmoor::icloud
