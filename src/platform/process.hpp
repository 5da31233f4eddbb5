#pragma once

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/unique_fd.hpp"

namespace pixmoor::platform {

// How a child process ended: by itself with an exit code, or by a signal.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

struct StartOptions {
  // Each stream not piped is connected to /dev/null: the program has no terminal.
  bool pipe_stdin = false;
  bool pipe_stdout = false;
  bool pipe_stderr = false;
  // Variables the child gets besides the inherited environment, in this order; one whose
  // name is already set replaces the inherited value.
  std::vector<std::pair<std::string, std::string>> environment = {};
  // The child and its whole process group end when this program ends in any way, a
  // crash or SIGKILL included: the child gets SIGKILL as its parent-death signal, and a
  // guard process in its group, holding only the reading end of a pipe whose writing
  // end dies with us, sends SIGKILL to the group when that pipe closes. The parent-death
  // signal follows the starting thread, so start such children from threads that live
  // as long as the program (the runtime's). On Windows the same holds for a job object
  // created with JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE that the child is assigned to while
  // still suspended: the system closes the job's last handle when the program dies.
  bool die_with_program = false;
};

// A started child process, leader of its own process group. A Child dropped before its
// process has been waited for is handed to a reaper, so no child is left a zombie.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // Our ends of the pipes asked for in StartOptions (empty otherwise). Take them with
  // `release` to hand them to an asio::posix::stream_descriptor.
  UniqueFd& stdin_pipe() { return stdin_; }
  UniqueFd& stdout_pipe() { return stdout_; }
  UniqueFd& stderr_pipe() { return stderr_; }

  // Becomes readable once the process has ended, for waiting on it asynchronously before
  // calling try_wait; -1 where the kernel offers no such descriptor.
  int exit_fd() const { return exit_fd_.get(); }

  // Waits for the process to end; wait_for gives up after `limit` and try_wait does not
  // wait at all, both answering nothing while it still runs. Once the status is known,
  // every later call answers it again.
  std::expected<ExitStatus, std::string> wait();
  std::expected<std::optional<ExitStatus>, std::string> wait_for(std::chrono::milliseconds limit);
  std::expected<std::optional<ExitStatus>, std::string> try_wait();

  // Sends `signal` to the whole process group, so that helpers the program started end
  // too. A group that no longer exists is not an error.
  std::expected<void, std::string> terminate_group(int signal = SIGKILL);

  // Ends the process and everything it started, also helpers that left its process group
  // or session: SIGKILL to each descendant found now and to the whole group. Nothing is
  // sent once the exit status has been collected, since the pid may belong to another
  // process by then.
  void stop_tree();

 private:
  friend std::expected<Child, std::string> start_process(const std::filesystem::path&,
                                                         const std::vector<std::string>&,
                                                         const StartOptions&);
  Child() = default;

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  pid_t guard_pid_ = -1;  // the group's guard (die_with_program), reaped when it ends
  UniqueFd exit_fd_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

// Starts `program` (an absolute path, or a bare name looked up with find_on_path) with
// `args` as its arguments after the program name. Never through a shell. A failure to
// start is the system's error text, e.g. "No such file or directory (os error 2)".
std::expected<Child, std::string> start_process(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                const StartOptions& options = {});

// Waits for the child to end without holding a thread; nothing when `limit` passes first.
// The wait is cancellable like any other asio operation.
asio::awaitable<std::expected<std::optional<ExitStatus>, std::string>> async_wait_exit(
    Child& child, std::chrono::steady_clock::duration limit);

// The processes below `root` at this moment: its children, theirs, and so on, read from
// /proc. Processes whose parent has already ended were handed to another parent and are
// not found.
std::vector<pid_t> process_descendants(pid_t root);

// Arguments after "taskkill" that end a Windows process and every process it started.
std::vector<std::string> taskkill_tree_arguments(std::uint32_t pid);

// Starts a program the caller does not wait for; it is reaped when it ends.
std::expected<void, std::string> start_detached(const std::filesystem::path& program,
                                                const std::vector<std::string>& args);

// The first executable regular file called `name` in a folder of this process's PATH
// (search_path_list); a name holding "/" is never looked up.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

}  // namespace pixmoor::platform
