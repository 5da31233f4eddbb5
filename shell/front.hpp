#pragma once
// What both hosts do alike with the page's frames: reading a request frame,
// building the request and routing it, framing its answer, holding back later
// frames while a command that must look inline is answered, and starting the
// program anew. Each host completes the front (CRTP) with a few pieces:
//
//   std::string window_label_impl() const;
//       the window the frames come from;
//   bool own_frame_impl(const nlohmann::json& frame, const nlohmann::ordered_json& id,
//                       const FrameSender& send);
//       answers a frame of the host's own kind beside requests, or returns false;
//   void unreadable_frame_impl(const FrameSender& send);
//       a frame whose id cannot be read: not JSON, not an object, too deep, no id;
//   void post_to_ui(std::function<void()> fn);
//       the host's own (thread-safe) way onto its UI thread.
//
// When its loop has ended, a host calls settle() with one turn of that loop: a
// held command still running away from the UI thread is let finish before the
// program goes on to end, as it would have had it run inline, and what waited
// for it is answered or dropped, as the host says. A host calls
// close_front() first thing in its destructor: answers that come later, from
// tasks still running, then find no host and are dropped.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/frame.hpp"
#include "shell/request.hpp"
#include "shell/shell.hpp"

namespace pixmoor::shell {

inline constexpr char kMalformedFrame[] = "malformed request frame";

// Hands one frame's text to where its frame came from; thread-safe.
using FrameSender = std::function<void(std::string text)>;

// One frame as JSON text, never failing on text that is not UTF-8.
std::string frame_text(const nlohmann::ordered_json& frame);
// {"id":…,"ok":…} or {"id":…,"err":…}.
std::string answer_frame_text(const nlohmann::ordered_json& id, const Answer& answer);
// {"event":…,"payload":…}.
std::string event_frame_text(std::string_view event, const nlohmann::ordered_json& payload);

// Replaces the process with a new start of this program with args; returns only
// when that failed, with the reason.
std::string exec_self(const std::vector<std::string>& args);

template <class Derived>
class HostFront {
 public:
  // UI thread: one frame as the transport delivered it.
  void receive_frame(std::string text, FrameSender send) {
    if (held_) {
      waiting_.emplace_back(std::move(text), std::move(send));
      return;
    }
    handle(text, send);
  }

 protected:
  explicit HostFront(Shell& shell) : shell_(shell) {}
  ~HostFront() = default;

  // What becomes of the answers still to come once the host's loop has ended.
  enum class Leftovers {
    answer,  // the other side still listens
    drop,    // the page has gone
  };

  template <class TurnLoop>
  void settle(TurnLoop turn, Leftovers leftovers) {
    if (leftovers == Leftovers::drop) {
      std::lock_guard lock(gate_->mutex);
      gate_->closing = true;
      waiting_.clear();
    }
    // The release runs in a turn and goes on with the frames that waited.
    while (held_) turn();
  }

  void close_front() {
    std::lock_guard lock(gate_->mutex);
    gate_->front = nullptr;
  }

  Shell& shell_;

 private:
  // Where answers from other threads find the host, as long as it lives.
  struct Gate {
    explicit Gate(HostFront* front) : front(front) {}
    std::mutex mutex;
    HostFront* front;
    bool closing = false;
  };

  Derived& derived() { return static_cast<Derived&>(*this); }

  void handle(std::string_view text, const FrameSender& send) {
    auto parsed = parse_frame(text);
    if (!parsed || !parsed->frame.is_object() || !parsed->frame.contains("id"))
      return derived().unreadable_frame_impl(send);
    const nlohmann::json& frame = parsed->frame;
    const nlohmann::ordered_json id(frame["id"]);
    if (derived().own_frame_impl(frame, id, send)) return;

    const auto cmd = frame.find("cmd");
    if (cmd != frame.end() && !cmd->is_string())
      return send(answer_frame_text(id, std::unexpected(std::string(kMalformedFrame))));
    const auto key = frame.find("key");
    const auto args = frame.find("args");

    auto held = std::make_shared<std::atomic<bool>>(false);
    Request request;
    request.cmd = cmd == frame.end() ? "" : cmd->get<std::string>();
    request.args = args == frame.end() ? nlohmann::json::object() : *args;
    request.duplicate_fields = std::move(parsed->duplicate_fields);
    request.window = derived().window_label_impl();
    request.reply = Reply([gate = gate_, send, id, held](Answer answer) {
      std::lock_guard lock(gate->mutex);
      HostFront* front = gate->front;
      if (!front) return;  // the host has gone: nobody is left to tell
      if (!gate->closing) send(answer_frame_text(id, answer));
      if (*held) front->derived().post_to_ui([front] { front->release(); });
    });
    request.hold_dispatch = [this, held] {
      *held = true;
      held_ = true;
    };
    // A key of the wrong type is no key: the request is refused like a wrong one.
    shell_.route(key != frame.end() && key->is_string() ? key->get<std::string>() : "",
                 std::move(request));
  }

  // UI thread: the held request is answered; what came meanwhile goes in order.
  void release() {
    held_ = false;
    while (!held_ && !waiting_.empty()) {
      auto [text, send] = std::move(waiting_.front());
      waiting_.pop_front();
      handle(text, send);
    }
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>(this);
  bool held_ = false;
  std::deque<std::pair<std::string, FrameSender>> waiting_;
};

}  // namespace pixmoor::shell
