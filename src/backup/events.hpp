#pragma once
// The one percent scale of the run's "backup-progress" records, onto which every stage
// maps its own fraction.

#include <cstdint>
#include <string>

#include "progress/payload.hpp"

namespace pixmoor::backup {

using progress::ProgressPayload;

// base + min(round(share × min(f, 1)), share), rounding halves away from zero.
std::uint8_t band_percent(int base, int share, double fraction);

}  // namespace pixmoor::backup
