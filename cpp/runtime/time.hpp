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
template <class T>
Task<std::optional<T>> into_optional(Task<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}
inline Task<bool> into_flag(Task<> op) {
  co_await std::move(op);
  co_return true;
}

// Races `op` against a timer on the caller's strand. A value that `op` produced is never thrown
// away: if both finish together, the value wins over the timer.
template <class T>
Task<std::optional<T>> race_timer(Task<std::optional<T>> op, Duration d) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, op_error, value, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(op), asio::experimental::deferred),
          asio::co_spawn(ex, sleep(d), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  if (!op_error && value) co_return std::move(value);
  if (op_error) std::rethrow_exception(op_error);  // cancelled from outside, or a bug
  if (timer_error) std::rethrow_exception(timer_error);
  co_return std::nullopt;
}
}  // namespace detail

// Runs `op` for at most `d`: its value, or nothing when the time ran out first (`op` is then
// cancelled). A limit past the clock's range means no limit.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> op, Duration d) {
  if (!deadline_after(d)) co_return std::optional<T>(co_await std::move(op));
  co_return co_await detail::race_timer(detail::into_optional(std::move(op)), d);
}

// The same for an operation without a value: true when it finished in time.
inline Task<bool> with_timeout(Task<> op, Duration d) {
  if (!deadline_after(d)) {
    co_await std::move(op);
    co_return true;
  }
  auto done = co_await detail::race_timer(
      detail::into_optional(detail::into_flag(std::move(op))), d);
  co_return done.has_value();
}

}  // namespace tamberlind::runtime
