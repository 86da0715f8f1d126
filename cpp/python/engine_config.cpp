// The engine's settings between Python and the pool: `Engine.launch`'s keywords read into an
// `EngineConfig` (every field, with its meaning and default), and the settings read back.
//
// Counts are ints, time limits numbers of seconds. `None` switches off a rule the configuration
// can do without (the recycling rules, the memory ceiling) and leaves every other setting at its
// default, as it does for every optional argument of this module. A value that would make every
// request wait or fail at once (no browsers, no pages, no room in the queue, a time limit of 0)
// is refused.
#include "python/engine_config.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace tamberlind::python {
namespace {

using runtime::Duration;

constexpr const char* kFunction = "launch";

enum Name : std::size_t {
  MinBrowsers,
  MaxBrowsers,
  MaxPagesPerBrowser,
  MaxJobsPerBrowser,
  MaxBrowserAge,
  IdleTimeout,
  MaxBrowserRssMb,
  TreeRssCeilingMb,
  MaxWaiters,
  WaitWhenFull,
  AcquireTimeout,
  ActionTimeout,
  NavigationTimeout,
  ExecutablePath,
  Headless,
  Args,
  NoSandbox,
  SparePages,
  kNameCount,
};

constexpr const char* kNames[kNameCount] = {
    "min_browsers",
    "max_browsers",
    "max_pages_per_browser",
    "max_jobs_per_browser",
    "max_browser_age",
    "idle_timeout",
    "max_browser_rss_mb",
    "tree_rss_ceiling_mb",
    "max_waiters",
    "wait_when_full",
    "acquire_timeout",
    "action_timeout",
    "navigation_timeout",
    "executable_path",
    "headless",
    "args",
    "no_sandbox",
    "spare_pages",
};

// Binds keywords only, keeping an explicit None (which `bind` would fold into "absent").
bool bind_keywords(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject* (&out)[kNameCount]) {
  for (auto& slot : out) slot = nullptr;
  if (nargs > 0) {
    PyErr_Format(PyExc_TypeError, "%s() takes no positional arguments (%zd given)", kFunction,
                 nargs);
    return false;
  }
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GetItem(kwnames, k);
    std::size_t found = kNameCount;
    for (std::size_t i = 0; i < kNameCount; ++i) {
      if (PyUnicode_CompareWithASCIIString(key, kNames[i]) == 0) found = i;
    }
    if (found == kNameCount) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", kFunction, key);
      return false;
    }
    out[found] = args[k];
  }
  return true;
}

// The text Python prints for a value, for messages.
std::string repr(PyObject* value) {
  Ref text(PyObject_Repr(value));
  if (text) {
    if (const char* s = PyUnicode_AsUTF8AndSize(text.get(), nullptr)) return s;
  }
  PyErr_Clear();
  return "?";
}

bool read_args(PyObject* value, std::vector<std::string>& out) {
  if (!PyList_Check(value) && !PyTuple_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s() argument 'args' must be a list or tuple of str, not %s",
                 kFunction, type_name(value).c_str());
    return false;
  }
  Ref items(PySequence_List(value));
  if (!items) return false;
  for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
    auto arg = as_str(PyList_GetItem(items.get(), i), kFunction, "args");
    if (!arg) return false;
    out.push_back(std::move(*arg));
  }
  return true;
}

// Stores `value` in `field` when there is one; false when reading it failed.
template <class Field, class Value>
bool store(Field& field, std::optional<Value> value) {
  if (!value) return false;
  field = std::move(*value);
  return true;
}

// Reads one setting into `c`; `value` is not null. False with an exception set.
bool read_one(Name name, PyObject* value, core::EngineConfig& c) {
  const char* arg = kNames[name];
  const auto count = [&](std::uint64_t min) { return count_argument(value, kFunction, arg, min); };
  const auto seconds = [&] { return seconds_argument(value, kFunction, arg); };
  const auto boolean = [&] { return as_bool(value, kFunction, arg); };
  const bool none = value == Py_None;
  switch (name) {
    // The rules that None switches off.
    case MaxJobsPerBrowser:
      if (none) return c.max_jobs_per_browser.reset(), true;
      return store(c.max_jobs_per_browser, count(1));
    case MaxBrowserRssMb:
      if (none) return c.max_browser_rss_mb.reset(), true;
      return store(c.max_browser_rss_mb, count(1));
    case TreeRssCeilingMb:
      // The configuration's 0 is "no ceiling"; here that is None, and 0 would be a ceiling no
      // browser fits under.
      if (none) return c.tree_rss_ceiling_mb = 0, true;
      return store(c.tree_rss_ceiling_mb, count(1));
    case MaxBrowserAge:
      if (none) return c.max_browser_age.reset(), true;
      return store(c.max_browser_age, seconds());
    case IdleTimeout:
      if (none) return c.idle_timeout.reset(), true;
      return store(c.idle_timeout, seconds());
    default:
      break;
  }
  if (none) return true;  // the default
  switch (name) {
    case MinBrowsers:
      return store(c.min_browsers, count(0));
    case MaxBrowsers:
      return store(c.max_browsers, count(1));
    case MaxPagesPerBrowser:
      return store(c.max_pages_per_browser, count(1));
    case MaxWaiters:
      return store(c.max_waiters, count(1));
    case SparePages:
      return store(c.spare_pages, count(0));
    case AcquireTimeout:
      return store(c.acquire_timeout, seconds());
    case ActionTimeout:
      return store(c.action_timeout, seconds());
    case NavigationTimeout:
      return store(c.navigation_timeout, seconds());
    case WaitWhenFull:
      return store(c.wait_when_full, boolean());
    case Headless:
      return store(c.launch.headless, boolean());
    case NoSandbox:
      return store(c.launch.no_sandbox, boolean());
    case ExecutablePath:
      return store(c.launch.executable, as_path(value, kFunction, arg));
    case Args:
      return read_args(value, c.launch.args);
    default:
      return false;
  }
}

double seconds_of(Duration d) {
  return std::chrono::duration<double>(d).count();
}

Ref count(std::uint64_t n) {
  return Ref(PyLong_FromUnsignedLongLong(n));
}

Ref optional_seconds(const std::optional<Duration>& d) {
  return d ? Ref(PyFloat_FromDouble(seconds_of(*d))) : Ref::borrow(Py_None);
}

Ref optional_count(const std::optional<std::uint64_t>& n) {
  return n ? count(*n) : Ref::borrow(Py_None);
}

Ref flag(bool b) {
  return Ref::borrow(b ? Py_True : Py_False);
}

}  // namespace

std::optional<std::uint64_t> count_argument(PyObject* value, const char* function, const char* name,
                                            std::uint64_t min) {
  if (!PyLong_Check(value) || PyBool_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be int, not %s", function, name,
                 type_name(value).c_str());
    return std::nullopt;
  }
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (n == -1 && PyErr_Occurred()) return std::nullopt;
  if (overflow > 0) {
    value_error(std::string(name) + " is too large: " + repr(value));
    return std::nullopt;
  }
  if (overflow < 0 || n < 0 || static_cast<std::uint64_t>(n) < min) {
    value_error(std::string(name) + " must be at least " + std::to_string(min) + ", not " +
                repr(value));
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(n);
}

std::optional<Duration> seconds_argument(PyObject* value, const char* function, const char* name) {
  if (PyBool_Check(value) || !(PyLong_Check(value) || PyFloat_Check(value))) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a number of seconds, not %s",
                 function, name, type_name(value).c_str());
    return std::nullopt;
  }
  const double seconds = PyFloat_AsDouble(value);
  if (seconds == -1.0 && PyErr_Occurred()) {
    // An int too large for a float.
    PyErr_Clear();
    value_error(std::string(name) + " is too large: " + repr(value));
    return std::nullopt;
  }
  if (std::isnan(seconds) || seconds <= 0) {
    value_error(std::string(name) + " must be a positive number of seconds, not " + repr(value));
    return std::nullopt;
  }
  // Nanoseconds in 64 bits reach 292 years; a limit meant as "never" is None where it exists.
  constexpr double kMaxSeconds = 9.0e9;
  if (seconds > kMaxSeconds) {
    value_error(std::string(name) + " is too large: " + repr(value) + " seconds");
    return std::nullopt;
  }
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

std::optional<core::EngineConfig> read_engine_config(PyObject* const* args, Py_ssize_t nargs,
                                                     PyObject* kwnames) {
  PyObject* given[kNameCount];
  if (!bind_keywords(args, nargs, kwnames, given)) return std::nullopt;
  core::EngineConfig config;
  // Kinds and ranges first, in the order of the signature, then how the settings fit together.
  for (std::size_t i = 0; i < kNameCount; ++i) {
    if (given[i] != nullptr && !read_one(static_cast<Name>(i), given[i], config)) {
      return std::nullopt;
    }
  }
  if (config.min_browsers > config.max_browsers) {
    value_error("min_browsers (" + std::to_string(config.min_browsers) +
                ") must not exceed max_browsers (" + std::to_string(config.max_browsers) + ")");
    return std::nullopt;
  }
  return config;
}

Ref engine_settings(const core::EngineConfig& c) {
  Ref dict(PyDict_New());
  if (!dict) return dict;
  Ref args(PyList_New(0));
  if (!args) return Ref();
  for (const std::string& arg : c.launch.args) {
    Ref text = py_text(arg);
    if (!text || PyList_Append(args.get(), text.get()) < 0) return Ref();
  }
  Ref executable =
      c.launch.executable
          ? Ref(PyUnicode_DecodeFSDefaultAndSize(
                c.launch.executable->data(), static_cast<Py_ssize_t>(c.launch.executable->size())))
          : Ref::borrow(Py_None);
  Ref values[kNameCount] = {
      count(c.min_browsers),
      count(c.max_browsers),
      count(c.max_pages_per_browser),
      optional_count(c.max_jobs_per_browser),
      optional_seconds(c.max_browser_age),
      optional_seconds(c.idle_timeout),
      optional_count(c.max_browser_rss_mb),
      c.tree_rss_ceiling_mb == 0 ? Ref::borrow(Py_None) : count(c.tree_rss_ceiling_mb),
      count(c.max_waiters),
      flag(c.wait_when_full),
      Ref(PyFloat_FromDouble(seconds_of(c.acquire_timeout))),
      Ref(PyFloat_FromDouble(seconds_of(c.action_timeout))),
      Ref(PyFloat_FromDouble(seconds_of(c.navigation_timeout))),
      std::move(executable),
      flag(c.launch.headless),
      std::move(args),
      c.launch.no_sandbox ? flag(*c.launch.no_sandbox) : Ref::borrow(Py_None),
      count(c.spare_pages),
  };
  for (std::size_t i = 0; i < kNameCount; ++i) {
    if (!values[i] || PyDict_SetItemString(dict.get(), kNames[i], values[i].get()) < 0) {
      return Ref();
    }
  }
  return dict;
}

}  // namespace tamberlind::python
