// The module's classes: their specs, and the constructors the module itself uses.
#pragma once

#include <atomic>

#include <memory>
#include <mutex>
#include <optional>

#include "core/pool.hpp"
#include "python/event_order.hpp"
#include "python/py.hpp"
#include "runtime/sync.hpp"

namespace tamberlind::python {

// The class specs; `page_spec` is the only subclassable, constructible one.
extern PyType_Spec engine_spec;
extern PyType_Spec lease_spec;
extern PyType_Spec page_spec;
extern PyType_Spec locator_spec;
extern PyType_Spec frame_locator_spec;
extern PyType_Spec route_spec;
extern PyType_Spec route_stream_spec;
extern PyType_Spec log_stream_spec;
extern PyType_Spec download_stream_spec;
extern PyType_Spec console_message_spec;
extern PyType_Spec download_spec;
extern PyType_Spec event_stream_spec;
extern PyType_Spec keyboard_spec;
extern PyType_Spec mouse_spec;

// A granted lease until `Page(lease)` takes it. The mutex is held for the hand-over only.
struct LeaseBox {
  std::mutex mutex;
  std::optional<core::PageLease> lease;
};

// What a page and the locators made from it share. Operations hold the lock for reading;
// `close` takes it for writing and empties the slot for good.
struct PageSlot {
  // The Python page (borrowed, read with the interpreter lock held): `Locator.page`. Its
  // dealloc clears it.
  PyObject* page = nullptr;
  runtime::RwLock lock;
  std::optional<core::PageLease> lease;
  // The streams that feed the page's Python listeners: calls wait for them before returning.
  EventOrder events;
  // Time limits set on the page or its context (milliseconds; 0: none; negative: not set), for
  // calls that give no `timeout` of their own, in place of the engine's.
  std::atomic<double> action_ms{-1};
  std::atomic<double> navigation_ms{-1};
};

// New instances (new references), with the interpreter lock held.
PyObject* new_engine(const State& st, core::Engine engine);
PyObject* new_lease(const State& st, core::PageLease lease);

// `page.keyboard` or `page.mouse` (`device` is Keyboard or Mouse): a new device of the page.
PyObject* new_input_device(PyObject* page, Class device);

// The lease's page, taken out of a `Lease` object; nothing when it was taken already.
std::optional<core::PageLease> take_lease(PyObject* lease);

// Follows the "tamberlind" logger's level: called at import and whenever an engine is launched
// or asked for a page, so events below the level never take the interpreter lock.
void refresh_log_threshold();
bool init_logging();

}  // namespace tamberlind::python
