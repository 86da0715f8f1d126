/*
 * Counts how far each stream's reader has got and lets page calls wait for it. An item goes from
 * queued to handed over to done, and a waiter sleeps until done reaches the target read when its
 * wait began, or the backlog closes. Counters change under the mutex, and waiters are woken after
 * it is released.
 */
#include "python/event_order.hpp"

#include <utility>

namespace tamberlind::python {

void Backlog::handed() {
  std::lock_guard lock(mutex_);
  ++handed_;
}

void Backlog::dropped() {
  {
    std::lock_guard lock(mutex_);
    ++done_;
  }
  progress_.notify_waiters();
}

void Backlog::acknowledge() {
  {
    std::lock_guard lock(mutex_);
    if (handed_ == 0) return;
    // With 5 done and 2 handed over, this leaves 7 done and 0 handed, so a repeated call adds
    // nothing.
    done_ += std::exchange(handed_, 0);
  }
  progress_.notify_waiters();
}

void Backlog::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  progress_.notify_waiters();
}

runtime::Task<> Backlog::until_done(std::uint64_t target) {
  for (;;) {
    // Read before the counters are checked, so that progress made between the check and the wait
    // counts as newer than this generation and is not missed.
    const std::uint64_t generation = progress_.generation();
    {
      std::lock_guard lock(mutex_);
      if (closed_ || done_ >= target) co_return;
    }
    co_await progress_.wait_since(generation);
  }
}

void EventOrder::add(std::weak_ptr<Backlog> backlog) {
  std::lock_guard lock(mutex_);
  std::erase_if(backlogs_, [](const std::weak_ptr<Backlog>& b) { return b.expired(); });
  backlogs_.push_back(std::move(backlog));
}

bool EventOrder::empty() const {
  std::lock_guard lock(mutex_);
  return backlogs_.empty();
}

runtime::Task<> EventOrder::settled() {
  // Targets are read first, all at once: events queued while we wait are not waited for.
  std::vector<std::pair<std::shared_ptr<Backlog>, std::uint64_t>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& weak : backlogs_) {
      if (auto backlog = weak.lock()) targets.emplace_back(backlog, 0);
    }
  }
  // `sent()` is called after the list's lock is released; the shared pointers gathered above keep
  // the backlogs alive.
  for (auto& [backlog, target] : targets) target = backlog->sent();
  for (auto& [backlog, target] : targets) co_await backlog->until_done(target);
}

}  // namespace tamberlind::python
