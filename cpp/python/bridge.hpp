// The async bridge: a Python call becomes a task on the engine's runtime and an asyncio future on
// the caller's loop.
//
// The calling thread (interpreter lock held) converts the arguments, finds the running loop,
// makes the future and starts the task. The task runs on a runtime thread without the lock and
// ends in an `Outcome`: a recipe for the Python result. The runtime thread queues it in the
// loop's mailbox and wakes the loop through an eventfd the loop watches; the loop turns the
// outcome into an object or an exception and settles the future on its own thread. Runtime
// threads never wait for the lock. (A loop that cannot watch descriptors gets its results from a
// blocking-pool thread through `call_soon_threadsafe`.) Cancelling the future cancels the task at
// its next suspension point; its locks unwind.
#pragma once

#include <functional>
#include <string>

#include "cdp/browser.hpp"
#include "core/error.hpp"
#include "python/py.hpp"
#include "runtime/executor.hpp"
#include "runtime/time.hpp"

namespace tamberlind::python {

// Called with the interpreter lock held: a new reference, or null with an exception set.
using Outcome = std::move_only_function<PyObject*(const State&)>;

Outcome none();
Outcome text(std::string value);
Outcome bytes(std::string value);
Outcome json(cdp::Json value);
// `tamberlind._errors.{class_name}(message)`.
Outcome failure(std::string class_name, std::string message);
// An engine error, mapped to Error or TimeoutError.
Outcome failure(const cdp::Error& e);
Outcome failure(const core::Error& e);
// An operating-system error: OSError(errno, strerror, filename), so Python picks the subclass.
Outcome os_failure(int error_number, std::string filename);

// The class name an engine error maps to: "TimeoutError" or "Error".
const char* error_class(const cdp::Error& e);
const char* error_class(const core::Error& e);

// An instance of `tamberlind._errors.{class_name}` made with one message; on any failure on the
// way, that failure instead. Needs the interpreter lock.
Ref make_error(const char* class_name, const std::string& message);

// Starts `work` for an awaitable method of `module` and returns the future (a new reference), or
// null with an exception set (no running loop), in which case the work never starts.
PyObject* submit(PyObject* module, runtime::Task<Outcome> work);

// Module setup: the resolver the delivery thread schedules on the loop, and the interpreter's
// exit hook. The hook stops deliveries, closes what the program left open (`close_leftovers`)
// and stops the runtime, all without the interpreter lock.
bool init_bridge(PyObject* module, State& st);

// Shuts down every engine whose Python object is alive, giving its leases `grace` to end, then
// closes every browser that served Python and still runs; waits at most `grace + limit`, and
// returns early rather than hang the exit. Call without the interpreter lock.
void close_leftovers(runtime::Duration grace, runtime::Duration limit);

// Runs `deliver` on the calling thread (never a runtime thread) with the interpreter lock held,
// unless the interpreter is exiting; the exit hook waits for it to finish.
void with_python(std::function<void()> deliver);

}  // namespace tamberlind::python
