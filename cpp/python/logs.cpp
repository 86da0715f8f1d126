// What a page logged and downloaded, seen from Python: `LogStream`, `ConsoleMessage`, `Download`,
// and the `Page` methods that hand them out.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>

#include "python/classes.hpp"
#include "python/convert.hpp"
#include "python/files.hpp"
#include "python/page_ops.hpp"

namespace tamberlind::python {
namespace {

using runtime::Task;

// ---- ConsoleMessage ---------------------------------------------------------------------------

struct ConsoleMessageObject {
  // The message lives on the C++ heap and belongs to this object alone: `new_console_message`
  // creates it and `console_message_dealloc` deletes it.
  PyObject_HEAD cdp::ConsoleMessage* message;
};

ConsoleMessageObject* as_message(PyObject* self) {
  return reinterpret_cast<ConsoleMessageObject*>(self);
}

// Builds the Python object around its own copy of `message`, so it stays valid after the log entry
// or list it came from is gone. The copy is made only after the allocation succeeded, so the early
// return leaks nothing.
PyObject* new_console_message(const State& st, const cdp::ConsoleMessage& message) {
  auto* o = alloc_instance<ConsoleMessageObject>(st.type(Class::ConsoleMessage));
  if (o == nullptr) return nullptr;
  o->message = new cdp::ConsoleMessage(message);
  return reinterpret_cast<PyObject*>(o);
}

// The message goes first: the pointer to it is stored in the memory that `free_instance` gives
// back.
void console_message_dealloc(PyObject* self) {
  delete as_message(self)->message;
  free_instance(self);
}

// Like the other getters here, it makes a new string on each access; `release` hands that
// reference to the caller.
PyObject* console_message_type(PyObject* self, void*) {
  return py_text(as_message(self)->message->type).release();
}

PyObject* console_message_text(PyObject* self, void*) {
  return py_text(as_message(self)->message->text).release();
}

// The message as the browser's console event gave it (type, args, and the call's top frame), for
// `tamberlind.async_api` to build its richer message from.
PyObject* console_message_params(PyObject* self, void*) {
  const cdp::ConsoleMessage& m = *as_message(self)->message;
  cdp::Json params{{"type", m.type}, {"args", m.args}};
  // Without a location the `stackTrace` key is left out altogether, so a reader has to test for
  // it. With one, `callFrames` is a list holding just that frame.
  if (!m.location.empty()) {
    params["stackTrace"] = cdp::Json{{"callFrames", cdp::Json::array({m.location})}};
  }
  // A getter is not passed its defining class as the methods below are, so the module has to be
  // found through the object's type.
  PyObject* module = module_of_type(Py_TYPE(self));
  if (module == nullptr) return nullptr;
  return from_json(state_of(module), params).release();
}

PyObject* console_message_session(PyObject* self, void*) {
  return py_text(as_message(self)->message->session).release();
}

PyObject* console_message_repr(PyObject* self) {
  const cdp::ConsoleMessage& m = *as_message(self)->message;
  return py_text("<ConsoleMessage type=" + escaped_quote(m.type) +
                 " text=" + escaped_quote(m.text) + ">")
      .release();
}

// A page error is returned, not raised: `tamberlind._errors.Error(message, name, stack)`.
PyObject* new_page_error(const cdp::PageError& error) {
  // Imported on each call; once the module is loaded this is little more than a lookup in
  // `sys.modules`.
  Ref module(PyImport_ImportModule("tamberlind._errors"));
  if (!module) return nullptr;
  Ref cls(PyObject_GetAttrString(module.get(), "Error"));
  if (!cls) return nullptr;
  Ref message = py_text(error.message);
  Ref name = py_text(error.name);
  Ref stack = py_text(error.stack);
  // All three must be checked before the call: `PyObject_CallFunctionObjArgs` takes the first null
  // as the end of its arguments, so a failed `name` would turn into a call with `message` alone.
  if (!message || !name || !stack) return nullptr;
  return PyObject_CallFunctionObjArgs(cls.get(), message.get(), name.get(), stack.get(), nullptr);
}

// Picks the Python type by which alternative the entry holds. Whatever is not a console message
// must be a `PageError`, or `std::get` throws; a new kind of entry needs its own branch before
// that line.
PyObject* new_entry(const State& st, const cdp::LogEntry& entry) {
  if (const auto* message = std::get_if<cdp::ConsoleMessage>(&entry)) {
    return new_console_message(st, *message);
  }
  return new_page_error(std::get<cdp::PageError>(entry));
}

// ---- LogStream --------------------------------------------------------------------------------

// One subscription to a page's log; calls of `next` take turns.
struct Subscription {
  explicit Subscription(runtime::Receiver<cdp::LogEntry> e) : entries(std::move(e)) {}
  // Held by `next_entry` for the whole wait, so that no two calls receive from `entries` at once.
  runtime::Mutex turn;
  runtime::Receiver<cdp::LogEntry> entries;
};

// The object owns a heap-allocated `shared_ptr`, not the subscription itself. A `next` still
// running has its own copy, so the stream can be deallocated under it without pulling the receiver
// away.
struct LogStreamObject {
  PyObject_HEAD std::shared_ptr<Subscription>* subscription;
};

void log_stream_dealloc(PyObject* self) {
  // Dropping the receiver ends the subscription; the page's log forgets it on its next entry.
  delete reinterpret_cast<LogStreamObject*>(self)->subscription;
  free_instance(self);
}

// Takes the `shared_ptr` by value: the copy sits in the coroutine's frame and keeps the mutex and
// receiver alive across both waits. A reference would point into the stream object, which Python
// may free in the meantime.
Task<Outcome> next_entry(std::shared_ptr<Subscription> s) {
  runtime::Mutex::Guard turn = co_await s->turn.lock();
  // No time limit; a cancelled wait leaves the entry queued for the next call.
  auto entry = co_await s->entries.recv();
  if (!entry) co_return none();  // the page closed
  // The coroutine makes no Python object itself. It returns a function that owns the entry and
  // builds the object once it is called with the module's state.
  co_return [e = std::move(*entry)](const State& st) { return new_entry(st, e); };
}

PyObject* log_stream_next(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                          size_t nargs, PyObject* kwnames) {
  if (!bind("next", args, static_cast<Py_ssize_t>(nargs), kwnames, {}, 0, 0, {})) return nullptr;
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  // The `shared_ptr` is copied into the coroutine's parameter here, while `self` is certainly
  // still alive.
  return submit(module, next_entry(*reinterpret_cast<LogStreamObject*>(self)->subscription));
}

// ---- Download ---------------------------------------------------------------------------------

struct DownloadObject {
  // Owned by this object, created in `new_download` and deleted in `download_dealloc`.
  PyObject_HEAD cdp::Download* download;
};

cdp::Download& download_of(PyObject* self) {
  return *reinterpret_cast<DownloadObject*>(self)->download;
}

// Copies the record of the download, not the file: the file at its `path` is still deleted when
// the page closes, even if this object lives on.
PyObject* new_download(const State& st, const cdp::Download& download) {
  auto* o = alloc_instance<DownloadObject>(st.type(Class::Download));
  if (o == nullptr) return nullptr;
  o->download = new cdp::Download(download);
  return reinterpret_cast<PyObject*>(o);
}

void download_dealloc(PyObject* self) {
  delete reinterpret_cast<DownloadObject*>(self)->download;
  free_instance(self);
}

PyObject* download_url(PyObject* self, void*) {
  return py_text(download_of(self).url).release();
}

PyObject* download_suggested_filename(PyObject* self, void*) {
  return py_text(download_of(self).suggested_filename).release();
}

PyObject* download_repr(PyObject* self) {
  const cdp::Download& d = download_of(self);
  return py_text("<Download url=" + escaped_quote(d.url) +
                 " suggested_filename=" + escaped_quote(d.suggested_filename) + ">")
      .release();
}

// Nothing here waits; it is a coroutine so that `path()` can go through `submit` like the other
// methods.
Task<Outcome> path_work(std::filesystem::path path) {
  // The return type is spelled out because the body returns both `nullptr` and `PyObject*`, from
  // which a lambda cannot deduce one type.
  co_return [p = std::move(path)](const State&) -> PyObject* {
    Ref pathlib(PyImport_ImportModule("pathlib"));
    if (!pathlib) return nullptr;
    const std::string native = p.string();
    // Decoded by Python's file system rules, not as strict UTF-8, so a path with undecodable bytes
    // still becomes a string that Python can turn back into the same path.
    Ref text(
        PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size())));
    if (!text) return nullptr;
    return PyObject_CallMethod(pathlib.get(), "Path", "O", text.get());
  };
}

PyObject* download_path(PyObject* self, PyTypeObject* defining, PyObject* const* args, size_t nargs,
                        PyObject* kwnames) {
  if (!bind("path", args, static_cast<Py_ssize_t>(nargs), kwnames, {}, 0, 0, {})) return nullptr;
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  return submit(module, path_work(download_of(self).path));
}

// Copies the downloaded file to `target` (replacing it in one step, missing folders made); the
// failing errno and path.
FileError copy_download(const std::string& source, const std::string& target) {
  // `O_CLOEXEC` keeps the descriptor from leaking into programs started by another thread during
  // the copy.
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  // Name the file that is missing when the page's folder is gone.
  if (in < 0) return std::pair(errno, source);
  // The callback copies everything from `in` to the descriptor it is given and returns 0 or the
  // errno that stopped it. It returns rather than throws, so control comes back here and `in` gets
  // closed.
  FileError failed = replace_file(target, FileAccess::Shared, [in](int out) {
    // One fixed 64 KiB buffer, so the memory used does not grow with the size of the file.
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(in, buffer, sizeof buffer);
      // A read of 0 bytes is the end of the file and the only successful way out of the loop.
      if (n == 0) return 0;
      if (n < 0) {
        // A signal interrupted the read before any data arrived; nothing is lost by asking again.
        if (errno == EINTR) continue;
        return errno;
      }
      // `write` may take less than it was offered, so the rest is offered again. With `n` = 65536
      // and a first write of 40000, the second starts at `buffer + 40000` with 25536 bytes left.
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return errno;
        }
        done += w;
      }
    }
  });
  ::close(in);
  // The errno was stored in `failed` before the `close`, which may overwrite the global one. An
  // empty value means the copy succeeded.
  return failed;
}

Task<Outcome> save_as_work(std::string source, std::string target) {
  // Disk work can block for long, so it runs on the blocking pool while this coroutine is
  // suspended.
  FileError failed = co_await on_blocking_pool(&copy_download, source, target);
  if (failed) co_return os_failure(failed->first, std::move(failed->second));
  co_return none();
}

PyObject* download_save_as(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                           size_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"path"};
  PyObject* a[1];
  if (!bind("save_as", args, static_cast<Py_ssize_t>(nargs), kwnames, kNames, 1, 1, a)) {
    return nullptr;
  }
  // The argument is converted during the call itself, so a bad path is reported at once and not
  // when the result is awaited.
  auto target = as_path(a[0], "save_as", "path");
  if (!target) return nullptr;
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  // Both paths are passed as strings of their own; the work needs neither `self` nor the argument
  // object afterwards.
  return submit(module, save_as_work(download_of(self).path.string(), std::move(*target)));
}

Task<Outcome> failure_work() {
  co_return none();
}

PyObject* download_failure(PyObject*, PyTypeObject* defining, PyObject* const* args, size_t nargs,
                           PyObject* kwnames) {
  if (!bind("failure", args, static_cast<Py_ssize_t>(nargs), kwnames, {}, 0, 0, {})) {
    return nullptr;
  }
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  return submit(module, failure_work());
}

// ---- DownloadStream --------------------------------------------------------------------------

// One subscription to a page's downloads; calls of `next` take turns.
struct DownloadSubscription final : Backlog {
  // Besides the receiver, this keeps the `Backlog` account of how far the reader has got. Each
  // outcome taken from `downloads` has to be reported with either `handed` or `dropped`, as
  // `next_download` does; one left unreported would put the account out of step with `sent`.
  explicit DownloadSubscription(runtime::Receiver<cdp::DownloadOutcome> d)
      : downloads(std::move(d)) {}
  // Read from the receiver itself, so it also counts outcomes that no `next` has taken yet.
  std::uint64_t sent() const override { return downloads.sent(); }
  runtime::Mutex turn;
  runtime::Receiver<cdp::DownloadOutcome> downloads;
};

struct DownloadStreamObject {
  PyObject_HEAD std::shared_ptr<DownloadSubscription>* subscription;
};

void download_stream_dealloc(PyObject* self) {
  // Dropping the receiver ends the subscription; the page forgets it on its next download.
  auto* subscription = reinterpret_cast<DownloadStreamObject*>(self)->subscription;
  (*subscription)->close();  // its reader is gone: calls no longer wait for it
  // This drops only the stream's own share. A running `next` may hold another, which is why
  // `close` is called explicitly and not left to the destructor.
  delete subscription;
  free_instance(self);
}

// Waits until a finished download arrives or the page closes, passing over the ones that failed.
// It holds the turn throughout, so a second `next` cannot receive in between.
Task<Outcome> next_download(std::shared_ptr<DownloadSubscription> s) {
  runtime::Mutex::Guard turn = co_await s->turn.lock();
  for (;;) {
    // No time limit; a cancelled wait leaves the download queued for the next call.
    auto outcome = co_await s->downloads.recv();
    // There are two layers to tell apart: an empty `outcome` means that nothing more will come,
    // while an `outcome` holding an error is one download that did not finish.
    if (!outcome) {
      s->close();
      co_return none();  // the page closed
    }
    // Only finished downloads are handed over; `wait_for_download` reports cancelled ones.
    if (!*outcome) {
      // Python never sees this one, so there will be no later `next` to acknowledge it; it is
      // counted as done here and the loop goes on. Two failed downloads followed by a finished one
      // give two `dropped` and one `handed` within a single call.
      s->dropped();
    } else {
      // Counted as handed over but not yet as dispatched: that follows with the `acknowledge` in
      // the reader's next call of `next`.
      s->handed();
      co_return [d = std::move(**outcome)](const State& st) { return new_download(st, d); };
    }
  }
}

PyObject* download_stream_next(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                               size_t nargs, PyObject* kwnames) {
  if (!bind("next", args, static_cast<Py_ssize_t>(nargs), kwnames, {}, 0, 0, {})) return nullptr;
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  auto& subscription = *reinterpret_cast<DownloadStreamObject*>(self)->subscription;
  // Asking for the next download means the ones handed over before have been dispatched.
  subscription->acknowledge();
  // `acknowledge` has run by now, before the work is submitted, so it takes effect even if this
  // `next` then has to wait long for a download.
  return submit(module, next_download(subscription));
}

// ---- Page methods -----------------------------------------------------------------------------

template <class Item, std::vector<Item> (core::PageLease::*Snapshot)() const>
Task<Outcome> snapshot_op(const core::PageLease& lease) {
  // Takes the whole list at once while the lease is at hand. The function returned below works on
  // this copy and never touches the lease, which may be closed by then.
  std::vector<Item> items = (lease.*Snapshot)();
  co_return [v = std::move(items)](const State& st) -> PyObject* {
    // `PyList_New` leaves the slots null until they are filled. Returning early is still fine,
    // since dropping a partly filled list is allowed; only a complete one is released to the
    // caller.
    Ref list(PyList_New(static_cast<Py_ssize_t>(v.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < v.size(); ++i) {
      PyObject* item = nullptr;
      // Decided at compile time from `Item`. Anything but a console message goes to
      // `new_page_error`, so instantiating this with a third type fails to compile instead of
      // misbehaving.
      if constexpr (std::is_same_v<Item, cdp::ConsoleMessage>) {
        item = new_console_message(st, v[i]);
      } else {
        item = new_page_error(v[i]);
      }
      if (item == nullptr) return nullptr;
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals `item`
    }
    return list.release();
  };
}

// The shared body of `console_messages` and `page_errors`. The member function is a template
// argument, so `&snapshot_op<Item, Snapshot>` is a plain function pointer that `run` can call with
// the page's lease.
template <class Item, std::vector<Item> (core::PageLease::*Snapshot)() const>
PyObject* snapshot(const char* name, PyObject* self, PyTypeObject* defining, PyObject* const* args,
                   size_t nargs, PyObject* kwnames) {
  if (!bind(name, args, static_cast<Py_ssize_t>(nargs), kwnames, {}, 0, 0, {})) return nullptr;
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  return submit(module, run(page_slot_of(self), &snapshot_op<Item, Snapshot>));
}

// `wait_for_download`'s time limit in whole milliseconds: None is 30 s; negative and NaN are 0;
// fractions are cut off; anything beyond the largest unsigned 64-bit number is that number.
std::optional<std::uint64_t> timeout_ms(PyObject* value) {
  // `a[0]` is null when the caller left the argument out, which counts the same as None.
  if (value == nullptr || value == Py_None) return 30'000;
  if (PyLong_Check(value)) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
    // -1 is both the error value and a legal number, so only a pending exception tells them apart.
    // An int that is too large also yields -1, but sets `overflow` and no exception.
    if (n == -1 && PyErr_Occurred()) return std::nullopt;
    // Covers negative numbers of any size: -5 has `overflow` 0, while one below the `long long`
    // range has `overflow` -1.
    if (overflow < 0 || (overflow == 0 && n < 0)) return 0;
    if (overflow == 0) return static_cast<std::uint64_t>(n);
    // Only numbers from 2^63 up get here. Those below 2^64 fit the unsigned type and are returned
    // as they are.
    const unsigned long long big = PyLong_AsUnsignedLongLong(value);
    // 2^64 - 1 equals the error value and yet is valid, hence the second test. 2^64 raises
    // OverflowError, which must be cleared because the function goes on to return a value.
    if (big == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      return std::numeric_limits<std::uint64_t>::max();
    }
    return big;
  }
  if (PyFloat_Check(value)) {
    const double d = PyFloat_AsDouble(value);
    // NaN needs its own test: it compares false with everything, so it would slip past both range
    // checks into a cast that is undefined for it.
    if (std::isnan(d) || d <= 0) return 0;
    // The constant is 2^64, the first double that no longer fits. From there on, infinity
    // included, the cast below would be undefined.
    if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    // The cast rounds toward zero: 1500.7 gives 1500, and 0.9 gives 0.
    return static_cast<std::uint64_t>(d);
  }
  PyErr_Format(PyExc_TypeError,
               "wait_for_download() argument 'timeout' must be int or float, not %s",
               type_name(value).c_str());
  // An empty result means that a Python exception is set; the caller must return null without
  // raising another.
  return std::nullopt;
}

// Waits for the page's next download outcome, finished or not, for at most `ms`. Unlike
// `next_download` it reports a failed download as an error instead of waiting for another.
Task<Outcome> wait_for_download_work(std::shared_ptr<PageSlot> slot, std::uint64_t ms) {
  std::shared_ptr<core::Downloads> downloads;
  {
    // Held only to reach the queue: `close` never waits for a pending download wait.
    runtime::RwLock::ReadGuard guard = co_await slot->lock.read();
    if (!slot->lease) co_return failure("Error", "page closed");
    // Sharing ownership of the queue lets the wait go on after the lock is released, even if the
    // lease is closed meanwhile.
    downloads = slot->lease->downloads();
  }
  // Caps the limit before converting, as a large `ms` would overflow. The divisor takes a
  // `Duration` tick as one nanosecond; with 64-bit ticks anything above 9'223'372'036'854 ms
  // becomes the maximum, including the largest value `timeout_ms` returns.
  const runtime::Duration limit =
      ms > static_cast<std::uint64_t>(runtime::Duration::max().count() / 1'000'000)
          ? runtime::Duration::max()
          : runtime::Duration(std::chrono::milliseconds(ms));
  auto next = co_await downloads->next(limit);
  // The result is unwrapped in three steps, and the order matters because each looks inside the
  // one before: no value is the time limit, an empty inner value is the closed page, and an
  // outcome without a download carries its error text.
  if (!next) {
    co_return failure(
        core::Error::message("no download finished within " + std::to_string(ms) + " ms"));
  }
  if (!*next) co_return failure(core::Error::message("page closed"));
  cdp::DownloadOutcome& outcome = **next;
  if (!outcome) co_return failure(core::Error::message(outcome.error()));
  co_return [d = std::move(*outcome)](const State& st) { return new_download(st, d); };
}

// The text before `--` in a docstring is what Python reads as the method's signature, so its
// layout must be kept. The null row ends the table.
PyMethodDef log_stream_methods[] = {
    TAMBERLIND_METHOD("next", log_stream_next,
                      "next($self)\n--\n\nThe next `ConsoleMessage` or `tamberlind.Error`, or "
                      "`None` once the page closed."),
    {nullptr, nullptr, 0, nullptr},
};

// Closes only the `Backlog` side; the receiver stays, so the subscription itself is not ended. It
// acts directly instead of through `submit`, so it needs no running loop.
PyObject* download_stream_detach(PyObject* self, PyTypeObject*, PyObject* const* args, size_t nargs,
                                 PyObject* kwnames) {
  if (!bind("detach", args, static_cast<Py_ssize_t>(nargs), kwnames, {}, 0, 0, {})) return nullptr;
  (*reinterpret_cast<DownloadStreamObject*>(self)->subscription)->close();
  Py_RETURN_NONE;
}

PyMethodDef download_stream_methods[] = {
    TAMBERLIND_METHOD("next", download_stream_next,
                      "next($self)\n--\n\nThe next finished `Download`, or `None` once the page "
                      "closed."),
    TAMBERLIND_METHOD("detach", download_stream_detach,
                      "detach($self)\n--\n\nThe page's calls stop waiting for this stream's "
                      "reader (an `ordered`\nstream whose reader's loop no longer runs)."),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef download_methods[] = {
    TAMBERLIND_METHOD("path", download_path, "path($self)\n--\n\nThe temporary file."),
    TAMBERLIND_METHOD("save_as", download_save_as,
                      "save_as($self, path)\n--\n\nCopies the file to `path`, creating missing "
                      "folders."),
    TAMBERLIND_METHOD("failure", download_failure,
                      "failure($self)\n--\n\nAlways `None`: only finished downloads are handed "
                      "over."),
    {nullptr, nullptr, 0, nullptr},
};

// The null after each getter is the missing setter: assigning to one of these attributes raises
// AttributeError.
PyGetSetDef console_message_getset[] = {
    {"type", console_message_type, nullptr,
     const_cast<char*>("`log`, `error`, `warning`, `info`, `debug`, ..."), nullptr},
    {"text", console_message_text, nullptr, nullptr, nullptr},
    {"_params", console_message_params, nullptr, nullptr, nullptr},
    {"_session", console_message_session, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef download_getset[] = {
    {"url", download_url, nullptr, nullptr, nullptr},
    {"suggested_filename", download_suggested_filename, nullptr,
     const_cast<char*>("From `Content-Disposition` or the URL."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot log_stream_slots[] = {
    {Py_tp_doc, const_cast<char*>("Console messages and uncaught errors, as they happen.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(log_stream_dealloc)},
    {Py_tp_methods, log_stream_methods},
    {0, nullptr},
};

PyType_Slot download_stream_slots[] = {
    {Py_tp_doc, const_cast<char*>("The downloads a page finishes, as they finish.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(download_stream_dealloc)},
    {Py_tp_methods, download_stream_methods},
    {0, nullptr},
};

PyType_Slot console_message_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(console_message_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(console_message_repr)},
    {Py_tp_getset, console_message_getset},
    {0, nullptr},
};

PyType_Slot download_slots[] = {
    {Py_tp_doc, const_cast<char*>("A file the page downloaded; deleted when the page closes, so "
                                  "`save_as` it first.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(download_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(download_repr)},
    {Py_tp_methods, download_methods},
    {Py_tp_getset, download_getset},
    {0, nullptr},
};

// Python code cannot call these types, so instances come only from the functions here that also
// set the C++ pointer which the getters, methods and deallocators follow unchecked. The garbage
// collection flag is absent because the objects hold C++ data and no references to Python objects.
constexpr unsigned kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;

}  // namespace

PyObject* page_logs(PyObject* self, PyTypeObject* defining, PyObject* const* args, size_t nargs,
                    PyObject* kwnames) {
  if (!bind("_logs", args, static_cast<Py_ssize_t>(nargs), kwnames, {}, 0, 0, {})) return nullptr;
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  // `open_lease` puts the read lock in here, and the lease pointer may be used only while it is
  // held.
  std::optional<runtime::RwLock::ReadGuard> guard;
  const core::PageLease* lease = open_lease(page_slot_of(self), guard);
  if (lease == nullptr) return nullptr;
  // Subscribes during the call, not at the first `next`, so entries logged between the two are
  // queued for the reader.
  auto subscription = std::make_shared<Subscription>(lease->subscribe_logs());
  guard.reset();
  auto* o = alloc_instance<LogStreamObject>(state_of(module).type(Class::LogStream));
  // If the allocation failed, the local `shared_ptr` is the last owner and its destructor ends the
  // subscription.
  if (o == nullptr) return nullptr;
  o->subscription = new std::shared_ptr<Subscription>(std::move(subscription));
  return reinterpret_cast<PyObject*>(o);
}

PyObject* page_downloads(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                         size_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"ordered"};
  PyObject* a[1];
  if (!bind("_downloads", args, static_cast<Py_ssize_t>(nargs), kwnames, kNames, 0, 0, a)) {
    return nullptr;
  }
  // Stays false when the argument is omitted, in which case `a[0]` is null.
  bool ordered = false;
  if (a[0] != nullptr) {
    auto flag = as_bool(a[0], "_downloads", "ordered");
    if (!flag) return nullptr;
    ordered = *flag;
  }
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  std::optional<runtime::RwLock::ReadGuard> guard;
  const auto& slot = page_slot_of(self);
  const core::PageLease* lease = open_lease(slot, guard);
  if (lease == nullptr) return nullptr;
  auto subscription = std::make_shared<DownloadSubscription>(lease->downloads()->subscribe());
  guard.reset();
  // Only an ordered stream is registered with the page, whose calls then wait for its reader until
  // the stream is closed, detached or deallocated. It has to come before the `std::move` below,
  // which leaves `subscription` empty.
  if (ordered) slot->events.add(subscription);
  auto* o = alloc_instance<DownloadStreamObject>(state_of(module).type(Class::DownloadStream));
  if (o == nullptr) return nullptr;
  o->subscription = new std::shared_ptr<DownloadSubscription>(std::move(subscription));
  return reinterpret_cast<PyObject*>(o);
}

PyObject* page_console_messages(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                                size_t nargs, PyObject* kwnames) {
  return snapshot<cdp::ConsoleMessage, &core::PageLease::console_messages>(
      "console_messages", self, defining, args, nargs, kwnames);
}

PyObject* page_page_errors(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                           size_t nargs, PyObject* kwnames) {
  return snapshot<cdp::PageError, &core::PageLease::page_errors>("page_errors", self, defining,
                                                                 args, nargs, kwnames);
}

PyObject* page_wait_for_download(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                                 size_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"timeout"};
  PyObject* a[1];
  if (!bind("wait_for_download", args, static_cast<Py_ssize_t>(nargs), kwnames, kNames, 0, 0, a)) {
    return nullptr;
  }
  // Checked before anything is submitted, so a wrong type raises TypeError from the call itself.
  auto ms = timeout_ms(a[0]);
  if (!ms) return nullptr;
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  // The work shares ownership of the slot, so the wait does not depend on the `Page` object
  // staying alive.
  return submit(module, wait_for_download_work(page_slot_of(self), *ms));
}

// The size must be that of the struct given to `alloc_instance` for the same class, here
// `LogStreamObject`; the same pairing holds for the three specs below.
PyType_Spec log_stream_spec = {"tamberlind._native.LogStream", sizeof(LogStreamObject), 0, kFlags,
                               log_stream_slots};
PyType_Spec download_stream_spec = {"tamberlind._native.DownloadStream",
                                    sizeof(DownloadStreamObject), 0, kFlags, download_stream_slots};
PyType_Spec console_message_spec = {"tamberlind._native.ConsoleMessage",
                                    sizeof(ConsoleMessageObject), 0, kFlags, console_message_slots};
PyType_Spec download_spec = {"tamberlind._native.Download", sizeof(DownloadObject), 0, kFlags,
                             download_slots};

}  // namespace tamberlind::python
