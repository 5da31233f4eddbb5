#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "platform/os_error.hpp"
#include "platform/path_search.hpp"

extern char** environ;

namespace pixmoor::platform {
namespace {

using std::filesystem::path;

std::unexpected<std::string> os_failure(int err) { return std::unexpected(os_error_text(err)); }

ExitStatus decode_status(int raw) {
  if (WIFEXITED(raw)) return {.code = WEXITSTATUS(raw), .signal = std::nullopt};
  return {.code = std::nullopt, .signal = WTERMSIG(raw)};
}

// One waitpid that retries on interruption; answers nothing while the child runs.
std::expected<std::optional<ExitStatus>, std::string> wait_once(pid_t pid, int flags) {
  int raw = 0;
  pid_t reaped = 0;
  do {
    reaped = ::waitpid(pid, &raw, flags);
  } while (reaped < 0 && errno == EINTR);
  if (reaped < 0) return os_failure(errno);
  if (reaped == 0) return std::nullopt;
  return decode_status(raw);
}

// A dropped child still needs someone to collect its exit status; a thread that waits
// for exactly this pid cannot take the status of a child someone else is waiting for.
void hand_to_reaper(pid_t pid) {
  try {
    std::thread([pid] { (void)wait_once(pid, 0); }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child stays a zombie until we exit; nothing else is lost.
  }
}

UniqueFd open_exit_fd(pid_t pid) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

std::expected<path, int> resolve_program(const path& program) {
  if (program.is_absolute()) return program;
  const std::string& name = program.native();
  if (name.empty()) return std::unexpected(ENOENT);
  // A relative path would depend on whatever the current folder happens to be.
  if (name.find('/') != std::string::npos) return std::unexpected(EINVAL);
  if (auto found = find_on_path(name)) return *found;
  return std::unexpected(ENOENT);
}

// `fd` owned, moved above the standard descriptors if it is one of them (close-on-exec),
// so that putting the child's standard streams in place never closes it.
std::expected<UniqueFd, int> above_stdio(int fd) {
  UniqueFd owned(fd);
  if (!owned) return std::unexpected(errno);
  if (owned.get() > STDERR_FILENO) return owned;
  UniqueFd moved(::fcntl(owned.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!moved) return std::unexpected(errno);
  return moved;
}

// What the child gets as one standard stream: the far end of a pipe whose near end is
// returned in `ours`, or the null device. Both ends are close-on-exec and above the
// standard descriptors.
std::expected<UniqueFd, int> child_stream(int child_fd, bool piped, UniqueFd& ours) {
  const bool child_reads = child_fd == STDIN_FILENO;
  if (!piped)
    return above_stdio(::open("/dev/null", (child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno);
  auto read_end = above_stdio(ends[0]);
  auto write_end = above_stdio(ends[1]);
  if (!read_end) return read_end;
  if (!write_end) return write_end;
  ours = std::move(child_reads ? *write_end : *read_end);
  return std::move(child_reads ? *read_end : *write_end);
}

// The environment of a child: ours with `extra` set on top, each name once.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const std::string_view name = text.substr(0, text.find('='));
    const bool replaced = std::any_of(extra.begin(), extra.end(),
                                      [&](const auto& variable) { return variable.first == name; });
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [name, value] : extra) entries.push_back(name + "=" + value);
  return entries;
}

// The parent pid from /proc/<pid>/stat; the command name may hold spaces and brackets,
// so the fields are read after its last ')'.
std::optional<pid_t> parent_of(const std::string& pid_text) {
  std::ifstream stat("/proc/" + pid_text + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 4 > line.size()) return std::nullopt;
  const std::string_view rest = std::string_view(line).substr(close + 4);  // ") S " skipped
  pid_t parent = 0;
  if (std::from_chars(rest.data(), rest.data() + rest.size(), parent).ec != std::errc())
    return std::nullopt;
  return parent;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

// Own process group (so the group can be ended as one), no blocked signals and every
// signal at its default: we ignore SIGPIPE ourselves, and an ignored signal would
// otherwise be inherited across exec.
int set_attributes(posix_spawnattr_t& attributes) {
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  if (int err = posix_spawnattr_setflags(
          &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF))
    return err;
  if (int err = posix_spawnattr_setpgroup(&attributes, 0)) return err;
  if (int err = posix_spawnattr_setsigmask(&attributes, &none)) return err;
  return posix_spawnattr_setsigdefault(&attributes, &all);
}

// The pipe whose writing end only this process holds (close-on-exec, and closed by every
// guard): its reading end sees end-of-file once the program is gone, however it ended.
struct LifePipe {
  int read_end = -1;
  int error = 0;
};

const LifePipe& life_pipe() {
  static const LifePipe pipe = [] {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return LifePipe{.read_end = -1, .error = errno};
    return LifePipe{.read_end = ends[0], .error = 0};  // the writing end is kept open for good
  }();
  return pipe;
}

void close_all_but(int kept, int from) {
  if (kept > from) ::close_range(static_cast<unsigned>(from), static_cast<unsigned>(kept - 1), 0);
  ::close_range(static_cast<unsigned>(std::max(kept + 1, from)), ~0U, 0);
}

// Between fork and exec only async-signal-safe calls: the parent has other threads.
// Every signal is blocked on the way in (see start_guarded). The exec waits for the end
// of `go_fd`: by then the guard is in the group.
[[noreturn]] void exec_guarded_child(const char* program, char* const argv[], char* const envp[],
                                     const int stdio[3], int error_fd, int go_fd, int go_peer,
                                     pid_t parent) {
  int err = 0;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO && err == 0; ++fd)
    if (::dup2(stdio[fd], fd) < 0) err = errno;
  if (err == 0 && (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)) err = errno;
  // The program may have ended before the signal was asked for.
  if (err == 0 && ::getppid() != parent) ::_exit(127);
  if (err == 0) {
    ::close(go_peer);
    char byte = 0;
    while (::read(go_fd, &byte, 1) < 0 && errno == EINTR) {
    }
    close_all_but(error_fd, STDERR_FILENO + 1);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) (void)::sigaction(signal, &fallback, nullptr);
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program, argv, envp);
    err = errno;
  }
  (void)!::write(error_fd, &err, sizeof err);
  ::_exit(127);
}

// Joins the child's group and, once the program is gone, ends the group. All signals
// stay blocked: only the SIGKILL sent to the whole group ends it otherwise.
[[noreturn]] void guard_group(pid_t group, int life_fd) {
  if (::setpgid(0, group) != 0) ::_exit(0);
  close_all_but(life_fd, 0);
  pollfd life{.fd = life_fd, .events = POLLIN, .revents = 0};
  while (::poll(&life, 1, -1) < 0 && errno == EINTR) {
  }
  (void)::kill(-group, SIGKILL);
  ::_exit(0);
}

// Forks with every signal blocked, so that no handler of ours runs in the child.
template <class InChild>
pid_t fork_blocked(InChild in_child) {
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = ::fork();
  if (pid == 0) in_child();
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = err;
  return pid;
}

// The child (pid first) and the guard of its group (second), for die_with_program.
std::expected<std::pair<pid_t, pid_t>, int> start_guarded(const char* program, char* const argv[],
                                                          char* const envp[], const int stdio[3]) {
  const LifePipe& life = life_pipe();
  if (life.read_end < 0) return std::unexpected(life.error);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  auto report_read = above_stdio(report[0]);
  auto report_write = above_stdio(report[1]);
  if (!report_read) return std::unexpected(report_read.error());
  if (!report_write) return std::unexpected(report_write.error());
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) return std::unexpected(errno);
  auto go_read = above_stdio(go[0]);
  auto go_write = above_stdio(go[1]);
  if (!go_read) return std::unexpected(go_read.error());
  if (!go_write) return std::unexpected(go_write.error());
  const pid_t parent = ::getpid();
  const pid_t pid = fork_blocked([&] {
    exec_guarded_child(program, argv, envp, stdio, report_write->get(), go_read->get(),
                       go_write->get(), parent);
  });
  if (pid < 0) return std::unexpected(errno);
  report_write->reset();
  go_read->reset();
  const auto discard = [pid](int cause) {
    (void)::kill(pid, SIGKILL);
    (void)wait_once(pid, 0);
    return std::unexpected(cause);
  };
  // Done in both processes, so that the group exists before the guard joins it, and the
  // guard is in it before the child may run the program: a program that starts helpers
  // at once must not have them outside the guard's reach.
  (void)::setpgid(pid, pid);
  const pid_t guard = fork_blocked([&] { guard_group(pid, life.read_end); });
  if (guard < 0) return discard(errno);
  if (::setpgid(guard, pid) != 0) {
    const int cause = errno;
    (void)::kill(guard, SIGKILL);
    (void)wait_once(guard, 0);
    return discard(cause);
  }
  go_write->reset();
  // End-of-file once the exec has closed the child's end: the program runs.
  int err = 0;
  ssize_t got = 0;
  do {
    got = ::read(report_read->get(), &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof err)) {
    (void)::kill(-pid, SIGKILL);  // the guard with it
    (void)wait_once(guard, 0);
    return discard(err);
  }
  return std::pair{pid, guard};
}

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::move(other.status_)),
      guard_pid_(std::exchange(other.guard_pid_, -1)),
      exit_fd_(std::move(other.exit_fd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child dropped(std::move(*this));
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::move(other.status_);
    guard_pid_ = std::exchange(other.guard_pid_, -1);
    exit_fd_ = std::move(other.exit_fd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !status_) hand_to_reaper(pid_);
  // The guard ends with the group, or with the program.
  if (guard_pid_ > 0) hand_to_reaper(guard_pid_);
}

std::expected<ExitStatus, std::string> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return os_failure(ECHILD);
  auto status = wait_once(pid_, 0);
  if (!status) return std::unexpected(status.error());
  status_ = **status;
  return *status_;
}

std::expected<std::optional<ExitStatus>, std::string> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return os_failure(ECHILD);
  auto status = wait_once(pid_, WNOHANG);
  if (status && *status) status_ = **status;
  return status;
}

std::expected<std::optional<ExitStatus>, std::string> Child::wait_for(
    std::chrono::milliseconds limit) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limit;
  for (;;) {
    auto status = try_wait();
    if (!status || *status) return status;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
    if (exit_fd_) {
      pollfd exit_poll{.fd = exit_fd_.get(), .events = POLLIN, .revents = 0};
      const auto slice = std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30);
      if (::poll(&exit_poll, 1, static_cast<int>(slice)) < 0 && errno != EINTR)
        return os_failure(errno);
    } else {
      // Kernels without process descriptors: look again in short steps.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

std::expected<void, std::string> Child::terminate_group(int signal) {
  // A moved-from Child has no group; negating its pid of -1 would signal init.
  if (pid_ <= 0) return os_failure(ESRCH);
  if (::kill(-pid_, signal) != 0 && errno != ESRCH) return os_failure(errno);
  return {};
}

void Child::stop_tree() {
  if (pid_ <= 0 || status_) return;
  // Collected first: once the engine is gone its helpers get another parent.
  const std::vector<pid_t> below = process_descendants(pid_);
  (void)::kill(-pid_, SIGKILL);
  (void)::kill(pid_, SIGKILL);
  for (pid_t pid : below) {
    (void)::kill(pid, SIGKILL);
    // A helper that made itself a group leader may have started a group of its own.
    (void)::kill(-pid, SIGKILL);
  }
}

std::vector<pid_t> process_descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
    if (auto parent = parent_of(name)) children.emplace(*parent, pid);
  }
  std::vector<pid_t> found;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    const pid_t parent = pending.back();
    pending.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      found.push_back(it->second);
      pending.push_back(it->second);
    }
  }
  return found;
}

std::vector<std::string> taskkill_tree_arguments(std::uint32_t pid) {
  return {"/F", "/T", "/PID", std::to_string(pid)};
}

asio::awaitable<std::expected<std::optional<ExitStatus>, std::string>> async_wait_exit(
    Child& child, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limit;
  // The descriptor and its timer share a strand: on a pool of threads the two could
  // otherwise finish at once and race in the cancellation of the loser.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  std::optional<asio::posix::stream_descriptor> watch;
  if (child.exit_fd() >= 0) {
    const int copy = ::fcntl(child.exit_fd(), F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) watch.emplace(strand, copy);
  }
  for (;;) {
    auto status = child.try_wait();
    if (!status || *status) co_return status;
    if (clock::now() >= deadline) co_return std::nullopt;
    asio::steady_timer timer(strand);
    if (watch) {
      timer.expires_at(deadline);
      auto race = [&]() -> asio::awaitable<void> {
        co_await (watch->async_wait(asio::posix::descriptor_base::wait_read,
                                    asio::experimental::as_tuple(asio::use_awaitable)) ||
                  timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
      };
      co_await asio::co_spawn(strand, race(), asio::use_awaitable);
    } else {
      // Kernels without process descriptors: look again in short steps.
      timer.expires_after(
          std::min<clock::duration>(deadline - clock::now(), std::chrono::milliseconds(10)));
      co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }
}

std::expected<Child, std::string> start_process(const path& program,
                                                const std::vector<std::string>& args,
                                                const StartOptions& options) {
  auto executable = resolve_program(program);
  if (!executable) return os_failure(executable.error());

  std::vector<std::string> argv_texts;
  argv_texts.reserve(args.size() + 1);
  argv_texts.push_back(program.native());
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& text : argv_texts) {
    // An argument with a NUL byte would reach the program cut short.
    if (text.find('\0') != std::string::npos) return os_failure(EINVAL);
    argv.push_back(text.data());
  }
  argv.push_back(nullptr);

  std::vector<std::string> environment = child_environment(options.environment);
  std::vector<char*> envp;
  for (std::string& entry : environment) {
    if (entry.find('\0') != std::string::npos) return os_failure(EINVAL);
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);

  Child child;
  UniqueFd theirs[3];
  UniqueFd* ours[3] = {&child.stdin_, &child.stdout_, &child.stderr_};
  const bool piped[3] = {options.pipe_stdin, options.pipe_stdout, options.pipe_stderr};
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    auto stream = child_stream(fd, piped[fd], *ours[fd]);
    if (!stream) return os_failure(stream.error());
    theirs[fd] = std::move(*stream);
  }
  const int stdio[3] = {theirs[0].get(), theirs[1].get(), theirs[2].get()};

  pid_t pid = -1;
  if (options.die_with_program) {
    auto started = start_guarded(executable->c_str(), argv.data(), envp.data(), stdio);
    if (!started) return os_failure(started.error());
    pid = started->first;
    child.guard_pid_ = started->second;
  } else {
    SpawnSetup setup;
    if (int err = set_attributes(setup.attributes)) return os_failure(err);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
      if (int err = posix_spawn_file_actions_adddup2(&setup.actions, stdio[fd], fd))
        return os_failure(err);
    // Descriptors some library opened without close-on-exec must not leak into the child.
    if (int err = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1))
      return os_failure(err);
    // glibc's posix_spawn reports a failed exec (missing file, no permission, not a
    // program) as its result, and never falls back to running the file with a shell.
    if (int err = ::posix_spawn(&pid, executable->c_str(), &setup.actions, &setup.attributes,
                                argv.data(), envp.data()))
      return os_failure(err);
  }
  child.pid_ = pid;
  child.exit_fd_ = open_exit_fd(pid);
  return child;
}

std::expected<void, std::string> start_detached(const path& program,
                                                const std::vector<std::string>& args) {
  auto child = start_process(program, args);
  if (!child) return std::unexpected(child.error());
  return {};  // dropping the Child hands it to the reaper
}

std::optional<path> find_on_path(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* search = std::getenv("PATH");
  if (search == nullptr) return std::nullopt;
  return search_path_list(search, name, is_executable_file);
}

}  // namespace pixmoor::platform
