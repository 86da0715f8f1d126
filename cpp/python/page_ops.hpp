// What page and locator operations share: the page-slot routine every operation runs through,
// and the PNG result that may also be written to a file.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "python/bridge.hpp"
#include "python/classes.hpp"

namespace tamberlind::python {

// Runs `op(lease)` under the slot's read lock; "page closed" once the slot is empty. `op` is a
// plain callable returning the operation's task, so nothing it captures dangles.
template <class Op>
runtime::Task<Outcome> run_unordered(std::shared_ptr<PageSlot> slot, Op op) {
  runtime::RwLock::ReadGuard guard = co_await slot->lock.read();
  if (!slot->lease) co_return failure("Error", "page closed");
  co_return co_await op(*slot->lease);
}

// `work`'s outcome, handed over only once the page's listeners have been given every event that
// came before it.
inline runtime::Task<Outcome> settled_after(std::shared_ptr<PageSlot> slot,
                                            runtime::Task<Outcome> work) {
  Outcome outcome = co_await std::move(work);
  if (!slot->events.empty()) co_await slot->events.settled();
  co_return outcome;
}

// As `run_unordered`, in event order (see `settled_after`). The slot's lock is let go first, so a
// listener that calls the page meanwhile is not held up behind a waiting `close`. One coroutine,
// not `settled_after` over `run_unordered`: every page operation runs through here.
template <class Op>
runtime::Task<Outcome> run(std::shared_ptr<PageSlot> slot, Op op) {
  Outcome outcome;
  {
    runtime::RwLock::ReadGuard guard = co_await slot->lock.read();
    if (!slot->lease) co_return failure("Error", "page closed");
    outcome = co_await op(*slot->lease);
  }
  if (!slot->events.empty()) co_await slot->events.settled();
  co_return outcome;
}

// The errno of a failed file operation and the path it is about.
using FileError = std::optional<std::pair<int, std::string>>;
// Runs `write(path, data)` on the blocking pool: a slow disk must not hold up a runtime thread.
runtime::Task<FileError> on_blocking_pool(FileError (*write)(const std::string&,
                                                             const std::string&),
                                          const std::string& path, const std::string& data);

// The page's slot, shared by its locators.
const std::shared_ptr<PageSlot>& page_slot_of(PyObject* page);

// Resolves to `png` as bytes, after writing it to `path` (parent folders created) on the blocking
// pool when a path is given.
runtime::Task<Outcome> png_result(std::string png, std::optional<std::string> path);

// The page's logs and downloads, `Page`'s methods of the same names.
PyObject* page_downloads(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                         size_t nargs, PyObject* kwnames);
PyObject* page_logs(PyObject* self, PyTypeObject* defining, PyObject* const* args, size_t nargs,
                    PyObject* kwnames);
PyObject* page_console_messages(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                                size_t nargs, PyObject* kwnames);
PyObject* page_page_errors(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                           size_t nargs, PyObject* kwnames);
PyObject* page_wait_for_download(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                                 size_t nargs, PyObject* kwnames);

// Starts request interception for the page: `Page._intercept`.
PyObject* page_intercept(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                         size_t nargs, PyObject* kwnames);
// The page's lease for a synchronous method, with `guard` holding the slot for reading; null with
// "page closed" raised when the page is closed or closing. Never waits.
const core::PageLease* open_lease(const std::shared_ptr<PageSlot>& slot,
                                  std::optional<runtime::RwLock::ReadGuard>& guard);

// The page's raw events and commands: `Page._events`, `Page._send`, `Page._take_dialogs`.
PyObject* page_events(PyObject* self, PyTypeObject* defining, PyObject* const* args, size_t nargs,
                      PyObject* kwnames);
PyObject* page_send(PyObject* self, PyTypeObject* defining, PyObject* const* args, size_t nargs,
                    PyObject* kwnames);
PyObject* page_session_id(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                          size_t nargs, PyObject* kwnames);
PyObject* page_target_id(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                         size_t nargs, PyObject* kwnames);
PyObject* page_popup(PyObject* self, PyTypeObject* defining, PyObject* const* args, size_t nargs,
                     PyObject* kwnames);
// The page's dedicated workers now, as (target id, URL, session) tuples: `Page._workers`.
PyObject* page_workers(PyObject* self, PyTypeObject* defining, PyObject* const* args, size_t nargs,
                       PyObject* kwnames);
// Sets the page's own time limits: `Page._set_default_timeouts`.
PyObject* page_set_default_timeouts(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                                    size_t nargs, PyObject* kwnames);
PyObject* page_take_dialogs(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                            size_t nargs, PyObject* kwnames);
// Narrows interception to requests matching Fetch URL patterns: `Page._intercept_only`.
PyObject* page_intercept_only(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                              size_t nargs, PyObject* kwnames);

// Python builders of locators, called by `Page`'s methods of the same names.
PyObject* page_locator(PyObject* self, PyTypeObject* defining, PyObject* const* args, size_t nargs,
                       PyObject* kwnames);
PyObject* page_get_by_text(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                           size_t nargs, PyObject* kwnames);
PyObject* page_get_by_role(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                           size_t nargs, PyObject* kwnames);
PyObject* page_get_by_label(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                            size_t nargs, PyObject* kwnames);
PyObject* page_get_by_placeholder(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                                  size_t nargs, PyObject* kwnames);
PyObject* page_get_by_test_id(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                              size_t nargs, PyObject* kwnames);
PyObject* page_get_by_title(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                            size_t nargs, PyObject* kwnames);
PyObject* page_get_by_alt_text(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                               size_t nargs, PyObject* kwnames);
// A locator that takes the first of several matches: the page's selector-first methods.
PyObject* page_first_locator(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                             size_t nargs, PyObject* kwnames);
PyObject* page_frame_locator(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                             size_t nargs, PyObject* kwnames);

}  // namespace tamberlind::python
