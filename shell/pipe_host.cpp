/*
 * Serves the shell over a pair of descriptors instead of a native window: newline-terminated
 * frames come in on one, answers and events go out on the other. A single poll loop, on the thread
 * that called run_pipe_host, handles both the incoming lines and the closures queued by
 * post_to_ui, which wakes it through an eventfd. Window queries are answered from the
 * configuration and one maximized flag, dialogs from answers that test frames queued beforehand.
 * Output and the closure queue each have a mutex; the remaining state has no lock and belongs to
 * the loop's thread.
 */
#include "shell/pipe_host.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <mutex>
#include <tuple>
#include <utility>

#include "shell/front.hpp"

namespace pixmoor::shell {
namespace {

using nlohmann::json;
// Frames keep the key order of what they carry.
using Frame = nlohmann::ordered_json;

// Every started group of 3 bytes becomes 4 characters: 4 bytes give 4 * (6 / 3) = 8.
// EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Started without its two descriptors, the process has given their numbers to whatever
// it opened first (the runtime's own event descriptors): reading those would wait
// forever, so the host refuses to start unless both are the ends it was promised.
bool is_stream_end(int fd, int access) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || !(S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode))) return false;
  const int flags = fcntl(fd, F_GETFL);
  // A socket is open for both directions and passes for either role; a pipe end must match, so the
  // write end of a pipe is refused as input.
  return flags >= 0 && ((flags & O_ACCMODE) == O_RDWR || (flags & O_ACCMODE) == access);
}

// One line can hold a whole embedded asset; anything far larger is not ours.
constexpr std::size_t kMaxFrame = 64u << 20;

class PipeHost final : public Host, public HostFront<PipeHost> {
 public:
  // Close-on-exec keeps the eventfd out of the process that restart starts. Non-blocking means a
  // read with nothing posted returns at once instead of hanging the loop.
  PipeHost(Shell& shell, int in_fd, int out_fd)
      : HostFront(shell), in_(in_fd), out_(out_fd), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~PipeHost() override {
    // The front closes first, so a closure posted until then still finds the wake descriptor open.
    close_front();
    close(wake_);
  }

  // Once serve has returned, nobody polls for posted closures, so the callback given to settle
  // takes over: it blocks without a timeout until something is posted, then runs that batch.
  int run() {
    const int code = serve();
    // The harness may have closed only its end: it still reads every answer.
    settle(
        [this] {
          pollfd woken{wake_, POLLIN, 0};
          if (poll(&woken, 1, -1) > 0) run_posted();
        },
        Leftovers::answer);
    return code;
  }

  int serve() {
    if (wake_ < 0) {
      std::fprintf(stderr, "pipe host: %s\n", std::strerror(errno));
      return 1;
    }
    // Sent before shell_.ready runs, so events delivered during setup follow this frame in the
    // output.
    send(frame_text({{"ready", {{"key", shell_.key()}}}}));
    if (auto ready = shell_.ready(*this); !ready) {
      std::fprintf(stderr, "Failed to setup app: %s\n", ready.error().c_str());
      return 101;
    }
    std::string pending;
    bool discarding = false;  // inside a line too long to be a frame
    char buffer[65536];
    while (!exit_code_) {
      pollfd fds[2] = {{in_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return 1;
      }
      if (fds[1].revents & POLLIN) run_posted();
      // A hang-up can be reported without POLLIN. Reading then still yields the bytes left in the
      // pipe, and 0 only after them.
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = read(in_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;  // the harness went away: end like a closed window
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        // After the bytes "a\nb\nc" this handles a and b and leaves c in pending for the next
        // read. Once a frame has set the exit code, the lines behind it are not handled.
        for (std::size_t nl; !exit_code_ && (nl = pending.find('\n', start)) != std::string::npos;
             start = nl + 1) {
          const std::string_view line = std::string_view(pending).substr(start, nl - start);
          if (std::exchange(discarding, false)) continue;  // the rest of the long one
          // A line can pass the limit and end within one read: with exactly 67108864 bytes
          // pending, 10 more and a newline make it too long before the check below sees it.
          if (line.size() > kMaxFrame)
            too_long();
          else
            receive_line(line);
        }
        pending.erase(0, start);
        // Only an unfinished line is left here. Dropping it bounds the memory used, and the flag
        // both limits the message to one per line and makes the loop above skip the tail.
        if (pending.size() > kMaxFrame) {
          if (!discarding) too_long();
          discarding = true;
          pending.clear();
        }
      }
    }
    return *exit_code_;
  }

  void post_to_ui(std::function<void()> fn) override {
    {
      // Queue first, wake second: the loop must find the closure when it wakes. The write can fail
      // for a full counter, but then the descriptor is already readable and the loop wakes anyway.
      std::lock_guard lock(posted_mutex_);
      posted_.push_back(std::move(fn));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = write(wake_, &one, sizeof one);
  }

  void deliver_event(const std::string&, const std::string& event, const Frame& payload) override {
    send(event_frame_text(event, payload));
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
    // Unlike the other queries this one changes state: a later is_maximized reports the flipped
    // flag, while the sizes stay as configured.
    if (query == "internal_toggle_maximize") {
      maximized_ = !maximized_;
      return nullptr;
    }
    return std::unexpected(not_found_text("plugin:window|" + std::string(query)));
  }

  void dialog(std::string_view, const json&, Reply reply) override {
    // The harness says beforehand what the user will pick; nothing queued is a cancel.
    if (dialog_answers_.empty()) return reply.ok(nullptr);
    // Answers are used in the order they were queued, whatever kind of dialog asks. The entry
    // leaves the queue before the reply runs, so a dialog opened from the reply gets the next one.
    Frame answer = std::move(dialog_answers_.front());
    dialog_answers_.pop_front();
    reply.ok(std::move(answer));
  }

  bool set_window_icons(const std::string&) override { return false; }

  // Only records the code. The frame or batch of closures in progress finishes before serve sees
  // it and leaves its loop.
  void exit(int code) override { exit_code_ = code; }

  void restart() override {
    // The pipes stay open across exec, so the harness keeps talking to the new
    // process, which announces itself with a new ready frame.
    const std::string failed = exec_self({"--host=pipe"});
    std::fprintf(stderr, "pipe host: cannot restart: %s\n", failed.c_str());
    exit(0);
  }

  // The front's pieces.
  std::string window_label_impl() const { return "main"; }
  void unreadable_frame_impl(const FrameSender&) {
    // Without an id there is no request the harness could match an answer to.
    std::fprintf(stderr, "pipe host: ignoring a malformed frame\n");
  }
  // Returns true when the frame was handled here and false to leave it to the front. A frame with
  // both keys counts as an asset request.
  bool own_frame_impl(const json& frame, const Frame& id, const FrameSender& reply) {
    auto answer = [&](const Answer& a) { reply(answer_frame_text(id, a)); };
    if (frame.contains("asset")) {
      const auto path = frame["asset"].is_string() ? frame["asset"].get<std::string>() : "";
      auto served = serve_asset(shell_.context(), path);
      if (!served)
        answer(std::unexpected(served.error()));
      else
        reply(frame_text({{"id", id}, {"mime", served->mime}, {"base64", base64(served->bytes)}}));
      return true;
    }
    if (!frame.contains("test")) return false;
    auto tested = test_frame(frame);
    answer(tested ? Answer(std::move(*tested)) : Answer(std::unexpected(tested.error())));
    return true;
  }

 private:
  void send(const std::string& text) {
    const std::string line = text + "\n";
    // Held until the whole line is out, so lines from different threads cannot mix. A write may
    // take only part: of 100000 bytes it might accept 65536, and the next round sends the other
    // 34464.
    std::lock_guard lock(out_mutex_);
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = write(out_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the harness is gone; nothing left to tell it
      done += static_cast<std::size_t>(n);
    }
  }

  void receive_line(std::string_view line) {
    if (line.empty()) return;
    receive_frame(std::string(line), [this](std::string text) { send(text); });
  }

  void too_long() {
    std::fprintf(stderr, "pipe host: discarding a frame longer than %zu bytes\n", kMaxFrame);
  }

  void run_posted() {
    std::uint64_t count;
    // Resets the counter before the queue is taken. In the reverse order, a closure posted in
    // between would lose its wake-up and sit in the queue until another post.
    [[maybe_unused]] auto ignored = read(wake_, &count, sizeof count);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(posted_mutex_);
      batch.swap(posted_);
    }
    // Runs without the lock, so a closure may itself call post_to_ui; what it posts goes into the
    // next batch.
    for (auto& fn : batch) fn();
  }

  // The harness's stand-ins for what a user does in the window.
  std::expected<Frame, std::string> test_frame(const json& frame) {
    const std::string test = frame["test"].is_string() ? frame["test"].get<std::string>() : "";
    if (test == "dialog") {
      // A frame without an answer queues null, which the dialog reports like a cancel.
      dialog_answers_.emplace_back(frame.value("answer", json()));
      return nullptr;
    }
    if (test == "drop") {
      const json kind = frame.value("kind", json(""));
      const json position = frame.value("position", json::object());
      // Types are checked up front because the conversions below throw on a mismatch. A position
      // of {"x": "12"} is refused, while {"x": 12} passes and y becomes 0.
      if (!kind.is_string() || !position.is_object() || !number_or_absent(position, "x") ||
          !number_or_absent(position, "y"))
        return std::unexpected(std::string(kMalformedFrame));
      std::vector<std::string> paths;
      if (frame.contains("paths") && frame["paths"].is_array())
        for (const auto& p : frame["paths"])
          if (p.is_string()) paths.push_back(p.get<std::string>());
      auto sent = notify_drag(*shell_.app(), kind.get<std::string>(), paths,
                              position.value("x", 0.0), position.value("y", 0.0));
      if (!sent) return std::unexpected(sent.error());
      return nullptr;
    }
    return std::unexpected(fmt::format("unknown test frame `{}`", test));
  }

  // A key that is present but null counts as wrong, not as absent.
  static bool number_or_absent(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() || it->is_number();
  }

  // The host closes only wake_; the two stream descriptors stay open for the caller.
  int in_, out_, wake_;
  std::mutex out_mutex_;
  std::mutex posted_mutex_;
  std::deque<std::function<void()>> posted_;
  std::deque<Frame> dialog_answers_;
  // Empty while the loop should go on; 0 is a real exit code and could not mark that.
  std::optional<int> exit_code_;
  bool maximized_ = false;
};

}  // namespace

int run_pipe_host(Shell& shell, int in_fd, int out_fd) {
  for (const auto& [fd, access, role] :
       {std::tuple{in_fd, O_RDONLY, "readable"}, std::tuple{out_fd, O_WRONLY, "writable"}}) {
    if (is_stream_end(fd, access)) continue;
    std::fprintf(stderr,
                 "pipe host: file descriptor %d is not a %s pipe or socket; start pixmoor "
                 "--host=pipe with its frames coming in on %d and going out on %d\n",
                 fd, role, in_fd, out_fd);
    return 2;
  }
  PipeHost host(shell, in_fd, out_fd);
  const int code = host.run();
  // The app must let go of the host before the local object is destroyed on return.
  shell.app()->attach_host(nullptr);
  return code;
}

}  // namespace pixmoor::shell
