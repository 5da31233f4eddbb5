#pragma once

#include <filesystem>

namespace pixmoor::platform {

// The program file this process was started from, as it was named at the first call.
// Asked again after an update has renamed a new program over it, it still names that
// path rather than the replaced file the system now reports as deleted, so a restart
// starts the new program.
const std::filesystem::path& current_executable();

}  // namespace pixmoor::platform
