/*
 * Exercises child processes with real programs: arguments, pipes, environment, waiting with and
 * without a limit, ending groups and trees, and the PATH search. Tests get a Child from
 * start_or_fail, talk to it through its pipes and then collect its exit status. Where a child
 * reads stdin to its end, that pipe has to be closed before waiting, or both sides wait forever.
 * Processes that are not direct children are watched through pidfds and /proc. PATH and the
 * current folder belong to the whole process, so tests that change them put them back.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/os_error.hpp"
#include "platform/path_search.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace pixmoor::platform {
namespace {

using namespace std::chrono_literals;
using std::filesystem::path;
using test_support::ScopedEnv;
using test_support::TempDir;

// Reads a pipe until the other side closes it.
std::string read_all(UniqueFd& fd) {
  std::string text;
  char buffer[4096];
  // End of file comes only when every copy of the write end is closed, including one inherited by
  // a grandchild.
  ssize_t got = 0;
  while ((got = ::read(fd.get(), buffer, sizeof buffer)) > 0) text.append(buffer, got);
  return text;
}

// Throws instead of asserting because it returns a value; the test framework reports the exception
// as a failure of the calling test.
Child start_or_fail(const path& program, const std::vector<std::string>& args,
                    const StartOptions& options = {}) {
  auto child = start_process(program, args, options);
  if (!child) throw std::runtime_error("start failed: " + child.error());
  return std::move(*child);
}

void write_script(const path& file, const std::string& body, mode_t mode = 0755) {
  std::ofstream(file) << body;
  ::chmod(file.c_str(), mode);
}

// Waits until the process `pid` (not necessarily our child) has ended.
void await_exit_of(pid_t pid) {
  // A pidfd becomes readable when its process ends, and unlike waitpid it also works for processes
  // that are not our children.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;  // already gone
  pollfd ended{.fd = fd, .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&ended, 1, 60000), 1) << "process " << pid << " did not end";
  ::close(fd);
}

// A zombie counts as ended, because a grandchild is reaped by some other process at a moment the
// test cannot control.
bool is_zombie_or_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The program name stands in parentheses and may contain spaces or parentheses itself, so the
  // state is located from the last one: in "42 (a) b) Z 1" it is two characters further on.
  return line.substr(line.rfind(')') + 2, 1) == "Z";
}

// Stricter than is_zombie_or_gone: the /proc entry stays until the process has been reaped.
bool is_gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

TEST(StartProcess, ExitCodesAndSignals) {
  struct Case {
    std::string script;
    ExitStatus expected;
  };
  // $$ is the shell itself, so the last script ends by a signal and has no exit code.
  const std::vector<Case> cases = {
      {"exit 0", {.code = 0, .signal = std::nullopt}},
      {"exit 3", {.code = 3, .signal = std::nullopt}},
      {"kill -TERM $$", {.code = std::nullopt, .signal = SIGTERM}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Child child = start_or_fail("/bin/sh", {"-c", c.script});
    auto status = child.wait();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, c.expected);
    // The system hands out an exit status once, so later answers have to come from what the Child
    // kept.
    EXPECT_EQ(child.wait().value(), c.expected) << "asking again answers the same";
    EXPECT_EQ(child.try_wait().value(), std::optional(c.expected));
  }
}

TEST(StartProcess, PipesCarryArgumentsAndData) {
  // The "sh" after the script becomes $0, so "$@" starts at "two words". The bar after each
  // argument makes the empty one visible as "||".
  Child child = start_or_fail("/bin/sh",
                              {"-c", "printf '%s|' \"$@\"; cat; echo oops >&2", "sh", "two words",
                               "", "$HOME;rm -rf /", "照片"},
                              {.pipe_stdin = true, .pipe_stdout = true, .pipe_stderr = true});
  ASSERT_EQ(::write(child.stdin_pipe().get(), "from stdin", 10), 10);
  // cat copies until its stdin ends; without this, read_all would wait forever.
  child.stdin_pipe().reset();
  EXPECT_EQ(read_all(child.stdout_pipe()), "two words||$HOME;rm -rf /|照片|from stdin");
  EXPECT_EQ(read_all(child.stderr_pipe()), "oops\n");
  EXPECT_EQ(child.wait()->code, 0);
}

TEST(StartProcess, PipesWorkAsAsioStreamDescriptors) {
  Child child = start_or_fail("cat", {}, {.pipe_stdin = true, .pipe_stdout = true});
  asio::io_context io;
  // The asio objects own and close their descriptors, so the child has to give them up first.
  asio::posix::stream_descriptor input(io, child.stdin_pipe().release());
  asio::posix::stream_descriptor output(io, child.stdout_pipe().release());
  std::string received;
  // Closing the input in the handler lets cat finish, which ends the read below and allows
  // io.run() to return.
  asio::async_write(input, asio::buffer(std::string_view("through asio")),
                    [&](std::error_code error, std::size_t) {
                      EXPECT_FALSE(error);
                      input.close();
                    });
  // The buffer grows without a fixed length, so end of file is the normal completion here.
  asio::async_read(output, asio::dynamic_buffer(received),
                   [&](std::error_code error, std::size_t) { EXPECT_EQ(error, asio::error::eof); });
  io.run();
  EXPECT_EQ(received, "through asio");
  EXPECT_EQ(child.wait()->code, 0);
}

TEST(StartProcess, UnpipedStreamsAreDevNullAndNothingElseIsInherited) {
  TempDir dir;
  const int leaked = ::open(dir.path().c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  // 0 to 2 are the standard streams; a higher number can be looked for separately in the child.
  ASSERT_GE(leaked, 3);
  const path report = dir / "report";
  // $1 is the report file and $2 the number of the open descriptor. The answer goes to a file
  // because the child's own output leads nowhere.
  Child child = start_or_fail(
      "/bin/sh", {"-c",
                  // Read before any redirection, which the shell may apply to itself.
                  "r=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2);"
                  "[ -e /proc/$$/fd/$2 ] && r=\"$r leaked\"; printf '%s\\n' \"$r\" > \"$1\"",
                  "sh", report.string(), std::to_string(leaked)});
  EXPECT_EQ(child.wait()->code, 0);
  ::close(leaked);
  std::ifstream in(report);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "/dev/null\n/dev/null\n/dev/null\n");
}

TEST(StartProcess, OwnProcessGroupAndSigpipeAtDefault) {
  // An ignored signal stays ignored across exec, so the child would inherit this unless the start
  // resets it.
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  Child child = start_or_fail(
      "/bin/sh", {"-c", "cut -d' ' -f5 /proc/$$/stat; sed -n 's/^SigIgn:\\t//p' /proc/$$/status"},
      {.pipe_stdout = true});
  ::signal(SIGPIPE, previous);
  std::istringstream report(read_all(child.stdout_pipe()));
  pid_t group = 0;
  unsigned long long ignored = 0;
  // The first line is the process group, the second a hexadecimal mask in which signal n is bit n
  // - 1: SIGPIPE, 13, is 0x1000.
  report >> group >> std::hex >> ignored;
  // A group number equal to the pid means the child leads a group of its own, so signalling that
  // group does not reach the tests.
  EXPECT_EQ(group, child.pid());
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << "a broken pipe must still end the program";
  EXPECT_EQ(child.wait()->code, 0);
}

TEST(StartProcess, StartFailuresAreOsErrorTexts) {
  TempDir dir;
  write_script(dir / "not-executable", "#!/bin/sh\nexit 0\n", 0644);
  // Without a "#!" line the kernel refuses the file. A shell would run it anyway, and the case
  // below makes sure that no such fallback happens.
  write_script(dir / "no-interpreter", "echo run by a shell\n");
  std::filesystem::create_directory(dir / "folder");
  ScopedEnv path_env("PATH", dir.path().string());
  struct Case {
    path program;
    int err;
  };
  // A bare name goes through PATH, where unusable candidates are passed over, so "not-executable"
  // ends as ENOENT. Given by absolute path the same file reports its real reason, EACCES. A
  // relative path with a slash is refused with EINVAL.
  const std::vector<Case> cases = {
      {dir / "missing", ENOENT},
      {"missing-everywhere", ENOENT},
      {"", ENOENT},
      {"sh", ENOENT},  // not in the only PATH folder
      {"folder", ENOENT},
      {"not-executable", ENOENT},
      {dir / "not-executable", EACCES},
      {dir / "folder", EACCES},
      {dir / "no-interpreter", ENOEXEC},
      {"./no-interpreter", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    auto child = start_process(c.program, {});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), os_error_text(c.err));
  }
  // The explicit length keeps the NUL inside the string. Passed on as a C string the argument
  // would silently shrink to "a", so it has to be refused.
  EXPECT_EQ(start_process("/bin/true", {std::string("a\0b", 3)}).error(), os_error_text(EINVAL));
  EXPECT_EQ(start_detached(dir / "missing", {}).error(), os_error_text(ENOENT));
}

// Three folders of `root` each holding something called "tool": a file that may not be
// run in "first", a folder in "second", a program in "third".
void place_three_tools(const path& root) {
  for (const char* folder : {"first", "second", "third"})
    std::filesystem::create_directory(root / folder);
  write_script(root / "first" / "tool", "#!/bin/sh\n", 0644);
  std::filesystem::create_directory(root / "second" / "tool");
  write_script(root / "third" / "tool", "#!/bin/sh\n");
}

TEST(FindOnPath, SkipsRelativeEmptyAndUnusableEntries) {
  TempDir dir;
  place_three_tools(dir.path());
  // Would be found if an empty entry or "." were taken as the current folder.
  write_script(dir / "tool", "#!/bin/sh\n");  // in the current folder

  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  struct Case {
    std::string search;
    std::optional<path> expected;
  };
  // In the first case the empty entries, "." and "first" are skipped as not absolute. The absolute
  // first folder holds a file without execute permission and the second a folder, so the third
  // supplies the result.
  const std::vector<Case> cases = {
      {":.:first:" + (dir / "first").string() + ":" + (dir / "second").string() +
           "::" + (dir / "third").string(),
       dir / "third" / "tool"},
      {"", std::nullopt},
      {".", std::nullopt},
      {":", std::nullopt},
      {(dir / "first").string(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.search);
    ScopedEnv path_env("PATH", c.search);
    EXPECT_EQ(find_on_path("tool"), c.expected);
    // A name with a slash is not searched for, although this one exists below the current folder.
    EXPECT_EQ(find_on_path("third/tool"), std::nullopt);
  }
  std::filesystem::current_path(cwd);
}

TEST(PathSearch, FoldersInOrderWithoutEmptyOrRelativeEntries) {
  struct Case {
    std::string value;
    std::vector<path> folders;
  };
  // Only the colon separates, and entries are kept as written, so "/b/" retains its slash. An
  // entry starting with a quote does not start with a slash and is dropped as relative.
  const std::vector<Case> cases = {
      {"/a:/b", {"/a", "/b"}},
      {":/a::b:./c:/b/:", {"/a", "/b/"}},
      {"", {}},
      {":", {}},
      // A quote is an ordinary character of a folder name here.
      {"\"/q\":/a\"b", {"/a\"b"}},
      {"/a;/b", {"/a;/b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(path_folders(c.value), c.folders);
  }
}

TEST(PathSearch, FirstFolderWhoseCandidateIsAccepted) {
  TempDir dir;
  place_three_tools(dir.path());
  // The link's target lies in another folder, which shows that the result is the candidate's own
  // path and not the resolved one.
  std::filesystem::create_symlink(dir / "third" / "tool", dir / "second" / "link");
  const std::string value =
      (dir / "first").string() + ":" + (dir / "second").string() + ":" + (dir / "third").string();

  EXPECT_EQ(search_path_list(value, "tool", is_executable_file), dir / "third" / "tool");
  // The same list gives another answer under the weaker test: the file in "first" exists but may
  // not be run.
  EXPECT_EQ(search_path_list(value, "tool", is_existing_file), dir / "first" / "tool");
  EXPECT_EQ(search_path_list(value, "link", is_executable_file), dir / "second" / "link");
  EXPECT_EQ(search_path_list(value, "missing", is_existing_file), std::nullopt);
  EXPECT_EQ(search_path_list("", "tool", is_existing_file), std::nullopt);
}

TEST(ChildWait, LimitReachedThenWholeGroupEnds) {
  // The shell prints the pid of its background sleep and then waits, which leaves two processes in
  // the group.
  Child child =
      start_or_fail("/bin/sh", {"-c", "sleep 1000 & echo $!; wait"}, {.pipe_stdout = true});
  // Read byte by byte up to the line end, because sleep holds the pipe open too and end of file
  // would not come while it runs.
  std::string line;
  char c = 0;
  while (::read(child.stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
  const pid_t grandchild = std::stoi(line);

  // Reaching the limit is a success without a status, not an error, and it leaves the child
  // running.
  auto early = child.wait_for(20ms);
  ASSERT_TRUE(early) << early.error();
  EXPECT_EQ(*early, std::nullopt) << "still running at the limit";
  EXPECT_EQ(child.try_wait().value(), std::nullopt);

  ASSERT_TRUE(child.terminate_group());
  auto status = child.wait_for(60s);
  // Two layers: the first says that waiting worked, the second that the child ended within the
  // limit.
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->signal, SIGKILL);
  await_exit_of(grandchild);
  EXPECT_TRUE(is_zombie_or_gone(grandchild)) << "the helper in the group ended too";
  EXPECT_TRUE(child.terminate_group()) << "a group that is gone is no error";
}

TEST(ChildWait, WaitForAnswersWhenTheChildEnds) {
  Child child = start_or_fail("/bin/sh", {"-c", "read line; exit 7"}, {.pipe_stdin = true});
  // End of file makes the shell's read return, so it goes on to exit 7.
  child.stdin_pipe().reset();
  auto status = child.wait_for(60s);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ(**status, (ExitStatus{.code = 7, .signal = std::nullopt}));
}

// After the move only the new object stands for the process. The old one reports ESRCH and ECHILD
// instead of acting on a pid it no longer owns.
TEST(ChildWait, MovedFromChildSignalsAndWaitsForNothing) {
  Child child = start_or_fail("/bin/true", {});
  Child moved = std::move(child);
  EXPECT_EQ(child.terminate_group().error(), os_error_text(ESRCH));
  EXPECT_EQ(child.wait().error(), os_error_text(ECHILD));
  EXPECT_EQ(moved.wait()->code, 0);
}

TEST(ChildWait, DroppedChildIsReaped) {
  pid_t pid = -1;
  {
    Child child = start_or_fail("cat", {}, {.pipe_stdin = true});
    pid = child.pid();
    // Dropping closes our end of stdin, so cat ends soon after.
  }
  await_exit_of(pid);
  // The kernel announces an exit but not a reaping, so look until the zombie is gone.
  for (int i = 0; i < 60000 && !is_gone(pid); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(is_gone(pid)) << "left as a zombie";
}

TEST(StartProcess, EnvironmentAdditionsInOrderAndReplacingInherited) {
  ScopedEnv inherited("PIXMOOR_TEST_INHERITED", "from us");
  ScopedEnv replaced("PIXMOOR_TEST_REPLACED", "old");
  // Sorting makes the output independent of the order in the environment. The added value "a=b"
  // shows that only the first equals sign separates name from value.
  Child child = start_or_fail(
      "/bin/sh", {"-c", "env | grep '^PIXMOOR_TEST_' | sort"},
      {.pipe_stdout = true,
       .environment = {{"PIXMOOR_TEST_REPLACED", "new"}, {"PIXMOOR_TEST_ADDED", "a=b"}}});
  EXPECT_EQ(read_all(child.stdout_pipe()),
            "PIXMOOR_TEST_ADDED=a=b\nPIXMOOR_TEST_INHERITED=from us\nPIXMOOR_TEST_REPLACED=new\n");
  EXPECT_EQ(child.wait()->code, 0);
  // A NUL would cut the value short, so it is refused just as in an argument.
  EXPECT_EQ(
      start_process("/bin/true", {}, {.environment = {{"A", std::string("x\0y", 3)}}}).error(),
      os_error_text(EINVAL));
}

// Both shells ignore TERM, and exec passes that on to sleep, so only KILL ends them. exec also
// keeps the pid, so the printed $$ still names the helper once it has become sleep.
TEST(StopTree, EndsHelpersThatLeftTheGroupAndSession) {
  // The helper makes itself a session leader, out of reach of a signal to the group.
  Child child = start_or_fail(
      "/bin/sh",
      {"-c", "trap '' TERM; setsid sh -c 'trap \"\" TERM; echo $$; exec sleep 1000' & wait"},
      {.pipe_stdout = true});
  std::string line;
  char c = 0;
  while (::read(child.stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
  const pid_t helper = std::stoi(line);
  std::vector<pid_t> below;
  // An empty list is asked for again, up to 1000 times with a pause of 1 ms, so that a slow moment
  // does not fail the test.
  for (int i = 0; i < 1000 && below.empty(); ++i) {
    below = process_descendants(child.pid());
    std::this_thread::sleep_for(1ms);
  }
  // The helper has its own group and session but is still below the child, so the listing has to
  // go by parentage.
  EXPECT_NE(std::find(below.begin(), below.end(), helper), below.end());
  child.stop_tree();
  auto status = child.wait_for(60s);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->signal, SIGKILL);
  await_exit_of(helper);
  EXPECT_TRUE(is_zombie_or_gone(helper));
  child.stop_tree();  // collected: nothing is sent to a pid that may be another's now
}

TEST(AsyncWaitExit, LimitThenExitWithoutBlockingTheLoop) {
  Child child = start_or_fail("/bin/sh", {"-c", "read line; exit 4"}, {.pipe_stdin = true});
  asio::io_context io;
  auto wait = [&](std::chrono::milliseconds limit) {
    auto future = asio::co_spawn(io, async_wait_exit(child, limit), asio::use_future);
    // A context that ran out of work stays stopped, and run() would return at once in the second
    // and third wait. When run() returns the coroutine is done, so get() does not block.
    io.restart();
    io.run();
    return future.get();
  };
  auto early = wait(50ms);
  ASSERT_TRUE(early);
  EXPECT_EQ(*early, std::nullopt);
  child.stdin_pipe().reset();
  auto ended = wait(60s);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ(**ended, (ExitStatus{.code = 4, .signal = std::nullopt}));
  // A limit of zero still yields the status, because the exit is already known from the previous
  // wait.
  EXPECT_EQ(**wait(0ms), (ExitStatus{.code = 4, .signal = std::nullopt})) << "asked again";
}

TEST(TaskkillTreeArguments, ForcedWholeTreeByPid) {
  EXPECT_EQ(taskkill_tree_arguments(4242), (std::vector<std::string>{"/F", "/T", "/PID", "4242"}));
}

}  // namespace
}  // namespace pixmoor::platform
