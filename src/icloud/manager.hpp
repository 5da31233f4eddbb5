#pragma once
// The shared state of the cloud account that start-up creates once and the cloud
// commands and the backup receive under "icloudMgr". Each is a small handle: copies
// share the same inner values.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "icloud/engine_run.hpp"
#include "platform/secret_mask.hpp"
#include "runtime/runtime.hpp"
#include "state/shared_state.hpp"

namespace pixmoor::icloud {

// A sign-in of the cloud downloader waiting for its 6-digit code: its parked engine run,
// whose input takes the code. It holds no password, only what keeps the password out of
// the code step's messages. Dropping it kills the engine's tree at once; whoever can
// wait stops the run first, so that the engine is gone when the caller goes on.
struct PendingIcloudAuth {
  EngineRun engine;
  std::string username;  // trimmed
  std::string domain;    // "cn" or "com"
  platform::SecretMask password_mask;
};

// The last known cloud total and the account (user name and domain) it belongs to.
struct IcloudCountCache {
  std::string username;
  std::string domain;
  std::uint64_t count = 0;
};

struct ICloudManager {
  std::shared_ptr<state::AsyncSlot<PendingIcloudAuth>> pending =
      std::make_shared<state::AsyncSlot<PendingIcloudAuth>>();
  std::shared_ptr<state::AsyncSlot<IcloudCountCache>> count_cache =
      std::make_shared<state::AsyncSlot<IcloudCountCache>>();
  // Grows with every cancel, so that a sign-in in flight learns that it was cancelled
  // and stops its engine instead of finishing or parking it.
  std::shared_ptr<std::atomic<std::uint64_t>> cancel_generation =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // The account itself (account file and cookie folder): held by a download for its
  // whole run and by a sign-out while it removes the account; signing in or out is
  // refused while a download holds it.
  std::shared_ptr<runtime::AsyncMutex> account = std::make_shared<runtime::AsyncMutex>();
};

}  // namespace pixmoor::icloud
