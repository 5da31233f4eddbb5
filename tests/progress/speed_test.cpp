/*
 * Checks the transfer speed estimate and the remaining time against tables worked out by hand. The
 * speed steps share one estimator and have to run in order, because a reading depends on the
 * samples stored before it. The time-left cases are independent of each other.
 */
#include "progress/speed.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pixmoor::progress {
namespace {

using namespace std::chrono;

TEST(SpeedEstimator, SamplesEveryFifthOfASecondAndSmoothsWithFactorPointThree) {
  const Clock::time_point t0{};
  SpeedEstimator s = SpeedEstimator::start(t0);
  struct Step {
    milliseconds at;
    std::uint64_t bytes;
    bool known;
    double speed;
  } steps[] = {
      {100ms, 1000, false, 0},     // too early even for a provisional value
      {150ms, 1500, true, 10000},  // provisional bytes/elapsed, not stored
      {199ms, 1990, true, 1990 / 0.199},
      {200ms, 2000, true, 10000},  // first sample
      {300ms, 5000, true, 10000},  // within 0.2 s of the last sample: stored value
      {400ms, 6000, true, 0.3 * 20000 + 0.7 * 10000},
  };
  // The step at 400 ms measures from the sample at 200 ms, not from the reading at 300 ms: 4000
  // bytes in 0.2 s are 20000 per second, and smoothing gives 6000 + 7000 = 13000.
  for (const Step& step : steps) {
    const SpeedReading r = update_transfer_speed(s, t0 + step.at, step.bytes);
    EXPECT_EQ(r.known, step.known) << step.at.count();
    EXPECT_NEAR(r.bytesPerSec, step.speed, 1e-6) << step.at.count();
  }

  SpeedEstimator idle = SpeedEstimator::start(t0);
  EXPECT_FALSE(update_transfer_speed(idle, t0 + 300ms, 0).known)
      << "a first sample without growth knows no speed";
  EXPECT_FALSE(update_transfer_speed(idle, t0 - 1s, 10).known) << "a clock running back";
}

TEST(TimeLeft, IsShownOnlyBetween1024BytesPerSecondAndSevenDays) {
  const double inf = std::numeric_limits<double>::infinity();
  // Seconds are rounded up: 10241 bytes at 1024 per second give 11. Finished work needs no speed
  // and gives 0, but a total of 0 gives nothing. Exactly 604800 seconds is still shown; one byte
  // more rounds up to 604801 and is not.
  struct Case {
    std::uint64_t done, total;
    bool known;
    double speed;
    std::optional<std::uint64_t> eta;
  } cases[] = {
      {0, 0, true, 5000, std::nullopt},
      {10, 10, false, 0, 0},
      {0, 10240, false, 2048, std::nullopt},
      {0, 10240, true, 1023.9, std::nullopt},
      {0, 10240, true, 1024, 10},
      {0, 10241, true, 1024, 11},
      {0, 604800ull * 1024, true, 1024, 604800},
      {0, 604800ull * 1024 + 1, true, 1024, std::nullopt},
      {0, 10, true, inf, std::nullopt},
      {0, 10, true, std::nan(""), std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(estimate_eta_seconds(c.done, c.total, c.known, c.speed), c.eta)
        << c.done << "/" << c.total << " at " << c.speed;
}

}  // namespace
}  // namespace pixmoor::progress
