#pragma once
// Every time limit of the driver set-up and the diagnostics export in one table. Tests
// scale the table through `scaled`; nothing a user can set reaches it.

#include <chrono>

namespace pixmoor::driver {

using Millis = std::chrono::milliseconds;

struct DriverTiming {
  // The package query, from its start to its exit with both streams read.
  Millis package_query{6000};
  // The whole winget run.
  Millis winget_run{360000};
  // After winget has exited, how long its output may still take to drain.
  Millis winget_drain{10000};
  // The ticker's pause, and the length of the second it counts in its texts.
  Millis tick{5000};
  Millis second{1000};
  // Between opening the app and looking at the service again.
  Millis activation_pause{2000};
  // The file manager's answer over the session bus.
  Millis reveal_answer{3000};
  // Reading the shape of a photo-library copy: SQLite's busy wait and the budget after
  // which a hostile file is cut short.
  Millis schema_busy_timeout{5000};
  Millis schema_read_budget{10000};

  // The same table with every limit multiplied by `factor` (never below 1 ms).
  DriverTiming scaled(double factor) const;
};

inline constexpr DriverTiming kDriverTiming{};

// The table the program runs with: the defaults, shortened by the factor in
// PIXMOOR_DRIVER_TIME_SCALE when it is a number above 0 and below 1, so that the tests
// of the whole program can reach every limit quickly. Nothing can lengthen a limit.
DriverTiming driver_timing_from_environment();

}  // namespace pixmoor::driver
