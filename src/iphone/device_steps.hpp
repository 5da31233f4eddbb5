#pragma once
// What every conversation with a phone is made of: device steps under their time limits,
// starting with the multiplexer's device list.

#include <expected>
#include <optional>
#include <phonewire/error.hpp>
#include <phonewire/usbmuxd.hpp>
#include <type_traits>
#include <utility>
#include <vector>

#include "iphone/timing.hpp"
#include "runtime/runtime.hpp"

namespace pixmoor::iphone {

// A timed step's failure: the link's own error, or none when the limit elapsed. An
// abandoned step leaves its session without a stream, so every later step on it
// fails at once instead of reading a late reply.
struct TimedStepError {
  std::optional<phonewire::DeviceLinkError> error;
  [[nodiscard]] bool timed_out() const { return !error; }
};
template <class T>
using Timed = std::expected<T, TimedStepError>;

// Runs one device step under its limit and folds the two ways it can fail into one.
// The limit's race keeps the step and its timer on one strand; nothing else about a
// device conversation needs one, since each is a single coroutine.
template <class T>
[[nodiscard]] runtime::Task<Timed<T>> timed_step(Millis limit,
                                                 runtime::Task<phonewire::DeviceResult<T>> step) {
  auto result = co_await runtime::with_timeout(limit, std::move(step));
  if (!result) co_return std::unexpected(TimedStepError{});
  if (!*result) co_return std::unexpected(TimedStepError{std::move(result->error())});
  if constexpr (std::is_void_v<T>) {
    co_return Timed<void>{};
  } else {
    co_return std::move(**result);
  }
}

// Where listing the multiplexer's devices stopped: connecting to it, or the list request.
struct MuxListingError {
  enum class Stage { connect, list };
  Stage stage;
  TimedStepError step;
};

// Connects to the multiplexer, asks for its entries and closes the connection again:
// the listing is all that connection is for.
[[nodiscard]] runtime::Task<std::expected<std::vector<phonewire::MuxDevice>, MuxListingError>>
list_mux_entries(Millis connect_limit, Millis list_limit);

}  // namespace pixmoor::iphone
