#pragma once
// The built UI, compiled into the program: "/index.html", its style sheet, its
// script module and "/app-icon.png", in that order, each Brotli-compressed, with
// the script's "'sha256-…'" source expression.

#include "shell/context.hpp"

namespace pixmoor::config {

shell::AssetSet embedded_assets();

}  // namespace pixmoor::config
