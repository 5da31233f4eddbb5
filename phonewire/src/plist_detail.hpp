/*
 * Gives the property list code two helpers: one builds an error result, the other wraps a typed
 * result as a Value.
 */
#pragma once

#include "phonewire/plist.hpp"

namespace phonewire::plist::detail {

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

template <typename T, typename F>
Result<Value> as_value(Result<T> result, F make) {
  if (!result) return std::unexpected(result.error());
  return make(*result);
}

}  // namespace phonewire::plist::detail
