/*
 * Assembles the script injected into the page by filling the key and the transport into the
 * embedded bridge text.
 */
#include "shell/gtk/bridge.hpp"

#include <nlohmann/json.hpp>

namespace pixmoor::shell::gtk {
namespace {

// Searching again from at + 1 finds a second occurrence; none or two leave text as it was and
// return false.
bool replace_once(std::string& text, std::string_view placeholder, std::string_view value) {
  const auto at = text.find(placeholder);
  if (at == std::string::npos || text.find(placeholder, at + 1) != std::string::npos) return false;
  text.replace(at, placeholder.size(), value);
  return true;
}

}  // namespace

std::expected<std::string, std::string> bridge_script(std::string_view key) {
  std::string script(bridge_source());
  // The key goes in first: its JSON text cannot contain the transport placeholder.
  if (!replace_once(script, "\"__PIXMOOR_KEY__\"", nlohmann::json(std::string(key)).dump()) ||
      !replace_once(script, "__PIXMOOR_TRANSPORT__", transport_source()))
    return std::unexpected(
        std::string("the embedded page bridge does not hold its placeholders exactly once"));
  return script;
}

}  // namespace pixmoor::shell::gtk
