#pragma once
// Building the shell: the per-launch key, extension services, shared state, the
// setup hook and the program's command handler, then routing every page call.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/context.hpp"
#include "shell/request.hpp"
#include "shell/state.hpp"
#include "shell/updater/service.hpp"

namespace pixmoor::shell {

// Accepts a request (and then answers it exactly once) or gives it back.
using CommandHandler = std::function<bool(Request& request)>;
using SetupHook = std::function<std::expected<void, std::string>(AppHandle& app)>;

class Shell;

class Builder {
 public:
  Builder();

  Builder& plugin(std::string name);
  template <class T>
  Builder& manage(T state) {
    states_->manage(std::move(state));
    return *this;
  }
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(CommandHandler handler);
  // Held while an update replaces the program file, so no long job runs meanwhile.
  Builder& update_lock(updater::JobLock lock);

  std::expected<Shell, std::string> build(AppContext context);

 private:
  std::string key_;
  std::vector<std::string> plugins_;
  std::shared_ptr<StateRegistry> states_;
  SetupHook setup_;
  CommandHandler handler_;
  updater::JobLock update_lock_;
};

class Shell {
 public:
  const std::string& key() const { return key_; }
  const AppContext& context() const { return app_->context(); }
  const std::vector<std::string>& plugins() const { return plugins_; }
  std::shared_ptr<AppHandle> app() const { return app_; }

  // Called by the host once its loop runs and its windows exist.
  std::expected<void, std::string> ready(Host& host);

  // Routes one call from a page. Runs on the UI thread; the key check comes
  // first so that a caller without the key learns nothing else.
  void route(std::string_view key, Request request);

 private:
  friend class Builder;
  Shell() = default;
  void route_facility(Request& request);
  void route_updater(Request& request, std::string_view name);

  std::string key_;
  std::vector<std::string> plugins_;
  std::shared_ptr<AppHandle> app_;
  SetupHook setup_;
  CommandHandler handler_;
  std::shared_ptr<updater::UpdateService> updater_;
};

// "Command {} not found" and the other refusals the page can receive.
std::string not_found_text(std::string_view cmd);

// Returns the decoded file with its content type, or an error text.
struct ServedAsset {
  std::string mime;
  std::string bytes;
};
std::expected<ServedAsset, std::string> serve_asset(const AppContext& context,
                                                    std::string_view path);

// Whether url matches one of the opener's patterns ("mailto:*", "https://*", …),
// judged on the parsed scheme rather than on the raw text.
bool opener_url_allowed(const std::vector<std::string>& patterns, std::string_view url);

}  // namespace pixmoor::shell

namespace pixmoor::shell {

// Files and folders dragged onto a window reach its page as these notifications,
// never as page drag events. kind is "enter", "over", "drop" or "leave".
std::expected<void, std::string> notify_drag(AppHandle& app, std::string_view kind,
                                             const std::vector<std::string>& paths, double x,
                                             double y);

}  // namespace pixmoor::shell
