/*
 * Checks how a coordinator decides between handing out its stored phone snapshot and running a
 * probe. The coordinators get a probe and a clock from the tests, so ages are set by hand and the
 * number of probes run is counted through shared state. The sequence number in a snapshot is that
 * count, which shows which probe produced it. Reads go through the reuse rule first, while forced
 * reads and device selection go straight to the probe.
 */
#include "iphone/coordinator.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "iphone/devices.hpp"

namespace pixmoor::iphone {
namespace {

using namespace std::chrono_literals;

PhoneHealth snapshot(bool connected, std::string type) {
  PhoneHealth h;
  h.connected = connected;
  h.connectionType = std::move(type);
  return h;
}

// The limit itself is excluded: 1999 ms is reused, 2000 ms is not. The longer Wi-Fi limit needs
// both a live connection and the exact text, so an unconnected snapshot that says Wi-Fi still
// expires at two seconds.
TEST(HealthCacheTest, ReuseAgeIsWholeSecondsUnderTwoOrFifteenForWifi) {
  const SteadyTime at{};
  const struct {
    const char* name;
    PhoneHealth health;
    std::chrono::milliseconds age;
    bool reused;
  } cases[] = {
      {"USB 1.9 s", snapshot(true, "USB"), 1900ms, true},
      {"USB 2.0 s", snapshot(true, "USB"), 2000ms, false},
      {"not connected 1.999 s", snapshot(false, ""), 1999ms, true},
      {"not connected Wi-Fi text 2 s", snapshot(false, "Wi-Fi"), 2000ms, false},
      {"Wi-Fi 14.9 s", snapshot(true, "Wi-Fi"), 14900ms, true},
      {"Wi-Fi 15 s", snapshot(true, "Wi-Fi"), 15000ms, false},
      {"other kind 2 s", snapshot(true, "Network 1E"), 2000ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cache_is_reusable({at, c.health}, at + c.age), c.reused);
  }
}

// Count and clock sit behind shared pointers because the coordinator keeps copies of the lambdas;
// the test can then advance the time and read the count from outside.
struct FakeProbe {
  std::shared_ptr<std::atomic<int>> probes = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<SteadyTime> now = std::make_shared<SteadyTime>();
  HealthCoordinator coordinator() const {
    return HealthCoordinator(
        [probes = probes, now = now]() -> runtime::Task<PhoneHealth> {
          PhoneHealth h = snapshot(true, "USB");
          h.seq = static_cast<std::uint64_t>(++*probes);
          *now += 300ms;  // the probe takes time; the entry's instant is after it
          co_return h;
        },
        [now = now] { return *now; });
  }
};

TEST(HealthCoordinatorTest, CachedSnapshotIsReusedUntilStaleUnlessForced) {
  FakeProbe fake;
  const HealthCoordinator coordinator = fake.coordinator();
  // Capturing by reference works here because the closure lives until block_on returns, after the
  // coroutine has finished.
  runtime::block_on([&]() -> runtime::Task<void> {
    EXPECT_EQ((co_await coordinator.snapshot(false)).seq, 1u);
    *fake.now += 1700ms;  // 1.7 s after the probe ended
    // The clock reads 2.0 s but the probe ended at 0.3 s, so the age is 1.7 s. An entry stamped at
    // the start of the probe would already be stale.
    EXPECT_EQ((co_await coordinator.snapshot(false)).seq, 1u) << "same snapshot, phone untouched";
    *fake.now += 300ms;
    EXPECT_EQ((co_await coordinator.snapshot(false)).seq, 2u);
    EXPECT_EQ((co_await coordinator.snapshot(true)).seq, 3u);
    // Storing runs no probe, so the count below stays at 3.
    co_await coordinator.store(snapshot(false, ""));
    EXPECT_FALSE((co_await coordinator.snapshot(false)).connected) << "a stored snapshot is reused";
  }());
  EXPECT_EQ(*fake.probes, 3);
}

TEST(HealthCoordinatorTest, SelectingStoresTheTrimmedChoiceAndAlwaysProbes) {
  FakeProbe fake;
  const HealthCoordinator coordinator = fake.coordinator();
  runtime::block_on([&]() -> runtime::Task<void> {
    // Fills the cache. The clock then moves only inside probes, so this entry is still fresh when
    // a phone is selected, and seq 3 at the end proves that both selections probed anyway.
    co_await coordinator.snapshot(false);
    co_await select_apple_device(coordinator, "  PHONE-2 \n");
    EXPECT_EQ(read_selected_udid(), "PHONE-2");
    co_await select_apple_device(coordinator, "   ");
    EXPECT_EQ(read_selected_udid(), std::nullopt);
    auto cached = co_await coordinator.cached();
    EXPECT_EQ(cached->health.seq, 3u);
  }());
  EXPECT_EQ(*fake.probes, 3);
}

TEST(HealthCoordinatorTest, CallerArrivingDuringAProbeGetsThatProbesSnapshot) {
  FakeProbe fake;
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  const HealthCoordinator coordinator(
      [probes = fake.probes, release, started]() -> runtime::Task<PhoneHealth> {
        *started = true;
        while (!*release) co_await runtime::sleep_for(1ms);
        PhoneHealth h;
        h.seq = static_cast<std::uint64_t>(++*probes);
        co_return h;
      },
      [now = fake.now] { return *now; });
  runtime::block_on([&]() -> runtime::Task<void> {
    // The detached task writes through pointers to these locals, so this coroutine must not end
    // before first_done is set, which is the task's last write.
    std::atomic<std::uint64_t> first = 0;
    std::atomic<bool> first_done = false;
    // Coroutine lambdas get what they use as parameters: captures would dangle.
    runtime::spawn_detached([](HealthCoordinator c, std::atomic<std::uint64_t>* seq,
                               std::atomic<bool>* done) -> runtime::Task<void> {
      *seq = (co_await c.probe_and_store()).seq;
      *done = true;
    }(coordinator, &first, &first_done));
    while (!*started) co_await runtime::sleep_for(1ms);
    *release = true;
    const PhoneHealth second = co_await coordinator.snapshot(false);
    while (!first_done) co_await runtime::sleep_for(1ms);
    EXPECT_EQ(second.seq, first.load());
  }());
  EXPECT_EQ(*fake.probes, 1);
}

}  // namespace
}  // namespace pixmoor::iphone
