// The one way our primitives park a coroutine. A parked coroutine is a `Waiter` that its owner
// (a lock, a channel, a notify) keeps in its own queue under its own mutex; whoever removes it
// from that queue completes it, so it is completed exactly once.
//
// Completion never resumes the coroutine inline: it is posted to the coroutine's own executor
// (its strand), because resuming on the notifying thread would run the coroutine on the wrong
// thread. Cancellation (Asio per-operation cancellation, emitted on the task's strand) asks the
// owner to take the waiter out of its queue; if the owner already handed it what it waited for,
// the cancellation is a no-op and the coroutine resumes normally, so a lock granted at the same
// moment is never lost: the coroutine receives its guard and releases it as it unwinds.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <system_error>
#include <utility>

namespace tamberlind::runtime::detail {

class Waiter {
 public:
  explicit Waiter(std::move_only_function<void(std::error_code)> resume)
      : resume_(std::move(resume)) {}

  // Resumes the parked coroutine with `ec` (empty: it got what it waited for). Call once.
  void complete(std::error_code ec = {}) {
    auto resume = std::move(resume_);
    resume(ec);
  }

 private:
  std::move_only_function<void(std::error_code)> resume_;
};

using WaiterPtr = std::shared_ptr<Waiter>;

// Parks the calling coroutine.
// - `enqueue(WaiterPtr)` runs first, inside the owner's logic: it returns false when the wait is
//   already satisfied (no suspension happens), or true after putting the waiter in its queue.
// - `cancel(const WaiterPtr&)` runs when the wait is cancelled: if the waiter is still queued it
//   removes it and completes it with `asio::error::operation_aborted`; otherwise it does nothing.
// A cancelled wait throws `asio::system_error(operation_aborted)`, unwinding the task.
//
// Callers name their lambdas and pass them with std::move (see the GCC 12 caveat in executor.hpp).
template <class Enqueue, class Cancel>
asio::awaitable<void> park(Enqueue enqueue, Cancel cancel) {
  auto initiate = [enqueue = std::move(enqueue), cancel = std::move(cancel)](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<Waiter>([h = std::move(handler)](std::error_code ec) mutable {
      auto ex = asio::get_associated_executor(h);
      asio::post(ex, [h = std::move(h), ec]() mutable {
        // Cleared on the task's strand, where cancellation is emitted, so the two never race.
        asio::get_associated_cancellation_slot(h).clear();
        std::move(h)(ec);
      });
    });
    // The hook goes in before the waiter is visible to other threads: once queued it may be
    // completed at any moment, and the completion clears the slot.
    if (slot.is_connected()) {
      auto hook = [waiter, cancel](asio::cancellation_type_t type) {
        if (type != asio::cancellation_type::none) cancel(waiter);
      };
      slot.template emplace<decltype(hook)>(std::move(hook));
    }
    if (!enqueue(waiter)) waiter->complete();
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
      std::move(initiate), asio::use_awaitable);
}

}  // namespace tamberlind::runtime::detail
