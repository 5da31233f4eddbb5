#include "organizer/progress.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pixmoor::organizer {
namespace {

using namespace std::chrono;
using nlohmann::json;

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

TEST(ProgressPayload, WritesEveryKeyInOrderWithNullForAbsentValues) {
  OrganizeProgressTick tick;
  tick.stageTag = "hash";
  tick.fileName = "IMG_1.HEIC";
  tick.current = 0;
  tick.total = 1;
  const auto payload = to_json(organize_payload(true, tick, local_organize_band));
  EXPECT_EQ(
      payload.dump(),
      R"({"stage":"organize","percent":5,"current":0,"total":1,"message":"正在校验去重：IMG_1.HEIC",)"
      R"("bytesDone":0,"bytesTotal":null,"speedBytesPerSec":null,"etaSeconds":null,)"
      R"("currentFileBytesDone":0,"currentFileBytesTotal":null})");
  ProgressPayload odd;
  odd.speedBytesPerSec = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(to_json(odd)["speedBytesPerSec"].is_null());
}

TEST(ProgressPayload, PercentStaysInsideEachCallersBand) {
  struct Case {
    std::string stage;
    std::uint64_t current, total, done, bytes;
    bool backup;
    int percent;
    std::string message;
  } cases[] = {
      {"hash", 0, 1, 0, 0, false, 5, "Hashing & deduplicating: f"},
      {"hash", 1, 2, 50, 100, false, 28, "Hashing & deduplicating: f"},  // 22.5 rounds up
      {"hash", 9, 1, 0, 0, false, 50, "Hashing & deduplicating: f"},     // capped at 1
      {"copy", 1, 1, 100, 100, false, 95, "Organizing: f"},
      {"copy", 1, 4, 0, 0, false, 61, "Organizing: f"},
      {"hash", 1, 1, 100, 100, true, 85, "Hashing & deduplicating: f"},
      {"copy", 1, 2, 50, 100, true, 90, "Organizing: f"},
      {"copy", 2, 2, 100, 100, true, 94, "Organizing: f"},
      {"other", 0, 0, 0, 0, false, 50, "Organizing: f"},
  };
  for (const Case& c : cases) {
    OrganizeProgressTick tick;
    tick.stageTag = c.stage;
    tick.fileName = "f";
    tick.current = c.current;
    tick.total = c.total;
    tick.bytesDone = c.done;
    tick.bytesTotal = c.bytes;
    const ProgressPayload p =
        organize_payload(false, tick, c.backup ? backup_organize_band : local_organize_band);
    EXPECT_EQ(p.percent, c.percent) << c.stage << " " << c.current << "/" << c.total;
    EXPECT_EQ(p.message, c.message);
  }
}

TEST(PhaseThrottle, IsDueAtOnceThenEveryQuarterSecond) {
  const Clock::time_point t0 = Clock::now();
  PhaseThrottle throttle(t0);
  EXPECT_TRUE(throttle.due(t0));
  OrganizeProgressTick tick;
  tick.bytesTotal = 100;
  throttle.stamp(tick, t0);
  EXPECT_FALSE(throttle.due(t0 + 249ms));
  EXPECT_FALSE(throttle.due(t0 - 5s)) << "a clock running back counts as no time";
  EXPECT_TRUE(throttle.due(t0 + 250ms));
  EXPECT_EQ(tick.speed, std::nullopt);
  EXPECT_EQ(tick.eta, std::nullopt);
}

}  // namespace
}  // namespace pixmoor::organizer
