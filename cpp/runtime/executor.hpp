// The process-wide async runtime: one io_context run by a few worker threads, plus a pool of
// blocking threads for work that must not stall the io threads (process snapshots, handing
// results to Python under the interpreter lock).
//
// Every task runs on a strand of its own (see `spawn`), so the branches of a race inside one task
// never run at the same time and cancellation is always emitted on the task's own strand.
//
// Compiler caveat (GCC 12, measured here): inside a coroutine, a lambda or a brace-initialised
// aggregate temporary in a full-expression that contains `co_await` is destroyed twice, whatever
// function it is passed to. Never write `co_await f([x] {...})` or `co_await f(Record{...})`:
// name the value first and pass it with std::move. Class types with a user-declared constructor
// (std::string, Json, shared_ptr) are not affected, so records that travel through coroutine
// interfaces declare one (`Record() = default;`), which makes them non-aggregates. Also avoid
// `co_await` inside a conditional expression (`c ? Guard() : co_await lock.read()`): the awaited
// value is destroyed twice; use if/else.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <future>
#include <memory>
#include <type_traits>

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace tamberlind::runtime {

using Executor = asio::any_io_executor;
template <class T = void>
using Task = asio::awaitable<T>;

// The shared io_context, created (with its worker threads) on first use.
asio::io_context& io();

// The pool for blocking work, created on first use.
asio::thread_pool& blocking();

// A fresh strand on the io_context: the executor a new task should run on.
asio::strand<asio::io_context::executor_type> new_strand();

// True when the calling thread is one of the io_context's worker threads.
bool on_runtime_thread();

// Stops and joins the worker threads and the blocking pool. Called once at interpreter exit
// (atexit), never from a static destructor; work still queued is abandoned.
void shutdown();

namespace detail {
void report_escaped(std::string_view task, std::exception_ptr e);
}

// Runs `task` detached on its own strand. An exception that escapes it is logged, not lost.
inline void spawn(std::string name, Task<> task) {
  asio::co_spawn(new_strand(), std::move(task), [name = std::move(name)](std::exception_ptr e) {
    if (e) detail::report_escaped(name, e);
  });
}

// A spawned task that its owner can stop. `abort` cancels it at its next suspension point (the
// signal is emitted on the task's own strand); it may be called from any thread, any number of
// times, also after the task ended.
class TaskHandle {
 public:
  TaskHandle() = default;
  void abort() const;

 private:
  friend TaskHandle spawn_abortable(std::string name, Task<> task);
  struct Control;
  std::shared_ptr<Control> control_;
};

TaskHandle spawn_abortable(std::string name, Task<> task);

namespace detail {
template <class T>
Task<> fulfil(Task<T> task, std::shared_ptr<std::promise<T>> promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      promise->set_value();
    } else {
      promise->set_value(co_await std::move(task));
    }
  } catch (...) {
    promise->set_exception(std::current_exception());
  }
}
}  // namespace detail

// Starts `task` on the runtime; its value (or exception) arrives through the future. Unlike
// asio::use_future this works for results that cannot be default-constructed.
template <class T>
std::future<T> start_future(Task<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  asio::co_spawn(new_strand(), detail::fulfil(std::move(task), std::move(promise)), asio::detached);
  return future;
}

// Runs `task` on the runtime and blocks the calling thread until it ends, returning its value or
// rethrowing its exception. For tests, benchmarks and synchronous entry points only: calling it
// from a runtime thread could deadlock, so it aborts instead.
template <class T>
T block_on(Task<T> task) {
  if (on_runtime_thread()) std::terminate();
  return start_future(std::move(task)).get();
}

}  // namespace tamberlind::runtime
