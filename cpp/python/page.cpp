// Page: a leased browser tab. Every operation goes through `run`, which holds the page slot's
// read lock for its whole length, so `close` (the writer) waits for operations in flight and
// operations that come later find the slot empty.

#include <cmath>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "cdp/page.hpp"
#include "python/bridge.hpp"
#include "python/classes.hpp"
#include "python/convert.hpp"
#include "python/files.hpp"
#include "python/operations.hpp"
#include "python/page_ops.hpp"
#include "python/page_script.hpp"
#include "python/script_ops.hpp"

namespace tamberlind::python {
namespace {

using runtime::Task;

using PageObject = SlotObject;

// ---- construction -----------------------------------------------------------------------------

PyObject* page_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  // CPython finds the end of the keyword list by the null entry. `lease` comes back as a borrowed
  // reference, so no path out of this function has to release it.
  static const char* kNames[] = {"lease", nullptr};
  PyObject* lease = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:Page", const_cast<char**>(kNames), &lease)) {
    return nullptr;
  }
  // `type` may be a Python subclass, since `page_spec` sets `Py_TPFLAGS_BASETYPE`, so the module
  // state is looked up from the type actually being built.
  PyObject* module = module_of_type(type);
  if (module == nullptr) return nullptr;
  const State& st = state_of(module);
  // The answer is three-way: 1 is yes, 0 is no, and -1 means the check itself raised. The -1 case
  // returns first so that its own exception reaches the caller and is not replaced by the
  // TypeError below.
  const int is_lease =
      PyObject_IsInstance(lease, reinterpret_cast<PyObject*>(st.type(Class::Lease)));
  if (is_lease < 0) return nullptr;
  if (is_lease == 0) {
    PyErr_Format(PyExc_TypeError, "Page() argument 'lease' must be Lease, not %s",
                 type_name(lease).c_str());
    return nullptr;
  }
  // Takes the lease out of the Python `Lease` object, so one lease can back one page: a second
  // `Page(lease)` gets nothing here and fails. From this point the local `taken` owns it, so this
  // step comes after the argument checks, which leave the lease where it was.
  auto taken = take_lease(lease);
  if (!taken) return value_error("this lease already has a page");
  auto* o = alloc_instance<PageObject>(type);
  if (o == nullptr) return nullptr;  // the lease is dropped, which gives it back
  auto slot = std::make_shared<PageSlot>();
  slot->lease = std::move(taken);
  // A back pointer that takes no reference. A counted one would form a cycle, the page holding its
  // slot and the slot holding the page, and the page would never be freed. `page_dealloc` clears
  // it instead.
  slot->page = reinterpret_cast<PyObject*>(o);
  // The object stores a raw pointer to a heap-allocated `shared_ptr`, which `page_dealloc` must
  // delete. Others can copy that `shared_ptr` and keep the slot alive after the Python object has
  // gone.
  o->slot = new std::shared_ptr<PageSlot>(std::move(slot));
  return reinterpret_cast<PyObject*>(o);
}

// `__new__` did the work; accepting any arguments lets subclasses call `super().__init__(...)`.
int page_init(PyObject*, PyObject*, PyObject*) {
  // Zero is success for `tp_init`; -1 would mean that an exception is set.
  return 0;
}

// The order matters: the back pointer is cleared while the slot can still be reached through this
// object, then the object's share of the slot goes, and the object's memory goes last.
void page_dealloc(PyObject* self) {
  // The last holder of a full slot drops its lease, which is then released in the background.
  // Locators may keep the slot: they no longer name this page.
  (*reinterpret_cast<PageObject*>(self)->slot)->page = nullptr;
  // Drops this object's share only. The `PageSlot` itself lives until the last `shared_ptr` to it
  // is gone.
  delete reinterpret_cast<PageObject*>(self)->slot;
  free_instance(self);
}

// ---- files ------------------------------------------------------------------------------------

// Writes `data` to `path`, creating missing parent folders.
FileError write_file(const std::string& path, const std::string& data) {
  // Has the two-argument shape that `on_blocking_pool` takes as a function pointer, which is why
  // the access mode is fixed here and not passed in.
  return replace_file(path, FileAccess::Shared, data);
}

// As `write_file`, for secrets: missing folders are made 0700 and the file is 0600, narrowed even
// when it existed with wider permissions.
FileError save_private(const std::string& path, const std::string& data) {
  // `storage_state_run` writes through this one, while `png_result` uses `write_file`. The two
  // differ only in the access mode.
  return replace_file(path, FileAccess::OwnerOnly, data);
}

// CPython reads this table up to the all-null entry, so new methods go above it. In the
// docstrings, the `name($self, ...)` line followed by `--` and a blank line is what CPython parses
// into `__text_signature__`; change that layout and `inspect.signature` no longer sees the
// parameters.
PyMethodDef page_methods[] = {
    ops::Goto::page_method<2>(),
    // `goto` with the call's own time limit and the response, for
    // `tamberlind.async_api.Page.goto`.
    ops::GotoResponse::page_method(),
    ops::Title::page_method(),
    ops::Content::page_method(),
    ops::Click::page_selector_method<"click", 0>(),
    ops::Fill::page_selector_method<"fill", 1>(),
    ops::WaitFor::page_selector_method<"wait_for_selector", 0>(),
    // Navigation results and waits.
    ops::Reload::page_method(),
    ops::GoBack::page_method(),
    ops::GoForward::page_method(),
    ops::SetContent::page_method(),
    ops::WaitForLoadState::page_method(),
    ops::WaitForFunction::page_method(),
    ops::Evaluate::page_method(),
    ops::Screenshot::page_method(),
    ops::SetViewportSize::page_method(),
    ops::Close::page_method(),
    ops::OpenPage::page_method(),
    ops::HttpCredentials::page_method(),
    ops::StorageState::page_method(),
    // Scripts, headers and media of every document; capture with options.
    ops::AddInitScript::page_method(),
    ops::SetExtraHttpHeaders::page_method(),
    ops::ExposeBinding::page_method(),
    ops::AnswerBinding::page_method(),
    ops::EmulateMedia::page_method(),
    ops::Pdf::page_method(),
    // `screenshot` and `evaluate` with every option, for `tamberlind.async_api.Page`.
    ops::ScreenshotOptions::page_method(),
    ops::EvaluateTimeout::page_method(),
    ops::WorkerEvaluate::page_method(),
    // Selector-first forms of the locator's actions and reads.
    ops::Dblclick::page_selector_method(),
    ops::Hover::page_selector_method(),
    ops::Focus::page_selector_method(),
    ops::Check::page_selector_method(),
    ops::Uncheck::page_selector_method(),
    ops::SetChecked::page_selector_method(),
    ops::SelectOption::page_selector_method(),
    ops::SetInputFiles::page_selector_method(),
    ops::DispatchEvent::page_selector_method(),
    ops::Press::page_selector_method(),
    ops::Tap::page_selector_method(),
    ops::TypeText::page_selector_method(),
    ops::TextContent::page_selector_method(),
    ops::InnerText::page_selector_method(),
    ops::InnerHtml::page_selector_method(),
    ops::GetAttribute::page_selector_method(),
    ops::InputValue::page_selector_method(),
    ops::IsVisible::page_selector_method(),
    ops::IsHidden::page_selector_method(),
    ops::IsEnabled::page_selector_method(),
    ops::IsDisabled::page_selector_method(),
    ops::IsChecked::page_selector_method(),
    ops::IsEditable::page_selector_method(),
    TAMBERLIND_METHOD("console_messages", page_console_messages,
                      "console_messages($self)\n--\n\nConsole messages so far from this page, its "
                      "popups and its iframes (the last 1000)."),
    TAMBERLIND_METHOD("page_errors", page_page_errors,
                      "page_errors($self)\n--\n\nExceptions nothing caught so far (the last 1000), "
                      "as `tamberlind.Error` objects."),
    TAMBERLIND_METHOD("wait_for_download", page_wait_for_download,
                      "wait_for_download($self, *, timeout=None)\n--\n\nThe next download this "
                      "page finished (finished ones queue up), within `timeout`\nmilliseconds "
                      "(default 30 s). Calls waiting at once all get the same download."),
    TAMBERLIND_METHOD("_intercept", page_intercept,
                      "_intercept($self)\n--\n\nStarts handing this page's requests over; "
                      "resolves once interception is on, so a `goto`\nafter it is covered."),
    TAMBERLIND_METHOD("_events", page_events,
                      "_events($self, methods, *, ordered=False)\n--\n\nThe page's raw browser "
                      "events named in `methods` (and its popups' and frames'),\nfrom now on, "
                      "as an `EventStream`. With `ordered`, the page's calls return only\nonce "
                      "this stream's reader has asked for the next event after every event that "
                      "came\nbefore their answers."),
    TAMBERLIND_METHOD("_send", page_send,
                      "_send($self, method, params=None, session=None, browser=False)\n--\n\n"
                      "Sends a browser command to the page's session (or `session`), or with "
                      "\n`browser=True` to the browser, for the page's context; its result."),
    TAMBERLIND_METHOD("_session_id", page_session_id,
                      "_session_id($self)\n--\n\nThe page's own browser session, as events "
                      "name it."),
    TAMBERLIND_METHOD("_workers", page_workers,
                      "_workers($self)\n--\n\nThe page's dedicated workers now: (target id, URL, "
                      "session) tuples."),
    TAMBERLIND_METHOD("_target_id", page_target_id,
                      "_target_id($self)\n--\n\nThe page's browser target, as events name it."),
    TAMBERLIND_METHOD("_popup", page_popup,
                      "_popup($self, target_id, session_id)\n--\n\nA `Lease` on a tab this "
                      "page opened, in the same context; closing its\npage closes only that "
                      "tab."),
    TAMBERLIND_METHOD("_set_default_timeouts", page_set_default_timeouts,
                      "_set_default_timeouts($self, action, navigation)\n--\n\nThe time limits "
                      "in milliseconds (0: none; None: the engine's) of the page's\ncalls that "
                      "give no `timeout`: every call, and navigations (over `action`)."),
    TAMBERLIND_METHOD("_take_dialogs", page_take_dialogs,
                      "_take_dialogs($self, take)\n--\n\nWhether the page's dialogs wait for "
                      "an answer through `_send` rather than being\ndismissed at once."),
    TAMBERLIND_METHOD("_intercept_only", page_intercept_only,
                      "_intercept_only($self, patterns)\n--\n\nFrom now on pauses only requests "
                      "whose URL matches one of `patterns` (browser URL\npatterns: `*` any run "
                      "of characters, `?` one, `\\` escapes); `None`: every request."),
    TAMBERLIND_METHOD("_downloads", page_downloads,
                      "_downloads($self, *, ordered=False)\n--\n\nEvery download the page finishes "
                      "from now on, as a `DownloadStream`;\n`wait_for_download` still gets each "
                      "of them too. `ordered` as for `_events`."),
    TAMBERLIND_METHOD("_logs", page_logs,
                      "_logs($self)\n--\n\nConsole messages and uncaught errors from now on: "
                      "subscribed before this returns, so\nnothing logged after the call is "
                      "missed."),
    TAMBERLIND_METHOD("locator", page_locator,
                      "locator($self, selector_or_locator, *, has_text=None, has_not_text=None, "
                      "has=None, has_not=None)\n--\n\nCSS (with :has-text(), :text(), "
                      ":text-is(), :visible, :nth-match()), XPath, `text=`, `role=`, ...\n"
                      "selectors, chained with `>>`; the options filter as `Locator.filter()` "
                      "does."),
    TAMBERLIND_METHOD("_first_locator", page_first_locator,
                      "_first_locator($self, selector)\n--\n\nA locator of `selector` whose "
                      "operations act on the first match where\nthere are several."),
    TAMBERLIND_METHOD("get_by_text", page_get_by_text,
                      "get_by_text($self, text, *, exact=None)\n--\n\n"),
    TAMBERLIND_METHOD("get_by_role", page_get_by_role,
                      "get_by_role($self, role, *, checked=None, disabled=None, expanded=None, "
                      "include_hidden=None, level=None, name=None, pressed=None, selected=None, "
                      "exact=None)\n--\n\n"),
    TAMBERLIND_METHOD("get_by_label", page_get_by_label,
                      "get_by_label($self, text, *, exact=None)\n--\n\n"),
    TAMBERLIND_METHOD("get_by_placeholder", page_get_by_placeholder,
                      "get_by_placeholder($self, text, *, exact=None)\n--\n\n"),
    TAMBERLIND_METHOD("get_by_test_id", page_get_by_test_id,
                      "get_by_test_id($self, test_id)\n--\n\n"),
    TAMBERLIND_METHOD("get_by_title", page_get_by_title,
                      "get_by_title($self, text, *, exact=None)\n--\n\n"),
    TAMBERLIND_METHOD("get_by_alt_text", page_get_by_alt_text,
                      "get_by_alt_text($self, text, *, exact=None)\n--\n\n"),
    TAMBERLIND_METHOD("frame_locator", page_frame_locator,
                      "frame_locator($self, selector)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

// The unused second parameter is the getter's closure, which `page_getset` sets to null. The class
// tag is all that differs from `page_mouse`.
PyObject* page_keyboard(PyObject* self, void*) {
  return new_input_device(self, Class::Keyboard);
}

PyObject* page_mouse(PyObject* self, void*) {
  return new_input_device(self, Class::Mouse);
}

// The main frame's URL as the page's events last gave it: no round trip.
PyObject* page_url(PyObject* self, void*) {
  // Declared out here and handed to `open_lease` so that the lock outlives that call. The `lease`
  // pointer may be used only while this guard exists, which is until the function returns.
  std::optional<runtime::RwLock::ReadGuard> guard;
  const core::PageLease* lease = open_lease(slot_of(self), guard);
  // A null return tells Python that an exception is set, so this relies on `open_lease` having
  // raised one.
  if (lease == nullptr) return nullptr;
  const std::string url = lease->page().url();
  // The length is passed explicitly, so a zero byte would not cut the text short. The bytes must
  // be UTF-8; otherwise the call returns null with a decoding error set, which is passed straight
  // on.
  return PyUnicode_FromStringAndSize(url.data(), static_cast<Py_ssize_t>(url.size()));
}

// The null after each getter is the missing setter: assigning to `url`, `keyboard` or `mouse`
// raises AttributeError. The all-null entry ends the table.
PyGetSetDef page_getset[] = {
    {"url", page_url, nullptr,
     const_cast<char*>("The main frame's URL, kept current from the page's navigations (same-"
                       "document ones too); raises `Error` once the page is closed."),
     nullptr},
    {"keyboard", page_keyboard, nullptr,
     const_cast<char*>("The page's keyboard: `press`, `down`, `up`, `type`, `insert_text`."),
     nullptr},
    {"mouse", page_mouse, nullptr,
     const_cast<char*>("The page's mouse: `move`, `down`, `up`, `click`, `dblclick`, `wheel`."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The slot id 0 ends this list. Methods and properties are attached through their tables, so
// adding one means editing `page_methods` or `page_getset`, not this list.
PyType_Slot page_slots[] = {
    {Py_tp_doc, const_cast<char*>("Page(lease)\n--\n\nA browser tab in a fresh context. "
                                  "Subclassed by `tamberlind.async_api.Page`.")},
    {Py_tp_new, reinterpret_cast<void*>(page_new)},
    {Py_tp_init, reinterpret_cast<void*>(page_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(page_dealloc)},
    {Py_tp_methods, page_methods},
    {Py_tp_getset, page_getset},
    {0, nullptr},
};

}  // namespace

namespace ops {

// The coroutine keeps only a reference to the lease across its suspension, so the caller must keep
// the lease in place until the task has finished. The same holds for the other operations here
// that take `const Lease&`.
Task<Outcome> title_run(const Lease& lease) {
  auto r = co_await lease.title();
  if (!r) co_return failure(r.error());
  co_return text(std::move(*r));
}

// Works as `title_run` does: an engine error becomes a failed outcome, and a good result is moved,
// not copied, into the outcome.
Task<Outcome> content_run(const Lease& lease) {
  auto r = co_await lease.content();
  if (!r) co_return failure(r.error());
  co_return text(std::move(*r));
}

// Runs the expression in one or two round trips. The short script goes first; only if its answer
// shows that the wire is missing does the installing form follow. There is no third try: whatever
// the second attempt gives, error or value, is the result.
Task<Outcome> evaluate_run(const Lease& lease, args::Expression::Value expression,
                           std::optional<std::string> arg) {
  // One call prepares both forms of the script and the `carried` flag. The flag is needed twice
  // later: to decide whether a retry can apply, and to tell `carried_value` how to read the
  // answer.
  Evaluation evaluation =
      carried_evaluation(std::move(expression.text), arg, expression.function_like);
  auto r = co_await lease.evaluate(std::move(evaluation.script));
  // `r` is tested first because `*r` may be read only on success. A failed first evaluation is
  // therefore not retried but reported below.
  if (r && evaluation.carried && wire_missing(*r)) {
    r = co_await lease.evaluate(std::move(evaluation.installing));
  }
  if (!r) co_return failure(r.error());
  co_return carried_value(std::move(*r), evaluation.carried);
}

// Takes the slot and not a lease because it does its own locking: the read lock covers the capture
// alone. The image is then written to `path` with no lock held, so a slow disk does not hold up
// `close`.
Task<Outcome> screenshot_run(Slot slot, std::optional<std::string> path, bool full_page) {
  std::string png;
  {
    runtime::RwLock::ReadGuard guard = co_await slot->lock.read();
    // This test must come after the lock is obtained. `close_run` empties the slot under the write
    // lock, so a check made earlier could be out of date by the time the lease is used.
    if (!slot->lease) co_return failure("Error", "page closed");
    const core::PageLease& lease = *slot->lease;
    auto shot = co_await lease.page().screenshot(full_page, lease.config().action_timeout);
    if (!shot) co_return failure(shot.error());
    // Moved to the outer string so that the image survives the end of the block, where the guard
    // is released.
    png = std::move(*shot);
  }
  co_return co_await png_result(std::move(png), std::move(path));
}

// Success carries no value, so Python gets None.
Task<Outcome> viewport_run(const Lease& lease, Size size) {
  auto r = co_await lease.set_viewport_size(size.width, size.height);
  if (!r) co_return failure(r.error());
  co_return none();
}

// Captures under the read lock, then converts and writes with the lock released. With a `path` the
// state is both saved and returned; without one it is only returned.
Task<Outcome> storage_state_run(Slot slot, std::optional<std::string> path) {
  // Optional only so that it can be declared before the block and filled inside it. Each path that
  // leaves it empty returns from within the block, so the dereference below is valid.
  std::optional<cdp::StorageState> state;
  {
    runtime::RwLock::ReadGuard guard = co_await slot->lock.read();
    if (!slot->lease) co_return failure("Error", "page closed");
    auto captured = co_await slot->lease->storage_state();
    if (!captured) co_return failure(captured.error());
    state = std::move(*captured);
  }
  cdp::Json value = state->to_json();
  if (path) {
    std::string text;
    try {
      // The text, indented by two spaces, is complete before any file is touched, so a state that
      // cannot be serialised leaves an existing file at `path` as it was.
      text = value.dump(2);
    } catch (const cdp::Json::exception& e) {
      // Text that is not UTF-8 has no JSON form.
      co_return [m = std::string(e.what())](const State&) -> PyObject* {
        // Runs when the outcome is turned into a Python object, after the catch block has ended.
        // That is why the message was copied into the lambda: `e` no longer exists by then.
        PyErr_SetString(PyExc_ValueError, m.c_str());
        return nullptr;
      };
    }
    // `*path` and `text` are passed by reference and stay in this coroutine's frame, so they
    // remain valid while it is suspended here.
    FileError failed = co_await on_blocking_pool(&save_private, *path, text);
    if (failed) co_return os_failure(failed->first, std::move(failed->second));
  }
  // Moved only now because the dump above reads the same value.
  co_return json(std::move(value));
}

// Empties the slot under the write lock, then releases the lease outside it. Closing twice is
// harmless: the second call finds no lease, skips the release and still returns None.
Task<Outcome> close_run(Slot slot) {
  std::optional<core::PageLease> lease;
  {
    runtime::RwLock::WriteGuard guard = co_await slot->lock.write();
    lease = std::move(slot->lease);
    // Moving from an optional leaves it engaged, holding a moved-from lease. Without this reset
    // `if (!slot->lease)` would still be false, and later operations would use that empty shell
    // instead of reporting that the page is closed.
    slot->lease.reset();
  }
  // Whatever the release meets is not reported: the page is closed either way.
  if (lease) co_await lease->release();
  co_return none();
}

// The new lease travels inside the returned lambda, because building its Python object needs the
// module `State`, which is available only when the outcome is converted. The lambda is `mutable`
// so that it can move the lease out, and it can therefore be called usefully only once. If it is
// never called, the lease is destroyed with it.
Task<Outcome> open_page_run(const Lease& lease, bool counted, Timeout timeout) {
  auto opened = co_await lease.open_page(counted, timeout);
  if (!opened) co_return failure(opened.error());
  co_return
      [l = std::move(*opened)](const State& st) mutable { return new_lease(st, std::move(l)); };
}

// Both strings are taken by value and moved on, so the coroutine does not depend on the caller's
// buffers. The wait is bounded by the lease's configured action timeout.
Task<Outcome> http_credentials_run(const Lease& lease, std::string username, std::string password) {
  auto done = co_await lease.page().set_http_credentials(std::move(username), std::move(password),
                                                         lease.config().action_timeout);
  if (!done) co_return failure(done.error());
  co_return none();
}

}  // namespace ops

// `path` and `data` are references and are not copied, so the caller must keep both alive until
// the awaited task ends. A `FileError` that tests true is a failure, holding what `os_failure`
// needs; an empty one means the file was written.
Task<FileError> on_blocking_pool(FileError (*write)(const std::string&, const std::string&),
                                 const std::string& path, const std::string& data) {
  auto caller = co_await asio::this_coro::executor;
  co_await asio::post(runtime::blocking(), asio::use_awaitable);
  // A plain synchronous call: the coroutine does not suspend while the file is being written.
  FileError failed = write(path, data);
  co_await asio::post(caller, asio::use_awaitable);
  co_return failed;
}

PyObject* page_set_default_timeouts(PyObject* self, PyTypeObject*, PyObject* const* args,
                                    size_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"action", "navigation"};
  PyObject* a[2];
  if (!bind("_set_default_timeouts", args, static_cast<Py_ssize_t>(nargs), kwnames, kNames, 2, 2,
            a)) {
    return nullptr;
  }
  // -1 stands for "not given" and cannot clash with a real limit, since negative input is refused
  // below. For example, `_set_default_timeouts(5000, None)` stores 5000 and -1, while an explicit
  // 0 is stored as 0.
  double ms[2] = {-1, -1};
  for (int i = 0; i < 2; ++i) {
    if (a[i] == nullptr || a[i] == Py_None) continue;
    ms[i] = PyFloat_AsDouble(a[i]);
    // `PyFloat_AsDouble` returns -1.0 on error, but also for a genuine -1, so the pending
    // exception decides. A genuine -1 goes on to the range check and gets the ValueError there.
    if (ms[i] == -1.0 && PyErr_Occurred()) return nullptr;
    // NaN needs its own test because `NaN < 0` is false.
    if (std::isnan(ms[i]) || ms[i] < 0) {
      PyErr_Format(PyExc_ValueError, "timeout must be a number of milliseconds, 0 or more");
      return nullptr;
    }
  }
  // Both values have been checked before either is stored, so a bad `navigation` leaves the
  // previous `action` limit in force.
  const std::shared_ptr<PageSlot>& slot = slot_of(self);
  slot->action_ms.store(ms[0]);
  slot->navigation_ms.store(ms[1]);
  Py_RETURN_NONE;
}

// Gives code outside this file access to the slot. It returns a reference, so a caller that needs
// the slot for longer than the page object lives must copy the `shared_ptr`.
const std::shared_ptr<PageSlot>& page_slot_of(PyObject* page) {
  return slot_of(page);
}

// Shared ending for image results: saves to `path` if there is one, then returns the bytes either
// way. If the write fails, the caller gets the OS error and not the image.
Task<Outcome> png_result(std::string png, std::optional<std::string> path) {
  if (path) {
    FileError failed = co_await on_blocking_pool(&write_file, *path, png);
    if (failed) co_return os_failure(failed->first, std::move(failed->second));
  }
  // The move has to follow the write, which reads `png` by reference.
  co_return bytes(std::move(png));
}

// `Py_TPFLAGS_BASETYPE` is what lets Python code subclass the type. CPython takes the part of the
// name before the last dot as `__module__`, so the type shows up as `Page` in
// `tamberlind._native`.
PyType_Spec page_spec = {"tamberlind._native.Page", sizeof(PageObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, page_slots};

}  // namespace tamberlind::python
