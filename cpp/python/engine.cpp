// Engine and Lease: starting the pool, asking it for pages, stopping it, and closing what the
// program left open when the interpreter exits.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <sstream>

#include "python/bridge.hpp"
#include "python/classes.hpp"
#include "python/convert.hpp"
#include "python/engine_config.hpp"
#include "python/engine_stats.hpp"

namespace tamberlind::python {
namespace {

using runtime::Task;

// The instance layout behind engine_spec. The object owns the pointed-to engine: new_engine
// creates it and engine_dealloc deletes it. The head must come first, since the code casts between
// this type and PyObject.
struct EngineObject {
  PyObject_HEAD core::Engine* engine;
};

// The box is owned by the object and lives as long as it does, even after take_lease has emptied
// it, so a later call still finds a mutex to lock.
struct LeaseObject {
  PyObject_HEAD LeaseBox* box;
};

// What the interpreter's exit closes: the engine of every live Engine object, and every browser
// that served a lease to Python (an engine dropped while its pages live on still runs those).
// Neither list keeps anything alive.
struct Leftovers {
  // Guards everything below. Holding it also keeps the raw engine pointers valid, because
  // engine_dealloc must take it before it deletes an engine.
  std::mutex mutex;
  std::vector<core::Engine*> engines;  // each owned by its object, removed before it goes
  // Weak, so an entry may outlast its browser; expired ones are swept out by remember_browser.
  std::vector<std::weak_ptr<cdp::CdpBrowser>> browsers;
  // The list length at which the next sweep for expired entries takes place.
  std::size_t prune_at = 64;
};

Leftovers& leftovers() {
  // Never destroyed: the exit hook may run after static destructors have started.
  static auto* l = new Leftovers();
  return *l;
}

// Lists a browser once, however many leases it serves. Two weak pointers are taken as equal when
// neither is ordered before the other by owner, which works without locking them and even when
// they have expired.
void remember_browser(std::weak_ptr<cdp::CdpBrowser> browser) {
  Leftovers& l = leftovers();
  std::lock_guard lock(l.mutex);
  if (std::none_of(l.browsers.begin(), l.browsers.end(), [&](const auto& known) {
        return !known.owner_before(browser) && !browser.owner_before(known);
      })) {
    l.browsers.push_back(std::move(browser));
  }
  // Sweeping at a moving threshold keeps the list from growing without end while not sweeping on
  // each call. With 50 live browsers left after a sweep at 64, the next comes at 100; with 10
  // left, it stays at 64.
  if (l.browsers.size() >= l.prune_at) {
    std::erase_if(l.browsers, [](const auto& b) { return b.expired(); });
    l.prune_at = std::max<std::size_t>(64, 2 * l.browsers.size());
  }
}

// The engine is taken by value, so the task works on its own copy and does not depend on the
// Python object that owned the original.
Task<> shut_down(core::Engine engine, runtime::Duration grace) {
  co_await engine.shutdown(grace);
}

// The shared pointer in the coroutine frame keeps the browser alive until its close has finished.
Task<> close_browser(std::shared_ptr<cdp::CdpBrowser> browser) {
  co_await browser->close();
}

// Waits for every future until `deadline`; those not ready by then are left running.
void wait_all(std::vector<std::future<void>>& futures,
              std::chrono::steady_clock::time_point deadline) {
  // The deadline is one point in time for the whole list, so the total wait is bounded however
  // many futures there are. Once one of them misses it, the time is up for the rest as well.
  // Waiting does not rethrow, so an exception in a task is not raised here.
  for (auto& f : futures) {
    if (f.wait_until(deadline) != std::future_status::ready) return;
  }
}

// Dropping the engine or a full lease starts background work on the runtime; it never waits here.
void engine_dealloc(PyObject* self) {
  // The pointer leaves the list first, under the lock, because close_leftovers copies engines
  // through these raw pointers; deleting first would let it read a freed engine. The delete itself
  // happens after the lock is released, and the instance's memory goes last.
  core::Engine* engine = reinterpret_cast<EngineObject*>(self)->engine;
  {
    Leftovers& l = leftovers();
    std::lock_guard lock(l.mutex);
    std::erase(l.engines, engine);
  }
  delete engine;
  free_instance(self);
}

void lease_dealloc(PyObject* self) {
  // A lease nobody took is dropped together with the box; after take_lease the box is empty and
  // only its own memory goes.
  delete reinterpret_cast<LeaseObject*>(self)->box;
  free_instance(self);
}

// ---- Engine.launch ----------------------------------------------------------------------------

Task<Outcome> launch_work(core::EngineConfig config) {
  // The engine is built inside the task, but the Python object is made by the returned function,
  // which receives the interpreter state. The function moves the engine out of its capture, hence
  // `mutable`, so it can produce a result only once.
  auto built = co_await core::Engine::build(std::move(config));
  if (!built) co_return failure(built.error());
  co_return [engine = std::move(*built)](const State& st) mutable {
    return new_engine(st, std::move(engine));
  };
}

// Arguments are read and checked in the call itself, so a bad setting raises at once and no task
// is started.
PyObject* engine_launch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto config = read_engine_config(args, nargs, kwnames);
  if (!config) return nullptr;
  refresh_log_threshold();
  // A static method gets no class to find its module from.
  PyObject* module = current_module();
  if (module == nullptr) return nullptr;
  return submit(module, launch_work(std::move(*config)));
}

// Answers directly with a value rather than something to await. Binding against an empty list of
// names makes the method refuse any argument.
PyObject* engine_settings_method(PyObject* self, PyTypeObject*, PyObject* const* args, size_t nargs,
                                 PyObject* kwnames) {
  if (!bind("settings", args, static_cast<Py_ssize_t>(nargs), kwnames, {}, 0, 0, {})) {
    return nullptr;
  }
  return engine_settings(reinterpret_cast<EngineObject*>(self)->engine->config()).release();
}

// Takes a reading of the pool at the moment of the call and, like `settings`, returns it directly.
PyObject* engine_stats_method(PyObject* self, PyTypeObject*, PyObject* const* args, size_t nargs,
                              PyObject* kwnames) {
  if (!bind("_stats", args, static_cast<Py_ssize_t>(nargs), kwnames, {}, 0, 0, {})) {
    return nullptr;
  }
  return stats_dict(reinterpret_cast<EngineObject*>(self)->engine->stats()).release();
}

// ---- Engine.new_page --------------------------------------------------------------------------

// `granted` is the engine's request, made (and so queued) when `new_page` was called: requests
// are served in the order they were made, not in the order their tasks happen to start.
Task<Outcome> new_page_work(Task<core::Result<core::PageLease>> granted) {
  // The captured lease belongs to the returned function until that runs; if it is discarded
  // without running, its destruction drops the lease too.
  auto lease = co_await std::move(granted);
  if (!lease) co_return failure(lease.error());
  co_return
      [l = std::move(*lease)](const State& st) mutable { return new_lease(st, std::move(l)); };
}

// The storage state saved in a file.
std::optional<cdp::StorageState> read_storage_state_file(const std::string& path,
                                                         PyObject* original) {
  // The file is read during the `new_page` call, so a missing or malformed file raises there and
  // not when the page is awaited. `original` is the path as a Python object, which the OSError
  // carries as its filename.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, original);
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, original);
    return std::nullopt;
  }
  auto state = storage_state_from_text(text.str());
  if (!state) {
    // The path is part of the message, to tell a bad file from a bad value passed directly, which
    // is reported with "storage_state: " alone.
    value_error("storage_state " + path + ": " + state.error());
    return std::nullopt;
  }
  return std::move(*state);
}

// A list or tuple of str into `out`; absent leaves it empty.
bool read_texts(PyObject* value, const char* name, std::vector<std::string>& out) {
  // On failure `out` may already hold the first items, so callers must give up on it when this
  // returns false.
  if (value == nullptr) return true;
  // A str is a sequence too, and accepting any sequence would split "abc" into three texts; only
  // real lists and tuples pass.
  if (!PyList_Check(value) && !PyTuple_Check(value)) {
    PyErr_Format(PyExc_TypeError, "new_page() argument '%s' must be a list or tuple of str, not %s",
                 name, type_name(value).c_str());
    return false;
  }
  // Copying into a fresh list lets one loop serve both kinds, and keeps the items alive while the
  // borrowed references below are in use.
  Ref items(PySequence_List(value));
  if (!items) return false;
  for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
    auto text = as_str(PyList_GetItem(items.get(), i), "new_page", name);
    if (!text) return false;
    out.push_back(std::move(*text));
  }
  return true;
}

// A dict of str to str, in its order.
bool read_headers(PyObject* value, std::vector<std::pair<std::string, std::string>>& out) {
  // Expects a value that is present; the caller tests for an absent argument first. Names are kept
  // as written, so two that differ only in case become two entries.
  if (!PyDict_Check(value)) {
    PyErr_Format(PyExc_TypeError,
                 "new_page() argument 'extra_http_headers' must be a dict of str to str, not %s",
                 type_name(value).c_str());
    return false;
  }
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  // The key and item are borrowed from the dict, which must not change size during this walk. Both
  // are copied into C++ strings before the next step.
  while (PyDict_Next(value, &pos, &key, &item)) {
    auto name = as_str(key, "new_page", "extra_http_headers");
    if (!name) return false;
    auto text = as_str(item, "new_page", "extra_http_headers");
    if (!text) return false;
    out.emplace_back(std::move(*name), std::move(*text));
  }
  return true;
}

// The resource type a Python name stands for (the names pages report in `request.resource_type`).
std::optional<cdp::ResourceType> resource_type_from(const std::string& name) {
  using cdp::ResourceType;
  // These five are the types a page may block; any other name gives no value and the caller
  // reports it. The engine's own name is lowered and then compared exactly, so a name that the
  // caller writes with a capital letter does not match.
  for (ResourceType t : {ResourceType::Image, ResourceType::Font, ResourceType::Media,
                         ResourceType::Stylesheet, ResourceType::Script}) {
    std::string lower(cdp::resource_type_name(t));
    // tolower is defined only for values of unsigned char and EOF, so a plain char that might be
    // negative has to be converted first.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower == name) return t;
  }
  return std::nullopt;
}

// Checks the arguments in a fixed order: kinds, names from fixed sets, option records, then the
// storage state. A call with several mistakes therefore reports the same one each time. The
// request is made in the last statement, so a refused call leaves nothing in the engine's queue.
PyObject* engine_new_page(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                          size_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"proxy",
                                           "user_agent",
                                           "locale",
                                           "timezone_id",
                                           "geolocation",
                                           "permissions",
                                           "viewport",
                                           "device_scale_factor",
                                           "color_scheme",
                                           "storage_state",
                                           "priority",
                                           "timeout",
                                           "blocked_resource_types",
                                           "blocked_urls",
                                           "extra_http_headers"};
  // These are indexes into both `kNames` and `a`, so the order must match the names above exactly.
  // A new keyword needs a name, an enumerator in the same place and a larger array.
  enum {
    Proxy,
    UserAgent,
    Locale,
    Timezone,
    Geo,
    Permissions,
    Viewport,
    Scale,
    Scheme,
    Storage,
    Priority,
    Timeout,
    BlockedTypes,
    BlockedUrls,
    Headers,
  };
  PyObject* a[15];
  if (!bind("new_page", args, static_cast<Py_ssize_t>(nargs), kwnames, kNames, 0, 0, a)) {
    return nullptr;
  }
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  const State& st = state_of(module);

  // 1. Kinds.
  std::optional<std::string> text_options[4];
  // Fixes which text lands where: 0 is the user agent, 1 the locale, 2 the time zone and 3 the
  // colour scheme. The code further down reads `text_options` by these numbers.
  const int text_slots[4] = {UserAgent, Locale, Timezone, Scheme};
  for (int i = 0; i < 4; ++i) {
    if (a[text_slots[i]] == nullptr) continue;
    text_options[i] = as_str(a[text_slots[i]], "new_page", kNames[text_slots[i]]);
    if (!text_options[i]) return nullptr;
  }
  std::vector<std::string> permissions;
  std::vector<std::string> type_names;
  std::vector<std::string> blocked_urls;
  if (!read_texts(a[Permissions], "permissions", permissions) ||
      !read_texts(a[BlockedTypes], "blocked_resource_types", type_names) ||
      !read_texts(a[BlockedUrls], "blocked_urls", blocked_urls)) {
    return nullptr;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  if (a[Headers] != nullptr && !read_headers(a[Headers], headers)) return nullptr;
  std::uint8_t priority = 1;
  if (a[Priority] != nullptr) {
    auto n = count_argument(a[Priority], "new_page", "priority", 0);
    if (!n) return nullptr;
    // The job holds the priority in eight bits. Without this test, 256 would wrap to 0 in the cast
    // below and be taken for a different priority.
    if (*n > 255) return value_error("priority must be at most 255, not " + std::to_string(*n));
    priority = static_cast<std::uint8_t>(*n);
  }
  // Stays empty when the caller gives none, and is passed on that way as the job's acquire
  // timeout.
  std::optional<runtime::Duration> timeout;
  if (a[Timeout] != nullptr) {
    timeout = seconds_argument(a[Timeout], "new_page", "timeout");
    if (!timeout) return nullptr;
  }
  std::optional<double> scale;
  if (a[Scale] != nullptr) {
    const double value = PyFloat_AsDouble(a[Scale]);
    // -1.0 is also an ordinary value, so it signals failure only together with a pending Python
    // error. That error is replaced by one that names the argument.
    if (value == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError,
                   "new_page() argument 'device_scale_factor' must be a number, not %s",
                   type_name(a[Scale]).c_str());
      return nullptr;
    }
    scale = value;
  }

  // 2. The colour scheme's value.
  std::optional<cdp::ColorScheme> scheme;
  // The comparison is exact, so "Dark" is refused. Without the argument the scheme stays empty,
  // which is distinct from "no-preference".
  if (const auto& name = text_options[3]) {
    if (*name == "light") {
      scheme = cdp::ColorScheme::Light;
    } else if (*name == "dark") {
      scheme = cdp::ColorScheme::Dark;
    } else if (*name == "no-preference") {
      scheme = cdp::ColorScheme::NoPreference;
    } else {
      return value_error("color_scheme must be light, dark or no-preference, not " +
                         escaped_quote(*name));
    }
  }

  // The resource types' names.
  std::vector<cdp::ResourceType> blocked_types;
  for (const std::string& name : type_names) {
    auto type = resource_type_from(name);
    if (!type) {
      return value_error("blocked_resource_types: unknown resource type " + escaped_quote(name) +
                         "; expected image, font, media, stylesheet or script");
    }
    // Repeats are dropped and the first order is kept: image, font, image becomes image, font.
    if (std::find(blocked_types.begin(), blocked_types.end(), *type) == blocked_types.end()) {
      blocked_types.push_back(*type);
    }
  }

  // 3.-5. Option records.
  std::optional<cdp::Proxy> proxy;
  // The reader has already set the Python error when it returns nothing, so returning null is all
  // that is left to do. The two records below follow the same pattern.
  if (a[Proxy] != nullptr) {
    proxy = read_proxy(st, a[Proxy], "proxy");
    if (!proxy) return nullptr;
  }
  std::optional<GeolocationOptions> geolocation;
  if (a[Geo] != nullptr) {
    geolocation = read_geolocation(st, a[Geo], "geolocation");
    if (!geolocation) return nullptr;
  }
  std::optional<Size> viewport;
  if (a[Viewport] != nullptr) {
    viewport = read_size(st, a[Viewport], "viewport");
    if (!viewport) return nullptr;
  }
  // Infinity or NaN has no JSON form, so the browser could never be told of it.
  if (scale && !std::isfinite(*scale)) {
    return value_error("device_scale_factor must be a finite number, not " +
                       std::string(std::isnan(*scale) ? "nan"
                                   : *scale > 0       ? "inf"
                                                      : "-inf"));
  }

  // 6. The storage state: a path names a file, anything else is the state itself.
  std::optional<cdp::StorageState> storage;
  if (a[Storage] != nullptr) {
    // A str or a path object comes back as a str and is taken as a file name, so JSON text passed
    // as a str is not parsed as a state. A dict makes this call fail, and a bytes path comes back
    // as bytes; both go to the other branch.
    Ref fspath(PyOS_FSPath(a[Storage]));
    if (fspath && PyUnicode_Check(fspath.get())) {
      auto path = as_path(fspath.get(), "new_page", "storage_state");
      if (!path) return nullptr;
      storage = read_storage_state_file(*path, fspath.get());
      if (!storage) return nullptr;
    } else {
      // The failed path conversion leaves a TypeError pending, which must be cleared before more
      // Python code runs in to_json.
      PyErr_Clear();
      auto value = to_json(st, a[Storage]);
      if (!value) return nullptr;
      auto state = storage_state_from(*value);
      if (!state) return value_error("storage_state: " + state.error());
      storage = std::move(*state);
    }
  }

  core::JobOptions job;
  job.proxy = std::move(proxy);
  job.permissions = std::move(permissions);
  job.storage_state = std::move(storage);
  job.blocked_types = std::move(blocked_types);
  job.blocked_urls = std::move(blocked_urls);
  job.extra_http_headers = std::move(headers);
  job.acquire_timeout = timeout;
  job.priority = priority;
  cdp::Emulation& emulation = job.emulation;
  // Absent texts move over as empty optionals, so the emulation record can tell them from empty
  // strings.
  emulation.user_agent = std::move(text_options[0]);
  emulation.locale = std::move(text_options[1]);
  emulation.timezone_id = std::move(text_options[2]);
  emulation.color_scheme = scheme;
  emulation.device_scale_factor = scale;
  if (geolocation) {
    emulation.geolocation.emplace(geolocation->latitude, geolocation->longitude,
                                  geolocation->accuracy);
  }
  if (viewport) emulation.viewport = std::pair(viewport->width, viewport->height);

  refresh_log_threshold();
  auto* engine = reinterpret_cast<EngineObject*>(self)->engine;
  // The request is made while this argument is evaluated, in the caller's own call; the task that
  // `submit` receives only waits for the answer.
  return submit(module, new_page_work(engine->acquire_job(std::move(job))));
}

// ---- Engine.close -----------------------------------------------------------------------------

Task<Outcome> close_work(core::Engine engine) {
  // Pages still open get up to five seconds of grace. Closing does not take the engine off the
  // leftovers list; that happens when its Python object is freed.
  co_await engine.shutdown(std::chrono::seconds(5));
  co_return none();
}

PyObject* engine_close(PyObject* self, PyTypeObject* defining, PyObject* const* args, size_t nargs,
                       PyObject* kwnames) {
  if (!bind("close", args, static_cast<Py_ssize_t>(nargs), kwnames, {}, 0, 0, {})) return nullptr;
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  auto* engine = reinterpret_cast<EngineObject*>(self)->engine;
  // Passes a copy of the engine, so the Python object may be freed while the shutdown is still
  // under way.
  return submit(module, close_work(*engine));
}

// The flags must agree with each function's parameters, as the casts keep the compiler from
// checking them. METH_METHOD supplies the defining class, through which `new_page` and `close`
// find their module; `launch` is static and gets none. The null entry ends the table.
PyMethodDef engine_methods[] = {
    {"launch", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(engine_launch)),
     METH_STATIC | METH_FASTCALL | METH_KEYWORDS,
     "launch(*, min_browsers=0, max_browsers=4, max_pages_per_browser=8, "
     "max_jobs_per_browser=100, max_browser_age=1800, idle_timeout=300, max_browser_rss_mb=None, "
     "tree_rss_ceiling_mb=8192, max_waiters=256, wait_when_full=False, acquire_timeout=30, "
     "action_timeout=10, navigation_timeout=30, executable_path=None, headless=True, args=None, "
     "no_sandbox=None, spare_pages=1)\n--\n\nStarts an engine with these settings (seconds as "
     "numbers; None "
     "switches off a recycling rule or the memory ceiling, and leaves any other setting at its "
     "default)."},
    TAMBERLIND_METHOD("settings", engine_settings_method,
                      "settings($self)\n--\n\nThe engine's settings, by `launch`'s keyword "
                      "names."),
    TAMBERLIND_METHOD("_stats", engine_stats_method,
                      "_stats($self)\n--\n\nThe pool now and its totals, as plain dicts and "
                      "lists."),
    {"new_page", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(engine_new_page)),
     METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     "new_page($self, *, proxy=None, user_agent=None, locale=None, timezone_id=None, "
     "geolocation=None, permissions=None, viewport=None, device_scale_factor=None, "
     "color_scheme=None, storage_state=None, priority=1, timeout=None, "
     "blocked_resource_types=None, blocked_urls=None, extra_http_headers=None)\n--\n\nA fresh "
     "browser context; every option applies to this page only."},
    {"close", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(engine_close)),
     METH_METHOD | METH_FASTCALL | METH_KEYWORDS, "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot engine_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("The engine: a pool of Chrome processes that pages are leased from.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
    {Py_tp_methods, engine_methods},
    {0, nullptr},
};

// A lease has no methods of its own: Python code can only hand it on, and take_lease gets the
// content out.
PyType_Slot lease_slots[] = {
    {Py_tp_doc, const_cast<char*>("A leased page on its way to becoming a `Page`.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(lease_dealloc)},
    {0, nullptr},
};

}  // namespace

// Instantiation from Python is disallowed because a bare object would have no engine behind it;
// instances come from new_engine. The same goes for the lease type and new_lease.
PyType_Spec engine_spec = {"tamberlind._native.Engine", sizeof(EngineObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, engine_slots};
PyType_Spec lease_spec = {"tamberlind._native.Lease", sizeof(LeaseObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, lease_slots};

// The pointer is listed only once the object owns it, so each listed engine has an object whose
// deallocation will remove it. If the allocation fails, the engine passed in is dropped on return.
PyObject* new_engine(const State& st, core::Engine engine) {
  auto* o = alloc_instance<EngineObject>(st.type(Class::Engine));
  if (o == nullptr) return nullptr;
  o->engine = new core::Engine(std::move(engine));
  Leftovers& l = leftovers();
  std::lock_guard lock(l.mutex);
  l.engines.push_back(o->engine);
  return reinterpret_cast<PyObject*>(o);
}

PyObject* new_lease(const State& st, core::PageLease lease) {
  auto* o = alloc_instance<LeaseObject>(st.type(Class::Lease));
  if (o == nullptr) return nullptr;
  // Must come before the move below, which leaves `lease` without its content.
  remember_browser(lease.browser());
  o->box = new LeaseBox();
  o->box->lease = std::move(lease);
  return reinterpret_cast<PyObject*>(o);
}

// Takes the lease out of its Python object, which must be a Lease, as the cast is not checked. The
// first caller gets the lease and later ones get nothing, so a lease cannot turn into two pages.
std::optional<core::PageLease> take_lease(PyObject* lease) {
  LeaseBox* box = reinterpret_cast<LeaseObject*>(lease)->box;
  std::lock_guard lock(box->mutex);
  std::optional<core::PageLease> taken = std::move(box->lease);
  // Moving from an optional leaves it engaged with a moved-from value, so without the reset a
  // second call would hand out a hollow lease.
  box->lease.reset();
  return taken;
}

// Engines and browsers are copied out under the lock and closed after it is released, so objects
// being freed meanwhile are not held up by the waits.
void close_leftovers(runtime::Duration grace, runtime::Duration limit) {
  std::vector<core::Engine> engines;
  std::vector<std::shared_ptr<cdp::CdpBrowser>> browsers;
  {
    Leftovers& l = leftovers();
    std::lock_guard lock(l.mutex);
    for (core::Engine* e : l.engines) engines.push_back(*e);
    for (const auto& weak : l.browsers) {
      // A browser that is already gone gives an empty pointer and is skipped; a live one is kept
      // alive by the copy until its close is done.
      if (auto b = weak.lock()) browsers.push_back(std::move(b));
    }
  }
  // One deadline covers both rounds. With a grace of 2 seconds and a limit of 3, the waits end
  // within 5 seconds in total, and browsers get whatever time the engines left over.
  const auto deadline = std::chrono::steady_clock::now() + grace + limit;
  // Engines first, so their leases get the grace period; then whatever browser is left, which
  // belongs to an engine dropped before its pages (closing a closed browser costs nothing).
  std::vector<std::future<void>> closing;
  // All shutdowns are started before the first wait, so they share one grace period instead of
  // adding theirs up.
  for (auto& e : engines) closing.push_back(runtime::start_future(shut_down(std::move(e), grace)));
  wait_all(closing, deadline);
  closing.clear();
  for (auto& b : browsers) closing.push_back(runtime::start_future(close_browser(std::move(b))));
  wait_all(closing, deadline);
}

}  // namespace tamberlind::python
