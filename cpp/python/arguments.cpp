/*
 * Converts Python call arguments into C++ values, checking type and range before an operation
 * starts. A reader that returns an empty optional has failed and leaves a Python exception set;
 * where the value is itself optional, an empty inner one inside a filled outer one is a success
 * that means "not given". Readers with a default handle a null argument first, then pass the rest
 * to shared helpers for numbers, lists and dict items. These helpers use the Python C API, so the
 * calling thread must hold the GIL.
 */
#include "python/arguments.hpp"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "python/page_script.hpp"

namespace tamberlind::python::args {
namespace {

// A code point of a text that holds one, for the identifier test of `looks_like_function`.
bool is_alnum(char32_t c) {
  // Both calls can fail, and each failure is cleared and counts as "not alphanumeric", so the test
  // leaves no exception pending for a caller that has no way to report one.
  Ref ch(PyUnicode_FromOrdinal(static_cast<int>(c)));
  if (!ch) {
    PyErr_Clear();
    return false;
  }
  Ref r(PyObject_CallMethod(ch.get(), "isalnum", nullptr));
  if (!r) PyErr_Clear();
  return r && r.get() == Py_True;
}

// A number of milliseconds (int or float, not negative, not NaN); the error names the argument.
std::optional<double> milliseconds(PyObject* v, const ArgContext& c) {
  double ms = 0;
  // Python's bool is a subclass of int and passes `PyLong_Check`, so it is excluded by hand;
  // otherwise True would be read as 1 ms.
  if (PyLong_Check(v) && !PyBool_Check(v)) {
    ms = PyLong_AsDouble(v);
    // -1.0 is also what a real -1 converts to, so only a pending exception marks a failure, such
    // as an int too large for a double. A real -1 goes on to the range check below.
    if (ms == -1.0 && PyErr_Occurred()) return std::nullopt;
  } else if (PyFloat_Check(v)) {
    ms = PyFloat_AsDouble(v);
  } else {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be int or float, not %s", c.function,
                 c.argument, type_name(v).c_str());
    return std::nullopt;
  }
  // Infinity passes this test on purpose of the types alone: it is neither NaN nor negative, and
  // `as_duration` turns it into the longest duration.
  if (std::isnan(ms) || ms < 0) {
    PyErr_Format(PyExc_ValueError, "%s() argument '%s' must be a number of milliseconds, 0 or more",
                 c.function, c.argument);
    return std::nullopt;
  }
  return ms;
}

// Converts milliseconds that `milliseconds` or `page_limit` has already found not negative. The
// size test has to come before the cast, because converting a double that does not fit the integer
// count is undefined behaviour. 9.0e12 ms is 9.0e18 ns, just under the 64-bit limit of about
// 9.22e18.
runtime::Duration as_duration(double ms) {
  // Past about 290 years the nanosecond count would overflow: that is for ever.
  if (ms >= 9.0e12) return runtime::Duration::max();
  return std::chrono::duration_cast<runtime::Duration>(
      std::chrono::duration<double, std::milli>(ms));
}

// Unlike `milliseconds`, this accepts negative numbers but refuses infinity as well as NaN. `v`
// must not be null, since the type checks read the object.
std::optional<double> number_of(PyObject* v, const ArgContext& c) {
  if ((PyLong_Check(v) && !PyBool_Check(v)) || PyFloat_Check(v)) {
    const double d = PyFloat_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) return std::nullopt;
    if (std::isfinite(d)) return d;
    PyErr_Format(PyExc_ValueError, "%s() argument '%s' must be a finite number", c.function,
                 c.argument);
    return std::nullopt;
  }
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be int or float, not %s", c.function,
               c.argument, type_name(v).c_str());
  return std::nullopt;
}

// The items of a list or tuple (new references), or of a single value that is neither.
std::optional<std::vector<Ref>> items_of(PyObject* v) {
  std::vector<Ref> out;
  // Only lists and tuples are taken apart. A `str` is a sequence too, but stays one item here, so
  // "abc" gives one text and not three letters.
  if (PyList_Check(v) || PyTuple_Check(v)) {
    const Py_ssize_t n = PySequence_Size(v);
    if (n < 0) return std::nullopt;
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref item(PySequence_GetItem(v, i));
      if (!item) return std::nullopt;
      out.push_back(std::move(item));
    }
  } else {
    out.push_back(Ref::borrow(v));
  }
  return out;
}

// A dict's item by one of two names (borrowed), or null.
PyObject* item_of(PyObject* dict, const char* name, const char* other = nullptr) {
  // `PyDict_GetItemString` sets no exception for a missing key, so null here means only "absent"
  // and the caller raises its own error. The first name wins when the dict has both.
  PyObject* found = PyDict_GetItemString(dict, name);
  if (found == nullptr && other != nullptr) found = PyDict_GetItemString(dict, other);
  return found;
}

// The type a file's name suggests, by the standard `mimetypes` tables.
std::string guess_type(const std::string& name) {
  Ref module(PyImport_ImportModule("mimetypes"));
  Ref guessed(module ? PyObject_CallMethod(module.get(), "guess_type", "s", name.c_str())
                     : nullptr);
  // This type stands whenever the lookup gives nothing usable: the import or call fails, or
  // `mimetypes` answers None for an unknown extension.
  std::string type = "application/octet-stream";
  if (guessed && PyTuple_Check(guessed.get()) && PyTuple_Size(guessed.get()) >= 1) {
    PyObject* first = PyTuple_GetItem(guessed.get(), 0);
    if (first != nullptr && PyUnicode_Check(first)) {
      // The UTF-8 buffer belongs to the Python string, so it is copied into `type` before
      // `guessed` lets go of the tuple.
      if (const char* t = PyUnicode_AsUTF8AndSize(first, nullptr)) type = t;
    }
  }
  // A failed guess is not an error for the caller. An exception left pending here would surface
  // later, in an unrelated call.
  PyErr_Clear();
  return type;
}

}  // namespace

std::optional<std::string> Text::read(PyObject* v, const ArgContext& c) {
  return as_str(v, c.function, c.argument);
}

std::optional<bool> Bool::read(PyObject* v, const ArgContext& c) {
  return as_bool(v, c.function, c.argument);
}

std::optional<bool> NoneFlag::read(PyObject* v, const ArgContext& c) {
  if (v == nullptr) return false;
  return as_bool(v, c.function, c.argument);
}

std::optional<std::optional<std::string>> OptPath::read(PyObject* v, const ArgContext& c) {
  std::optional<std::string> path;
  if (!read_optional_path(v, c.function, c.argument, path)) return std::nullopt;
  // Returning `path` fills the outer optional even when `path` itself is empty, so a missing path
  // is not mistaken for a failure.
  return path;
}

std::optional<cdp::Json> JsonArg::read(PyObject* v, const ArgContext& c) {
  if (v == nullptr) return cdp::Json();
  return to_json(c.st, v);
}

std::optional<std::optional<std::string>> JsonText::read(PyObject* v, const ArgContext& c) {
  if (v == nullptr) return std::optional<std::string>();
  auto value = to_json(c.st, v);
  if (!value) return std::nullopt;
  // An indent of -1 gives one line without extra spaces. The `replace` handler puts U+FFFD in
  // place of invalid UTF-8, where the default handler would throw a C++ exception.
  return std::optional<std::string>(
      value->dump(-1, ' ', false, cdp::Json::error_handler_t::replace));
}

std::optional<cdp::Json> CarriedJson::read(PyObject* v, const ArgContext& c) {
  if (v == nullptr || v == Py_None) return cdp::Json();
  Ref values(PyImport_ImportModule("tamberlind._values"));
  if (!values) return std::nullopt;
  // The parentheses in "(O)" wrap `v` in a one-element tuple. With a plain "O", a value that is
  // itself a tuple would be spread out as the call's arguments, so (1, 2) would arrive as two of
  // them.
  Ref carried(PyObject_CallMethod(values.get(), "carry", "(O)", v));
  if (!carried) return std::nullopt;
  return to_json(c.st, carried.get());
}

std::optional<std::optional<std::string>> CarriedText::read(PyObject* v, const ArgContext& c) {
  // None is caught here and not left to `CarriedJson::read`, whose JSON null would be dumped as
  // the text "null" instead of giving nothing.
  if (v == nullptr || v == Py_None) return std::optional<std::string>();
  auto value = CarriedJson::read(v, c);
  if (!value) return std::nullopt;
  return std::optional<std::string>(
      value->dump(-1, ' ', false, cdp::Json::error_handler_t::replace));
}

std::optional<Expression::Value> Expression::read(PyObject* v, const ArgContext& c) {
  auto text = as_str(v, c.function, c.argument);
  if (!text) return std::nullopt;
  Value value;
  // The test has to run before the next line moves the string away. Trimming serves the test only;
  // the stored text keeps its surrounding whitespace.
  value.function_like = looks_like_function(trim_expression(*text), &is_alnum);
  value.text = std::move(*text);
  return value;
}

namespace {
// A load stage by the name Python callers give it.
std::optional<cdp::WaitUntil> wait_until_named(const std::string& name) {
  // Names match exactly, case included. An unknown name gives nothing and sets no exception,
  // because the two readers that call this list different valid names in their messages.
  if (name == "load") return cdp::WaitUntil::Load;
  if (name == "domcontentloaded") return cdp::WaitUntil::DomContentLoaded;
  if (name == "networkidle") return cdp::WaitUntil::NetworkIdle;
  if (name == "commit") return cdp::WaitUntil::Commit;
  return std::nullopt;
}
}  // namespace

std::optional<cdp::WaitUntil> WaitUntil::read(PyObject* v, const ArgContext& c) {
  if (v == nullptr) return cdp::WaitUntil::Load;
  auto name = as_str(v, c.function, c.argument);
  if (!name) return std::nullopt;
  if (auto until = wait_until_named(*name)) return until;
  value_error("wait_until must be load, domcontentloaded, networkidle or commit, not " +
              escaped_quote(*name));
  return std::nullopt;
}

std::optional<Size> ViewportSize::read(PyObject* v, const ArgContext& c) {
  // An explicit None reaches the reader too, which refuses it with its own message.
  return read_size(c.st, v == nullptr ? Py_None : v, c.argument);
}

namespace {
// A limit set on the page, if there is one.
std::optional<runtime::Duration> page_limit(double ms) {
  // A negative stored value means that no limit is set, while 0 means that waiting is unlimited.
  // With -1 the caller gets nothing, with 0 `Duration::max()`, and with 1500 a duration of 1.5 s.
  if (ms < 0) return std::nullopt;
  if (ms == 0) return runtime::Duration::max();
  return as_duration(ms);
}
}  // namespace

std::optional<std::optional<runtime::Duration>> Timeout::read(PyObject* v, const ArgContext& c) {
  // Both branches have the type optional<Duration>, so the `nullopt` here becomes an empty inner
  // value in a filled outer one: "no limit given". The `return std::nullopt` below empties the
  // outer one and means failure.
  if (v == nullptr) return c.slot ? page_limit(c.slot->action_ms.load()) : std::nullopt;
  auto ms = milliseconds(v, c);
  if (!ms) return std::nullopt;
  if (*ms == 0) return std::optional<runtime::Duration>(runtime::Duration::max());  // no limit
  return std::optional<runtime::Duration>(as_duration(*ms));
}

std::optional<std::optional<runtime::Duration>> PoolTimeout::read(PyObject* v,
                                                                  const ArgContext& c) {
  // Only the missing argument differs from `Timeout`: the result is empty without a look at the
  // page's slot. A given value, 0 included, is read in the same way.
  if (v == nullptr) return std::optional<runtime::Duration>();
  return Timeout::read(v, c);
}

std::optional<std::optional<runtime::Duration>> NavigationTimeout::read(PyObject* v,
                                                                        const ArgContext& c) {
  // The slot test also guards the reads below, which dereference `c.slot`; `Timeout::read` copes
  // with a missing slot itself.
  if (v != nullptr || !c.slot) return Timeout::read(v, c);
  // Playwright's order: the page's navigation limit, then its limit for every call.
  if (auto limit = page_limit(c.slot->navigation_ms.load())) return limit;
  // With navigation_ms at -1 and action_ms at 5000 the result is 5 s. With navigation_ms at 0 the
  // line above has already returned "unlimited", and action_ms is not consulted.
  return page_limit(c.slot->action_ms.load());
}

std::optional<double> Number::read(PyObject* v, const ArgContext& c) {
  return number_of(v, c);
}

std::optional<int> Count::read(PyObject* v, const ArgContext& c) {
  if (v == nullptr) return 1;
  if (!PyLong_Check(v) || PyBool_Check(v)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be int, not %s", c.function, c.argument,
                 type_name(v).c_str());
    return std::nullopt;
  }
  const long n = PyLong_AsLong(v);
  // -1 doubles as the error value of `PyLong_AsLong`. An int too large for a long stops here with
  // Python's own OverflowError, while a real -1 falls through to the range message.
  if (n == -1 && PyErr_Occurred()) return std::nullopt;
  if (n < 1 || n > 1000) {
    PyErr_Format(PyExc_ValueError, "%s() argument '%s' must be from 1 to 1000, not %ld", c.function,
                 c.argument, n);
    return std::nullopt;
  }
  return static_cast<int>(n);
}

std::optional<runtime::Duration> Delay::read(PyObject* v, const ArgContext& c) {
  if (v == nullptr) return runtime::Duration::zero();
  auto ms = milliseconds(v, c);
  if (!ms) return std::nullopt;
  // 0 stays a zero duration here, meaning no pause, whereas `Timeout` turns 0 into "no limit". The
  // two conversions can't be swapped.
  return as_duration(*ms);
}

std::optional<cdp::MouseButton> Button::read(PyObject* v, const ArgContext& c) {
  if (v == nullptr) return cdp::MouseButton::Left;
  auto name = as_str(v, c.function, c.argument);
  if (!name) return std::nullopt;
  if (auto b = cdp::button_from_name(*name)) return *b;
  value_error(std::string(c.argument) + " must be left, right, middle, back or forward, not " +
              escaped_quote(*name));
  return std::nullopt;
}

std::optional<std::uint8_t> Modifiers::read(PyObject* v, const ArgContext& c) {
  if (v == nullptr) return std::uint8_t{0};
  // The type is checked before `items_of`, which would accept a bare string as a single item and
  // let "Shift" pass without its list.
  if (!PyList_Check(v) && !PyTuple_Check(v)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a list of key names, not %s",
                 c.function, c.argument, type_name(v).c_str());
    return std::nullopt;
  }
  auto items = items_of(v);
  if (!items) return std::nullopt;
  std::uint8_t bits = 0;
  for (const Ref& item : *items) {
    auto name = as_str(item.get(), c.function, c.argument);
    if (!name) return std::nullopt;
    const std::uint8_t bit = cdp::modifier_bit(*name);
    // A zero bit marks an unknown name, so a new modifier needs a bit of its own that is not 0.
    if (bit == 0) {
      value_error("modifiers are Alt, Control, ControlOrMeta, Meta and Shift, not " +
                  escaped_quote(*name));
      return std::nullopt;
    }
    // Bits are combined with OR, so naming a key twice changes nothing, and an empty list gives 0,
    // the same as no argument.
    bits |= bit;
  }
  return bits;
}

std::optional<std::optional<cdp::Point>> Position::read(PyObject* v, const ArgContext& c) {
  if (v == nullptr) return std::optional<cdp::Point>();
  // A value that is not a dict and a dict that lacks a coordinate both end as null, so one test
  // covers them. x and y are borrowed from the dict and are not released here.
  PyObject* x = PyDict_Check(v) ? item_of(v, "x") : nullptr;
  PyObject* y = PyDict_Check(v) ? item_of(v, "y") : nullptr;
  if (x == nullptr || y == nullptr) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a dict with x and y, not %s",
                 c.function, c.argument, type_name(v).c_str());
    return std::nullopt;
  }
  auto px = number_of(x, c);
  // Each coordinate is checked before the next is read, so an error from the first is not followed
  // by more Python calls while its exception is pending.
  if (!px) return std::nullopt;
  auto py = number_of(y, c);
  if (!py) return std::nullopt;
  return std::optional<cdp::Point>(cdp::Point(*px, *py));
}

std::optional<std::string> Key::read(PyObject* v, const ArgContext& c) {
  auto name = as_str(v, c.function, c.argument);
  if (!name) return std::nullopt;
  // The lookup result serves as a check only; the name itself is returned.
  if (!cdp::find_key(*name)) {
    value_error("unknown key: " + escaped_quote(*name));
    return std::nullopt;
  }
  return name;
}

std::optional<std::string> Combination::read(PyObject* v, const ArgContext& c) {
  auto text = as_str(v, c.function, c.argument);
  if (!text) return std::nullopt;
  std::string error;
  // Parsing only validates here: the parsed form is dropped and the original text handed on. The
  // parser's own message becomes the ValueError.
  if (!cdp::parse_combination(*text, &error)) {
    value_error(error);
    return std::nullopt;
  }
  return text;
}

std::optional<std::optional<std::vector<std::string>>> Texts::read(PyObject* v,
                                                                   const ArgContext& c) {
  // A missing argument gives an empty optional, while an empty list gives a filled one that holds
  // no texts, so the operation can tell the two apart. `Indexes` keeps the same distinction.
  if (v == nullptr) return std::optional<std::vector<std::string>>();
  auto items = items_of(v);
  if (!items) return std::nullopt;
  std::vector<std::string> out;
  for (const Ref& item : *items) {
    auto text = as_str(item.get(), c.function, c.argument);
    if (!text) return std::nullopt;
    out.push_back(std::move(*text));
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

std::optional<std::optional<std::vector<long long>>> Indexes::read(PyObject* v,
                                                                   const ArgContext& c) {
  if (v == nullptr) return std::optional<std::vector<long long>>();
  auto items = items_of(v);
  if (!items) return std::nullopt;
  std::vector<long long> out;
  for (const Ref& item : *items) {
    if (!PyLong_Check(item.get()) || PyBool_Check(item.get())) {
      PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be int or a list of int, not %s",
                   c.function, c.argument, type_name(item.get()).c_str());
      return std::nullopt;
    }
    const long long n = PyLong_AsLongLong(item.get());
    // -1 is a valid index, so it is refused only when the conversion also left an exception, as
    // for an int that doesn't fit a long long.
    if (n == -1 && PyErr_Occurred()) return std::nullopt;
    out.push_back(n);
  }
  return std::optional<std::vector<long long>>(std::move(out));
}

std::optional<Files::type> Files::read(PyObject* v, const ArgContext& c) {
  // `v` must not be null, as `items_of` inspects it at once. An empty list runs through to an
  // empty result, which is a success.
  auto items = items_of(v);
  if (!items) return std::nullopt;
  type out;
  for (const Ref& item : *items) {
    Entry entry;
    if (PyDict_Check(item.get())) {
      PyObject* name = item_of(item.get(), "name");
      PyObject* mime = item_of(item.get(), "mime_type", "mimeType");
      PyObject* buffer = item_of(item.get(), "buffer");
      if (name == nullptr || buffer == nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() argument '%s': a file dict needs name and buffer",
                     c.function, c.argument);
        return std::nullopt;
      }
      auto n = as_str(name, c.function, "name");
      if (!n) return std::nullopt;
      char* data = nullptr;
      Py_ssize_t size = 0;
      // The type test comes first, so the conversion only sees bytes objects. Asking for the size
      // as well lets the content hold zero bytes, which a plain C string would end at.
      if (!PyBytes_Check(buffer) || PyBytes_AsStringAndSize(buffer, &data, &size) < 0) {
        PyErr_Format(PyExc_TypeError, "%s() argument '%s': buffer must be bytes, not %s",
                     c.function, c.argument, type_name(buffer).c_str());
        return std::nullopt;
      }
      entry.payload.name = std::move(*n);
      // A missing type and an explicit None are treated alike: the type is guessed from the file
      // name, so "a.png" gives image/png with the standard tables.
      if (mime != nullptr && mime != Py_None) {
        auto m = as_str(mime, c.function, "mime_type");
        if (!m) return std::nullopt;
        entry.payload.mime_type = std::move(*m);
      } else {
        entry.payload.mime_type = guess_type(entry.payload.name);
      }
      entry.payload.data.assign(data, static_cast<std::size_t>(size));
    } else {
      auto path = as_path(item.get(), c.function, c.argument);
      if (!path) return std::nullopt;
      std::error_code ec;
      // The path is fixed against the working directory now, so a later change of directory
      // doesn't alter which file is meant. Symbolic links are not resolved, and the name below is
      // the link's own.
      const std::filesystem::path absolute = std::filesystem::absolute(*path, ec);
      if (ec || !std::filesystem::is_regular_file(absolute, ec)) {
        // A directory can be examined without an error and still isn't a regular file, so `ec` is
        // clear and ENOENT stands in. Python picks the OSError subclass from errno, here
        // FileNotFoundError, and the message shows the path as the caller gave it.
        errno = ec ? ec.value() : ENOENT;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path->c_str());
        return std::nullopt;
      }
      entry.path = absolute.string();
      entry.payload.name = absolute.filename().string();
      entry.payload.mime_type = guess_type(entry.payload.name);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::optional<cdp::Selector> SamePageLocator::read(PyObject* v, const ArgContext& c) {
  const int is_locator =
      PyObject_IsInstance(v, reinterpret_cast<PyObject*>(c.st.type(Class::Locator)));
  // The instance check has three outcomes: a negative one means that the check itself raised, and
  // that exception is passed on instead of being replaced by the TypeError below.
  if (is_locator < 0) return std::nullopt;
  if (is_locator == 0) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be Locator, not %s", c.function,
                 c.argument, type_name(v).c_str());
    return std::nullopt;
  }
  // This comes after the type check, so `slot_of` and `locator_selector` are handed only Locator
  // objects. Comparing with the call's own slot refuses a locator that belongs to another page.
  if (slot_of(v) != c.slot) {
    value_error(std::string(c.argument) + " must be a locator of the same page");
    return std::nullopt;
  }
  return locator_selector(v);
}

// ---- navigation and waits

std::optional<cdp::WaitUntil> LoadState::read(PyObject* v, const ArgContext& c) {
  if (v == nullptr || v == Py_None) return cdp::WaitUntil::Load;
  auto name = as_str(v, c.function, c.argument);
  if (!name) return std::nullopt;
  // A document that committed is there already: "commit" is no state to wait for.
  if (auto until = wait_until_named(*name); until && *until != cdp::WaitUntil::Commit) {
    return until;
  }
  value_error("state must be load, domcontentloaded or networkidle, not " + escaped_quote(*name));
  return std::nullopt;
}

std::optional<cdp::WaitMode> ElementWaitState::read(PyObject* v, const ArgContext& c) {
  if (v == nullptr || v == Py_None) return cdp::WaitMode::Visible;
  auto name = as_str(v, c.function, c.argument);
  if (!name) return std::nullopt;
  // The match is exact and case-sensitive, so "Visible" ends in the ValueError below.
  if (*name == "visible") return cdp::WaitMode::Visible;
  if (*name == "attached") return cdp::WaitMode::Attached;
  if (*name == "detached") return cdp::WaitMode::Detached;
  if (*name == "hidden") return cdp::WaitMode::Hidden;
  value_error("state must be visible, attached, detached or hidden, not " + escaped_quote(*name));
  return std::nullopt;
}

std::optional<std::optional<runtime::Duration>> Polling::read(PyObject* v, const ArgContext& c) {
  if (v == nullptr || v == Py_None) return std::optional<runtime::Duration>();
  // Strings are handled before `milliseconds`, whose TypeError would not mention "raf" as a valid
  // choice.
  if (PyUnicode_Check(v)) {
    auto name = as_str(v, c.function, c.argument);
    if (!name) return std::nullopt;
    if (*name == "raf") return std::optional<runtime::Duration>();
    value_error("polling must be \"raf\" or a number of milliseconds, not " + escaped_quote(*name));
    return std::nullopt;
  }
  auto ms = milliseconds(v, c);
  if (!ms) return std::nullopt;
  // `milliseconds` lets 0 through because it means "no limit" for a timeout. As an interval it is
  // refused here, so a filled result comes from a number above 0.
  if (*ms == 0) {
    value_error("polling must be \"raf\" or a number of milliseconds above 0");
    return std::nullopt;
  }
  return std::optional<runtime::Duration>(as_duration(*ms));
}

}  // namespace tamberlind::python::args
