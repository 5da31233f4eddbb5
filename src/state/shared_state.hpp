#pragma once
// Shared state objects that start-up creates once and commands receive by key.
// Each is a small handle: copies share the same inner value.

#include <atomic>
#include <memory>
#include <optional>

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

}  // namespace pixmoor::state
