/*
 * Checks reveal_folder by letting it run a recording script in place of the desktop's opener. A
 * test calls reveal_folder and then recorded(), which blocks until the script has finished
 * writing. Each successful call needs its own recorded(), so that nothing is left in the FIFO for
 * the next case. The failure tests look at the returned error alone.
 */
#include "platform/opener.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/os_error.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace pixmoor::platform {
namespace {

using std::filesystem::path;
using test_support::ScopedEnv;
using test_support::TempDir;

// Puts an `xdg-open` first on PATH that writes its argument count and arguments into
// a FIFO, so the test can wait for exactly one run without sleeping.
class Opener : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(bin_ / "bin");
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    // The braces share one redirection, so the FIFO is opened once and end of file follows the
    // last argument. A single argument "/a b" is recorded as "1\n[/a b]\n".
    std::ofstream(bin_ / "bin" / "xdg-open")
        << "#!/bin/sh\n{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; "
           "done; } > '"
        << fifo_.string() << "'\n";
    ::chmod((bin_ / "bin" / "xdg-open").c_str(), 0755);
  }

  // Everything the recorder wrote in its one run.
  std::string recorded() {
    // A non-blocking open succeeds before any writer exists; a blocking one would hang if the
    // script never ran.
    const int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_GE(fd, 0);
    std::string text;
    for (;;) {
      pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, 60000) != 1) break;
      char buffer[512];
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      // Zero means the writer has closed and everything is read. EAGAIN only means no data yet, so
      // polling goes on.
      if (got <= 0 && !(got < 0 && errno == EAGAIN)) break;
      if (got > 0) text.append(buffer, got);
    }
    ::close(fd);
    return text;
  }

  TempDir bin_;
  const path fifo_ = bin_ / "recorded";
  ScopedEnv path_env_{"PATH", (bin_ / "bin").string() + ":/usr/bin:/bin"};
};

TEST_F(Opener, PassesTheAbsoluteFolderAsOneArgument) {
  TempDir photos;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(photos.path());
  struct Case {
    path given;
    path expected;
  };
  // The relative names must arrive absolute, which also keeps "-n" from looking like an option.
  // The last case would change if a shell expanded it.
  for (const Case& c : std::vector<Case>{
           {photos / "my photos 2024", photos / "my photos 2024"},
           {"relative folder", photos / "relative folder"},
           {"-n", photos / "-n"},
           {photos / "a'b;$(true)", photos / "a'b;$(true)"},
       }) {
    SCOPED_TRACE(c.given);
    std::filesystem::create_directory(c.expected);
    ASSERT_TRUE(reveal_folder(c.given));
    EXPECT_EQ(recorded(), "1\n[" + c.expected.string() + "]\n");
  }
  std::filesystem::current_path(cwd);
}

TEST_F(Opener, RefusesWhatIsNotAFolder) {
  TempDir dir;
  std::ofstream(dir / "file.jpg") << "x";
  EXPECT_EQ(reveal_folder(dir / "missing").error(), os_error_text(ENOENT));
  EXPECT_EQ(reveal_folder(dir / "file.jpg").error(), os_error_text(ENOTDIR));
}

TEST_F(Opener, MissingFileManagerIsAStartFailure) {
  TempDir dir;
  // The only PATH folder is empty while the folder to show exists, so ENOENT can only concern the
  // program.
  ScopedEnv no_opener("PATH", dir.path().string());
  EXPECT_EQ(reveal_folder(dir.path()).error(), os_error_text(ENOENT));
}

}  // namespace
}  // namespace pixmoor::platform
