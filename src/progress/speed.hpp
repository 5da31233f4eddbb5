#pragma once
// The transfer speed and time-left estimates every long job's records carry.

#include <chrono>
#include <cstdint>
#include <optional>

namespace pixmoor::progress {

using Clock = std::chrono::steady_clock;

struct SpeedEstimator {
  bool known = false;
  double bytesPerSec = 0;
  Clock::time_point startedAt;
  Clock::time_point lastSampleAt;
  std::uint64_t lastBytes = 0;
  double smoothing = 0.3;

  static SpeedEstimator start(Clock::time_point now) {
    SpeedEstimator s;
    s.startedAt = s.lastSampleAt = now;
    return s;
  }
};

struct SpeedReading {
  bool known = false;
  double bytesPerSec = 0;
};

// Samples at most every 0.2 s, smoothed; before the first sample a provisional
// bytes/elapsed is answered (not stored) once 0.15 s have passed.
[[nodiscard]] SpeedReading update_transfer_speed(SpeedEstimator& estimator, Clock::time_point now,
                                                 std::uint64_t bytes);

// None when unknown, below 1024 B/s or above seven days; 0 once done reaches total.
[[nodiscard]] std::optional<std::uint64_t> estimate_eta_seconds(std::uint64_t done,
                                                                std::uint64_t total, bool known,
                                                                double speed);

}  // namespace pixmoor::progress
