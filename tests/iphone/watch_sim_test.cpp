// The device-watch loop on its own, with scaled time, against the simulated phone.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "iphone/coordinator.hpp"
#include "iphone/health.hpp"
#include "iphone/preference.hpp"
#include "iphone/probe.hpp"
#include "iphone/watch.hpp"
#include "sim_support.hpp"

namespace pixmoor::iphone {
namespace {

using namespace testing;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kUdid = "00008110-001A2B3C4D5E";
const std::string kTrustText = "请在 iPhone 屏幕上点「信任此电脑」并输入锁屏密码。";

// Collects the snapshots published by the loop while the test searches them from its own thread,
// so each access takes the mutex. Events are only ever appended, which keeps an index returned by
// wait_for valid for later searches.
class EventLog {
 public:
  void add(const PhoneHealth& h) {
    std::lock_guard lock(mutex_);
    events_.push_back(h);
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  // Waits (bounded) for an event after `from` that matches; returns its index.
  template <class Pred>
  std::optional<std::size_t> wait_for(std::size_t from, Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        // The lock ends with this inner block, before the sleep, so the loop can add events
        // between two searches.
        std::lock_guard lock(mutex_);
        for (std::size_t i = from; i < events_.size(); ++i)
          if (pred(events_[i])) return i;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::vector<PhoneHealth> events_;
};

bool connected_over(const PhoneHealth& h, const char* type) {
  return h.connected && h.connectionType == type && h.udid == kUdid;
}
// Requires a disconnected snapshot as well as the text, so a connected phone reporting the same
// message does not match.
bool says(const PhoneHealth& h, std::string_view text) {
  return !h.connected && h.errorMessage == text;
}

TEST(WatchLoopSimTest, PublishesPlugUnplugTrustAndWifiLossByItselfAndHoldsProbesWhileBusy) {
  if (!phonewire::testing::python3_available()) GTEST_SKIP() << "python3 is needed";
  set_connection_preference_from("auto");
  TempDir files, cache;
  serve_photos_db(files.path(), photos_fixtures() / "main.sqlite");
  Simulator simulator(json{{"phones", {phone(kUdid, {usb_attachment(1)}, files.path())}}});
  // Each call replaces the whole control file, so a condition such as "trusted" or "unreachable"
  // has to be passed again in `extra` or it lapses.
  const auto attach = [&](json attachments, json extra = json::object()) {
    json control = {{"attachments", {{kUdid, std::move(attachments)}}}};
    control.update(extra);
    simulator.set_control(control);
  };
  // The scenario starts with the phone on USB; taking it off before the loop runs makes the first
  // snapshot the one asking for a phone.
  attach(json::array());

  const DeviceTiming timing = kDeviceTiming.scaled(0.1);
  const HealthCoordinator coordinator(
      [root = cache.path(), timing] { return probe_phone_health(root, timing); },
      [] { return std::chrono::steady_clock::now(); });
  // The loop gets a copy of this state, but the flag is reached through a pointer, so the test can
  // switch it while the loop runs.
  state::BackupActivityState busy;
  auto log = std::make_shared<EventLog>();
  std::stop_source stop;
  std::atomic<bool> finished = false;
  // Everything is passed as a parameter because a coroutine copies its parameters into its own
  // frame. Captures would stay in the lambda object, a temporary that is gone after this statement
  // while the loop still runs.
  runtime::spawn_detached([](HealthEventSink sink, state::BackupActivityState busy,
                             HealthCoordinator coordinator, DeviceTiming timing,
                             std::stop_token token,
                             std::atomic<bool>* finished) -> runtime::Task<void> {
    co_await device_watch_loop(std::move(sink), std::move(busy), std::move(coordinator), timing,
                               token);
    *finished = true;
  }([log](const PhoneHealth& h) { log->add(h); }, busy, coordinator, timing, stop.get_token(),
    &finished));

  auto at = log->wait_for(0, [](auto& h) { return says(h, kConnectPhoneHint); });
  ASSERT_TRUE(at) << "the run's first snapshot";

  attach({usb_attachment(1)});
  // Searching from one past the last match keeps an older snapshot from satisfying a later step.
  at = log->wait_for(*at + 1, [](auto& h) { return connected_over(h, "USB"); });
  ASSERT_TRUE(at) << "plugged in";

  attach(json::array());
  at = log->wait_for(*at + 1, [](auto& h) { return says(h, kConnectPhoneHint); });
  ASSERT_TRUE(at) << "unplugged";

  attach({usb_attachment(1)}, {{"trusted", {{kUdid, false}}}});
  at = log->wait_for(*at + 1, [](auto& h) { return says(h, kTrustText); });
  ASSERT_TRUE(at) << "not trusted";
  attach({usb_attachment(1)}, {{"trusted", {{kUdid, true}}}});
  at = log->wait_for(*at + 1, [](auto& h) { return connected_over(h, "USB"); });
  ASSERT_TRUE(at) << "trusted on the phone, found by the loop's own probe";

  // The cable comes out while the phone stays on Wi-Fi: checked, then probed.
  attach({usb_attachment(1), wifi_attachment(2)});
  // The attachment with both links is replaced at once, so the loop may or may not have seen it;
  // either way the phone must end up on Wi-Fi.
  attach({wifi_attachment(2)});
  at = log->wait_for(*at + 1, [](auto& h) { return connected_over(h, "Wi-Fi"); });
  ASSERT_TRUE(at) << "on Wi-Fi";

  // Still listed but out of reach: lost after three failed checks, forty turns apart.
  attach({wifi_attachment(2)}, {{"unreachable", {2}}});
  at = log->wait_for(*at + 1, [](auto& h) { return says(h, kConnectPhoneHint); });
  ASSERT_TRUE(at) << "Wi-Fi lost";

  // A long job holds the loop's probes back until it ends.
  attach(json::array());
  busy.busy->store(true);
  // The current size is the index of the next event, so the search after the job starts exactly
  // here, without adding one.
  const std::size_t before_job = log->size();
  const int lockdown_before = simulator.count("lockdown_request");
  attach({usb_attachment(1)});
  const auto listings = [&] {
    return simulator.count("mux_request", "MessageType", "ListDevices");
  };
  // Ten more device listings prove that the loop kept turning during the job. Without that wait,
  // an unchanged lockdown count could simply mean that it had not yet noticed the phone.
  for (const int seen = listings(); listings() < seen + 10;) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(simulator.count("lockdown_request"), lockdown_before) << "no probe during the job";
  busy.busy->store(false);
  at = log->wait_for(before_job, [](auto& h) { return connected_over(h, "USB"); });
  ASSERT_TRUE(at) << "probed once the job ended";

  // The coroutine sets `finished` after the loop returns, and that flag is a local of this test,
  // so the end of the test waits for it.
  stop.request_stop();
  while (!finished) std::this_thread::sleep_for(10ms);
}

}  // namespace
}  // namespace pixmoor::iphone
