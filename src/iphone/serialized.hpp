#pragma once
// Device work runs on a strand of its own. Every device step waits under a time limit
// (an operation raced against a timer); such a race is only safe when its two sides
// never run on two worker threads at once, so a whole probe, or one turn of the watch
// loop, keeps to one strand.

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <type_traits>

#include "runtime/runtime.hpp"

namespace pixmoor::iphone {

namespace detail {
// co_spawn needs a result it can default-construct; device results often are not.
template <class T>
runtime::Task<std::optional<T>> as_optional(runtime::Task<T> task) {
  co_return co_await std::move(task);
}
}  // namespace detail

template <class T>
runtime::Task<T> run_serialized(runtime::Task<T> task) {
  auto strand = asio::make_strand(runtime::executor());
  if constexpr (std::is_void_v<T>) {
    co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
  } else {
    std::optional<T> result =
        co_await asio::co_spawn(strand, detail::as_optional(std::move(task)), asio::use_awaitable);
    co_return std::move(*result);
  }
}

}  // namespace pixmoor::iphone
