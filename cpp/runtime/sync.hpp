// Async primitives for the few places that must wait while holding or awaiting something:
// `Notify` (wake the current waiters), `RwLock` (fair reader-writer lock) and `Mutex`.
// Every wait is cancellable and FIFO. State that is only read or updated in one step belongs
// behind a plain std::mutex instead.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/executor.hpp"
#include "runtime/wait.hpp"

namespace tamberlind::runtime {

// Wakes the tasks waiting at the moment of `notify_waiters`, and no later ones. To wait without
// missing a notification that lands between checking a condition and waiting, read
// `generation()` before checking and pass it to `wait_since`.
class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  std::uint64_t generation() const;

  // Wakes every current waiter.
  void notify_waiters();

  // Waits for the next `notify_waiters`.
  Task<> wait();

  // Returns at once if `notify_waiters` ran since `generation` was read; otherwise waits for it.
  Task<> wait_since(std::uint64_t generation);

 private:
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::list<detail::WaiterPtr> waiters_;
};

// A fair reader-writer lock: waiters are served in arrival order, and a waiting writer holds back
// every reader that comes after it, so writers are never starved.
class RwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    ReadGuard(ReadGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& o) noexcept {
      if (this != &o) {
        unlock();
        lock_ = std::exchange(o.lock_, nullptr);
      }
      return *this;
    }
    ~ReadGuard() { unlock(); }
    void unlock() {
      if (auto* l = std::exchange(lock_, nullptr)) l->release_read();
    }
    explicit operator bool() const { return lock_ != nullptr; }

   private:
    friend class RwLock;
    explicit ReadGuard(RwLock* lock) : lock_(lock) {}
    RwLock* lock_ = nullptr;
  };

  class WriteGuard {
   public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& o) noexcept {
      if (this != &o) {
        unlock();
        lock_ = std::exchange(o.lock_, nullptr);
      }
      return *this;
    }
    ~WriteGuard() { unlock(); }
    void unlock() {
      if (auto* l = std::exchange(lock_, nullptr)) l->release_write();
    }
    explicit operator bool() const { return lock_ != nullptr; }

   private:
    friend class RwLock;
    explicit WriteGuard(RwLock* lock) : lock_(lock) {}
    RwLock* lock_ = nullptr;
  };

  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  Task<ReadGuard> read();
  Task<WriteGuard> write();

  // A read lock now, or nothing while a writer holds the lock or waits for it.
  std::optional<ReadGuard> try_read();
  // The write lock now, or nothing while anyone holds the lock or waits for it.
  std::optional<WriteGuard> try_write();

 private:
  struct Queued {
    detail::WaiterPtr waiter;
    bool write;
  };

  void release_read();
  void release_write();
  Task<> acquire(bool write);
  void cancel(const detail::WaiterPtr& waiter);
  // Grants the lock to the waiters at the head of the queue that can have it now; they are
  // completed by the caller after it unlocks `mutex_`.
  std::vector<detail::WaiterPtr> grant_locked();

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::list<Queued> queue_;
};

// A FIFO async mutex.
class Mutex {
 public:
  using Guard = RwLock::WriteGuard;

  Task<Guard> lock() { return lock_.write(); }
  std::optional<Guard> try_lock() { return lock_.try_write(); }

 private:
  RwLock lock_;
};

}  // namespace tamberlind::runtime
