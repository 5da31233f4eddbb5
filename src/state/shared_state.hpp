#pragma once
// Shared state objects that start-up creates once and commands receive by key.
// Each is a small handle: copies share the same inner value.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/runtime.hpp"

namespace pixmoor::state {

// The one busy flag of the long archive jobs (backup, organize, reorganize,
// place-view rebuild); taken by compare-and-set.
struct BackupActivityState {
  std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
};

// A value guarded by an asynchronous mutex that may be held across awaits.
template <class T>
struct AsyncSlot {
  runtime::AsyncMutex mutex;
  std::optional<T> value;
};

// A sign-in of the cloud downloader waiting for its 6-digit code.
struct PendingIcloudAuth {
  std::string username;
  std::string domain;
};

// The last known cloud total and the account it belongs to.
struct IcloudCountCache {
  std::string username;
  std::string domain;
  std::uint64_t total_items = 0;
};

struct ICloudManager {
  std::shared_ptr<AsyncSlot<PendingIcloudAuth>> pending =
      std::make_shared<AsyncSlot<PendingIcloudAuth>>();
  std::shared_ptr<AsyncSlot<IcloudCountCache>> count_cache =
      std::make_shared<AsyncSlot<IcloudCountCache>>();
};

}  // namespace pixmoor::state
