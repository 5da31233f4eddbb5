/*
 * Turns byte counts sampled over time into a smoothed speed, and a speed into the time left.
 */
#include "progress/speed.hpp"

#include <cmath>

namespace pixmoor::progress {
namespace {

double seconds_between(Clock::time_point from, Clock::time_point to) {
  if (to <= from) return 0;
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

SpeedReading update_transfer_speed(SpeedEstimator& s, Clock::time_point now, std::uint64_t bytes) {
  const double dt = seconds_between(s.lastSampleAt, now);
  if (dt >= 0.2) {
    // A count that fell back is taken as no growth, since the unsigned difference would wrap to a
    // huge number.
    const double grown = bytes > s.lastBytes ? double(bytes - s.lastBytes) : 0.0;
    const double sample = grown / dt;
    const bool grew = bytes > s.lastBytes;
    s.lastSampleAt = now;
    s.lastBytes = bytes;
    if (s.known) {
      // With smoothing 0.3, a sample of 2000 after an average of 1000 gives 0.3 * 2000 + 0.7 *
      // 1000 = 1300.
      s.bytesPerSec = s.smoothing * sample + (1 - s.smoothing) * s.bytesPerSec;
    } else {
      // A first sample without growth leaves the speed unknown, so the next one replaces it
      // instead of being averaged with 0.
      s.known = grew;
      s.bytesPerSec = sample;
    }
    return {s.known, s.bytesPerSec};
  }
  const double elapsed = seconds_between(s.startedAt, now);
  if (!s.known && bytes > 0 && elapsed >= 0.15) return {true, double(bytes) / elapsed};
  return {s.known, s.bytesPerSec};
}

std::optional<std::uint64_t> estimate_eta_seconds(std::uint64_t done, std::uint64_t total,
                                                  bool known, double speed) {
  if (total == 0) return std::nullopt;
  if (done >= total) return 0;
  if (!known || !std::isfinite(speed) || speed < 1024) return std::nullopt;
  // Rounded up: 1500 bytes left at 1024 B/s give 2 seconds.
  const double t = std::ceil(double(total - done) / speed);
  if (!std::isfinite(t) || t > 604800) return std::nullopt;
  return static_cast<std::uint64_t>(t);
}

}  // namespace pixmoor::progress
