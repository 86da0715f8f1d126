#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/executor.hpp"
#include "runtime/log.hpp"
#include "runtime/sync.hpp"
#include "runtime/time.hpp"

namespace tamberlind::runtime {
namespace {

using namespace std::chrono_literals;

// Upper bound for anything that should happen soon. Only a broken primitive gets near it, so it
// can be generous enough never to trip on a loaded machine.
constexpr Duration kPatience = 10s;

// Polls `ready` from the test thread until it holds or kPatience has passed.
bool eventually(const std::function<bool()>& ready) {
  const auto deadline = Clock::now() + kPatience;
  while (!ready()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Lets the other handlers queued on this task's strand run first.
Task<> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

Task<int> value_after(Duration d, int value) {
  co_await sleep(d);
  co_return value;
}

Task<int> fail_after(Duration d) {
  co_await sleep(d);
  throw std::runtime_error("op failed");
}

// Tasks started with `spawn`, each on its own strand and so spread over the worker threads.
class TaskGroup {
 public:
  TaskGroup() : state_(std::make_shared<State>()) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { join(); }

  void start(Task<> task) {
    {
      std::lock_guard lock(state_->mutex);
      ++state_->started;
    }
    spawn("test task", track(state_, std::move(task)));
  }

  // Waits (at most kPatience) until every started task has ended; returns how many ended without
  // an exception.
  std::size_t join() {
    std::unique_lock lock(state_->mutex);
    state_->ended_cv.wait_for(lock, kPatience, [&] { return state_->ended == state_->started; });
    return state_->succeeded;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ended_cv;
    std::size_t started = 0;
    std::size_t ended = 0;
    std::size_t succeeded = 0;
  };

  static Task<> track(std::shared_ptr<State> state, Task<> task) {
    bool ok = false;
    try {
      co_await std::move(task);
      ok = true;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "task threw: " << e.what();
    }
    {
      std::lock_guard lock(state->mutex);
      ++state->ended;
      if (ok) ++state->succeeded;
    }
    state->ended_cv.notify_all();
  }

  std::shared_ptr<State> state_;
};

// Whether a step (a grant, a send) or the cancellation of the waiter comes first.
enum class Order { StepFirst, CancelFirst };

// A task on a strand of its own whose cancellation the test emits by hand, on that strand, so
// that it can be ordered exactly against a grant or a send made in the same handler.
template <class T>
class Steered {
 public:
  explicit Steered(Task<T> task) : strand_(new_strand()) {
    result_ = asio::co_spawn(strand_, announce(started_, std::move(task)),
                             asio::bind_cancellation_slot(signal_.slot(), asio::use_future));
  }
  Steered(const Steered&) = delete;
  Steered& operator=(const Steered&) = delete;
  ~Steered() {
    if (result_.valid()) result_.wait_for(kPatience);
  }

  // Returns once the task has run up to its first suspension. Every task steered here suspends
  // first in the wait under test, so it is then parked there. The task runs on its strand from
  // the moment it sets `started_` until it suspends, so a handler posted after that runs after
  // the suspension.
  void wait_parked() {
    ASSERT_TRUE(eventually([&] { return started_.load(); }));
    asio::post(strand_, asio::use_future).get();
  }

  // Runs `step` and emits cancellation, in `order`, in one handler on the task's strand.
  void cancel(Order order, std::function<void()> step) {
    asio::post(strand_, [this, order, step = std::move(step)] {
      if (order == Order::StepFirst) step();
      signal_.emit(asio::cancellation_type::all);
      if (order == Order::CancelFirst) step();
    });
  }
  void cancel() {
    asio::post(strand_, [this] { signal_.emit(asio::cancellation_type::all); });
  }

  bool ready() const { return result_.wait_for(0s) == std::future_status::ready; }

  // The task's value; rethrows what it threw. A task still waiting after kPatience is cancelled
  // so that the test fails instead of hanging.
  T get() {
    if (result_.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish; cancelling it";
      cancel();
    }
    return result_.get();
  }

 private:
  static Task<T> announce(std::atomic<bool>& started, Task<T> task) {
    started = true;
    co_return co_await std::move(task);
  }

  asio::strand<asio::io_context::executor_type> strand_;
  asio::cancellation_signal signal_;
  std::atomic<bool> started_{false};
  std::future<T> result_;
};

// Everything the channel yields up to its end (or up to kPatience, if the end never comes).
template <class T>
std::vector<T> drain(Receiver<T>& rx) {
  std::vector<T> out;
  auto collect = [](Receiver<T>& rx, std::vector<T>& out) -> Task<> {
    while (auto value = co_await rx.recv()) out.push_back(std::move(*value));
  };
  EXPECT_TRUE(block_on(with_timeout(collect(rx, out), kPatience))) << "the channel never ended";
  return out;
}

// --- executor

TEST(ExecutorTest, BlockOnRunsOnTheRuntimeAndReturnsOrRethrows) {
  EXPECT_FALSE(on_runtime_thread());
  EXPECT_TRUE(block_on([]() -> Task<bool> { co_return on_runtime_thread(); }()));
  EXPECT_EQ(block_on(value_after(1ms, 7)), 7);
  EXPECT_THROW(block_on(fail_after(1ms)), std::runtime_error);
}

TEST(ExecutorTest, AnExceptionEscapingASpawnedTaskIsLogged) {
  struct Case {
    const char* task;
    std::function<void()> raise;
    Level level;
    std::string error;
  };
  const asio::system_error aborted(asio::error::operation_aborted);
  const Case cases[] = {
      {"fails", [] { throw std::runtime_error("boom"); }, Level::Warn, "boom"},
      // Unwinding after a cancellation is how a cancelled task normally ends.
      {"cancelled", [] { throw asio::system_error(asio::error::operation_aborted); }, Level::Debug,
       aborted.what()},
      {"throws an int", [] { throw 42; }, Level::Warn, "unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    CaptureSink sink;
    spawn(c.task, [](std::function<void()> raise) -> Task<> {
      co_await yield_now();
      raise();
    }(c.raise));
    auto ended = [&] {
      for (const auto& r : sink.with_message("task ended by exception")) {
        if (r.field("task") == c.task) return std::optional(r);
      }
      return std::optional<CaptureSink::Record>();
    };
    ASSERT_TRUE(eventually([&] { return ended().has_value(); }));
    const auto record = *ended();
    EXPECT_EQ(record.level, c.level);
    EXPECT_EQ(record.target, "tamberlind_runtime");
    EXPECT_EQ(record.field("error"), c.error);
  }
}

// --- channel

TEST(ChannelTest, DeliversInSendOrder) {
  auto [tx, rx] = channel<int>();
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(tx.send(i));
  EXPECT_EQ(rx.size(), 5u);
  EXPECT_EQ(rx.try_recv(), 1);
  for (int i = 2; i <= 5; ++i) EXPECT_EQ(block_on(rx.recv()), i);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_FALSE(rx.is_finished());
}

TEST(ChannelTest, ConcurrentSendersAllArriveInTheirOwnOrder) {
  constexpr int kSenders = 4;
  constexpr int kEach = 1000;
  auto [tx, rx] = channel<std::pair<int, int>>();
  std::vector<std::jthread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([s, sender = tx] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(sender.send({s, i}));
    });
  }
  tx.reset();
  // Received while the threads are still sending; ends when the last copy goes with its thread.
  const auto got = drain(rx);
  for (auto& t : threads) t.join();

  ASSERT_EQ(got.size(), std::size_t{kSenders * kEach});
  std::vector<int> next(kSenders, 0);
  for (const auto& [sender, seq] : got) {
    ASSERT_EQ(seq, next[sender]) << "sender " << sender;
    ++next[sender];
  }
}

TEST(ChannelTest, EndComesOnlyAfterTheBufferIsDrained) {
  auto [tx, rx] = channel<int>();
  Sender<int> copy = tx;
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(copy.send(2));
  EXPECT_TRUE(tx.send(3));
  tx.reset();
  EXPECT_FALSE(rx.is_finished());
  {
    Sender<int> moved = std::move(copy);  // a move carries the count over; it is not a new sender
  }
  EXPECT_FALSE(rx.is_finished());  // buffered values remain
  EXPECT_EQ(block_on(rx.recv()), 1);
  EXPECT_EQ(block_on(rx.recv()), 2);
  EXPECT_EQ(block_on(rx.recv()), 3);
  EXPECT_TRUE(rx.is_finished());
  EXPECT_EQ(block_on(rx.recv()), std::nullopt);
  EXPECT_EQ(block_on(rx.recv()), std::nullopt);  // and it stays ended
}

TEST(ChannelTest, AWaitingReceiverIsWokenFromAnotherThread) {
  struct Case {
    const char* name;
    bool send;  // otherwise the last sender is dropped
    std::optional<int> expected;
  };
  const Case cases[] = {{"send", true, 5}, {"last sender dropped", false, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = channel<int>();
    Steered<std::optional<int>> recv(rx.recv());
    recv.wait_parked();
    std::thread([&c, sender = std::move(tx)]() mutable {
      if (c.send) {
        EXPECT_TRUE(sender.send(5));
      }
      sender.reset();
    }).join();
    EXPECT_EQ(recv.get(), c.expected);
  }
}

TEST(ChannelTest, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = channel<std::shared_ptr<int>>();
  auto buffered = std::make_shared<int>(1);
  const std::weak_ptr<int> buffered_ref = buffered;
  EXPECT_TRUE(tx.send(std::move(buffered)));
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_TRUE(buffered_ref.expired()) << "buffered values go with the receiver";
  auto rejected = std::make_shared<int>(2);
  const std::weak_ptr<int> rejected_ref = rejected;
  EXPECT_FALSE(tx.send(std::move(rejected)));
  EXPECT_TRUE(rejected_ref.expired());
}

TEST(ChannelTest, CancelledRecvLeavesTheChannelUsable) {
  {
    SCOPED_TRACE("timed out on an empty channel");
    auto [tx, rx] = channel<int>();
    EXPECT_FALSE(block_on(with_timeout(rx.recv(), 20ms)).has_value());
    EXPECT_TRUE(tx.send(1));
    EXPECT_EQ(block_on(rx.recv()), 1);
  }
  // A send that wakes the receiver just as it is cancelled: the value is received exactly once,
  // by the cancelled recv if it was already woken, otherwise by the next one.
  for (auto order : {Order::StepFirst, Order::CancelFirst}) {
    SCOPED_TRACE(order == Order::StepFirst ? "send first" : "cancel first");
    auto [tx, rx] = channel<int>();
    Steered<std::optional<int>> recv(rx.recv());
    recv.wait_parked();
    recv.cancel(order, [&tx = tx] { tx.send(7); });
    if (order == Order::StepFirst) {
      EXPECT_EQ(recv.get(), 7);
    } else {
      EXPECT_THROW(recv.get(), asio::system_error);
      EXPECT_EQ(block_on(rx.recv()), 7);
    }
    EXPECT_EQ(rx.try_recv(), std::nullopt);
  }
}

TEST(ChannelTest, RecvTimingOutWhileValuesArriveLosesNothing) {
  constexpr int kCount = 500;
  auto [tx, rx] = channel<int>();
  std::jthread producer([sender = std::move(tx)]() mutable {
    for (int i = 0; i < kCount; ++i) {
      sender.send(i);
      if (i % 8 == 0) std::this_thread::sleep_for(100us);
    }
  });
  // Limits this short keep the timer and the sends racing for most of the values.
  auto receive = [](Receiver<int>& rx) -> Task<std::vector<int>> {
    std::vector<int> got;
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
      auto r = co_await with_timeout(rx.recv(), 50us);
      if (!r) continue;  // timed out
      if (!*r) break;    // ended
      got.push_back(**r);
    }
    co_return got;
  };
  const auto got = block_on(receive(rx));
  producer.join();
  ASSERT_EQ(got.size(), std::size_t{kCount});
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
}

// --- oneshot

TEST(OneshotTest, DeliversTheValueOrSeesTheSenderDropped) {
  struct Case {
    const char* name;
    bool send;           // otherwise the sender is dropped without sending
    bool while_waiting;  // otherwise before the receiver waits
  };
  const Case cases[] = {{"sent before waiting", true, false},
                        {"sent while waiting", true, true},
                        {"dropped before waiting", false, false},
                        {"dropped while waiting", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = oneshot<std::unique_ptr<int>>();
    auto finish = [send = c.send](OneshotSender<std::unique_ptr<int>> sender) {
      if (send) {
        EXPECT_TRUE(std::move(sender).send(std::make_unique<int>(42)));
      }
    };
    std::optional<std::unique_ptr<int>> got;
    if (c.while_waiting) {
      Steered<std::optional<std::unique_ptr<int>>> wait(rx.wait());
      wait.wait_parked();
      std::thread(finish, std::move(tx)).join();
      got = wait.get();
    } else {
      finish(std::move(tx));
      got = block_on(rx.wait());
    }
    if (c.send) {
      ASSERT_TRUE(got.has_value() && *got);
      EXPECT_EQ(**got, 42);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

TEST(OneshotTest, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(std::move(tx).send(1));
}

// Assigning over a live end must drop it exactly as destroying it would, or its peer waits for
// ever (or keeps sending into nothing).
TEST(EndpointTest, AssigningOverAnEndDropsTheOldOne) {
  {
    SCOPED_TRACE("channel receiver");
    auto [tx_a, rx_a] = channel<int>();
    auto [tx_b, rx_b] = channel<int>();
    rx_a = std::move(rx_b);
    EXPECT_FALSE(tx_a.send(1));
    EXPECT_TRUE(tx_b.send(2));
    EXPECT_EQ(rx_a.try_recv(), 2);
  }
  {
    SCOPED_TRACE("channel sender");
    auto [tx_a, rx_a] = channel<int>();
    auto [tx_b, rx_b] = channel<int>();
    tx_a = tx_b;
    EXPECT_TRUE(rx_a.is_finished());
    tx_b.reset();
    EXPECT_FALSE(rx_b.is_finished());  // tx_a is a copy of it now
    EXPECT_TRUE(tx_a.send(3));
    EXPECT_EQ(rx_b.try_recv(), 3);
  }
  {
    SCOPED_TRACE("oneshot sender");
    auto [tx_a, rx_a] = oneshot<int>();
    auto [tx_b, rx_b] = oneshot<int>();
    tx_a = std::move(tx_b);
    EXPECT_EQ(block_on(rx_a.wait()), std::nullopt);
    EXPECT_TRUE(std::move(tx_a).send(4));
    EXPECT_EQ(block_on(rx_b.wait()), 4);
  }
  {
    SCOPED_TRACE("oneshot receiver");
    auto [tx_a, rx_a] = oneshot<int>();
    auto [tx_b, rx_b] = oneshot<int>();
    rx_a = std::move(rx_b);
    EXPECT_TRUE(tx_a.is_closed());
    EXPECT_FALSE(std::move(tx_a).send(5));
    EXPECT_TRUE(std::move(tx_b).send(6));
    EXPECT_EQ(block_on(rx_a.wait()), 6);
  }
}

// --- notify

TEST(NotifyTest, WakesTheCurrentWaitersAndNoLaterOne) {
  Notify notify;
  Steered<void> first(notify.wait());
  Steered<void> second(notify.wait());
  first.wait_parked();
  second.wait_parked();
  notify.notify_waiters();
  first.get();
  second.get();

  // Waiting starts after that notify, which must not count for it.
  EXPECT_FALSE(block_on(with_timeout(notify.wait(), 30ms)));

  Steered<void> late(notify.wait());
  late.wait_parked();
  notify.notify_waiters();
  late.get();
}

TEST(NotifyTest, WaitSinceSeesANotifyThatCameBeforeIt) {
  Notify notify;
  const auto before = notify.generation();
  EXPECT_FALSE(block_on(with_timeout(notify.wait_since(before), 20ms)));
  notify.notify_waiters();
  EXPECT_NE(notify.generation(), before);
  EXPECT_TRUE(block_on(with_timeout(notify.wait_since(before), kPatience)));
}

TEST(NotifyTest, NoWakeupIsLostUnderContention) {
  constexpr int kWatchers = 4;
  constexpr int kProducers = 2;
  constexpr int kEach = 1000;
  Notify notify;
  std::atomic<int> published{0};
  auto watch = [](Notify& notify, std::atomic<int>& published) -> Task<> {
    for (;;) {
      const auto seen = notify.generation();  // read before the condition, so no notify slips by
      if (published.load() == kProducers * kEach) co_return;
      co_await notify.wait_since(seen);
    }
  };
  TaskGroup group;
  for (int i = 0; i < kWatchers; ++i) group.start(watch(notify, published));
  std::vector<std::jthread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        ++published;
        notify.notify_waiters();
      }
    });
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(group.join(), std::size_t{kWatchers});
}

// --- resumption

template <class T>
Task<> discard(Task<T> wait) {
  co_await std::move(wait);
}

// Waits, then reports whether the task continues on its own strand.
Task<bool> resumes_on_own_strand(Task<> wait) {
  co_await std::move(wait);
  auto ex = co_await asio::this_coro::executor;
  const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>();
  co_return strand != nullptr && strand->running_in_this_thread();
}

// A wake from a foreign thread must not run the woken task on that thread, where it would race
// with everything else on its strand.
TEST(ResumeTest, AWokenTaskContinuesOnItsOwnStrand) {
  auto check = [](Task<> wait, const std::function<void()>& wake) {
    Steered<bool> task(resumes_on_own_strand(std::move(wait)));
    task.wait_parked();
    wake();
    EXPECT_TRUE(task.get());
  };
  {
    SCOPED_TRACE("channel");
    auto [tx, rx] = channel<int>();
    check(discard(rx.recv()), [&tx = tx] { tx.send(1); });
  }
  {
    SCOPED_TRACE("oneshot");
    auto [tx, rx] = oneshot<int>();
    check(discard(rx.wait()), [&tx = tx] { std::move(tx).send(1); });
  }
  {
    SCOPED_TRACE("notify");
    Notify notify;
    check(notify.wait(), [&] { notify.notify_waiters(); });
  }
  {
    SCOPED_TRACE("rwlock");
    RwLock lock;
    auto held = lock.try_write();
    check(discard(lock.read()), [&] { held.reset(); });
  }
}

// --- rwlock and mutex

Task<bool> took_read(RwLock& lock) {
  co_return static_cast<bool>(co_await lock.read());
}
Task<bool> took_write(RwLock& lock) {
  co_return static_cast<bool>(co_await lock.write());
}

TEST(RwLockTest, ReadersHoldItTogether) {
  constexpr int kReaders = 6;
  RwLock lock;
  Notify release;
  std::atomic<int> inside{0};
  const auto before = release.generation();
  TaskGroup group;
  for (int i = 0; i < kReaders; ++i) {
    group.start([](RwLock& lock, Notify& release, std::uint64_t before,
                   std::atomic<int>& inside) -> Task<> {
      auto guard = co_await lock.read();
      ++inside;
      co_await release.wait_since(before);
    }(lock, release, before, inside));
  }
  EXPECT_TRUE(eventually([&] { return inside.load() == kReaders; }));
  EXPECT_FALSE(lock.try_write().has_value());
  EXPECT_TRUE(lock.try_read().has_value());
  release.notify_waiters();
  EXPECT_EQ(group.join(), std::size_t{kReaders});
  EXPECT_TRUE(lock.try_write().has_value());
}

TEST(RwLockTest, WritersAreExclusiveUnderContention) {
  constexpr int kTasks = 8;
  constexpr int kRounds = 200;
  struct Shared {
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> writes{0};
    int value = 0;  // plain on purpose: TSan reports any access the lock fails to order
  };
  auto exercise = [](RwLock& lock, Shared& s, int id) -> Task<> {
    for (int i = 0; i < kRounds; ++i) {
      if ((i + id) % 4 == 0) {
        auto guard = co_await lock.write();
        if (s.writers.fetch_add(1) != 0 || s.readers.load() != 0) ++s.overlaps;
        const int seen = s.value;
        co_await yield_now();
        s.value = seen + 1;
        ++s.writes;
        s.writers.fetch_sub(1);
      } else {
        // Some readers only try, so try_read takes part in the contention too. (No co_await
        // inside ?: here: GCC 12 destroys the awaited guard twice there.)
        std::optional<RwLock::ReadGuard> guard;
        if (i % 5 == 0) {
          guard = lock.try_read();
          if (!guard) continue;
        } else {
          guard.emplace(co_await lock.read());
        }
        s.readers.fetch_add(1);
        if (s.writers.load() != 0) ++s.overlaps;
        const int seen = s.value;
        co_await yield_now();
        if (s.value != seen) ++s.overlaps;
        s.readers.fetch_sub(1);
      }
    }
  };
  RwLock lock;
  Shared shared;
  TaskGroup group;
  for (int id = 0; id < kTasks; ++id) group.start(exercise(lock, shared, id));
  EXPECT_EQ(group.join(), std::size_t{kTasks});
  EXPECT_EQ(shared.overlaps.load(), 0);
  EXPECT_EQ(shared.value, shared.writes.load());
  EXPECT_EQ(shared.writes.load(), kTasks * kRounds / 4);
}

TEST(RwLockTest, AWaitingWriterHoldsBackLaterReaders) {
  RwLock lock;
  std::mutex journal_mutex;
  std::vector<std::string> journal;
  std::function<void(std::string)> note = [&](std::string event) {
    std::lock_guard hold(journal_mutex);
    journal.push_back(std::move(event));
  };
  auto hold = [](RwLock& lock, bool write, std::function<void(std::string)>& note,
                 std::string name) -> Task<> {
    RwLock::ReadGuard read_guard;
    RwLock::WriteGuard write_guard;
    if (write) {
      write_guard = co_await lock.write();
    } else {
      read_guard = co_await lock.read();
    }
    note("+" + name);
    co_await yield_now();
    note("-" + name);
  };

  auto first = lock.try_read();
  ASSERT_TRUE(first.has_value());
  // Queued in this order behind `first`; each is parked before the next arrives.
  Steered<void> w1(hold(lock, true, note, "W1"));
  w1.wait_parked();
  EXPECT_FALSE(lock.try_read().has_value()) << "a reader got past a waiting writer";
  EXPECT_FALSE(lock.try_write().has_value());
  Steered<void> r2(hold(lock, false, note, "R2"));
  r2.wait_parked();
  Steered<void> r3(hold(lock, false, note, "R3"));
  r3.wait_parked();
  Steered<void> w2(hold(lock, true, note, "W2"));
  w2.wait_parked();
  Steered<void> r4(hold(lock, false, note, "R4"));
  r4.wait_parked();
  EXPECT_FALSE(r2.ready());

  first.reset();
  w1.get();
  r2.get();
  r3.get();
  w2.get();
  r4.get();

  // W1 alone, then R2 and R3 together (in either order), then W2 alone, then R4.
  ASSERT_EQ(journal.size(), 10u);
  EXPECT_EQ(std::vector(journal.begin(), journal.begin() + 2),
            (std::vector<std::string>{"+W1", "-W1"}));
  EXPECT_EQ(std::multiset(journal.begin() + 2, journal.begin() + 6),
            (std::multiset<std::string>{"+R2", "+R3", "-R2", "-R3"}));
  EXPECT_EQ(std::vector(journal.begin() + 6, journal.end()),
            (std::vector<std::string>{"+W2", "-W2", "+R4", "-R4"}));
}

TEST(RwLockTest, TryLocksRefuseWhileAWriterHoldsOrWaits) {
  RwLock lock;
  auto check = [&](bool read_ok, bool write_ok) {
    EXPECT_EQ(lock.try_read().has_value(), read_ok);
    EXPECT_EQ(lock.try_write().has_value(), write_ok);
  };
  {
    SCOPED_TRACE("free");
    check(true, true);
  }
  auto reader = lock.try_read();
  {
    SCOPED_TRACE("a reader holds");
    check(true, false);
  }
  Steered<bool> writer(took_write(lock));
  writer.wait_parked();
  {
    SCOPED_TRACE("a writer waits behind the reader");
    check(false, false);
  }
  reader.reset();
  EXPECT_TRUE(writer.get());
  auto held = lock.try_write();
  ASSERT_TRUE(held.has_value());
  {
    SCOPED_TRACE("a writer holds");
    check(false, false);
  }
  held.reset();
  {
    SCOPED_TRACE("free again");
    check(true, true);
  }
}

TEST(RwLockTest, WriterTimingOutLetsTheReadersBehindItIn) {
  RwLock lock;
  auto first = lock.try_read();
  Steered<bool> writer([](RwLock& lock) -> Task<bool> {
    co_return (co_await with_timeout(lock.write(), 100ms)).has_value();
  }(lock));
  writer.wait_parked();
  Steered<bool> reader(took_read(lock));
  reader.wait_parked();
  EXPECT_FALSE(writer.get());
  // `first` still holds: the reader can only have got in alongside it.
  EXPECT_TRUE(reader.get());
  EXPECT_TRUE(lock.try_read().has_value());
  first.reset();
  EXPECT_TRUE(lock.try_write().has_value());
  EXPECT_TRUE(block_on(took_write(lock)));
}

// The grant and the cancellation land in the same strand handler, in either order. Whichever
// wins, the writer leaves no trace: granted first, it keeps its guard and releases it; cancelled
// first, it leaves the queue and the reader behind it moves up.
TEST(RwLockTest, CancellationRacingAGrantLeavesTheLockFree) {
  for (auto order : {Order::StepFirst, Order::CancelFirst}) {
    SCOPED_TRACE(order == Order::StepFirst ? "grant first" : "cancel first");
    RwLock lock;
    auto first = lock.try_read();
    Steered<bool> writer(took_write(lock));
    writer.wait_parked();
    Steered<bool> reader(took_read(lock));
    reader.wait_parked();
    writer.cancel(order, [&first] { first.reset(); });
    if (order == Order::StepFirst) {
      EXPECT_TRUE(writer.get());
    } else {
      EXPECT_THROW(writer.get(), asio::system_error);
    }
    EXPECT_TRUE(reader.get());
    EXPECT_TRUE(lock.try_write().has_value());
  }
}

TEST(MutexTest, ExcludesUnderContention) {
  constexpr int kTasks = 8;
  constexpr int kRounds = 300;
  Mutex mutex;
  int counter = 0;
  TaskGroup group;
  for (int i = 0; i < kTasks; ++i) {
    group.start([](Mutex& mutex, int& counter) -> Task<> {
      for (int r = 0; r < kRounds; ++r) {
        auto guard = co_await mutex.lock();
        const int seen = counter;
        co_await yield_now();  // invites any other holder to interleave
        counter = seen + 1;
      }
    }(mutex, counter));
  }
  EXPECT_EQ(group.join(), std::size_t{kTasks});
  EXPECT_EQ(counter, kTasks * kRounds);

  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());
  EXPECT_FALSE(block_on(with_timeout(mutex.lock(), 20ms)).has_value());
  held.reset();
  EXPECT_TRUE(mutex.try_lock().has_value());
}

// --- time

TEST(TimeTest, DurationArithmetic) {
  EXPECT_EQ(duration_ms(-5ms), 0u);
  EXPECT_EQ(duration_ms(999'999ns), 0u);
  EXPECT_EQ(duration_ms(1'500us), 1u);
  EXPECT_EQ(duration_ms(10s), 10'000u);
  EXPECT_FALSE(deadline_after(Duration::max()).has_value());
  EXPECT_TRUE(deadline_after(24h).has_value());
}

TEST(TimeTest, SleepLastsAtLeastItsDurationAndAHugeOneForEver) {
  const auto start = Clock::now();
  block_on(sleep(20ms));
  EXPECT_GE(Clock::now() - start, 20ms);
  // A deadline past the clock's range must not wrap round into the past.
  EXPECT_FALSE(block_on(with_timeout(sleep(Duration::max()), 20ms)));
}

TEST(TimeTest, WithTimeoutGivesTheValueOrNothing) {
  struct Case {
    const char* name;
    Duration op_takes;
    Duration limit;
    std::optional<int> expected;
  };
  const Case cases[] = {
      {"op finishes first", 1ms, kPatience, 7},
      {"time runs out", kPatience, 20ms, std::nullopt},
      {"no limit", 30ms, Duration::max(), 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    EXPECT_EQ(block_on(with_timeout(value_after(c.op_takes, 7), c.limit)), c.expected);
    EXPECT_LT(Clock::now() - start, kPatience / 2) << "the op was not cancelled";
  }
}

TEST(TimeTest, WithTimeoutForAnOpWithoutAValue) {
  EXPECT_TRUE(block_on(with_timeout(sleep(1ms), kPatience)));
  EXPECT_FALSE(block_on(with_timeout(sleep(kPatience), 20ms)));
  EXPECT_TRUE(block_on(with_timeout(sleep(30ms), Duration::max())));
}

TEST(TimeTest, WithTimeoutPassesErrorsAndOuterCancellationOn) {
  EXPECT_THROW(block_on(with_timeout(fail_after(1ms), kPatience)), std::runtime_error);
  // The outer limit ends the inner wait: that is a cancellation, not the inner limit running
  // out, so the inner call must not report it as its own timeout.
  const auto start = Clock::now();
  EXPECT_FALSE(
      block_on(with_timeout(with_timeout(value_after(kPatience, 7), kPatience), 20ms)).has_value());
  EXPECT_LT(Clock::now() - start, kPatience / 2);
}

// --- log

TEST(LogTest, NothingIsEnabledWithoutASink) {
  for (auto level : {Level::Debug, Level::Info, Level::Warn}) EXPECT_FALSE(log_enabled(level));
  log(Level::Warn, "tamberlind_runtime", "nobody listens", {{"k", "v"}});
  set_threshold(Level::Debug);  // without a sink this changes nothing
  EXPECT_FALSE(log_enabled(Level::Warn));
}

TEST(LogTest, CaptureSinkRecordsEveryPart) {
  CaptureSink sink;
  std::string id = "17";
  log(Level::Info, "tamberlind_cdp::connection", "command sent",
      {{"method", "Page.navigate"}, {"id", id}});
  id = "changed";  // fields are borrowed only for the call; the record owns copies
  const auto records = sink.with_message("command sent");
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  EXPECT_EQ(r.level, Level::Info);
  EXPECT_EQ(r.target, "tamberlind_cdp::connection");
  EXPECT_EQ(r.message, "command sent");
  EXPECT_EQ(r.fields, (std::vector<std::pair<std::string, std::string>>{{"method", "Page.navigate"},
                                                                        {"id", "17"}}));
  EXPECT_EQ(r.field("id"), "17");
  EXPECT_EQ(r.field("missing"), "");
}

TEST(LogTest, ThresholdFilters) {
  {
    CaptureSink sink(Level::Info);
    EXPECT_FALSE(log_enabled(Level::Debug));
    EXPECT_TRUE(log_enabled(Level::Info));
    log(Level::Debug, "runtime_test", "debug");
    log(Level::Info, "runtime_test", "info");
    log(Level::Warn, "runtime_test", "warn");
    set_threshold(Level::Warn);
    log(Level::Info, "runtime_test", "info after");
    log(Level::Warn, "runtime_test", "warn after");
    std::vector<std::string> messages;
    for (const auto& r : sink.records()) {
      if (r.target == "runtime_test") messages.push_back(r.message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"info", "warn", "warn after"}));
  }
  EXPECT_FALSE(log_enabled(Level::Warn)) << "the sink left, so logging is off again";
}

TEST(LogTest, EventsFromManyThreadsAllArriveWhileTheThresholdChanges) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  CaptureSink sink;
  std::atomic<bool> stop{false};
  std::jthread toggler([&] {
    for (bool debug = true; !stop.load(); debug = !debug) {
      set_threshold(debug ? Level::Debug : Level::Info);
    }
  });
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string n = std::to_string(t * kEach + i);
        log(Level::Warn, "runtime_test", "event", {{"n", n}});
      }
    });
  }
  for (auto& t : threads) t.join();
  stop = true;
  toggler.join();
  std::set<std::string> seen;
  for (const auto& r : sink.with_message("event")) seen.insert(r.field("n"));
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kEach});
}

}  // namespace
}  // namespace tamberlind::runtime
