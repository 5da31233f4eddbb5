/*
 * Polls the list of attached phones and turns its changes, together with probes and reachability
 * checks, into health events. Each turn compares the new listing with the previous one kept in
 * WatchLoopState and takes one of three paths: phones changed, phones gone, or nothing changed.
 * Effects go through WatchWorld, which RealWorld binds to the device steps and the health
 * coordinator. The state carries over between turns, so turns must run one after another.
 */
#include "iphone/watch.hpp"

#include <algorithm>
#include <phonewire/lockdown.hpp>
#include <phonewire/provider.hpp>

#include "iphone/device_steps.hpp"

namespace pixmoor::iphone {
namespace {

// Stops at 255, because wrapping to 0 would put a counter back below its threshold.
void saturating_increment(std::uint8_t& counter) {
  if (counter < 255) ++counter;
}

bool has_usb(const DeviceListing& listing) {
  return std::ranges::any_of(listing.devices,
                             [](const ListedDevice& d) { return d.connectionType == kUsbLabel; });
}

void clear_connection(WatchLoopState& s) {
  s.last_connected = false;
  s.last_was_wifi = false;
  s.last_udid.reset();
}

// Stores before sending, so the stored state is already current when the receiver hears of it.
runtime::Task<void> publish(WatchWorld& world, PhoneHealth health) {
  co_await world.store(health);
  world.send(health);
}

// Counts a failed probe or check of a connected Wi-Fi phone; the third in a row
// reports the phone lost.
runtime::Task<void> count_wifi_failure(WatchLoopState& s, WatchWorld& world) {
  saturating_increment(s.wifi_failures);
  // Below the threshold nothing is sent and the connection fields stay, so the phone still counts
  // as connected and is checked again.
  if (s.wifi_failures < kWifiLostAfterFailures) co_return;
  s.wifi_failures = 0;
  clear_connection(s);
  co_await publish(world, disconnected_health(true));
}

// An empty udid becomes none, which lets check_device_reachable fall back to the selected phone.
std::optional<std::string> udid_if_any(const std::string& udid) {
  if (udid.empty()) return std::nullopt;
  return udid;
}

class RealWorld final : public WatchWorld {
 public:
  RealWorld(HealthEventSink send, state::BackupActivityState busy, HealthCoordinator coordinator,
            DeviceTiming timing)
      : send_(std::move(send)),
        busy_(std::move(busy)),
        coordinator_(std::move(coordinator)),
        timing_(timing) {}

  runtime::Task<DeviceListing> list() override { return list_available_devices(timing_); }
  bool busy() override { return busy_.busy->load(); }
  runtime::Task<PhoneHealth> probe() override { return coordinator_.probe_and_store(); }
  runtime::Task<bool> check_reachable(std::optional<std::string> udid) override {
    return check_device_reachable(std::move(udid), timing_);
  }
  runtime::Task<void> store(PhoneHealth health) override {
    return coordinator_.store(std::move(health));
  }
  void send(const PhoneHealth& health) override { send_(health); }
  runtime::Task<void> pause(Millis duration) override { return runtime::sleep_for(duration); }

 private:
  HealthEventSink send_;
  state::BackupActivityState busy_;
  HealthCoordinator coordinator_;
  DeviceTiming timing_;
};

}  // namespace

// Reduces a listing to a sorted set, so that a different order or a repeated entry does not count
// as a change.
ListingSignature listing_signature(const DeviceListing& listing) {
  ListingSignature signature;
  for (const ListedDevice& d : listing.devices)
    signature.emplace_back(d.udid, d.rank, d.connectionType);
  std::ranges::sort(signature, [](const auto& a, const auto& b) {
    return std::tie(std::get<1>(a), std::get<0>(a), std::get<2>(a)) <
           std::tie(std::get<1>(b), std::get<0>(b), std::get<2>(b));
  });
  // unique drops only adjacent repeats and therefore needs the sort above.
  signature.erase(std::unique(signature.begin(), signature.end()), signature.end());
  return signature;
}

runtime::Task<void> watch_turn(WatchLoopState& s, WatchWorld& world, DeviceTiming timing) {
  const DeviceListing listing = co_await world.list();
  // The first turn has no previous listing and so always counts as changed.
  const bool changed = !s.previous_listing ||
                       s.previous_listing->driverReachable != listing.driverReachable ||
                       listing_signature(*s.previous_listing) != listing_signature(listing);
  const bool empty = listing.devices.empty();

  if (changed && listing.driverReachable && !empty) {
    // True when the last USB entry went while other entries remain, as when a cable is pulled and
    // the phone stays listed over Wi-Fi.
    s.usb_gone = s.previous_listing && has_usb(*s.previous_listing) && !has_usb(listing);
    // While a long job runs the change waits: the previous listing stays, so the
    // change is seen again on the next turn.
    if (world.busy()) co_return;
    s.empty_grace_turns = 0;
    s.previous_listing = listing;
    s.stable_turns = 0;
    if (s.usb_gone) {
      co_await world.pause(timing.watch_usb_gone_wait);
      // A failure here reports the loss at once, without the count of failures in a row, and skips
      // the full probe.
      if (!co_await world.check_reachable(s.last_udid)) {
        s.wifi_failures = 0;
        clear_connection(s);
        co_await publish(world, disconnected_health(true));
        co_return;
      }
    }
    const PhoneHealth health = co_await world.probe();
    if (health.connected) {
      s.wifi_failures = 0;
      s.last_connected = true;
      s.last_was_wifi = health.connectionType == kWifiLabel;
      s.last_udid = udid_if_any(health.udid);
      // Sent without a store, since RealWorld's probe already goes through probe_and_store.
      world.send(health);
    } else if (s.last_connected && s.last_was_wifi) {
      // The failed health is not sent: a Wi-Fi phone may miss a probe without being shown as lost.
      co_await count_wifi_failure(s, world);
    } else {
      s.wifi_failures = 0;
      clear_connection(s);
      world.send(health);
    }
    co_return;
  }

  if (changed) {
    // A phone gone from an empty or unreachable listing is reported even during a job.
    if (s.last_connected && s.last_was_wifi && listing.driverReachable &&
        s.empty_grace_turns < kEmptyListingGraceTurns) {
      // The previous listing is left alone, so the next turn sees the same change and either uses
      // up another grace turn or reports the loss. A listing that fills again resets the count; an
      // unreachable driver gets no grace.
      ++s.empty_grace_turns;
      co_return;
    }
    s.empty_grace_turns = 0;
    s.previous_listing = listing;
    clear_connection(s);
    s.stable_turns = 0;
    s.wifi_failures = 0;
    co_await publish(world, disconnected_health(listing.driverReachable));
    co_return;
  }

  // During a job an unchanged turn does nothing, and its counters stand still.
  if (world.busy()) co_return;
  if (!empty) {
    s.empty_grace_turns = 0;
    saturating_increment(s.stable_turns);
    // A listed phone that is not connected gets a new probe only every kProbeEveryUnchangedTurns
    // turns, for instance after it has failed an earlier one.
    if (s.stable_turns >= kProbeEveryUnchangedTurns && !s.last_connected) {
      s.stable_turns = 0;
      const PhoneHealth health = co_await world.probe();
      s.last_connected = health.connected;
      s.last_was_wifi = health.connected && health.connectionType == kWifiLabel;
      s.last_udid = health.connected ? udid_if_any(health.udid) : std::nullopt;
      s.wifi_failures = 0;
      world.send(health);
      co_return;
    }
  } else {
    saturating_increment(s.stable_turns);
  }
  // An unchanged listing does not prove that a Wi-Fi phone still answers, so it is contacted from
  // time to time. The reset of stable_turns spaces these checks, and a success clears the failures
  // counted so far.
  if (s.last_connected && s.last_was_wifi && s.stable_turns >= kWifiCheckEveryTurns) {
    s.stable_turns = 0;
    if (co_await world.check_reachable(s.last_udid))
      s.wifi_failures = 0;
    else
      co_await count_wifi_failure(s, world);
  }
}

// Reachable means that at least one candidate accepts a lockdown connection within its limit; a
// failed listing counts as unreachable.
runtime::Task<bool> check_device_reachable(std::optional<std::string> udid, DeviceTiming timing) {
  const ConnectionPreference preference = load_connection_preference();
  auto listed = co_await list_mux_entries(timing.check_mux_connect, timing.check_list);
  if (!listed) co_return false;

  std::optional<std::string> wanted = nonblank_trimmed(udid);
  if (!wanted) wanted = read_selected_udid();
  // Strict whenever a phone is named, by the caller or by the stored selection.
  const bool strict = wanted.has_value();
  const phonewire::MuxAddress address = phonewire::resolve_mux_address();
  for (const MuxDevice& candidate :
       pin_device_candidates(std::move(*listed), preference, wanted, strict)) {
    const auto provider = phonewire::mux_device_to_provider(candidate, address);
    // Candidates are tried in turn, so their waits add up: with the default 5000 ms network limit,
    // two silent Wi-Fi entries take up to 10 seconds.
    auto connected =
        co_await timed_step(timing.check_lockdown_connect.pick(is_network(candidate.connection)),
                            phonewire::lockdown_connect(provider));
    if (connected) co_return true;
  }
  co_return false;
}

runtime::Task<void> device_watch_loop(HealthEventSink send, state::BackupActivityState busy,
                                      HealthCoordinator coordinator, DeviceTiming timing,
                                      std::stop_token stop) {
  RealWorld world(std::move(send), std::move(busy), std::move(coordinator), timing);
  WatchLoopState state;
  // The stop request is looked at only between rounds, so a turn under way and the sleep after it
  // finish first. The sleep comes on top of the turn's own duration.
  while (!stop.stop_requested()) {
    co_await watch_turn(state, world, timing);
    co_await runtime::sleep_for(timing.watch_turn);
  }
}

}  // namespace pixmoor::iphone
