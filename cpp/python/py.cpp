/*
 * Keeps track of the module object and turns call arguments into C++ values, so that methods need
 * not repeat the checks. A method runs `bind` first, which sorts the raw arguments into slots, and
 * then passes the slots it was given to the `as_` converters, which return owned copies. A failed
 * binding or conversion sets a Python exception and returns false or an empty optional, which the
 * caller passes on at once.
 */
#include "python/py.hpp"

#include <cstdio>

namespace tamberlind::python {

State& state_of(PyObject* module) {
  return *static_cast<State*>(PyModule_GetState(module));
}

namespace {
// Storing the module takes no reference, so this pointer has to be replaced or set to null before
// that module is freed.
PyObject* g_module = nullptr;
}

PyObject* current_module() {
  if (g_module == nullptr) PyErr_SetString(PyExc_RuntimeError, "tamberlind._native is unloaded");
  return g_module;
}

PyObject* current_module_or_null() {
  return g_module;
}

void set_current_module(PyObject* module) {
  g_module = module;
}

PyObject* module_of_type(PyTypeObject* type) {
  // A Python subclass of `Page` has no module of ours; its nearest base of ours has.
  Ref t = Ref::borrow(reinterpret_cast<PyObject*>(type));
  while (t) {
    // PyType_GetModule looks at this one type and raises TypeError when it has no module, hence
    // the climb and the clearing. For `class P(Page)` the first pass fails on P and the second
    // finds Page's module; for `int` the chain ends at None. The result is borrowed.
    PyObject* module = PyType_GetModule(reinterpret_cast<PyTypeObject*>(t.get()));
    if (module != nullptr) return module;
    PyErr_Clear();
    t = Ref(PyObject_GetAttrString(t.get(), "__base__"));
    if (!t || t.get() == Py_None) break;
  }
  PyErr_SetString(PyExc_TypeError, "not a class of tamberlind._native");
  return nullptr;
}

std::string type_name(PyObject* object) {
  Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__qualname__"));
  if (name) {
    if (const char* s = PyUnicode_AsUTF8AndSize(name.get(), nullptr)) return s;
  }
  PyErr_Clear();
  return "object";
}

// Slots receive borrowed references, and `out` needs one slot per name. Keyword values follow the
// positional ones in `args`: for fulfill(status=200, body="x"), `nargs` is 0, `kwnames` is
// ("status", "body"), and args[0] and args[1] land in slots 0 and 2.
bool bind(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          std::span<const char* const> names, Py_ssize_t positional, Py_ssize_t required,
          std::span<PyObject*> out) {
  for (auto& slot : out) slot = nullptr;
  if (nargs > positional) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zd positional argument%s (%zd given)",
                 function, positional, positional == 1 ? "" : "s", nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = args[i];
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GetItem(kwnames, k);
    std::size_t found = names.size();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
        found = i;
        break;
      }
    }
    if (found == names.size()) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
      return false;
    }
    // None is still stored as Py_None at this point, so a name given as a positional None and
    // again by keyword is caught too.
    if (out[found] != nullptr) {
      PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zu)",
                   function, names[found], found + 1);
      return false;
    }
    out[found] = args[nargs + k];
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (static_cast<Py_ssize_t>(i) < required && out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", function,
                   names[i], i + 1);
      return false;
    }
    // A required argument passed as None counts as given and stays Py_None for the caller to
    // interpret.
    if (out[i] == Py_None && static_cast<Py_ssize_t>(i) >= required) out[i] = nullptr;
  }
  return true;
}

std::optional<std::string> as_str(PyObject* value, const char* function, const char* argument) {
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str, not %s", function, argument,
                 type_name(value).c_str());
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  // A str with a lone surrogate has no UTF-8 form and fails here with UnicodeEncodeError. The
  // buffer belongs to the str, hence the copy; the explicit size keeps embedded NULs.
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(size));
}

std::optional<bool> as_bool(PyObject* value, const char* function, const char* argument) {
  if (!PyBool_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be bool, not %s", function, argument,
                 type_name(value).c_str());
    return std::nullopt;
  }
  return value == Py_True;
}

bool read_optional_path(PyObject* value, const char* function, const char* argument,
                        std::optional<std::string>& out) {
  if (value == nullptr || value == Py_None) return true;
  out = as_path(value, function, argument);
  return out.has_value();
}

Ref py_text(std::string_view text) {
  return Ref(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

std::optional<std::string> as_path(PyObject* value, const char* function, const char* argument) {
  Ref path(PyOS_FSPath(value));
  if (!path || !PyUnicode_Check(path.get())) {
    // Drops whatever PyOS_FSPath raised. A bytes path raises nothing there and is refused by the
    // str check instead.
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str or os.PathLike, not %s", function,
                 argument, type_name(value).c_str());
    return std::nullopt;
  }
  // The file-system encoding, so undecodable names round-trip through surrogateescape.
  Ref bytes(PyUnicode_EncodeFSDefault(path.get()));
  if (!bytes) return std::nullopt;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(size));
}

std::string escaped_quote(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

PyObject* value_error(const std::string& text) {
  Ref message(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (message) PyErr_SetObject(PyExc_ValueError, message.get());
  return nullptr;
}

}  // namespace tamberlind::python
