/*
 * Checks how a progress tick becomes the payload shown to the user, and how often one is due. The
 * stage and the share of work done are mapped into a percent band chosen by the caller, and the
 * throttle spaces out the updates. Time points are passed in, so no test has to sleep.
 */
#include "organizer/progress.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace pixmoor::organizer {
namespace {

using namespace std::chrono;
using progress::Clock;
using progress::ProgressPayload;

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
  // JSON has no infinity, so such a speed has to be written as null.
  odd.speedBytesPerSec = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(to_json(odd)["speedBytesPerSec"].is_null());
}

TEST(ProgressPayload, PercentStaysInsideEachCallersBand) {
  // Without a byte total the file count gives the share: "copy" at 1 of 4 is a quarter of the way
  // from 50 to 95, 11.25, which gives 61. When both totals are zero the share is zero, and an
  // unknown stage is treated like "copy", so "other" gives 50.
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
  // Stamping starts the quarter second. It is also the first stamp, made at the starting instant,
  // so no time has passed from which to work out a speed or a remaining time, and both stay empty.
  throttle.stamp(tick, t0);
  EXPECT_FALSE(throttle.due(t0 + 249ms));
  EXPECT_FALSE(throttle.due(t0 - 5s)) << "a clock running back counts as no time";
  EXPECT_TRUE(throttle.due(t0 + 250ms));
  EXPECT_EQ(tick.speed, std::nullopt);
  EXPECT_EQ(tick.eta, std::nullopt);
}

}  // namespace
}  // namespace pixmoor::organizer
