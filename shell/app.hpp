#pragma once
// The running application as commands and tasks see it: shared state, windows
// and events.

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.hpp"
#include "shell/host.hpp"
#include "shell/request.hpp"
#include "shell/state.hpp"

namespace pixmoor::shell {

// Letters, digits, "-", "/", ":" and "_" only.
bool valid_event_name(std::string_view name);

// Shared: tasks that outlive a call (the device-watch loop) keep it with
// shared_from_this().
class AppHandle : public std::enable_shared_from_this<AppHandle> {
 public:
  AppHandle(std::shared_ptr<const AppContext> context, std::shared_ptr<StateRegistry> states);

  const AppContext& context() const { return *context_; }
  const StateRegistry& states() const { return *states_; }

  // Sends the event to every listener of every window. Fails only on a bad name
  // or before the host is running; callers may ignore the failure.
  std::expected<void, std::string> emit(std::string_view event,
                                        const nlohmann::ordered_json& payload);
  template <UnorderedJson J>
  std::expected<void, std::string> emit(std::string_view, const J&) = delete;

  std::vector<std::string> windows() const;

  // Listener bookkeeping of the event facility; ids are unique per process.
  std::uint64_t listen(const std::string& window, const std::string& event);
  void unlisten(const std::string& window, const std::string& event, std::uint64_t id);

  // A host detaches itself (null) before it goes away; detaching waits for events
  // still being handed to it.
  void attach_host(Host* host);
  Host* host() const;

 private:
  std::shared_ptr<const AppContext> context_;
  std::shared_ptr<StateRegistry> states_;
  mutable std::mutex mutex_;
  mutable std::shared_mutex host_mutex_;
  Host* host_ = nullptr;
  std::uint64_t next_listener_ = 1;
  // (window, event) → listener ids
  std::map<std::pair<std::string, std::string>, std::set<std::uint64_t>> listeners_;
};

}  // namespace pixmoor::shell
