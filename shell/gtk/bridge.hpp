#pragma once
// The script the window host injects into its page: the UI's bridge, joined to
// our WebKit transport and carrying the per-launch key.

#include <expected>
#include <string>
#include <string_view>

namespace pixmoor::shell::gtk {

// The embedded texts, unchanged.
std::string_view bridge_source();
std::string_view transport_source();

// The bridge with its two placeholders filled in; fails when the embedded bridge
// does not hold each placeholder exactly once.
std::expected<std::string, std::string> bridge_script(std::string_view key);

}  // namespace pixmoor::shell::gtk
