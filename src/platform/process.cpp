#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/os_error.hpp"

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

bool is_executable_file(const path& candidate) {
  struct stat info {};
  return ::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0;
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

// The pipe for one standard stream: the child's end goes to `child_fd`, ours is returned.
// Both ends are close-on-exec; the spawn's dup2 gives the child its own copy.
std::expected<UniqueFd, int> add_pipe(posix_spawn_file_actions_t& actions, int child_fd,
                                      std::vector<UniqueFd>& child_ends) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  const bool child_reads = child_fd == STDIN_FILENO;
  UniqueFd& child_end = child_reads ? read_end : write_end;
  if (int err = posix_spawn_file_actions_adddup2(&actions, child_end.get(), child_fd))
    return std::unexpected(err);
  child_ends.push_back(std::move(child_end));
  return child_reads ? std::move(write_end) : std::move(read_end);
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

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::move(other.status_)),
      exit_fd_(std::move(other.exit_fd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child dropped(std::move(*this));
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::move(other.status_);
    exit_fd_ = std::move(other.exit_fd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !status_) hand_to_reaper(pid_);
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

  SpawnSetup setup;
  if (int err = set_attributes(setup.attributes)) return os_failure(err);

  Child child;
  std::vector<UniqueFd> child_ends;
  const struct {
    int fd;
    bool piped;
    UniqueFd& ours;
    int null_flags;
  } streams[] = {{STDIN_FILENO, options.pipe_stdin, child.stdin_, O_RDONLY},
                 {STDOUT_FILENO, options.pipe_stdout, child.stdout_, O_WRONLY},
                 {STDERR_FILENO, options.pipe_stderr, child.stderr_, O_WRONLY}};
  for (const auto& stream : streams) {
    if (stream.piped) {
      auto ours = add_pipe(setup.actions, stream.fd, child_ends);
      if (!ours) return os_failure(ours.error());
      stream.ours = std::move(*ours);
    } else if (int err = posix_spawn_file_actions_addopen(&setup.actions, stream.fd, "/dev/null",
                                                          stream.null_flags, 0)) {
      return os_failure(err);
    }
  }
  // Descriptors some library opened without close-on-exec must not leak into the child.
  if (int err = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1))
    return os_failure(err);

  // glibc's posix_spawn reports a failed exec (missing file, no permission, not a
  // program) as its result, and never falls back to running the file with a shell.
  pid_t pid = -1;
  if (int err = ::posix_spawn(&pid, executable->c_str(), &setup.actions, &setup.attributes,
                              argv.data(), environ))
    return os_failure(err);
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
  std::string_view rest = search;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (entry.starts_with('/')) {
      path candidate = path(entry) / name;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace pixmoor::platform
