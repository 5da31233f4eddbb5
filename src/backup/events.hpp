#pragma once
// The run's "backup-progress" records: the stage-start events and the one percent scale
// every stage maps its own fraction onto.

#include <cstdint>
#include <string>

#include "organizer/progress.hpp"

namespace pixmoor::backup {

using organizer::ProgressPayload;

// A stage's start: the five plain fields set, the six optional ones null.
ProgressPayload stage_event(std::string stage, std::uint8_t percent, std::uint64_t current,
                            std::uint64_t total, std::string message);

// base + min(round(share × min(f, 1)), share), rounding halves away from zero.
std::uint8_t band_percent(int base, int share, double fraction);

}  // namespace pixmoor::backup
