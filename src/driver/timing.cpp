/*
 * Shortens the table of limits by a factor taken from the environment, working on a copy of the
 * defaults.
 */
#include "driver/timing.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace pixmoor::driver {

DriverTiming DriverTiming::scaled(double factor) const {
  DriverTiming t = *this;
  // A limit missing from this list stays unscaled. The cast drops fractions: 1000 ms at 0.0005
  // gives 0, raised to 1.
  for (Millis* limit :
       {&t.package_query, &t.winget_run, &t.winget_drain, &t.tick, &t.second, &t.activation_pause,
        &t.reveal_answer, &t.schema_busy_timeout, &t.schema_read_budget})
    *limit = Millis{std::max<Millis::rep>(1, static_cast<Millis::rep>(limit->count() * factor))};
  return t;
}

DriverTiming driver_timing_from_environment() {
  const char* text = std::getenv("PIXMOOR_DRIVER_TIME_SCALE");
  if (text == nullptr) return kDriverTiming;
  char* end = nullptr;
  const double factor = std::strtod(text, &end);
  // The negated range test also turns away NaN.
  if (end == text || *end != '\0' || !(factor > 0 && factor < 1)) return kDriverTiming;
  return kDriverTiming.scaled(factor);
}

}  // namespace pixmoor::driver
