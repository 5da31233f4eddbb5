/*
 * Turns a stage's fraction into a whole percent inside its band: base 42, share 32 and fraction
 * 0.5 give 42 + 16 = 58.
 */
#include "backup/events.hpp"

#include <algorithm>
#include <cmath>

namespace pixmoor::backup {

std::uint8_t band_percent(int base, int share, double fraction) {
  if (!(fraction > 0)) fraction = 0;                                // also NaN
  const double step = std::round(share * std::min(fraction, 1.0));  // halves away from zero
  return static_cast<std::uint8_t>(base + std::min(static_cast<int>(step), share));
}

}  // namespace pixmoor::backup
