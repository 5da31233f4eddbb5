#pragma once
// The device-watch loop: lists the phones every turn and publishes a new snapshot
// whenever its conclusion about the phone changes.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>
#include <vector>

#include "iphone/coordinator.hpp"
#include "iphone/devices.hpp"
#include "iphone/health.hpp"
#include "iphone/records.hpp"
#include "iphone/timing.hpp"
#include "runtime/runtime.hpp"
#include "state/shared_state.hpp"

namespace pixmoor::iphone {

// Unchanged turns with a visible but unconnected phone between probes.
inline constexpr std::uint8_t kProbeEveryUnchangedTurns = 4;
// Unchanged turns between reachability checks of a connected Wi-Fi phone.
inline constexpr std::uint8_t kWifiCheckEveryTurns = 40;
// Failed probes or checks in a row after which a Wi-Fi phone counts as lost.
inline constexpr std::uint8_t kWifiLostAfterFailures = 3;
// Turns an empty listing is tolerated while a Wi-Fi phone is connected.
inline constexpr std::uint8_t kEmptyListingGraceTurns = 16;

using ListingSignature = std::vector<std::tuple<std::string, std::uint8_t, std::string>>;

// (UDID, rank, connection text) of each device, sorted and without repeats; the
// multiplexer's device number plays no part.
[[nodiscard]] ListingSignature listing_signature(const DeviceListing& listing);

struct WatchLoopState {
  std::optional<DeviceListing> previous_listing;
  std::optional<std::string> last_udid;
  bool last_connected = false;
  bool last_was_wifi = false;
  std::uint8_t stable_turns = 0;   // saturating
  std::uint8_t wifi_failures = 0;  // saturating
  std::uint8_t empty_grace_turns = 0;
  bool usb_gone = false;
};

// What a turn needs from the world around it.
class WatchWorld {
 public:
  virtual ~WatchWorld() = default;
  virtual runtime::Task<DeviceListing> list() = 0;
  virtual bool busy() = 0;
  // A probe under the coordinator's lock, never reusing the cache, always stored.
  virtual runtime::Task<PhoneHealth> probe() = 0;
  virtual runtime::Task<bool> check_reachable(std::optional<std::string> udid) = 0;
  virtual runtime::Task<void> store(PhoneHealth health) = 0;
  // Sends "device-health-changed"; delivery failures are the sender's to ignore.
  virtual void send(const PhoneHealth& health) = 0;
  virtual runtime::Task<void> pause(Millis duration) = 0;
};

// One turn of the loop, without its closing sleep.
[[nodiscard]] runtime::Task<void> watch_turn(WatchLoopState& state, WatchWorld& world,
                                             DeviceTiming timing);

// Multiplexer, device list and one lockdown connection (no session) to the given or
// selected phone, pinned to it when one is known.
[[nodiscard]] runtime::Task<bool> check_device_reachable(std::optional<std::string> udid,
                                                         DeviceTiming timing = kDeviceTiming);

// Runs turns every `timing.watch_turn` until `stop` is requested (the program never
// requests it: the loop lives as long as the process).
[[nodiscard]] runtime::Task<void> device_watch_loop(HealthEventSink send,
                                                    state::BackupActivityState busy,
                                                    HealthCoordinator coordinator,
                                                    DeviceTiming timing, std::stop_token stop = {});

}  // namespace pixmoor::iphone
