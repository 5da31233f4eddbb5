#pragma once

// Replies of the multiplexer and of lockdown: a property list, binary or XML,
// whose top level must be a dictionary.

#include <span>

#include "phonewire/error.hpp"
#include "phonewire/plist.hpp"

namespace phonewire::detail {

inline DeviceResult<plist::Dict> parse_reply_dict(std::span<const std::uint8_t> bytes) {
  auto value = plist::read(bytes);
  if (!value)
    return std::unexpected(
        DeviceLinkError::of(DeviceLinkErrorKind::plist_io, value.error().message));
  auto* dict = std::get_if<plist::Dict>(&value->storage);
  if (!dict)
    return std::unexpected(
        DeviceLinkError::of(DeviceLinkErrorKind::plist_io, "top level is not a dict"));
  return std::move(*dict);
}

}  // namespace phonewire::detail
