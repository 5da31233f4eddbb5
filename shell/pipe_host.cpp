#include "shell/pipe_host.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <mutex>

#include "shell/frame.hpp"

namespace pixmoor::shell {
namespace {

using nlohmann::json;
// Frames keep the key order of what they carry.
using Frame = nlohmann::ordered_json;

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// One line can hold a whole embedded asset; anything far larger is not ours.
constexpr std::size_t kMaxFrame = 64u << 20;

class PipeHost final : public Host {
 public:
  PipeHost(Shell& shell, int in_fd, int out_fd)
      : shell_(shell), in_(in_fd), out_(out_fd), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~PipeHost() override { close(wake_); }

  int run() {
    if (wake_ < 0) {
      std::fprintf(stderr, "pipe host: %s\n", std::strerror(errno));
      return 1;
    }
    send({{"ready", {{"key", shell_.key()}}}});
    if (auto ready = shell_.ready(*this); !ready) {
      std::fprintf(stderr, "Failed to setup app: %s\n", ready.error().c_str());
      return 101;
    }
    std::string pending;
    char buffer[65536];
    while (!exit_code_) {
      pollfd fds[2] = {{in_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return 1;
      }
      if (fds[1].revents & POLLIN) run_posted();
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = read(in_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;  // the harness went away: end like a closed window
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos;
             start = nl + 1) {
          handle_line(std::string_view(pending).substr(start, nl - start));
          if (exit_code_) break;
        }
        pending.erase(0, start);
        if (pending.size() > kMaxFrame) return 1;
      }
    }
    return *exit_code_;
  }

  void post_to_ui(std::function<void()> fn) override {
    {
      std::lock_guard lock(posted_mutex_);
      posted_.push_back(std::move(fn));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = write(wake_, &one, sizeof one);
  }

  void deliver_event(const std::string&, const std::string& event, const Frame& payload) override {
    send(Frame{{"event", event}, {"payload", payload}});
  }

  std::vector<std::string> window_labels() const override {
    std::vector<std::string> labels;
    for (const auto& w : shell_.context().windows) labels.push_back(w.label);
    return labels;
  }

  Answer window_query(const std::string& window, std::string_view query) override {
    const WindowConfig* config = nullptr;
    for (const auto& w : shell_.context().windows)
      if (w.label == window) config = &w;
    if (!config) return std::unexpected(fmt::format("window {} not found", window));
    const Frame size = {{"width", config->width}, {"height", config->height}};
    const Frame origin = {{"x", 0}, {"y", 0}};
    if (query == "inner_size" || query == "outer_size") return size;
    if (query == "inner_position" || query == "outer_position") return origin;
    if (query == "scale_factor") return 1.0;
    if (query == "title") return config->title;
    if (query == "theme") return "light";
    if (query == "is_maximized") return maximized_;
    if (query == "is_minimized" || query == "is_fullscreen") return false;
    if (query == "is_focused" || query == "is_visible") return true;
    if (query == "is_resizable") return config->resizable;
    if (query == "is_maximizable") return config->maximizable;
    if (query == "is_minimizable") return config->minimizable;
    if (query == "is_closable") return config->closable;
    if (query == "is_decorated") return config->decorations;
    if (query == "get_all_windows") return window_labels();
    if (query == "internal_toggle_maximize") {
      maximized_ = !maximized_;
      return nullptr;
    }
    return std::unexpected(not_found_text("plugin:window|" + std::string(query)));
  }

  void dialog(std::string_view, const json&, Reply reply) override {
    // The harness says beforehand what the user will pick; nothing queued is a cancel.
    if (dialog_answers_.empty()) return reply.ok(nullptr);
    json answer = std::move(dialog_answers_.front());
    dialog_answers_.pop_front();
    reply.ok(std::move(answer));
  }

  bool set_window_icons(const std::string&) override { return false; }

  void exit(int code) override { exit_code_ = code; }

  void restart() override {
    // The pipes stay open across exec, so the harness keeps talking to the new
    // process, which announces itself with a new ready frame.
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return exit(0);
    path[n] = '\0';
    char* args[] = {path, const_cast<char*>("--host=pipe"), nullptr};
    execv(path, args);
    exit(0);
  }

 private:
  void send(const Frame& frame) {
    const std::string line = frame.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::lock_guard lock(out_mutex_);
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = write(out_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the harness is gone; nothing left to tell it
      done += static_cast<std::size_t>(n);
    }
  }

  void run_posted() {
    std::uint64_t count;
    [[maybe_unused]] auto ignored = read(wake_, &count, sizeof count);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(posted_mutex_);
      batch.swap(posted_);
    }
    for (auto& fn : batch) fn();
  }

  void handle_line(std::string_view line) {
    if (line.empty()) return;
    auto parsed = parse_frame(line);
    if (!parsed || !parsed->frame.is_object() || !parsed->frame.contains("id")) {
      std::fprintf(stderr, "pipe host: ignoring a malformed frame\n");
      return;
    }
    json& frame = parsed->frame;
    const json id = frame["id"];
    auto answer = [this, id](const Answer& a) {
      send(a ? Frame{{"id", id}, {"ok", *a}} : Frame{{"id", id}, {"err", a.error()}});
    };

    if (frame.contains("asset")) {
      const auto path = frame["asset"].is_string() ? frame["asset"].get<std::string>() : "";
      auto served = serve_asset(shell_.context(), path);
      if (!served) return answer(std::unexpected(served.error()));
      return send({{"id", id}, {"mime", served->mime}, {"base64", base64(served->bytes)}});
    }
    if (frame.contains("test")) return handle_test(frame, answer);

    Request request;
    request.cmd = frame.value("cmd", "");
    request.args = frame.contains("args") ? frame["args"] : json::object();
    request.duplicate_fields = std::move(parsed->duplicate_fields);
    request.window = "main";
    request.reply = Reply(answer);
    const std::string key = frame.contains("key") && frame["key"].is_string()
                                ? frame["key"].get<std::string>()
                                : std::string();
    shell_.route(key, std::move(request));
  }

  template <class AnswerFn>
  void handle_test(const json& frame, AnswerFn& answer) {
    const std::string test = frame["test"].is_string() ? frame["test"].get<std::string>() : "";
    if (test == "dialog") {
      dialog_answers_.push_back(frame.value("answer", json()));
      return answer(json());
    }
    if (test == "drop") {
      std::vector<std::string> paths;
      if (frame.contains("paths") && frame["paths"].is_array())
        for (const auto& p : frame["paths"])
          if (p.is_string()) paths.push_back(p.get<std::string>());
      const json position = frame.value("position", json::object());
      auto sent = notify_drag(*shell_.app(), frame.value("kind", ""), paths,
                              position.value("x", 0.0), position.value("y", 0.0));
      return answer(sent ? Answer(json()) : Answer(std::unexpected(sent.error())));
    }
    answer(std::unexpected(fmt::format("unknown test frame `{}`", test)));
  }

  Shell& shell_;
  int in_, out_, wake_;
  std::mutex out_mutex_;
  std::mutex posted_mutex_;
  std::deque<std::function<void()>> posted_;
  std::deque<json> dialog_answers_;
  std::optional<int> exit_code_;
  bool maximized_ = false;
};

}  // namespace

int run_pipe_host(Shell& shell, int in_fd, int out_fd) {
  PipeHost host(shell, in_fd, out_fd);
  const int code = host.run();
  shell.app()->attach_host(nullptr);
  return code;
}

}  // namespace pixmoor::shell
