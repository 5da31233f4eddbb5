#pragma once
// Drives the real program's window from inside the process: the program starts
// as it does for a user, and once its page has loaded a test runs scripts in
// the page and works the native dialogs, then closes the window.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace pixmoor::gtk_test {

// A script running in the page; its answer is {"ok": value} or {"err": text}.
class PageCall {
 public:
  bool done() const { return state_->done; }
  // Runs the main loop until the script has finished.
  nlohmann::json wait();

  struct State {
    bool done = false;
    nlohmann::json answer;
  };
  explicit PageCall(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

class Page {
 public:
  Page(GtkWindow* window, WebKitWebView* view) : window_(window), view_(view) {}
  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }

  // body is the body of an async function run in the page's own world.
  PageCall start(const std::string& body);
  nlohmann::json call(const std::string& body) { return start(body).wait(); }

 private:
  GtkWindow* window_;
  WebKitWebView* view_;
};

// Runs GTK's main loop until done() holds; fails the test and throws after a
// minute, so a missing window or answer cannot hang the run.
void run_until(const std::function<bool()>& done);

// The first visible top-level window of type `type` other than the program's.
GtkWindow* find_window(GType type);

// Starts the program with its window host and returns its exit code. Once the
// page has loaded, steps runs inside the program's main loop; the window is
// closed after it, as a user would.
int run_program(const std::function<void(Page&)>& steps);

}  // namespace pixmoor::gtk_test
