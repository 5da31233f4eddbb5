#pragma once
// The shared phone snapshot: the last one stored, the rule for reusing it, and the lock
// that lets only one probe run at a time.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "iphone/records.hpp"
#include "runtime/runtime.hpp"

namespace pixmoor::iphone {

using SteadyTime = std::chrono::steady_clock::time_point;

struct HealthCache {
  SteadyTime at;
  PhoneHealth health;
};

// Reuse while younger, in whole seconds, than 15 for a snapshot connected over "Wi-Fi"
// and 2 for any other.
bool cache_is_reusable(const HealthCache& cache, SteadyTime now);

// A handle: copies share the one cache, lock, probe and clock.
class HealthCoordinator {
 public:
  using Probe = std::function<runtime::Task<PhoneHealth>()>;
  using Clock = std::function<SteadyTime()>;

  // Probes the phone into the app data folder's cache; the steady clock.
  HealthCoordinator();
  HealthCoordinator(Probe probe, Clock clock);

  // The cached snapshot when the reuse rule allows it and `force` is false, else a
  // fresh probe, stored with the instant after it returned. Holds the lock throughout.
  runtime::Task<PhoneHealth> snapshot(bool force) const { return snapshot_of(shared_, force); }
  // Always probes and stores.
  runtime::Task<PhoneHealth> probe_and_store() const { return snapshot(true); }
  // Replaces the entry with the snapshot and the current instant.
  runtime::Task<void> store(PhoneHealth health) const {
    return store_into(shared_, std::move(health));
  }
  runtime::Task<std::optional<HealthCache>> cached() const { return cached_of(shared_); }

 private:
  struct Shared {
    runtime::AsyncMutex mutex;
    std::optional<HealthCache> cache;
    Probe probe;
    Clock clock;
  };
  // The coroutines own a reference to the shared part, so the handle they were
  // started from may go away before they run.
  static runtime::Task<PhoneHealth> snapshot_of(std::shared_ptr<Shared> shared, bool force);
  static runtime::Task<void> store_into(std::shared_ptr<Shared> shared, PhoneHealth health);
  static runtime::Task<std::optional<HealthCache>> cached_of(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
};

// Makes `udid` (trimmed; blank clears) the selected phone, then probes and stores.
// The caller sends the event once this returns, after the lock is released.
runtime::Task<PhoneHealth> select_apple_device(HealthCoordinator coordinator, std::string udid);

}  // namespace pixmoor::iphone
