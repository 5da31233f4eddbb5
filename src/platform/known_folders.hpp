#pragma once

#include <filesystem>
#include <optional>

namespace pixmoor::platform {

// The user's folders, read afresh from the environment on every call so tests can point
// HOME and the XDG variables at temporary folders. Each is empty when the system does
// not name it.

// $HOME, when it is an absolute path.
std::optional<std::filesystem::path> profile();

// $XDG_DATA_HOME when absolute, else $HOME/.local/share.
std::optional<std::filesystem::path> local_app_data();

// The entries XDG_PICTURES_DIR and XDG_DOCUMENTS_DIR of
// $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config/user-dirs.dirs).
std::optional<std::filesystem::path> pictures();
std::optional<std::filesystem::path> documents();

// The entry XDG_DESKTOP_DIR of that file, else $HOME/Desktop (the freedesktop default);
// created (with its parents) when missing.
std::optional<std::filesystem::path> desktop();

}  // namespace pixmoor::platform
