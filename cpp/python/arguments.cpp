#include "python/arguments.hpp"

#include <chrono>
#include <cmath>

#include "python/page_script.hpp"

namespace tamberlind::python::args {
namespace {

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
  return std::optional<std::string>(
      value->dump(-1, ' ', false, cdp::Json::error_handler_t::replace));
}

std::optional<Expression::Value> Expression::read(PyObject* v, const ArgContext& c) {
  auto text = as_str(v, c.function, c.argument);
  if (!text) return std::nullopt;
  Value value;
  value.function_like = looks_like_function(trim_expression(*text), &is_alnum);
  value.text = std::move(*text);
  return value;
}

std::optional<cdp::WaitUntil> WaitUntil::read(PyObject* v, const ArgContext& c) {
  if (v == nullptr) return cdp::WaitUntil::Load;
  auto name = as_str(v, c.function, c.argument);
  if (!name) return std::nullopt;
  if (*name == "load") return cdp::WaitUntil::Load;
  if (*name == "domcontentloaded") return cdp::WaitUntil::DomContentLoaded;
  if (*name == "networkidle") return cdp::WaitUntil::NetworkIdle;
  if (*name == "commit") return cdp::WaitUntil::Commit;
  value_error("wait_until must be load, domcontentloaded, networkidle or commit, not " +
              escaped_quote(*name));
  return std::nullopt;
}

std::optional<Size> ViewportSize::read(PyObject* v, const ArgContext& c) {
  // An explicit None reaches the reader too, which refuses it with its own message.
  return read_size(c.st, v == nullptr ? Py_None : v, c.argument);
}

std::optional<std::optional<runtime::Duration>> Timeout::read(PyObject* v, const ArgContext& c) {
  if (v == nullptr) return std::optional<runtime::Duration>();
  double ms = 0;
  if (PyLong_Check(v) && !PyBool_Check(v)) {
    ms = PyLong_AsDouble(v);
    if (ms == -1.0 && PyErr_Occurred()) return std::nullopt;
  } else if (PyFloat_Check(v)) {
    ms = PyFloat_AsDouble(v);
  } else {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be int or float, not %s", c.function,
                 c.argument, type_name(v).c_str());
    return std::nullopt;
  }
  if (std::isnan(ms) || ms < 0) {
    PyErr_Format(PyExc_ValueError,
                 "%s() argument '%s' must be a number of milliseconds, 0 or more (0: no limit)",
                 c.function, c.argument);
    return std::nullopt;
  }
  // Past about 290 years the nanosecond count would overflow: that is no limit too.
  if (ms == 0 || ms >= 9.0e12) return std::optional<runtime::Duration>(runtime::Duration::max());
  return std::optional<runtime::Duration>(
      std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double, std::milli>(ms)));
}

}  // namespace tamberlind::python::args
