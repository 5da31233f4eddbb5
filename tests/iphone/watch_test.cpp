/*
 * Drives watch_turn one turn at a time against a scripted world and compares the ordered log of
 * what happened with the expected one. Each scenario owns a Harness whose WatchLoopState carries
 * over from turn to turn, so the place of a turn in the scenario matters as much as its input. The
 * script fixes the listing, the busy flag and the answers of probes and checks, and the fake world
 * logs the calls it receives. Pauses are logged but not waited for, so long runs of turns finish
 * at once.
 */
#include "iphone/watch.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace pixmoor::iphone {
namespace {

using Events = std::vector<std::string>;

// With `reachable` false the scenarios expect kInstall rather than kHint, although the device list
// is empty in both cases.
DeviceListing listing(std::vector<ListedDevice> devices, bool reachable = true) {
  return {std::move(devices), reachable};
}
ListedDevice usb(std::string udid, std::uint32_t id = 1) { return {std::move(udid), "USB", id, 0}; }
// The default number differs from the one in usb(), so one phone listed over both connections
// gives two entries that share a udid but not a device number.
ListedDevice wifi(std::string udid, std::uint32_t id = 2) {
  return {std::move(udid), "Wi-Fi", id, 1};
}

PhoneHealth connected(std::string udid, std::string type) {
  PhoneHealth h;
  h.connected = true;
  h.driverRunning = true;
  h.udid = std::move(udid);
  h.connectionType = std::move(type);
  return h;
}
// The message differs from the one in kHint, so a log shows whether a health came from a probe or
// was made by the loop itself.
PhoneHealth not_connected() {
  PhoneHealth h;
  h.driverRunning = true;
  h.errorMessage = "请在 iPhone 屏幕上点「信任此电脑」并输入锁屏密码。";
  return h;
}

std::string describe(const PhoneHealth& h) {
  if (h.connected) return "connected " + h.udid + " " + h.connectionType;
  return std::string(h.driverRunning ? "running" : "no driver") + ": " +
         h.errorMessage.value_or("");
}

// One turn of the world: what the listing shows, the busy flag, and what probes and
// checks during the turn answer, in order.
struct Turn {
  DeviceListing listing;
  bool busy = false;
  std::deque<PhoneHealth> probes = {};
  std::deque<bool> checks = {};
};

class ScriptedWorld final : public WatchWorld {
 public:
  Turn* turn = nullptr;
  Events events;

  runtime::Task<DeviceListing> list() override { co_return turn->listing; }
  bool busy() override { return turn->busy; }
  runtime::Task<PhoneHealth> probe() override {
    // Throwing on an empty script catches an extra probe at the call itself, while Harness::run
    // catches a missing one by finding leftovers.
    if (turn->probes.empty()) throw std::logic_error("unexpected probe");
    PhoneHealth h = turn->probes.front();
    turn->probes.pop_front();
    events.push_back("probe");
    co_return h;
  }
  runtime::Task<bool> check_reachable(std::optional<std::string> udid) override {
    if (turn->checks.empty()) throw std::logic_error("unexpected check");
    const bool reachable = turn->checks.front();
    turn->checks.pop_front();
    events.push_back("check " + udid.value_or("-"));
    co_return reachable;
  }
  runtime::Task<void> store(PhoneHealth health) override {
    events.push_back("store " + describe(health));
    co_return;
  }
  void send(const PhoneHealth& health) override { events.push_back("send " + describe(health)); }
  runtime::Task<void> pause(Millis duration) override {
    events.push_back("pause " + std::to_string(duration.count()));
    co_return;
  }
};

// Runs the turns in order and returns what happened, per turn index.
struct Harness {
  // Left untouched between runs: the counters and the last known phone live here, so a new
  // scenario needs a new Harness.
  WatchLoopState state;
  ScriptedWorld world;

  // `turn` is taken by value because the world pops answers off it. The world keeps a pointer to
  // this local copy, which is valid only until run returns, so the pointer is set again on each
  // call.
  Events run(Turn turn) {
    world.events.clear();
    world.turn = &turn;
    runtime::block_on(watch_turn(state, world, kDeviceTiming));
    EXPECT_TRUE(turn.probes.empty()) << "a scripted probe was not used";
    EXPECT_TRUE(turn.checks.empty()) << "a scripted check was not used";
    return world.events;
  }
  // Expects complete silence on each turn: no probe, check, store, send or pause. The script is
  // copied afresh for each run.
  void repeat(int turns, const Turn& turn) {
    for (int i = 0; i < turns; ++i) EXPECT_EQ(run(turn), Events{}) << "turn " << i;
  }
};

// Both texts are in the format of describe(), with the driver state before the colon. The
// scenarios expect them to be stored and then sent, whereas a health that came from a probe is
// only sent.
const std::string kHint = "running: 请用数据线连接 iPhone，或在已配对的同一 Wi-Fi 下唤醒手机。";
const std::string kInstall =
    "no driver: 未检测到苹果官方驱动服务（请安装微软商店免费版「Apple 设备」）。";

TEST(WatchTurnTest, FirstTurnWithoutPhonePublishesOnceThenStaysQuiet) {
  Harness h;
  EXPECT_EQ(h.run({listing({})}), (Events{"store " + kHint, "send " + kHint}));
  h.repeat(50, {listing({})});

  Harness no_driver;
  EXPECT_EQ(no_driver.run({listing({}, false)}), (Events{"store " + kInstall, "send " + kInstall}));
  no_driver.repeat(5, {listing({}, false)});
}

TEST(WatchTurnTest, PluggedUsbPhoneIsProbedOnceAndNeverChecked) {
  Harness h;
  h.run({listing({})});
  EXPECT_EQ(h.run({listing({usb("A")}), false, {connected("A", "USB")}}),
            (Events{"probe", "send connected A USB"}));
  h.repeat(100, {listing({usb("A")})});
  // The device number goes from 1 to 9 under the same udid. The script holds no probe, so treating
  // this as a change would throw.
  EXPECT_EQ(h.run({listing({usb("A", 9)})}), Events{}) << "a new device number is no change";
  EXPECT_EQ(h.run({listing({})}), (Events{"store " + kHint, "send " + kHint}));
}

TEST(WatchTurnTest, ListedPhoneThatCannotConnectIsProbedEveryFourthTurn) {
  Harness h;
  EXPECT_EQ(h.run({listing({usb("A")}), false, {not_connected()}}),
            (Events{"probe", "send " + describe(not_connected())}));
  // The period counts the probing turn itself: three silent turns, then a probe on the fourth.
  for (int round = 0; round < 3; ++round) {
    h.repeat(3, {listing({usb("A")})});
    EXPECT_EQ(h.run({listing({usb("A")}), false, {not_connected()}}),
              (Events{"probe", "send " + describe(not_connected())}));
  }
  // Trusting the computer shows on the next forced probe.
  h.repeat(3, {listing({usb("A")})});
  EXPECT_EQ(h.run({listing({usb("A")}), false, {connected("A", "USB")}}),
            (Events{"probe", "send connected A USB"}));
  h.repeat(8, {listing({usb("A")})});
}

TEST(WatchTurnTest, UsbUnpluggedWhileOnWifiChecksThenProbes) {
  Harness h;
  h.run({listing({usb("A"), wifi("A")}), false, {connected("A", "USB")}});
  // The phone was last seen on USB and only its Wi-Fi entry remains, so the loop waits 400 ms
  // before the check and probes only after the check succeeds.
  EXPECT_EQ(h.run({listing({wifi("A")}), false, {connected("A", "Wi-Fi")}, {true}}),
            (Events{"pause 400", "check A", "probe", "send connected A Wi-Fi"}));

  Harness lost;
  lost.run({listing({usb("A"), wifi("A")}), false, {connected("A", "USB")}});
  // A single failed check is enough here, with no probe and no count to three, unlike the periodic
  // checks of a phone that was already on Wi-Fi.
  EXPECT_EQ(lost.run({listing({wifi("A")}), false, {}, {false}}),
            (Events{"pause 400", "check A", "store " + kHint, "send " + kHint}));
}

TEST(WatchTurnTest, WifiPhoneSurvivesSixteenEmptyTurnsAndIsLostOnTheSeventeenth) {
  Harness h;
  h.run({listing({wifi("A")}), false, {connected("A", "Wi-Fi")}});
  h.repeat(16, {listing({})});
  EXPECT_EQ(h.run({listing({})}), (Events{"store " + kHint, "send " + kHint}));

  Harness blip;
  blip.run({listing({wifi("A")}), false, {connected("A", "Wi-Fi")}});
  blip.repeat(10, {listing({})});
  EXPECT_EQ(blip.run({listing({wifi("A")})}), Events{}) << "back before the grace ran out";
}

TEST(WatchTurnTest, WifiPhoneIsCheckedEveryFortiethTurnAndLostAfterThreeFailures) {
  Harness h;
  h.run({listing({wifi("A")}), false, {connected("A", "Wi-Fi")}});
  // 39 silent turns plus the checking one make a period of 40. One good check and three bad ones
  // put the loss on turn 160 after the first probe.
  h.repeat(39, {listing({wifi("A")})});
  EXPECT_EQ(h.run({listing({wifi("A")}), false, {}, {true}}), Events{"check A"});
  for (int failure = 1; failure <= 2; ++failure) {
    h.repeat(39, {listing({wifi("A")})});
    EXPECT_EQ(h.run({listing({wifi("A")}), false, {}, {false}}), Events{"check A"});
  }
  h.repeat(39, {listing({wifi("A")})});
  EXPECT_EQ(h.run({listing({wifi("A")}), false, {}, {false}}),
            (Events{"check A", "store " + kHint, "send " + kHint}));
  // No longer connected: the listed phone is probed every fourth turn again.
  h.repeat(3, {listing({wifi("A")})});
  EXPECT_EQ(h.run({listing({wifi("A")}), false, {not_connected()}}),
            (Events{"probe", "send " + describe(not_connected())}));
}

TEST(WatchTurnTest, FailedProbesOfAWifiPhoneShareTheFailureCount) {
  Harness h;
  h.run({listing({wifi("A")}), false, {connected("A", "Wi-Fi")}});
  // B joining, leaving and joining again changes the listing three times, and each change causes a
  // probe. The first two failures publish nothing, since A still counts as connected; the third
  // reaches the limit and yields the loop's own hint.
  EXPECT_EQ(h.run({listing({wifi("A"), wifi("B", 3)}), false, {not_connected()}}), Events{"probe"});
  EXPECT_EQ(h.run({listing({wifi("A")}), false, {not_connected()}}), Events{"probe"});
  EXPECT_EQ(h.run({listing({wifi("A"), wifi("B", 3)}), false, {not_connected()}}),
            (Events{"probe", "store " + kHint, "send " + kHint}));
}

TEST(WatchTurnTest, BusyFlagHoldsProbesButNotAVanishedPhone) {
  Harness h;
  h.run({listing({})});
  // Ten busy turns neither probe nor use up the change: the first idle turn with the same listing
  // still probes.
  h.repeat(10, {listing({usb("A")}), true});
  EXPECT_EQ(h.run({listing({usb("A")}), false, {connected("A", "USB")}}),
            (Events{"probe", "send connected A USB"}))
      << "the change waited for the job's end";

  // Losing the phone or the driver needs no probe, so both are published even while the busy flag
  // is set.
  EXPECT_EQ(h.run({listing({}), true}), (Events{"store " + kHint, "send " + kHint}));
  EXPECT_EQ(h.run({listing({}, false), true}), (Events{"store " + kInstall, "send " + kInstall}));
}

}  // namespace
}  // namespace pixmoor::iphone
