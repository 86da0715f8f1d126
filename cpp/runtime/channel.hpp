// Unbounded multi-producer single-consumer channel, and a oneshot slot.
//
// Channel: `send` never waits. The sender side is copyable; when the last sender is gone the
// receiver first gets everything still buffered, then the end (nullopt). When the receiver is
// gone, `send` fails and hands nothing on, which is how producers notice a consumer that left.
//
// Oneshot: one value from one sender to one receiver; a sender dropped without sending is seen
// by the receiver as nullopt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/executor.hpp"
#include "runtime/wait.hpp"

namespace tamberlind::runtime {

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::uint64_t sent = 0;  // values ever queued
  WaiterPtr waiter;        // the receiver, when parked

  // Takes the parked receiver out (under the mutex) so it can be completed after unlocking.
  WaiterPtr take_waiter() { return std::exchange(waiter, nullptr); }
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues `value`; false (and `value` dropped) when the receiver is gone.
  bool send(T value) const {
    detail::WaiterPtr wake;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
      ++state_->sent;
      wake = state_->take_waiter();
    }
    if (wake) wake->complete();
    return true;
  }

  // True once the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  // Drops this sender now (the destructor does the same).
  void reset() {
    if (!state_) return;
    detail::WaiterPtr wake;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) wake = state_->take_waiter();
    }
    if (wake) wake->complete();
    state_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value; nullopt once every sender is gone and the buffer is empty. Cancellable.
  // One receiver: do not call it from two tasks at once.
  Task<std::optional<T>> recv() {
    auto state = state_;
    for (;;) {
      if (auto value = try_recv()) co_return value;
      bool ended = false;
      auto enqueue = [&](detail::WaiterPtr w) {
        std::lock_guard lock(state->mutex);
        if (!state->queue.empty() || state->senders == 0) {
          ended = state->queue.empty();
          return false;
        }
        state->waiter = std::move(w);
        return true;
      };
      auto cancel = [state](const detail::WaiterPtr& w) {
        detail::WaiterPtr cancelled;
        {
          std::lock_guard lock(state->mutex);
          if (state->waiter == w) cancelled = state->take_waiter();
        }
        if (cancelled) cancelled->complete(asio::error::operation_aborted);
      };
      // Named, not passed as temporaries: see detail::park.
      co_await detail::park(std::move(enqueue), std::move(cancel));
      if (ended) co_return std::nullopt;
    }
  }

  // The next value if one is buffered.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return value;
  }

  // True when every sender is gone and nothing is buffered.
  bool is_finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->queue.empty();
  }

  // Number of buffered values.
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  // Number of values ever queued, received or not.
  std::uint64_t sent() const {
    std::lock_guard lock(state_->mutex);
    return state_->sent;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void close() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped without sending
  bool receiver_alive = true;
  WaiterPtr waiter;
};
}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    finish(std::nullopt);
    state_ = std::move(other.state_);
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { finish(std::nullopt); }

  // Delivers `value`; false (and `value` dropped) when the receiver is gone.
  bool send(T value) && { return finish(std::optional<T>(std::move(value))); }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  bool finish(std::optional<T> value) {
    if (!state_) return false;
    auto state = std::move(state_);
    detail::WaiterPtr wake;
    bool delivered = false;
    {
      std::lock_guard lock(state->mutex);
      state->sender_done = true;
      if (state->receiver_alive) {
        delivered = value.has_value();
        state->value = std::move(value);
        wake = std::exchange(state->waiter, nullptr);
      }
    }
    if (wake) wake->complete();
    return delivered;
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  // Drops the receiver assigned over, so that its sender sees it gone.
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { close(); }

  // The value, or nullopt if the sender was dropped without sending. Cancellable; call once.
  Task<std::optional<T>> wait() {
    auto state = state_;
    auto enqueue = [&](detail::WaiterPtr w) {
      std::lock_guard lock(state->mutex);
      if (state->sender_done) return false;
      state->waiter = std::move(w);
      return true;
    };
    auto cancel = [state](const detail::WaiterPtr& w) {
      detail::WaiterPtr cancelled;
      {
        std::lock_guard lock(state->mutex);
        if (state->waiter == w) cancelled = std::exchange(state->waiter, nullptr);
      }
      if (cancelled) cancelled->complete(asio::error::operation_aborted);
    };
    co_await detail::park(std::move(enqueue), std::move(cancel));
    std::lock_guard lock(state->mutex);
    co_return std::exchange(state->value, std::nullopt);
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace tamberlind::runtime
