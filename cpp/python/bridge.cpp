#include "python/bridge.hpp"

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

void deliver(const std::shared_ptr<Call>& call, std::exception_ptr e, Outcome outcome) {
  PyGILState_STATE gil;
  if (!enter_python(gil)) return;  // the interpreter is exiting; its objects are left to it
  {
    const State& st = state_of(call->module);
    Ref cancelled(PyObject_CallMethodObjArgs(call->future, st.str_cancelled, nullptr));
    if (!cancelled) {
      PyErr_WriteUnraisable(call->future);
    } else if (cancelled.get() != Py_True) {
      bool ok = true;
      Ref value;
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
      schedule(st, *call, ok, std::move(value));
    }
    outcome = nullptr;
    Py_CLEAR(call->future);
    Py_CLEAR(call->loop);
    Py_CLEAR(call->context);
    Py_CLEAR(call->module);
  }
  leave_python(gil);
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
  return e.kind() == cdp::ErrorKind::Timeout ? "TimeoutError" : "Error";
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
  Ref context(PyObject_CallNoArgs(st.copy_context));
  if (!context) return nullptr;
  Ref future(PyObject_CallMethodObjArgs(loop.get(), st.str_create_future, nullptr));
  if (!future) return nullptr;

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

  auto completion = [call](std::exception_ptr e, Outcome outcome) {
    call->finished = true;
    asio::post(runtime::blocking(),
               [call, e, o = std::move(outcome)]() mutable { deliver(call, e, std::move(o)); });
  };
  asio::co_spawn(call->strand, std::move(work),
                 asio::bind_cancellation_slot(call->cancel.slot(), std::move(completion)));
  return future.release();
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
