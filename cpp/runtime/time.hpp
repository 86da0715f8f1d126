// Timers: `sleep`, `with_timeout`, and the duration arithmetic our time limits share.
#pragma once

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <cstdint>
#include <optional>

#include "runtime/executor.hpp"

namespace tamberlind::runtime {

using Duration = std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

// Milliseconds as our messages print them: whole seconds * 1000 + nanoseconds / 1,000,000.
constexpr std::uint64_t duration_ms(Duration d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count() / 1'000'000);
}

// The deadline `d` from now, or nothing when now + d cannot be represented (no limit).
inline std::optional<Clock::time_point> deadline_after(Duration d) {
  const auto now = Clock::now();
  if (d > Clock::time_point::max() - now) return std::nullopt;
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

// Suspends the task for `d`; a duration past the clock's range sleeps for ever. Cancellable.
inline Task<> sleep(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  if (auto deadline = deadline_after(d)) {
    timer.expires_at(*deadline);
  } else {
    timer.expires_at(Clock::time_point::max());
  }
  co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {
// Runs `op` and keeps its value in `out`. Handing the value back through the co_spawn completion
// instead makes GCC 12 report maybe-uninitialized for move-only values such as lock guards
// (fatal in the -Werror sanitizer builds).
template <class T>
Task<> store_into(Task<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}

// Races `op` against a timer on the caller's strand: true when `op` finished, false when the
// timer ran out first and `op` was cancelled. If both finish together, `op` wins, so a value it
// produced is never thrown away. The timer's own wait takes part directly (not a `sleep` task):
// a cancelled timer then completes with an error code instead of unwinding a coroutine with an
// exception, which on the common path (the op wins) was a third of a call's cost.
inline Task<bool> race_timer(Task<> op, Duration d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_at(deadline_after(d).value_or(Clock::time_point::max()));
  auto [order, op_error, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(op), asio::experimental::deferred),
          timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (!op_error) co_return true;
  // The timer ran out first and the group cancelled `op`: its error is that cancellation.
  if (order[0] == 1 && !timer_error) co_return false;
  std::rethrow_exception(op_error);  // `op` failed, or the caller was cancelled
}
}  // namespace detail

// Runs `op` for at most `d`: its value, or nothing when the time ran out first (`op` is then
// cancelled). A limit past the clock's range means no limit.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> op, Duration d) {
  if (!deadline_after(d)) co_return std::optional<T>(co_await std::move(op));
  std::optional<T> value;
  co_await detail::race_timer(detail::store_into(std::move(op), value), d);
  co_return value;
}

// The same for an operation without a value: true when it finished in time.
inline Task<bool> with_timeout(Task<> op, Duration d) {
  if (!deadline_after(d)) {
    co_await std::move(op);
    co_return true;
  }
  co_return co_await detail::race_timer(std::move(op), d);
}

}  // namespace tamberlind::runtime
