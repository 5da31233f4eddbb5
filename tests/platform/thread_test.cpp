/*
 * Tests thread names and crash handlers against the running kernel. Names given to
 * set_current_thread_name are read back through /proc and also have to appear in the stack
 * overflow report. Code that crashes runs inside death tests, so a child process ends instead of
 * the test program, and the handlers are installed in that child before the crash.
 */
#include "platform/thread.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

namespace pixmoor::platform {
namespace {

std::string kernel_name_of(pid_t tid) {
  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST(SetCurrentThreadName, KernelKeepsAtMost15BytesOfWholeCharacters) {
  struct Case {
    std::string name;
    std::string kernel_name;
  };
  // The cut falls on a character boundary at or below 15 bytes. "ab" and four characters of three
  // bytes make 14; a fifth would reach 17, so it is left out.
  for (const Case& c : std::vector<Case>{
           {"worker-1", "worker-1"},
           {"pixmoor-runtime-worker-3", "pixmoor-runtime"},
           {"同步线程名字", "同步线程名"},    // 18 bytes; 15 is a boundary
           {"ab同步线程名字", "ab同步线程"},  // 17 bytes; byte 15 is inside a character
       }) {
    std::string seen;
    // A thread of its own takes the name, and join() makes the result ready before it is compared.
    std::thread([&] {
      set_current_thread_name(c.name);
      seen = kernel_name_of(::gettid());
    }).join();
    EXPECT_EQ(seen, c.kernel_name);
  }
}

TEST(SetCurrentThreadName, MainThreadKeepsTheProcessName) {
  // The main thread's id equals the process id, and its kernel name is the one shown for the
  // process.
  const std::string before = kernel_name_of(::getpid());
  set_current_thread_name("main");
  EXPECT_EQ(kernel_name_of(::getpid()), before);
}

TEST(InstallCrashHandlers, BrokenPipeIsAnErrorNotTheEnd) {
  install_crash_handlers();
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  // With the reading end closed this raises SIGPIPE, which by default would end the whole test
  // program.
  EXPECT_EQ(::write(ends[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(ends[1]);
}

// Volatile, so the compiler cannot assume that the recursion never ends.
volatile bool keep_recursing = true;

// Each call keeps a frame alive, so the stack runs out for certain.
[[gnu::noinline]] int recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (!keep_recursing) return frame[0];
  // The addition after the call prevents a tail call, which would reuse one frame and never fill
  // the stack.
  return recurse(depth + 1) + frame[0];
}

bool built_with_address_sanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return false;
}

class StackOverflowReport : public ::testing::Test {
 protected:
  void SetUp() override {
    if (built_with_address_sanitizer()) GTEST_SKIP() << "the sanitizer reports overflows itself";
    // This style runs the test binary afresh for the child instead of continuing from a bare fork,
    // which matters once threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

// The report has to carry all 28 characters of the name, although the kernel keeps at most 15
// bytes.
TEST_F(StackOverflowReport, NamesTheOverflowingThread) {
  EXPECT_DEATH(
      {
        install_crash_handlers();
        std::thread([] {
          set_current_thread_name("deep worker with a long name");
          recurse(0);
        }).join();
      },
      "\nthread 'deep worker with a long name' has overflowed its stack\n");
}

TEST_F(StackOverflowReport, MainThreadToo) {
  EXPECT_DEATH(
      {
        install_crash_handlers();
        set_current_thread_name("main");
        recurse(0);
      },
      "\nthread 'main' has overflowed its stack\n");
}

// A null write is no stack overflow, so nothing may be printed and the process still has to die of
// SIGSEGV.
TEST_F(StackOverflowReport, OtherCrashesKeepTheirUsualCourse) {
  EXPECT_EXIT(
      {
        install_crash_handlers();
        install_crash_handlers();  // twice must not loop on the handler
        set_current_thread_name("main");
        *static_cast<volatile int*>(nullptr) = 1;
      },
      ::testing::KilledBySignal(SIGSEGV), "^$");
}

}  // namespace
}  // namespace pixmoor::platform
