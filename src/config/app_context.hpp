#pragma once
// The program's application context: built once at start-up, then only read.

#include "shell/context.hpp"

namespace pixmoor::config {

// Package information, the window `main`, the facilities its page may call, the
// self-update settings, the given assets and the default window icon. Throws
// std::invalid_argument when a compiled-in value does not parse (a build fault).
shell::AppContext generate_app_context(shell::AssetSet assets);

}  // namespace pixmoor::config
