#include "backup/events.hpp"

#include <algorithm>
#include <cmath>

namespace pixmoor::backup {

ProgressPayload stage_event(std::string stage, std::uint8_t percent, std::uint64_t current,
                            std::uint64_t total, std::string message) {
  ProgressPayload p;
  p.stage = std::move(stage);
  p.percent = percent;
  p.current = current;
  p.total = total;
  p.message = std::move(message);
  return p;
}

std::uint8_t band_percent(int base, int share, double fraction) {
  if (!(fraction > 0)) fraction = 0;                                // also NaN
  const double step = std::round(share * std::min(fraction, 1.0));  // halves away from zero
  return static_cast<std::uint8_t>(base + std::min(static_cast<int>(step), share));
}

}  // namespace pixmoor::backup
