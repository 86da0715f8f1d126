#include "python/bridge.hpp"

#include <sys/eventfd.h>
#include <unistd.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "python/convert.hpp"

namespace tamberlind::python {
namespace {

// Threads of ours enter the interpreter only while it is alive. Its exit hook stops new entries
// and waits, with the interpreter lock released, for those inside to leave: a thread that loses
// the lock inside a call (a socket write in `call_soon_threadsafe` releases it) must not wake up
// in an interpreter that is being torn down.
std::mutex g_exit_mutex;
std::condition_variable g_exit_cv;
bool g_alive = true;
int g_inside = 0;
// The process the module was loaded in: the one whose runtime and engines the exit hook closes.
const pid_t g_owner = ::getpid();

bool enter_python(PyGILState_STATE& gil) {
  {
    std::lock_guard lock(g_exit_mutex);
    if (!g_alive) return false;
    ++g_inside;
  }
  gil = PyGILState_Ensure();
  return true;
}

void leave_python(PyGILState_STATE gil) {
  PyGILState_Release(gil);
  std::lock_guard lock(g_exit_mutex);
  --g_inside;
  g_exit_cv.notify_all();
}

// Text of the bridge's own fault exception (a RuntimeError): an exception escaped a task.
constexpr const char* kFaultPrefix = "tamberlind internal fault: ";
constexpr const char* kCallCapsule = "tamberlind._native.call";

// One awaitable call in flight. The Python references are taken on the calling thread and
// dropped by the delivery thread, both with the interpreter lock held.
struct Call {
  PyObject* module = nullptr;
  PyObject* loop = nullptr;
  PyObject* future = nullptr;
  PyObject* context = nullptr;
  asio::strand<asio::io_context::executor_type> strand = runtime::new_strand();
  asio::cancellation_signal cancel;
  bool finished = false;  // read and written on `strand` only
};

// The future's done callback: a cancelled future cancels its task, on the task's own strand.
PyObject* on_done(PyObject* capsule, PyObject* future) {
  Ref cancelled(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  if (cancelled.get() == Py_True) {
    auto* holder = static_cast<std::shared_ptr<Call>*>(PyCapsule_GetPointer(capsule, kCallCapsule));
    if (holder == nullptr) return nullptr;
    std::shared_ptr<Call> call = *holder;
    asio::post(call->strand, [call] {
      if (!call->finished) call->cancel.emit(asio::cancellation_type::terminal);
    });
  }
  Py_RETURN_NONE;
}

PyMethodDef kOnDone = {"_cancel_work", reinterpret_cast<PyCFunction>(on_done), METH_O, nullptr};

void drop_holder(PyObject* capsule) {
  delete static_cast<std::shared_ptr<Call>*>(PyCapsule_GetPointer(capsule, kCallCapsule));
}

// resolve(future, ok, value), run on the loop: sets the outcome unless the future is done
// already (cancelled while the result was on its way).
PyObject* resolve(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "resolve() takes 3 arguments");
    return nullptr;
  }
  Ref done(PyObject_CallMethod(args[0], "done", nullptr));
  if (!done) return nullptr;
  if (done.get() == Py_True) Py_RETURN_NONE;
  const char* method = args[1] == Py_True ? "set_result" : "set_exception";
  Ref r(PyObject_CallMethod(args[0], method, "O", args[2]));
  if (!r) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef kResolve = {"_resolve", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(resolve)),
                        METH_FASTCALL, nullptr};

// How long leases left open at exit get to end, and how long closing may take after that.
constexpr std::chrono::milliseconds kExitGrace(500);
constexpr std::chrono::seconds kExitLimit(10);

// Stops and joins the runtime's threads, on a thread of its own: a blocking task stuck in a
// handler of the application must not hang the exit, so the wait is bounded.
void stop_runtime(std::chrono::seconds limit) {
  auto stopped = std::make_shared<std::promise<void>>();
  std::future<void> done = stopped->get_future();
  std::thread([stopped] {
    runtime::shutdown();
    stopped->set_value();
  }).detach();
  done.wait_for(limit);
}

// The interpreter's exit, without its lock throughout: first no more deliveries (the loops are
// closing or closed), then the engines and browsers the program left open are closed (that work
// never needs the lock), then the runtime stops.
PyObject* on_exit(PyObject*, PyObject*) {
  Py_BEGIN_ALLOW_THREADS {
    std::unique_lock lock(g_exit_mutex);
    g_alive = false;
    // Bounded, so that a delivery stuck in a handler of the application cannot hang the exit.
    g_exit_cv.wait_for(lock, std::chrono::seconds(5), [] { return g_inside == 0; });
  }
  // A forked child has none of the runtime's threads, and its engines are its parent's.
  if (::getpid() == g_owner) {
    close_leftovers(kExitGrace, kExitLimit);
    stop_runtime(std::chrono::seconds(5));
  }
  Py_END_ALLOW_THREADS Py_RETURN_NONE;
}

PyMethodDef kOnExit = {"_on_exit", on_exit, METH_NOARGS, nullptr};

// The pending exception as an instance, with its traceback attached.
Ref fetch_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return Ref(value);
}

Ref fault(std::exception_ptr e) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    what = err.what();
  } catch (...) {
  }
  what.insert(0, kFaultPrefix);
  return Ref(PyObject_CallFunction(PyExc_RuntimeError, "s", what.c_str()));
}

// Hands (ok, value) to the future's loop; a closed loop is reported as unraisable.
void schedule(const State& st, const Call& call, bool ok, Ref value) {
  Ref method(PyObject_GetAttr(call.loop, st.str_call_soon_threadsafe));
  Ref args;
  Ref kwargs(PyDict_New());
  if (method && kwargs && PyDict_SetItem(kwargs.get(), st.str_context, call.context) == 0) {
    args = Ref(PyTuple_Pack(4, st.resolve, call.future, ok ? Py_True : Py_False,
                            value ? value.get() : Py_None));
  }
  if (args) {
    Ref r(PyObject_Call(method.get(), args.get(), kwargs.get()));
    if (r) return;
  }
  PyErr_WriteUnraisable(call.loop);
}

// The call's result as (ok, value): the task's fault, or its outcome turned into an object or
// the exception it raised. Interpreter lock held.
std::pair<bool, Ref> make_value(const State& st, std::exception_ptr e, Outcome& outcome) {
  Ref value;
  bool ok = true;
  if (e) {
    value = fault(e);
    ok = false;
  } else if (outcome) {
    value = Ref(outcome(st));
  } else {
    value = Ref::borrow(Py_None);
  }
  if (!value) {
    value = fetch_exception();
    ok = false;
  }
  outcome = nullptr;
  return {ok, std::move(value)};
}

void drop_references(Call& call) {
  Py_CLEAR(call.future);
  Py_CLEAR(call.loop);
  Py_CLEAR(call.context);
  Py_CLEAR(call.module);
}

// Delivery for loops that cannot watch a descriptor: a blocking-pool thread takes the lock and
// hands the result over with `call_soon_threadsafe`.
void deliver(const std::shared_ptr<Call>& call, std::exception_ptr e, Outcome outcome) {
  PyGILState_STATE gil;
  if (!enter_python(gil)) return;  // the interpreter is exiting; its objects are left to it
  {
    const State& st = state_of(call->module);
    Ref cancelled(PyObject_CallMethodObjArgs(call->future, st.str_cancelled, nullptr));
    if (!cancelled) {
      PyErr_WriteUnraisable(call->future);
    } else if (cancelled.get() != Py_True) {
      auto [ok, value] = make_value(st, e, outcome);
      schedule(st, *call, ok, std::move(value));
    }
    outcome = nullptr;
    drop_references(*call);
  }
  leave_python(gil);
}

// ---- mailboxes ------------------------------------------------------------------------------
//
// Each loop gets a mailbox: runtime threads queue finished calls in it and wake the loop through
// an eventfd the loop itself watches (`add_reader`); the loop drains the queue on its own thread
// and settles the futures there. A result costs one write and one read, and no thread but the
// loop's takes the interpreter lock for it. A loop that closes with results queued never drains
// them: a check that runs while a queue sits undrained finds it closed and reports them.

struct Finished {
  std::shared_ptr<Call> call;
  std::exception_ptr error;
  Outcome outcome;
};

struct Mailbox {
  PyObject* loop = nullptr;  // strong; touched with the interpreter lock only
  int fd = -1;               // -1: the loop cannot watch one; results take the blocking pool
  std::mutex mutex;
  std::vector<Finished> queue;  // the fields below are guarded by `mutex`
  std::uint64_t drained = 0;
  bool watched = false;
  bool closed = false;
};

// Every loop that has a mailbox; guarded by the interpreter lock.
std::vector<std::shared_ptr<Mailbox>>& mailboxes() {
  static auto* boxes = new std::vector<std::shared_ptr<Mailbox>>();
  return *boxes;
}

constexpr const char* kMailboxCapsule = "tamberlind._native.mailbox";
constexpr std::chrono::seconds kUndrainedCheck(1);

// A result its loop will never run: reported as the closed loop's error, as the interpreter
// would report a callback scheduled on it. Interpreter lock held.
void report_undeliverable(Finished& item) {
  PyErr_SetString(PyExc_RuntimeError, "Event loop is closed");
  PyErr_WriteUnraisable(item.call->loop);
  item.outcome = nullptr;
  drop_references(*item.call);
}

// Takes a closed loop's mailbox out of service: queued results are reported, later ones go the
// same way, the descriptor is closed. Interpreter lock held.
void retire(const std::shared_ptr<Mailbox>& box) {
  std::vector<Finished> taken;
  {
    std::lock_guard lock(box->mutex);
    box->closed = true;
    taken.swap(box->queue);
    if (box->fd >= 0) ::close(box->fd);
    box->fd = -1;
  }
  for (Finished& item : taken) report_undeliverable(item);
  Py_CLEAR(box->loop);
  auto& boxes = mailboxes();
  std::erase(boxes, box);
}

bool loop_closed(PyObject* loop) {
  Ref closed(PyObject_CallMethod(loop, "is_closed", nullptr));
  if (!closed) PyErr_Clear();
  return closed && closed.get() == Py_True;
}

void check_undrained(std::shared_ptr<Mailbox> box);

// Runs while results sit in a mailbox; ends once the queue is empty. A queue the loop has not
// drained for a whole period gets a look at its loop on a blocking-pool thread.
runtime::Task<> watch_mailbox(std::shared_ptr<Mailbox> box, std::uint64_t seen) {
  for (;;) {
    co_await runtime::sleep(kUndrainedCheck);
    std::lock_guard lock(box->mutex);
    if (box->queue.empty() || box->closed) {
      box->watched = false;
      co_return;
    }
    if (box->drained == seen) break;
    seen = box->drained;
  }
  asio::post(runtime::blocking(), [box] { check_undrained(box); });
}

void check_undrained(std::shared_ptr<Mailbox> box) {
  PyGILState_STATE gil;
  if (!enter_python(gil)) return;
  if (box->loop != nullptr && loop_closed(box->loop)) {
    retire(box);
  } else {
    // A loop that is only stopped (or busy) may run again: keep watching.
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(box->mutex);
      seen = box->drained;
    }
    runtime::spawn("mailbox watch", watch_mailbox(box, seen));
  }
  leave_python(gil);
}

// Queues a finished call for its loop. Runs on a runtime thread, without the interpreter lock.
void post_result(const std::shared_ptr<Mailbox>& box, std::shared_ptr<Call> call,
                 std::exception_ptr e, Outcome outcome) {
  std::unique_lock lock(box->mutex);
  if (box->fd < 0) {
    const bool closed = box->closed;
    lock.unlock();
    if (!closed) {
      asio::post(runtime::blocking(),
                 [call = std::move(call), e, o = std::move(outcome)]() mutable {
                   deliver(call, e, std::move(o));
                 });
      return;
    }
    asio::post(runtime::blocking(), [call = std::move(call)]() {
      PyGILState_STATE gil;
      if (!enter_python(gil)) return;
      Finished item{call, nullptr, nullptr};
      report_undeliverable(item);
      leave_python(gil);
    });
    return;
  }
  const bool wake = box->queue.empty();
  box->queue.push_back(Finished{std::move(call), e, std::move(outcome)});
  if (wake) {
    const std::uint64_t one = 1;
    // Cannot fail short of a full counter, which needs 2^64 wake-ups without a drain.
    [[maybe_unused]] ssize_t n = ::write(box->fd, &one, sizeof one);
  }
  if (!box->watched) {
    box->watched = true;
    runtime::spawn("mailbox watch", watch_mailbox(box, box->drained));
  }
}

// The loop's reader callback: settles every queued future, on the loop's thread.
PyObject* drain(PyObject* capsule, PyObject*) {
  auto* holder =
      static_cast<std::shared_ptr<Mailbox>*>(PyCapsule_GetPointer(capsule, kMailboxCapsule));
  if (holder == nullptr) return nullptr;
  const std::shared_ptr<Mailbox> box = *holder;
  std::vector<Finished> taken;
  {
    std::lock_guard lock(box->mutex);
    if (box->fd >= 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t n = ::read(box->fd, &count, sizeof count);
    }
    taken.swap(box->queue);
    ++box->drained;
  }
  for (Finished& item : taken) {
    Call& call = *item.call;
    const State& st = state_of(call.module);
    Ref done(PyObject_CallMethodObjArgs(call.future, st.str_done, nullptr));
    if (!done) {
      PyErr_WriteUnraisable(call.future);
    } else if (done.get() != Py_True) {
      auto [ok, value] = make_value(st, item.error, item.outcome);
      Ref r(PyObject_CallMethodObjArgs(call.future, ok ? st.str_set_result : st.str_set_exception,
                                       value.get(), nullptr));
      if (!r) PyErr_WriteUnraisable(call.future);
    }
    item.outcome = nullptr;
    drop_references(call);
  }
  Py_RETURN_NONE;
}

PyMethodDef kDrain = {"_drain_results", reinterpret_cast<PyCFunction>(drain), METH_NOARGS, nullptr};

void drop_mailbox_holder(PyObject* capsule) {
  delete static_cast<std::shared_ptr<Mailbox>*>(PyCapsule_GetPointer(capsule, kMailboxCapsule));
}

// The running loop's mailbox, made on its first call (null with an error set on failure).
// Mailboxes of loops closed since are retired then, so short-lived loops leave no descriptor.
std::shared_ptr<Mailbox> mailbox_for(PyObject* loop) {
  auto& boxes = mailboxes();
  for (const auto& box : boxes) {
    if (box->loop == loop) return box;
  }
  for (auto copy = boxes; const auto& box : copy) {
    if (loop_closed(box->loop)) retire(box);
  }
  auto box = std::make_shared<Mailbox>();
  Py_INCREF(loop);
  box->loop = loop;
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    Py_CLEAR(box->loop);
    return nullptr;
  }
  auto* holder = new std::shared_ptr<Mailbox>(box);
  Ref capsule(PyCapsule_New(holder, kMailboxCapsule, drop_mailbox_holder));
  if (!capsule) {
    delete holder;
    ::close(fd);
    Py_CLEAR(box->loop);
    return nullptr;
  }
  Ref callback(PyCFunction_New(&kDrain, capsule.get()));
  Ref fd_object(PyLong_FromLong(fd));
  Ref added;
  if (callback && fd_object) {
    added = Ref(PyObject_CallMethod(loop, "add_reader", "OO", fd_object.get(), callback.get()));
  }
  if (added) {
    box->fd = fd;
  } else {
    // A loop that cannot watch descriptors still works, through the blocking pool.
    ::close(fd);
    if (!PyErr_ExceptionMatches(PyExc_NotImplementedError)) {
      Py_CLEAR(box->loop);
      return nullptr;
    }
    PyErr_Clear();
  }
  boxes.push_back(box);
  return box;
}

}  // namespace

void with_python(std::function<void()> deliver_fn) {
  PyGILState_STATE gil;
  if (!enter_python(gil)) return;
  deliver_fn();
  leave_python(gil);
}

// ---- outcomes ---------------------------------------------------------------------------------

Outcome none() {
  return [](const State&) -> PyObject* { Py_RETURN_NONE; };
}

Outcome text(std::string value) {
  return [v = std::move(value)](const State&) { return py_text(v).release(); };
}

Outcome bytes(std::string value) {
  return [v = std::move(value)](const State&) {
    return PyBytes_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
  };
}

Outcome json(cdp::Json value) {
  return [v = std::move(value)](const State& st) { return from_json(st, v).release(); };
}

Outcome failure(std::string class_name, std::string message) {
  return [c = std::move(class_name), m = std::move(message)](const State&) -> PyObject* {
    Ref exc = make_error(c.c_str(), m);
    if (!exc) return nullptr;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    return nullptr;
  };
}

Outcome failure(const cdp::Error& e) {
  return failure(error_class(e), e.to_string());
}

Outcome failure(const core::Error& e) {
  return failure(error_class(e), e.to_string());
}

Outcome os_failure(int error_number, std::string filename) {
  return [error_number, f = std::move(filename)](const State&) -> PyObject* {
    Ref name(PyUnicode_DecodeFSDefaultAndSize(f.data(), static_cast<Py_ssize_t>(f.size())));
    if (!name) return nullptr;
    Ref exc(PyObject_CallFunction(PyExc_OSError, "isO", error_number, std::strerror(error_number),
                                  name.get()));
    if (!exc) return nullptr;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    return nullptr;
  };
}

const char* error_class(const cdp::Error& e) {
  switch (e.kind()) {
    case cdp::ErrorKind::Timeout:
      return "TimeoutError";
    // An element wait that ran out of time is a time-out to the caller (and to `map`'s
    // retries); the message keeps the element's last reason.
    case cdp::ErrorKind::NotActionable:
      return e.detail().starts_with("timeout after ") ? "TimeoutError" : "Error";
    // The page is gone with its browser or renderer: only a new page can go on.
    case cdp::ErrorKind::BrowserExited:
    case cdp::ErrorKind::TargetCrashed:
    case cdp::ErrorKind::SessionGone:
      return "TargetClosedError";
    default:
      return "Error";
  }
}

const char* error_class(const core::Error& e) {
  switch (e.kind()) {
    case core::ErrorKind::Client:
      return error_class(*e.client());
    case core::ErrorKind::AcquireTimeout:
    case core::ErrorKind::JobTimeout:
      return "TimeoutError";
    case core::ErrorKind::Message: {
      // The downloads wait's time-out is a free text of the pool.
      constexpr std::string_view kPrefix = "no download finished within";
      const std::string text = e.to_string();
      return text.size() >= 27 && text.starts_with(kPrefix) ? "TimeoutError" : "Error";
    }
    default:
      return "Error";
  }
}

Ref make_error(const char* class_name, const std::string& message) {
  Ref module(PyImport_ImportModule("tamberlind._errors"));
  Ref cls;
  Ref msg;
  if (module) cls = Ref(PyObject_GetAttrString(module.get(), class_name));
  if (cls) msg = py_text(message);
  Ref exc;
  if (msg) exc = Ref(PyObject_CallFunctionObjArgs(cls.get(), msg.get(), nullptr));
  if (!exc) return fetch_exception();
  return exc;
}

// ---- the bridge -------------------------------------------------------------------------------

PyObject* submit(PyObject* module, runtime::Task<Outcome> work) {
  const State& st = state_of(module);
  Ref loop(PyObject_CallNoArgs(st.get_running_loop));
  if (!loop) return nullptr;
  std::shared_ptr<Mailbox> box = mailbox_for(loop.get());
  if (!box) return nullptr;
  // Only the blocking-pool path runs code of ours on the loop, in the caller's context.
  Ref context;
  if (box->fd < 0) {
    context = Ref(PyObject_CallNoArgs(st.copy_context));
    if (!context) return nullptr;
  } else {
    context = Ref::borrow(Py_None);
  }
  Ref future(PyObject_CallMethodObjArgs(loop.get(), st.str_create_future, nullptr));
  if (!future) return nullptr;
  // What the caller gets: the future itself, or the coroutine the package wraps it in.
  Ref awaitable;
  if (st.call_type != nullptr) {
    awaitable = Ref(PyObject_CallFunctionObjArgs(st.call_type, future.get(), nullptr));
    if (!awaitable) return nullptr;
  }

  auto call = std::make_shared<Call>();
  auto* holder = new std::shared_ptr<Call>(call);
  Ref capsule(PyCapsule_New(holder, kCallCapsule, drop_holder));
  if (!capsule) {
    delete holder;
    return nullptr;
  }
  Ref callback(PyCFunction_New(&kOnDone, capsule.get()));
  if (!callback) return nullptr;
  Ref added(
      PyObject_CallMethodObjArgs(future.get(), st.str_add_done_callback, callback.get(), nullptr));
  if (!added) return nullptr;

  Py_INCREF(module);
  call->module = module;
  call->loop = loop.release();
  call->future = Ref::borrow(future.get()).release();
  call->context = context.release();

  auto completion = [call, box = std::move(box)](std::exception_ptr e, Outcome outcome) mutable {
    call->finished = true;
    post_result(box, std::move(call), e, std::move(outcome));
  };
  asio::co_spawn(call->strand, std::move(work),
                 asio::bind_cancellation_slot(call->cancel.slot(), std::move(completion)));
  return awaitable ? awaitable.release() : future.release();
}

bool init_bridge(PyObject* module, State& st) {
  st.resolve = PyCFunction_New(&kResolve, module);
  if (st.resolve == nullptr) return false;
  Ref atexit(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  Ref hook(PyCFunction_New(&kOnExit, module));
  if (!hook) return false;
  Ref r(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  return static_cast<bool>(r);
}

}  // namespace tamberlind::python
