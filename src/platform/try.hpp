#pragma once
// TRY(expression): evaluates a std::expected; on an error returns it from the enclosing
// function at once, otherwise yields the value (nothing for expected<void>). For plain
// functions; a coroutine uses CO_TRY, the same with co_return.
//
//   std::expected<Box, std::string> read_box(Cursor& c) {
//     auto width = TRY(c.u32());
//     auto height = TRY(c.u32());
//     return Box{width, height};
//   }
//
// CO_TRY's operand must not hold a co_await: GCC 12 stops with an internal compiler
// error on a co_await inside a statement expression. Await into a named local first,
// then hand CO_TRY that local (or test it by hand).
//
// The enclosing function's result must be constructible from std::unexpected of the
// error type. Built on a GNU statement expression, which GCC and Clang both accept.

#include <expected>
#include <utility>

#define PIXMOOR_TRY_WITH(leave, expression)                                            \
  ({                                                                                   \
    auto&& try_result_ = (expression);                                                 \
    if (!try_result_) [[unlikely]]                                                     \
      leave std::unexpected(std::forward<decltype(try_result_)>(try_result_).error()); \
    std::forward<decltype(try_result_)>(try_result_).value();                          \
  })

#define TRY(expression) PIXMOOR_TRY_WITH(return, expression)
#define CO_TRY(expression) PIXMOOR_TRY_WITH(co_return, expression)
