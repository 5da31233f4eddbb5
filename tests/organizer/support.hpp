/*
 * Lets the organizer tests run the program's commands on files on disk and see every effect.
 * CommandTest gives a test its own folders and a Dispatcher, which hands a request to the command
 * table and blocks until the reply arrives, while RecordingHost collects the events sent on the
 * way. The file helpers build inputs and turn a folder into a map that can be compared as a whole.
 * Peer starts a second process over two pipes, so that a test can make it stop at a named point or
 * hold it while the test goes on.
 */
#pragma once
// Real files in temporary folders, and the program's own dispatcher with a host that
// records events.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../platform/scoped_env.hpp"
#include "../platform/temp_dir.hpp"
#include "commands/dispatch.hpp"
#include "shell/app.hpp"
#include "shell/host.hpp"
#include "state/shared_state.hpp"

namespace pixmoor::organizer::test_support {

namespace fs = std::filesystem;
using platform::test_support::TempDir;

inline fs::path media_fixture(const std::string& name) {
  return fs::path(PIXMOOR_SOURCE_DIR) / "tests" / "fixtures" / "media" / name;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline fs::path write_bytes(const fs::path& file, const std::string& bytes) {
  // The stream creates the file but not its folders, so they come first. It is a temporary and
  // closes at the end of its statement, so the bytes are written out before the path is returned.
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  return file;
}

// The fixture's bytes with `salt` appended after the image data: the same metadata, a
// different content digest.
inline fs::path place_media(const std::string& fixture, const fs::path& dest,
                            const std::string& salt = "") {
  return write_bytes(dest, read_bytes(media_fixture(fixture)) + salt);
}

inline void set_mtime(const fs::path& file, std::int64_t unix_seconds) {
  // file_clock may count from another epoch than Unix time, so the seconds have to be converted
  // and not just cast.
  fs::last_write_time(file, std::chrono::file_clock::from_sys(
                                std::chrono::sys_seconds(std::chrono::seconds(unix_seconds))));
}

// Every regular file below `root` as relative path → content, hidden names and our lock
// file included so that leftovers show up.
inline std::map<std::string, std::string> file_tree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  // The iterator would throw on a missing root; an empty map lets a test state that nothing was
  // created.
  if (!fs::exists(root)) return tree;
  // The iterator does not descend into linked folders. is_regular_file() does follow a link, hence
  // the second check. Empty folders leave no trace in the map.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it)
    if (it->is_regular_file() && !it->is_symlink())
      tree[fs::relative(it->path(), root).string()] = read_bytes(it->path());
  return tree;
}

inline std::set<std::string> names_in(const std::map<std::string, std::string>& tree) {
  std::set<std::string> names;
  for (const auto& [name, bytes] : tree) names.insert(name);
  return names;
}

// Two names with the same number on one file system are hard links to one file. 0 stands for a
// file that stat cannot reach.
inline ino_t inode_of(const fs::path& file) {
  struct stat info;
  return ::stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Stands in for the window system: queries get a null answer, dialogs and exit do nothing, and
// events are kept for the test to inspect.
class RecordingHost final : public shell::Host {
 public:
  // Runs the function on the calling thread, since no UI loop exists here; its effects are
  // complete when this returns.
  void post_to_ui(std::function<void()> fn) override { fn(); }
  void deliver_event(const std::string&, const std::string& event,
                     const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    // The ordered payload becomes a plain json value, so a comparison does not depend on the order
    // in which the keys were written.
    events_.push_back({event, payload});
  }
  std::vector<std::string> window_labels() const override { return {"main"}; }
  shell::Answer window_query(const std::string&, std::string_view) override { return nullptr; }
  void dialog(std::string_view, const nlohmann::json&, shell::Reply) override {}
  bool set_window_icons(const std::string&) override { return false; }
  void exit(int) override {}
  void restart() override {}

  // Returns a copy made under the lock, so a test can walk through it while a command on another
  // thread adds more.
  std::vector<std::pair<std::string, nlohmann::json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// The program's command table behind an application handle, as the shell runs it.
class Dispatcher {
 public:
  Dispatcher() {
    auto states = std::make_shared<shell::StateRegistry>();
    states->manage(activity);
    app = std::make_shared<shell::AppHandle>(std::make_shared<shell::AppContext>(), states);
    app->attach_host(&host);
    // The label is the one window_labels() reports and call() sends its requests from.
    app->listen("main", "organize-progress");
  }
  // Requests carry shared ownership of the handle, so it may outlive this object. The host is a
  // plain member, and its pointer is taken out before it goes.
  ~Dispatcher() { app->attach_host(nullptr); }

  shell::Answer call(const std::string& cmd, nlohmann::json args) {
    // Shared with the reply callback, so the promise lives as long as the callback does, whichever
    // thread answers.
    auto promise = std::make_shared<std::promise<shell::Answer>>();
    auto answered = promise->get_future();
    shell::Request request{
        cmd, std::move(args), "main",
        shell::Reply([promise](shell::Answer a) { promise->set_value(std::move(a)); }), app};
    // Without a command no reply would come to end the wait below, so an unknown name is answered
    // here.
    if (!commands::dispatch_command(request)) return std::unexpected("no such command " + cmd);
    // Blocks until the command replies. A promise takes one value: a second reply would throw
    // std::future_error in the callback.
    return answered.get();
  }

  // Members are destroyed from the last to the first, so the state and the host are still there
  // when app lets go of the handle.
  state::BackupActivityState activity;
  RecordingHost host;
  std::shared_ptr<shell::AppHandle> app;
};

// A private home for the app data, a work folder with a source and a library, and the
// dispatcher the commands run through.
class CommandTest : public ::testing::Test {
 protected:
  TempDir home;
  // Needs home above it for the path, and stands before dispatcher so that the variable is set by
  // the time the application handle is built.
  platform::test_support::ScopedEnv data_home{"XDG_DATA_HOME", (home / "data").string()};
  TempDir work;
  // These are paths only; a test creates the folders it needs.
  fs::path source = work / "in";
  fs::path library = work / "library";
  Dispatcher dispatcher;
};

}  // namespace pixmoor::organizer::test_support

#include <spawn.h>
#include <sys/wait.h>

// POSIX leaves this declaration to the program.
extern char** environ;

namespace pixmoor::organizer::test_support {

// The peer process of the crash and lock tests.
class Peer {
 public:
  // Runs to its end (or its crash point) and answers its exit: the code, or 128 + signal.
  static int run(const std::vector<std::string>& args, const std::string& crash_at = "",
                 std::string* output = nullptr) {
    Peer peer(args, crash_at);
    // Reading comes before waiting: a peer with more output than the pipe holds would block in its
    // write, and the wait would never end.
    std::string text = peer.read_all();
    if (output) *output = text;
    return peer.wait();
  }

  Peer(const std::vector<std::string>& args, const std::string& crash_at) {
    // The peer reads from in[0] and writes to out[1]; this side keeps in[1] and out[0].
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // If the peer kept a copy of in[1], it would never see the end of its own input.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> all{ORGANIZER_CRASH_PEER};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of `all`, which must not change from here on.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    // An inherited crash point is dropped, so crash_at alone decides: left empty, the peer runs
    // without the variable.
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("PIXMOOR_CRASH_AT=")) env_text.push_back(*e);
    if (!crash_at.empty()) env_text.push_back("PIXMOOR_CRASH_AT=" + crash_at);
    // Pointers are taken once env_text is complete, since a later push_back could move the
    // strings.
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
      throw std::runtime_error("spawn");
    // The peer's ends are closed on this side as well. With out[1] still open here, read_all()
    // would never reach the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  // Closing the input first lets a peer that waits on it finish; the wait then reaps it, unless
  // wait() was called before.
  ~Peer() {
    close_input();
    if (stdout_ >= 0) ::close(stdout_);
    if (pid_ > 0) wait();
  }

  // Reads one byte at a time so that nothing after the newline is consumed and a later read still
  // gets it. The end of the output also ends the line.
  std::string read_line() {
    std::string line;
    char c;
    while (::read(stdout_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  std::string read_all() {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(stdout_, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return text;
  }
  // The peer sees the end of its input. The exchange makes a second call, such as the
  // destructor's, do nothing.
  void close_input() {
    if (stdin_ >= 0) ::close(std::exchange(stdin_, -1));
  }
  // Clears pid_ so that the destructor does not wait a second time. An exit with 3 gives 3, a
  // SIGKILL (9) gives 137.
  int wait() {
    int status = 0;
    ::waitpid(std::exchange(pid_, -1), &status, 0);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

}  // namespace pixmoor::organizer::test_support
