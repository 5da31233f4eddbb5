/*
 * Fetches the multiplexer's device list in two separately timed steps, tagging a failure with the
 * step it came from so that a caller can tell an unreachable multiplexer from a failed request.
 */
#include "iphone/device_steps.hpp"

namespace pixmoor::iphone {

runtime::Task<std::expected<std::vector<phonewire::MuxDevice>, MuxListingError>> list_mux_entries(
    Millis connect_limit, Millis list_limit) {
  using Stage = MuxListingError::Stage;
  auto client = co_await timed_step(connect_limit, phonewire::mux_connect_default());
  if (!client)
    co_return std::unexpected(MuxListingError{Stage::connect, std::move(client.error())});
  auto listed = co_await timed_step(list_limit, phonewire::mux_list_devices(*client));
  if (!listed) co_return std::unexpected(MuxListingError{Stage::list, std::move(listed.error())});
  co_return std::move(*listed);
}

}  // namespace pixmoor::iphone
