#pragma once
// One call from the page and the channel that answers it exactly once.

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>

namespace pixmoor::shell {

// Any JSON type but the ordered one. Such a value sorts its keys, and several
// records have a fixed key order that the page and stored files rely on, so
// nothing of that type may be handed to the page.
template <class J>
concept UnorderedJson = nlohmann::detail::is_basic_json<std::remove_cvref_t<J>>::value &&
    !std::is_same_v<std::remove_cvref_t<J>, nlohmann::ordered_json>;

// Answers keep their keys in the order the record was built.
class Answer : public std::expected<nlohmann::ordered_json, std::string> {
 public:
  using expected::expected;
  // Would sort the record's keys on the way: build it as ordered JSON instead.
  template <UnorderedJson J>
  Answer(J&&) = delete;

  friend bool operator==(const Answer& a, const Answer& b) {
    using Base = std::expected<nlohmann::ordered_json, std::string>;
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
};

// Copies share one channel; only the first answer is sent. Answers may come from
// any thread: the host that made the channel takes care of getting them to the page.
class Reply {
 public:
  Reply() = default;
  explicit Reply(std::function<void(Answer)> send);

  void ok(nlohmann::ordered_json value) const { answer(std::move(value)); }
  template <UnorderedJson J>
  void ok(J&&) const = delete;
  void err(std::string text) const { answer(std::unexpected(std::move(text))); }
  void answer(Answer answer) const;
  bool answered() const;

 private:
  struct Channel {
    std::atomic<bool> answered = false;
    std::function<void(Answer)> send;
  };
  std::shared_ptr<Channel> channel_;
};

class AppHandle;

struct Request {
  std::string cmd;
  nlohmann::json args;  // always an object
  std::string window;
  Reply reply;
  std::shared_ptr<AppHandle> app;
  // Argument key → a field named twice inside it (see parse_frame).
  std::map<std::string, std::string> duplicate_fields = {};
  // Set by the host. A command that answers later but must behave as if it ran
  // inline calls it before it returns: the host then dispatches nothing else
  // until this request is answered. Empty where nothing else can arrive.
  std::function<void()> hold_dispatch = {};
};

}  // namespace pixmoor::shell
