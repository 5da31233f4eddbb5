#pragma once
// What the benchmarks measure besides wall time.

#include <sys/resource.h>

namespace pixmoor::bench {

// The largest resident set this process has had so far, in KiB.
inline long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace pixmoor::bench
