#pragma once
// TRY(expression): evaluates a std::expected; on an error returns it from the enclosing
// function at once, otherwise yields the value (nothing for expected<void>). For plain
// functions only: a coroutine must still test and co_return its error itself.
//
//   std::expected<Box, std::string> read_box(Cursor& c) {
//     auto width = TRY(c.u32());
//     auto height = TRY(c.u32());
//     return Box{width, height};
//   }
//
// The enclosing function's result must be constructible from std::unexpected of the
// error type. Built on a GNU statement expression, which GCC and Clang both accept.

#include <expected>
#include <utility>

#define TRY(expression)                                                                 \
  ({                                                                                    \
    auto&& try_result_ = (expression);                                                  \
    if (!try_result_) [[unlikely]]                                                      \
      return std::unexpected(std::forward<decltype(try_result_)>(try_result_).error()); \
    std::forward<decltype(try_result_)>(try_result_).value();                           \
  })
