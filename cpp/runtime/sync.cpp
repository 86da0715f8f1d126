/*
 * Implements the notifier and the reader-writer lock on top of `detail::park`. Each object keeps
 * its state and a queue of waiters under its own mutex, and whoever takes a waiter off the queue
 * completes it after unlocking. The lock is handed over rather than competed for: `grant_locked`
 * records the new holder before that task resumes, so the guard built on resumption just takes
 * over what is already counted.
 */
#include "runtime/sync.hpp"

#include <algorithm>

namespace tamberlind::runtime {
namespace {
void complete_all(std::vector<detail::WaiterPtr>& waiters) {
  for (auto& w : waiters) w->complete();
}
}  // namespace

std::uint64_t Notify::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void Notify::notify_waiters() {
  std::list<detail::WaiterPtr> woken;
  {
    std::lock_guard lock(mutex_);
    // Counting and emptying the list in one locked step means a concurrent `wait_since` either
    // sees the new generation or is among the woken.
    ++generation_;
    woken.swap(waiters_);
  }
  for (auto& w : woken) w->complete();
}

// Not a coroutine: the generation is read when this is called, so a notification before the task
// is awaited still ends the wait.
Task<> Notify::wait() {
  return wait_since(generation());
}

Task<> Notify::wait_since(std::uint64_t generation) {
  auto enqueue = [this, generation](detail::WaiterPtr w) {
    std::lock_guard lock(mutex_);
    // If the caller read 4 and a notification made it 5, the wait is already satisfied and nothing
    // is queued.
    if (generation_ != generation) return false;
    waiters_.push_back(std::move(w));
    return true;
  };
  auto cancel = [this](const detail::WaiterPtr& w) {
    bool removed = false;
    {
      std::lock_guard lock(mutex_);
      auto it = std::find(waiters_.begin(), waiters_.end(), w);
      // A waiter no longer listed was taken by `notify_waiters`, which completes it.
      if (it != waiters_.end()) {
        waiters_.erase(it);
        removed = true;
      }
    }
    if (removed) w->complete(asio::error::operation_aborted);
  };
  // Named, not passed as temporaries: see detail::park.
  co_await detail::park(std::move(enqueue), std::move(cancel));
}

std::vector<detail::WaiterPtr> RwLock::grant_locked() {
  std::vector<detail::WaiterPtr> granted;
  // Needs `mutex_` held. With a free lock and read, read, write, read queued, both leading readers
  // are granted and the writer stops the loop; it gets the lock when `readers_` is back to 0.
  while (!queue_.empty() && !writer_) {
    Queued& head = queue_.front();
    if (head.write) {
      if (readers_ != 0) break;
      writer_ = true;
    } else {
      ++readers_;
    }
    granted.push_back(std::move(head.waiter));
    queue_.pop_front();
  }
  return granted;
}

Task<> RwLock::acquire(bool write) {
  // On a normal resumption the lock has been handed over to us by `grant_locked`.
  auto enqueue = [this, write](detail::WaiterPtr w) {
    std::lock_guard lock(mutex_);
    // Checked again because the lock may have been freed since the failed try. A non-empty queue
    // sends even a compatible reader to the back, which keeps arrival order.
    if (queue_.empty() && !writer_ && (!write || readers_ == 0)) {
      if (write) {
        writer_ = true;
      } else {
        ++readers_;
      }
      return false;
    }
    queue_.push_back({std::move(w), write});
    return true;
  };
  auto on_cancel = [this](const detail::WaiterPtr& w) { cancel(w); };
  // Named, not passed as temporaries: see detail::park.
  co_await detail::park(std::move(enqueue), std::move(on_cancel));
}

void RwLock::cancel(const detail::WaiterPtr& waiter) {
  std::vector<detail::WaiterPtr> granted;
  bool removed = false;
  {
    std::lock_guard lock(mutex_);
    // Not found means the lock was already granted; the task then resumes normally and its guard
    // releases it.
    auto it = std::find_if(queue_.begin(), queue_.end(),
                           [&](const Queued& q) { return q.waiter == waiter; });
    if (it != queue_.end()) {
      queue_.erase(it);
      removed = true;
      // A writer leaving the head may let the readers behind it in.
      granted = grant_locked();
    }
  }
  if (removed) waiter->complete(asio::error::operation_aborted);
  complete_all(granted);
}

// An uncontended lock is taken without parking: parking always goes through the task's
// executor, a trip through the scheduler that every page operation would otherwise pay.
Task<RwLock::ReadGuard> RwLock::read() {
  if (auto guard = try_read()) co_return std::move(*guard);
  co_await acquire(false);
  // `acquire` has already counted this reader, so the guard must not count it again.
  co_return ReadGuard(this);
}

Task<RwLock::WriteGuard> RwLock::write() {
  if (auto guard = try_write()) co_return std::move(*guard);
  co_await acquire(true);
  co_return WriteGuard(this);
}

std::optional<RwLock::ReadGuard> RwLock::try_read() {
  std::lock_guard lock(mutex_);
  if (writer_ || !queue_.empty()) return std::nullopt;
  ++readers_;
  return ReadGuard(this);
}

std::optional<RwLock::WriteGuard> RwLock::try_write() {
  std::lock_guard lock(mutex_);
  if (writer_ || readers_ != 0 || !queue_.empty()) return std::nullopt;
  writer_ = true;
  return WriteGuard(this);
}

void RwLock::release_read() {
  std::vector<detail::WaiterPtr> granted;
  {
    std::lock_guard lock(mutex_);
    // With a writer at the head, going from 2 readers to 1 grants nothing; going to 0 lets it in.
    --readers_;
    granted = grant_locked();
  }
  complete_all(granted);
}

void RwLock::release_write() {
  std::vector<detail::WaiterPtr> granted;
  {
    std::lock_guard lock(mutex_);
    // Cleared first, since `grant_locked` does nothing while a writer is recorded.
    writer_ = false;
    granted = grant_locked();
  }
  complete_all(granted);
}

}  // namespace tamberlind::runtime
