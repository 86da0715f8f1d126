// Helpers for `std::expected`-based results: early return on failure, in plain functions and in
// coroutines.
#pragma once

#include <expected>
#include <utility>

namespace tamberlind::runtime {

// Stands in for "no value" in results of operations that only succeed or fail.
struct Unit {
  friend bool operator==(Unit, Unit) = default;
};

}  // namespace tamberlind::runtime

#define TAMBERLIND_CONCAT_INNER(a, b) a##b
#define TAMBERLIND_CONCAT(a, b) TAMBERLIND_CONCAT_INNER(a, b)

// `TRY(auto x, expr);` binds the value of the expected `expr`, or returns its error.
#define TAMBERLIND_TRY_IMPL(tmp, decl, expr, ret)        \
  auto tmp = (expr);                                     \
  if (!tmp) ret std::unexpected(std::move(tmp).error()); \
  decl = std::move(*tmp)

#define TRY(decl, expr) \
  TAMBERLIND_TRY_IMPL(TAMBERLIND_CONCAT(try_result_, __LINE__), decl, expr, return )

// The same inside a coroutine.
#define CO_TRY(decl, expr) \
  TAMBERLIND_TRY_IMPL(TAMBERLIND_CONCAT(try_result_, __LINE__), decl, expr, co_return )

// For results whose value is not needed.
#define TRY_VOID(expr)                                                                \
  do {                                                                                \
    auto try_void_result = (expr);                                                    \
    if (!try_void_result) return std::unexpected(std::move(try_void_result).error()); \
  } while (0)

#define CO_TRY_VOID(expr)                                                                \
  do {                                                                                   \
    auto try_void_result = (expr);                                                       \
    if (!try_void_result) co_return std::unexpected(std::move(try_void_result).error()); \
  } while (0)
