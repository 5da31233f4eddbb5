#pragma once
// One call from the page and the channel that answers it exactly once.

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace pixmoor::shell {

// Answers keep their keys in the order the record was built: several records
// have a fixed key order that the page and stored files rely on.
using Answer = std::expected<nlohmann::ordered_json, std::string>;

// Copies share one channel; only the first answer is sent. Answers may come from
// any thread: the host that made the channel takes care of getting them to the page.
class Reply {
 public:
  Reply() = default;
  explicit Reply(std::function<void(Answer)> send);

  void ok(nlohmann::ordered_json value) const { answer(std::move(value)); }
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
};

}  // namespace pixmoor::shell
