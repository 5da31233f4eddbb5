/*
 * Answers phone health queries from one shared cached result and probes when that is too old or a
 * fresh one is forced. The static coroutines take the shared state by shared_ptr, so it outlives
 * the coordinator that started them, and they reach the cache under its mutex.
 */
#include "iphone/coordinator.hpp"

#include "iphone/device_cache.hpp"
#include "iphone/devices.hpp"
#include "iphone/probe.hpp"

namespace pixmoor::iphone {

// Age is cut to whole seconds: 1.9 s counts as 1 and passes the limit of 2, while 2.0 s does not.
// A connected Wi-Fi phone gets 15.
bool cache_is_reusable(const HealthCache& cache, SteadyTime now) {
  const auto whole_seconds = std::chrono::floor<std::chrono::seconds>(now - cache.at).count();
  const bool wifi = cache.health.connected && cache.health.connectionType == "Wi-Fi";
  return whole_seconds < (wifi ? 15 : 2);
}

HealthCoordinator::HealthCoordinator()
    : HealthCoordinator([] { return probe_phone_health(cache_root()); },
                        [] { return std::chrono::steady_clock::now(); }) {}

HealthCoordinator::HealthCoordinator(Probe probe, Clock clock)
    : shared_(std::make_shared<Shared>()) {
  shared_->probe = std::move(probe);
  shared_->clock = std::move(clock);
}

runtime::Task<PhoneHealth> HealthCoordinator::snapshot_of(std::shared_ptr<Shared> shared,
                                                          bool force) {
  auto guard = co_await shared->mutex.lock();
  if (!force && shared->cache && cache_is_reusable(*shared->cache, shared->clock()))
    co_return shared->cache->health;
  // The lock is held during the probe, so callers arriving meanwhile wait and can reuse its
  // result.
  PhoneHealth health = co_await shared->probe();
  shared->cache = HealthCache{shared->clock(), health};
  co_return health;
}

runtime::Task<void> HealthCoordinator::store_into(std::shared_ptr<Shared> shared,
                                                  PhoneHealth health) {
  auto guard = co_await shared->mutex.lock();
  shared->cache = HealthCache{shared->clock(), std::move(health)};
}

runtime::Task<std::optional<HealthCache>> HealthCoordinator::cached_of(
    std::shared_ptr<Shared> shared) {
  auto guard = co_await shared->mutex.lock();
  co_return shared->cache;
}

runtime::Task<PhoneHealth> select_apple_device(HealthCoordinator coordinator, std::string udid) {
  // Written before probing, so the probe runs with the new selection stored.
  write_selected_udid(nonblank_trimmed(udid));
  co_return co_await coordinator.probe_and_store();
}

}  // namespace pixmoor::iphone
