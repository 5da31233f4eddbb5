#pragma once
// The real program started with its pipe host, as the browser tests and any
// automation drive it: JSON frames, one a line, on file descriptors 3 and 4.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace pixmoor::test_support {

class PipeProgram {
 public:
  // Ordered, so that the key order the page receives is what tests see.
  using json = nlohmann::ordered_json;

  // env: the whole environment of the program, "NAME=value" each; HOME and the XDG
  // folders point into home unless env names them.
  PipeProgram(const std::filesystem::path& home, std::vector<std::string> env,
              std::filesystem::path program = PIXMOOR_BINARY_DIR "/src/app/pixmoor") {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      const std::string prefix = std::string(name) + "=";
      bool given = false;
      for (const auto& e : env) given = given || e.starts_with(prefix);
      if (given) continue;
      const std::string sub = prefix == "HOME="            ? ""
                              : prefix == "XDG_DATA_HOME=" ? "data"
                                                           : "config";
      env.push_back(prefix + (home / sub).string());
    }
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 3);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 4);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = program.string();
    char* argv[] = {bin.data(), const_cast<char*>("--host=pipe"), nullptr};
    const int spawned = posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    if (spawned != 0) throw std::runtime_error("cannot start " + bin);
    key_ = next()["ready"]["key"].get<std::string>();
  }
  PipeProgram(const PipeProgram&) = delete;
  PipeProgram& operator=(const PipeProgram&) = delete;
  ~PipeProgram() {
    close(in_);
    int status;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    close(out_);
  }

  // Ends the program without warning, as a crash or a power cut would.
  void kill() {
    ::kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  const std::string& key() const { return key_; }

  // After a restart the same pipes reach the new program, which announces itself with
  // a ready frame and a new key.
  void await_ready() {
    for (;;) {
      json frame = next();
      if (frame.contains("ready")) {
        key_ = frame["ready"]["key"].get<std::string>();
        return;
      }
    }
  }
  // The last frame as the program wrote it, key order and all.
  const std::string& last_line() const { return last_line_; }

  void send(const json& frame) { send_line(frame.dump()); }

  // A frame as raw text, for what a JSON value cannot hold (a key given twice).
  void send_line(std::string line) {
    line += "\n";
    if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("write failed");
  }

  // The answer frame of one command, with the launch key unless another is given;
  // events met on the way are kept.
  json call(const std::string& cmd, json args = json::object(), std::string key = "") {
    const int id = next_id_++;
    send({{"id", id}, {"key", key.empty() ? key_ : key}, {"cmd", cmd}, {"args", std::move(args)}});
    for (;;) {
      json frame = next();
      if (frame.contains("event")) events.push_back(frame);
      if (frame.contains("id") && frame["id"] == id) return frame;
    }
  }

  // The first event (already seen or still to come) that matches.
  template <class Pred>
  json wait_event(Pred pred) {
    for (std::size_t i = 0;; ++i) {
      while (i >= events.size()) {
        json frame = next();
        if (frame.contains("event")) events.push_back(frame);
      }
      if (pred(events[i])) return events[i];
    }
  }

  json next() {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        last_line_ = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return json::parse(last_line_);
      }
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) throw std::runtime_error("no frame from the program");
      char chunk[65536];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("the program closed its pipe");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::vector<json> events;

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string key_, buffer_, last_line_;
  int next_id_ = 1;
};

}  // namespace pixmoor::test_support
