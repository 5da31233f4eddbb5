#pragma once
// Every time limit of the phone code in one table. Steps that move data get longer
// limits over Wi-Fi; lockdown steps of the probe get shorter ones. Tests scale the
// table through `scaled`; nothing a user can set reaches it.

#include <chrono>

namespace pixmoor::iphone {

using Millis = std::chrono::milliseconds;

// A limit that depends on whether the phone is attached over the network.
struct PerLink {
  Millis network;
  Millis other;
  Millis pick(bool over_network) const { return over_network ? network : other; }
};

struct DeviceTiming {
  // The quick device listing.
  Millis list_connect{2000};
  Millis list_request{2000};

  // One AFC file step of a copy.
  Millis afc_open{15000};
  Millis afc_read{20000};
  Millis afc_close{3000};

  // Connecting to a phone for pulling files.
  Millis pull_mux_connect{3000};
  Millis pull_list{3000};
  PerLink pull_afc_connect{Millis{10000}, Millis{6000}};

  // The health probe.
  Millis probe_mux_connect{2000};
  Millis probe_list{2000};
  PerLink probe_lockdown_connect{Millis{4000}, Millis{5000}};
  Millis probe_pairing{4000};
  PerLink probe_start_session{Millis{4000}, Millis{5000}};
  Millis probe_get_value{4000};
  PerLink probe_afc_connect{Millis{7000}, Millis{6000}};
  Millis probe_file_info{5000};
  PerLink probe_db_pull{Millis{20000}, Millis{12000}};
  Millis probe_other_name_step{2000};

  // The device-watch loop and its reachability check.
  Millis watch_turn{500};
  Millis watch_usb_gone_wait{400};
  Millis check_mux_connect{2000};
  Millis check_list{2000};
  PerLink check_lockdown_connect{Millis{5000}, Millis{1500}};

  // Reading a pulled photo-library copy: SQLite's busy wait, and the budget after
  // which a read is interrupted so that a hostile database cannot hold a probe.
  Millis photos_busy_timeout{5000};
  Millis photos_read_budget{120000};

  // The same table with every limit multiplied by `factor` (never below 1 ms).
  DeviceTiming scaled(double factor) const;
};

inline constexpr DeviceTiming kDeviceTiming{};

}  // namespace pixmoor::iphone
