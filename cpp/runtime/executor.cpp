#include "runtime/executor.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>

#include <signal.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/log.hpp"

namespace tamberlind::runtime {
namespace {

struct Runtime {
  asio::io_context io{};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{
      asio::make_work_guard(io)};
  std::vector<std::thread> workers;
  asio::thread_pool blocking{2};
  bool stopped = false;
};

thread_local bool t_on_runtime = false;
std::once_flag g_once;
// Deliberately never deleted: worker threads may still touch it while the process exits, and
// `shutdown` (not a static destructor) is what stops them.
Runtime* g_runtime = nullptr;
std::mutex g_shutdown_mutex;

Runtime& runtime() {
  std::call_once(g_once, [] {
    auto* rt = new Runtime();
    const unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < n; ++i) {
      rt->workers.emplace_back([rt] {
        // A write to a pipe whose reader is gone must fail with EPIPE, not kill the process.
        // SIGPIPE is thread-directed, so blocking it here is enough.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        t_on_runtime = true;
        rt->io.run();
      });
    }
    g_runtime = rt;
  });
  return *g_runtime;
}

}  // namespace

asio::io_context& io() {
  return runtime().io;
}

asio::thread_pool& blocking() {
  return runtime().blocking;
}

asio::strand<asio::io_context::executor_type> new_strand() {
  return asio::make_strand(runtime().io.get_executor());
}

bool on_runtime_thread() {
  return t_on_runtime;
}

void shutdown() {
  std::lock_guard lock(g_shutdown_mutex);
  if (g_runtime == nullptr || g_runtime->stopped) return;
  Runtime& rt = *g_runtime;
  rt.stopped = true;
  rt.guard.reset();
  rt.io.stop();
  for (auto& t : rt.workers) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  rt.blocking.stop();
  rt.blocking.join();
}

namespace detail {
void report_escaped(std::string_view task, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& err) {
    // A cancelled task unwinds with operation_aborted; that is its normal way out.
    const bool cancelled = err.code() == asio::error::operation_aborted;
    log(cancelled ? Level::Debug : Level::Warn, "tamberlind_runtime", "task ended by exception",
        {{"task", task}, {"error", err.what()}});
  } catch (const std::exception& err) {
    log(Level::Warn, "tamberlind_runtime", "task ended by exception",
        {{"task", task}, {"error", err.what()}});
  } catch (...) {
    log(Level::Warn, "tamberlind_runtime", "task ended by exception",
        {{"task", task}, {"error", "unknown exception"}});
  }
}
}  // namespace detail

struct TaskHandle::Control {
  explicit Control(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;  // touched only on `strand`
};

void TaskHandle::abort() const {
  if (!control_) return;
  asio::post(control_->strand,
             [c = control_] { c->signal.emit(asio::cancellation_type::terminal); });
}

TaskHandle spawn_abortable(std::string name, Task<> task) {
  TaskHandle handle;
  handle.control_ = std::make_shared<TaskHandle::Control>(new_strand());
  // The completion handler keeps the signal alive for as long as its slot is installed.
  auto done = [name = std::move(name), keep = handle.control_](std::exception_ptr e) {
    if (e) detail::report_escaped(name, e);
  };
  asio::co_spawn(handle.control_->strand, std::move(task),
                 asio::bind_cancellation_slot(handle.control_->signal.slot(), std::move(done)));
  return handle;
}

}  // namespace tamberlind::runtime
