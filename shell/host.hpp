#pragma once
// What the shell needs of a window host. Two hosts exist: the desktop window and
// the pipe host used by automation and the browser tests.

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "shell/request.hpp"

namespace pixmoor::shell {

class Host {
 public:
  virtual ~Host() = default;

  // Thread-safe: runs fn on the UI thread.
  virtual void post_to_ui(std::function<void()> fn) = 0;
  // Thread-safe: hands one event to the page of the window.
  virtual void deliver_event(const std::string& window, const std::string& event,
                             const nlohmann::ordered_json& payload) = 0;
  template <UnorderedJson J>
  void deliver_event(const std::string&, const std::string&, const J&) = delete;
  virtual std::vector<std::string> window_labels() const = 0;

  // A read-only window query such as "inner_size" or "is_maximized".
  virtual Answer window_query(const std::string& window, std::string_view query) = 0;
  // Native dialogs answer later through the reply; a cancelled dialog answers null.
  virtual void dialog(std::string_view kind, const nlohmann::json& options, Reply reply) = 0;
  // Gives the window the program's icon as big and small icon; false where the
  // host has no native window.
  virtual bool set_window_icons(const std::string& window) = 0;
  virtual void exit(int code) = 0;
  virtual void restart() = 0;
};

}  // namespace pixmoor::shell
