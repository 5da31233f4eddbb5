#include "platform/known_folders.hpp"

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace pixmoor::platform {
namespace {

using std::filesystem::path;

// Relative values are ignored, as the XDG base directory rules require.
std::optional<path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return path(value);
}

std::optional<path> config_home() {
  if (auto configured = absolute_env("XDG_CONFIG_HOME")) return configured;
  if (auto home = profile()) return *home / ".config";
  return std::nullopt;
}

// One line of user-dirs.dirs: XDG_<NAME>_DIR="$HOME/sub/folder" or XDG_<NAME>_DIR="/abs".
// Inside the quotes a backslash escapes the next character. Values of any other form
// are ignored, as the file's own tools do.
std::optional<path> parse_user_dir_line(std::string_view line, std::string_view key) {
  const auto skip_blanks = [&] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  };
  skip_blanks();
  if (!line.starts_with(key)) return std::nullopt;
  line.remove_prefix(key.size());
  skip_blanks();
  if (!line.starts_with('=')) return std::nullopt;
  line.remove_prefix(1);
  skip_blanks();
  if (!line.starts_with('"')) return std::nullopt;
  line.remove_prefix(1);

  std::string value;
  bool closed = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') {
      closed = true;
      break;
    }
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    value.push_back(line[i]);
  }
  if (!closed) return std::nullopt;

  constexpr std::string_view home_prefix = "$HOME";
  if (value.starts_with(home_prefix) &&
      (value.size() == home_prefix.size() || value[home_prefix.size()] == '/')) {
    auto home = profile();
    if (!home) return std::nullopt;
    return path(home->native() + value.substr(home_prefix.size()));
  }
  if (value.starts_with('/')) return path(value);
  return std::nullopt;
}

std::optional<path> user_dir(std::string_view name) {
  auto config = config_home();
  if (!config) return std::nullopt;
  std::ifstream file(*config / "user-dirs.dirs");
  const std::string key = "XDG_" + std::string(name) + "_DIR";
  std::optional<path> found;
  // A later line overrides an earlier one.
  for (std::string line; std::getline(file, line);) {
    if (auto value = parse_user_dir_line(line, key)) found = std::move(value);
  }
  return found;
}

}  // namespace

std::optional<path> profile() { return absolute_env("HOME"); }

std::optional<path> local_app_data() {
  if (auto configured = absolute_env("XDG_DATA_HOME")) return configured;
  if (auto home = profile()) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<path> pictures() { return user_dir("PICTURES"); }
std::optional<path> desktop() {
  std::optional<path> folder = user_dir("DESKTOP");
  if (!folder) {
    auto home = profile();
    if (!home) return std::nullopt;
    folder = *home / "Desktop";
  }
  // Windows always has its desktop; here a fresh account may not have made it yet.
  // Whatever stands in the way is left for the caller's own write to report.
  std::error_code ignored;
  std::filesystem::create_directories(*folder, ignored);
  return folder;
}
std::optional<path> documents() { return user_dir("DOCUMENTS"); }

}  // namespace pixmoor::platform
