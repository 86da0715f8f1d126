// Page: a leased browser tab. Every operation goes through `run`, which holds the page slot's
// read lock for its whole length, so `close` (the writer) waits for operations in flight and
// operations that come later find the slot empty.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <filesystem>

#include "cdp/page.hpp"
#include "python/bridge.hpp"
#include "python/classes.hpp"
#include "python/convert.hpp"
#include "python/page_ops.hpp"
#include "python/page_script.hpp"

namespace tamberlind::python {
namespace {

using runtime::Task;

struct PageObject {
  PyObject_HEAD std::shared_ptr<PageSlot>* slot;
};

const std::shared_ptr<PageSlot>& slot_of(PyObject* self) {
  return *reinterpret_cast<PageObject*>(self)->slot;
}

// ---- construction -----------------------------------------------------------------------------

PyObject* page_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  static const char* kNames[] = {"lease", nullptr};
  PyObject* lease = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:Page", const_cast<char**>(kNames), &lease)) {
    return nullptr;
  }
  PyObject* module = module_of_type(type);
  if (module == nullptr) return nullptr;
  const State& st = state_of(module);
  const int is_lease =
      PyObject_IsInstance(lease, reinterpret_cast<PyObject*>(st.type(Class::Lease)));
  if (is_lease < 0) return nullptr;
  if (is_lease == 0) {
    PyErr_Format(PyExc_TypeError, "Page() argument 'lease' must be Lease, not %s",
                 type_name(lease).c_str());
    return nullptr;
  }
  auto taken = take_lease(lease);
  if (!taken) return value_error("this lease already has a page");
  auto* o = alloc_instance<PageObject>(type);
  if (o == nullptr) return nullptr;  // the lease is dropped, which gives it back
  auto slot = std::make_shared<PageSlot>();
  slot->lease = std::move(taken);
  o->slot = new std::shared_ptr<PageSlot>(std::move(slot));
  return reinterpret_cast<PyObject*>(o);
}

// `__new__` did the work; accepting any arguments lets subclasses call `super().__init__(...)`.
int page_init(PyObject*, PyObject*, PyObject*) {
  return 0;
}

void page_dealloc(PyObject* self) {
  // The last holder of a full slot drops its lease, which is then released in the background.
  delete reinterpret_cast<PageObject*>(self)->slot;
  free_instance(self);
}

// ---- goto -------------------------------------------------------------------------------------

Task<Outcome> goto_op(const core::PageLease& lease, std::string url, cdp::WaitUntil until) {
  auto r = co_await lease.page().goto_url(std::move(url), until, lease.config().navigation_timeout);
  if (!r) co_return failure(r.error());
  co_return none();
}

PyObject* page_goto(PyObject* self, PyTypeObject* defining, PyObject* const* args, size_t nargs,
                    PyObject* kwnames) {
  static constexpr const char* kNames[] = {"url", "wait_until"};
  PyObject* a[2];
  if (!bind("goto", args, static_cast<Py_ssize_t>(nargs), kwnames, kNames, 1, 1, a)) {
    return nullptr;
  }
  auto url = as_str(a[0], "goto", "url");
  if (!url) return nullptr;
  cdp::WaitUntil until = cdp::WaitUntil::Load;
  if (a[1] != nullptr) {
    auto name = as_str(a[1], "goto", "wait_until");
    if (!name) return nullptr;
    if (*name == "load") {
      until = cdp::WaitUntil::Load;
    } else if (*name == "domcontentloaded") {
      until = cdp::WaitUntil::DomContentLoaded;
    } else if (*name == "networkidle") {
      until = cdp::WaitUntil::NetworkIdle;
    } else if (*name == "commit") {
      until = cdp::WaitUntil::Commit;
    } else {
      return value_error("wait_until must be load, domcontentloaded, networkidle or commit, not " +
                         escaped_quote(*name));
    }
  }
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  auto op = [u = std::move(*url), until](const core::PageLease& lease) {
    return goto_op(lease, u, until);
  };
  return submit(module, run(slot_of(self), std::move(op)));
}

// ---- click, fill, wait_for_selector ----------------------------------------------------------

// An element operation whose one argument is a selector string.
template <Task<Outcome> (*Op)(const core::PageLease&, cdp::Selector)>
PyObject* selector_call(const char* name, PyObject* self, PyTypeObject* defining,
                        PyObject* const* args, size_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"selector"};
  PyObject* a[1];
  if (!bind(name, args, static_cast<Py_ssize_t>(nargs), kwnames, kNames, 1, 1, a)) {
    return nullptr;
  }
  auto selector = as_str(a[0], name, "selector");
  if (!selector) return nullptr;
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  auto op = [s = cdp::Selector(std::move(*selector))](const core::PageLease& lease) {
    return Op(lease, s);
  };
  return submit(module, run(slot_of(self), std::move(op)));
}

PyObject* page_click(PyObject* self, PyTypeObject* defining, PyObject* const* args, size_t nargs,
                     PyObject* kwnames) {
  return selector_call<click_op>("click", self, defining, args, nargs, kwnames);
}

PyObject* page_fill(PyObject* self, PyTypeObject* defining, PyObject* const* args, size_t nargs,
                    PyObject* kwnames) {
  static constexpr const char* kNames[] = {"selector", "value"};
  PyObject* a[2];
  if (!bind("fill", args, static_cast<Py_ssize_t>(nargs), kwnames, kNames, 2, 2, a)) {
    return nullptr;
  }
  auto selector = as_str(a[0], "fill", "selector");
  if (!selector) return nullptr;
  auto value = as_str(a[1], "fill", "value");
  if (!value) return nullptr;
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  auto op = [s = cdp::Selector(std::move(*selector)),
             v = std::move(*value)](const core::PageLease& lease) { return fill_op(lease, s, v); };
  return submit(module, run(slot_of(self), std::move(op)));
}

PyObject* page_wait_for_selector(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                                 size_t nargs, PyObject* kwnames) {
  return selector_call<wait_for_selector_op>("wait_for_selector", self, defining, args, nargs,
                                             kwnames);
}

// ---- title, content, evaluate -----------------------------------------------------------------

Task<Outcome> title_op(const core::PageLease& lease) {
  auto r = co_await lease.title();
  if (!r) co_return failure(r.error());
  co_return text(std::move(*r));
}

Task<Outcome> content_op(const core::PageLease& lease) {
  auto r = co_await lease.content();
  if (!r) co_return failure(r.error());
  co_return text(std::move(*r));
}

Task<Outcome> evaluate_op(const core::PageLease& lease, std::string script) {
  auto r = co_await lease.evaluate(std::move(script));
  if (!r) co_return failure(r.error());
  co_return json(std::move(*r));
}

template <Task<Outcome> (*Op)(const core::PageLease&)>
PyObject* simple_call(const char* name, PyObject* self, PyTypeObject* defining,
                      PyObject* const* args, size_t nargs, PyObject* kwnames) {
  if (!bind(name, args, static_cast<Py_ssize_t>(nargs), kwnames, {}, 0, 0, {})) return nullptr;
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  return submit(module, run(slot_of(self), Op));
}

PyObject* page_title(PyObject* self, PyTypeObject* defining, PyObject* const* args, size_t nargs,
                     PyObject* kwnames) {
  return simple_call<title_op>("title", self, defining, args, nargs, kwnames);
}

PyObject* page_content(PyObject* self, PyTypeObject* defining, PyObject* const* args, size_t nargs,
                       PyObject* kwnames) {
  return simple_call<content_op>("content", self, defining, args, nargs, kwnames);
}

// A code point of a text that holds one, for the identifier test of `looks_like_function`.
bool is_alnum(char32_t c) {
  Ref ch(PyUnicode_FromOrdinal(static_cast<int>(c)));
  if (!ch) {
    PyErr_Clear();
    return false;
  }
  Ref r(PyObject_CallMethod(ch.get(), "isalnum", nullptr));
  if (!r) PyErr_Clear();
  return r && r.get() == Py_True;
}

PyObject* page_evaluate(PyObject* self, PyTypeObject* defining, PyObject* const* args, size_t nargs,
                        PyObject* kwnames) {
  static constexpr const char* kNames[] = {"expression", "arg"};
  PyObject* a[2];
  if (!bind("evaluate", args, static_cast<Py_ssize_t>(nargs), kwnames, kNames, 2, 1, a)) {
    return nullptr;
  }
  auto expression = as_str(a[0], "evaluate", "expression");
  if (!expression) return nullptr;
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  std::optional<std::string> argument;
  if (a[1] != nullptr) {
    auto value = to_json(state_of(module), a[1]);
    if (!value) return nullptr;
    argument = value->dump(-1, ' ', false, cdp::Json::error_handler_t::replace);
  }
  std::string script = evaluation_script(std::move(*expression), argument, &is_alnum);
  auto op = [s = std::move(script)](const core::PageLease& lease) { return evaluate_op(lease, s); };
  return submit(module, run(slot_of(self), std::move(op)));
}

// ---- screenshot -------------------------------------------------------------------------------

// Writes `data` to `path`, creating missing parent folders; the failing errno and path, if any.
// Writes all of `data` to the open `fd` and closes it.
FileError write_and_close(int fd, const std::string& data, const std::string& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::pair(err, path);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::pair(errno, path);
  return std::nullopt;
}

// Writes `data` to `path`, creating missing parent folders.
FileError write_file(const std::string& path, const std::string& data) {
  const std::filesystem::path p(path);
  if (p.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) return std::pair(ec.value(), p.parent_path().string());
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::pair(errno, path);
  return write_and_close(fd, data, path);
}

// As `write_file`, for secrets: missing folders are made 0700 and the file is 0600, narrowed even
// when it existed with wider permissions.
FileError save_private(const std::string& path, const std::string& data) {
  const std::filesystem::path p(path);
  std::filesystem::path partial;
  for (const auto& part : p.parent_path()) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::pair(errno, partial.string());
    }
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::pair(errno, path);
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return std::pair(err, path);
  }
  return write_and_close(fd, data, path);
}

// ---- storage_state ----------------------------------------------------------------------------

Task<Outcome> storage_state_work(std::shared_ptr<PageSlot> slot, std::optional<std::string> path) {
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
      text = value.dump(2);
    } catch (const cdp::Json::exception& e) {
      // Text that is not UTF-8 has no JSON form.
      co_return [m = std::string(e.what())](const State&) -> PyObject* {
        PyErr_SetString(PyExc_ValueError, m.c_str());
        return nullptr;
      };
    }
    FileError failed = co_await on_blocking_pool(&save_private, *path, text);
    if (failed) co_return os_failure(failed->first, std::move(failed->second));
  }
  co_return json(std::move(value));
}

PyObject* page_storage_state(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                             size_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"path"};
  PyObject* a[1];
  if (!bind("storage_state", args, static_cast<Py_ssize_t>(nargs), kwnames, kNames, 0, 0, a)) {
    return nullptr;
  }
  std::optional<std::string> path;
  if (!read_optional_path(a[0], "storage_state", "path", path)) return nullptr;
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  return submit(module, storage_state_work(slot_of(self), std::move(path)));
}

Task<Outcome> screenshot_work(std::shared_ptr<PageSlot> slot, std::optional<std::string> path,
                              bool full_page) {
  std::string png;
  {
    runtime::RwLock::ReadGuard guard = co_await slot->lock.read();
    if (!slot->lease) co_return failure("Error", "page closed");
    const core::PageLease& lease = *slot->lease;
    auto shot = co_await lease.page().screenshot(full_page, lease.config().action_timeout);
    if (!shot) co_return failure(shot.error());
    png = std::move(*shot);
  }
  co_return co_await png_result(std::move(png), std::move(path));
}

PyObject* page_screenshot(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                          size_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"path", "full_page"};
  PyObject* a[2];
  if (!bind("screenshot", args, static_cast<Py_ssize_t>(nargs), kwnames, kNames, 0, 0, a)) {
    return nullptr;
  }
  // None is the same as not given, as the signature's defaults say.
  std::optional<std::string> path;
  if (!read_optional_path(a[0], "screenshot", "path", path)) return nullptr;
  bool full_page = false;
  if (a[1] != nullptr && a[1] != Py_None) {
    auto b = as_bool(a[1], "screenshot", "full_page");
    if (!b) return nullptr;
    full_page = *b;
  }
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  return submit(module, screenshot_work(slot_of(self), std::move(path), full_page));
}

// ---- set_viewport_size ------------------------------------------------------------------------

Task<Outcome> viewport_op(const core::PageLease& lease, Size size) {
  auto r = co_await lease.set_viewport_size(size.width, size.height);
  if (!r) co_return failure(r.error());
  co_return none();
}

PyObject* page_set_viewport_size(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                                 size_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"viewport_size"};
  PyObject* a[1];
  if (!bind("set_viewport_size", args, static_cast<Py_ssize_t>(nargs), kwnames, kNames, 1, 1, a)) {
    return nullptr;
  }
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  // An explicit None reaches the reader too, which refuses it with its own message.
  auto size = read_size(state_of(module), a[0] == nullptr ? Py_None : a[0], "viewport_size");
  if (!size) return nullptr;
  auto op = [s = *size](const core::PageLease& lease) { return viewport_op(lease, s); };
  return submit(module, run(slot_of(self), std::move(op)));
}

// ---- close ------------------------------------------------------------------------------------

Task<Outcome> close_work(std::shared_ptr<PageSlot> slot) {
  std::optional<core::PageLease> lease;
  {
    runtime::RwLock::WriteGuard guard = co_await slot->lock.write();
    lease = std::move(slot->lease);
    slot->lease.reset();
  }
  // Whatever the release meets is not reported: the page is closed either way.
  if (lease) co_await lease->release();
  co_return none();
}

PyObject* page_close(PyObject* self, PyTypeObject* defining, PyObject* const* args, size_t nargs,
                     PyObject* kwnames) {
  if (!bind("close", args, static_cast<Py_ssize_t>(nargs), kwnames, {}, 0, 0, {})) return nullptr;
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  return submit(module, close_work(slot_of(self)));
}

PyMethodDef page_methods[] = {
    TAMBERLIND_METHOD("goto", page_goto, "goto($self, url, *, wait_until=None)\n--\n\n"),
    TAMBERLIND_METHOD("title", page_title, "title($self)\n--\n\n"),
    TAMBERLIND_METHOD("content", page_content, "content($self)\n--\n\n"),
    TAMBERLIND_METHOD("click", page_click, "click($self, selector)\n--\n\n"),
    TAMBERLIND_METHOD("fill", page_fill, "fill($self, selector, value)\n--\n\n"),
    TAMBERLIND_METHOD("wait_for_selector", page_wait_for_selector,
                      "wait_for_selector($self, selector)\n--\n\n"),
    TAMBERLIND_METHOD("evaluate", page_evaluate, "evaluate($self, expression, arg=None)\n--\n\n"),
    TAMBERLIND_METHOD("screenshot", page_screenshot,
                      "screenshot($self, *, path=None, full_page=None)\n--\n\n"),
    TAMBERLIND_METHOD("set_viewport_size", page_set_viewport_size,
                      "set_viewport_size($self, viewport_size)\n--\n\n"),
    TAMBERLIND_METHOD("close", page_close, "close($self)\n--\n\n"),
    TAMBERLIND_METHOD(
        "storage_state", page_storage_state,
        "storage_state($self, *, path=None)\n--\n\nEvery cookie in this page's "
        "context, plus localStorage of the current origin, in the storage-state "
        "format; with `path`, also saved as JSON for `new_page(storage_state=path)`."),
    TAMBERLIND_METHOD("console_messages", page_console_messages,
                      "console_messages($self)\n--\n\nConsole messages so far from this page, its "
                      "popups and its iframes (the last 1000)."),
    TAMBERLIND_METHOD("page_errors", page_page_errors,
                      "page_errors($self)\n--\n\nExceptions nothing caught so far (the last 1000), "
                      "as `tamberlind.Error` objects."),
    TAMBERLIND_METHOD("wait_for_download", page_wait_for_download,
                      "wait_for_download($self, *, timeout=None)\n--\n\nThe next download this "
                      "page finished (finished ones queue up), within `timeout`\nmilliseconds "
                      "(default 30 s)."),
    TAMBERLIND_METHOD("_intercept", page_intercept,
                      "_intercept($self)\n--\n\nStarts handing this page's requests over; "
                      "resolves once interception is on, so a `goto`\nafter it is covered."),
    TAMBERLIND_METHOD("_events", page_events,
                      "_events($self, methods)\n--\n\nThe page's raw browser events named in "
                      "`methods` (and its popups' and frames'),\nfrom now on, as an "
                      "`EventStream`."),
    TAMBERLIND_METHOD("_send", page_send,
                      "_send($self, method, params=None, session=None, browser=False)\n--\n\n"
                      "Sends a browser command to the page's session (or `session`), or with "
                      "\n`browser=True` to the browser, for the page's context; its result."),
    TAMBERLIND_METHOD("_session_id", page_session_id,
                      "_session_id($self)\n--\n\nThe page's own browser session, as events "
                      "name it."),
    TAMBERLIND_METHOD("_target_id", page_target_id,
                      "_target_id($self)\n--\n\nThe page's browser target, as events name it."),
    TAMBERLIND_METHOD("_popup", page_popup,
                      "_popup($self, target_id, session_id)\n--\n\nA `Lease` on a tab this "
                      "page opened, in the same context; closing its\npage closes only that "
                      "tab."),
    TAMBERLIND_METHOD("_take_dialogs", page_take_dialogs,
                      "_take_dialogs($self, take)\n--\n\nWhether the page's dialogs wait for "
                      "an answer through `_send` rather than being\ndismissed at once."),
    TAMBERLIND_METHOD("_intercept_only", page_intercept_only,
                      "_intercept_only($self, patterns)\n--\n\nFrom now on pauses only requests "
                      "whose URL matches one of `patterns` (browser URL\npatterns: `*` any run "
                      "of characters, `?` one, `\\` escapes); `None`: every request."),
    TAMBERLIND_METHOD("_logs", page_logs,
                      "_logs($self)\n--\n\nConsole messages and uncaught errors from now on: "
                      "subscribed before this returns, so\nnothing logged after the call is "
                      "missed."),
    TAMBERLIND_METHOD("locator", page_locator,
                      "locator($self, selector)\n--\n\nCSS, `text=`, or `role=` selector."),
    TAMBERLIND_METHOD("get_by_text", page_get_by_text,
                      "get_by_text($self, text, *, exact=None)\n--\n\n"),
    TAMBERLIND_METHOD("get_by_role", page_get_by_role,
                      "get_by_role($self, role, *, name=None, exact=None)\n--\n\n"),
    TAMBERLIND_METHOD("get_by_label", page_get_by_label,
                      "get_by_label($self, text, *, exact=None)\n--\n\n"),
    TAMBERLIND_METHOD("get_by_placeholder", page_get_by_placeholder,
                      "get_by_placeholder($self, text, *, exact=None)\n--\n\n"),
    TAMBERLIND_METHOD("get_by_test_id", page_get_by_test_id,
                      "get_by_test_id($self, test_id)\n--\n\n"),
    TAMBERLIND_METHOD("frame_locator", page_frame_locator,
                      "frame_locator($self, selector)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot page_slots[] = {
    {Py_tp_doc, const_cast<char*>("Page(lease)\n--\n\nA browser tab in a fresh context. "
                                  "Subclassed by `tamberlind.async_api.Page`.")},
    {Py_tp_new, reinterpret_cast<void*>(page_new)},
    {Py_tp_init, reinterpret_cast<void*>(page_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(page_dealloc)},
    {Py_tp_methods, page_methods},
    {0, nullptr},
};

}  // namespace

Task<Outcome> click_op(const core::PageLease& lease, cdp::Selector selector) {
  auto r = co_await lease.click(std::move(selector));
  if (!r) co_return failure(r.error());
  co_return none();
}

Task<Outcome> fill_op(const core::PageLease& lease, cdp::Selector selector, std::string value) {
  auto r = co_await lease.fill(std::move(selector), std::move(value));
  if (!r) co_return failure(r.error());
  co_return none();
}

Task<Outcome> wait_for_selector_op(const core::PageLease& lease, cdp::Selector selector) {
  auto r = co_await lease.wait_for_selector(std::move(selector));
  if (!r) co_return failure(r.error());
  co_return none();
}

Task<FileError> on_blocking_pool(FileError (*write)(const std::string&, const std::string&),
                                 const std::string& path, const std::string& data) {
  auto caller = co_await asio::this_coro::executor;
  co_await asio::post(runtime::blocking(), asio::use_awaitable);
  FileError failed = write(path, data);
  co_await asio::post(caller, asio::use_awaitable);
  co_return failed;
}

const std::shared_ptr<PageSlot>& page_slot_of(PyObject* page) {
  return slot_of(page);
}

Task<Outcome> png_result(std::string png, std::optional<std::string> path) {
  if (path) {
    FileError failed = co_await on_blocking_pool(&write_file, *path, png);
    if (failed) co_return os_failure(failed->first, std::move(failed->second));
  }
  co_return bytes(std::move(png));
}

PyType_Spec page_spec = {"tamberlind._native.Page", sizeof(PageObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, page_slots};

}  // namespace tamberlind::python
