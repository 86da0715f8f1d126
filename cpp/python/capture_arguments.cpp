/*
 * Checks the Python objects given as arguments and converts them to C++ values, with paper lengths
 * brought to inches. Each read returns an outer optional that is empty when a Python exception has
 * been set; an argument that was not given shows up inside it, as an inner nothing or as a
 * default. The helpers finite, choice and paper_length do the shared checks and set the error
 * themselves, so a reader that gets nothing from them just passes it on. No state is kept between
 * calls, but the interpreter lock must be held throughout.
 */
#include "python/capture_arguments.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <initializer_list>
#include <sstream>

namespace tamberlind::python::args {
namespace {

// std::tolower is undefined for negative values, which non-ASCII bytes have where char is signed;
// hence the cast to unsigned char.
std::string lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// A finite number (int or float); the error names the argument and, inside a dict, the key.
std::optional<double> finite(PyObject* v, const ArgContext& c, const char* key = nullptr) {
  // bool is a subclass of int in Python, so True would pass as 1 without the second test.
  if ((PyLong_Check(v) && !PyBool_Check(v)) || PyFloat_Check(v)) {
    const double d = PyFloat_AsDouble(v);
    // -1.0 is both a valid result and the error mark, so only a pending exception tells them
    // apart; an int too large for a double ends here with OverflowError.
    if (d == -1.0 && PyErr_Occurred()) return std::nullopt;
    if (std::isfinite(d)) return d;
  } else {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s'%s%s%s must be int or float, not %s",
                 c.function, c.argument, key ? " key '" : "", key ? key : "", key ? "'" : "",
                 type_name(v).c_str());
    return std::nullopt;
  }
  PyErr_Format(PyExc_ValueError, "%s() argument '%s' must be a finite number", c.function,
               c.argument);
  return std::nullopt;
}

// One of `names` (compared as given), or a ValueError listing them.
std::optional<std::string> choice(PyObject* v, const ArgContext& c,
                                  std::initializer_list<const char*> names, const char* listed) {
  // The match is exact, so 'PNG' is refused where 'png' is listed. names drives the check and
  // listed only the message, so the two must be changed together.
  auto text = as_str(v, c.function, c.argument);
  if (!text) return std::nullopt;
  for (const char* name : names) {
    if (*text == name) return text;
  }
  PyErr_Format(PyExc_ValueError, "%s() argument '%s' must be %s, not %s", c.function, c.argument,
               listed, escaped_quote(*text).c_str());
  return std::nullopt;
}

// Inches from a Python length; zero is allowed, negative amounts are not. Text without a unit
// counts as pixels: '2.5cm' gives 2.5 / 2.54, about 0.98, and '48' gives 48 / 96 = 0.5. Other
// objects go through finite as a pixel count.
std::optional<double> paper_length(PyObject* v, const ArgContext& c, const char* key = nullptr) {
  if (PyUnicode_Check(v)) {
    auto text = as_str(v, c.function, c.argument);
    if (!text) return std::nullopt;
    std::string t = lower(*text);
    struct Unit {
      const char* name;
      double per_inch;
    };
    static constexpr Unit kUnits[] = {{"px", 96}, {"in", 1}, {"cm", 2.54}, {"mm", 25.4}};
    double per_inch = 96;  // CSS pixels
    for (const auto& [unit, factor] : kUnits) {
      // The size test leaves a bare unit such as 'cm' whole, and it then fails as a number below.
      // The fixed cut of 2 relies on every unit having two letters.
      if (t.size() > 2 && t.ends_with(unit)) {
        t.resize(t.size() - 2);
        per_inch = factor;
        break;
      }
    }
    std::istringstream in(t);
    double amount = 0;
    // The whole text has to be used up: blanks after the number are skipped, so '1 in' works,
    // while '1 2in' is refused because the 2 is left over.
    if ((in >> amount) && (in >> std::ws).eof() && std::isfinite(amount) && amount >= 0) {
      return amount / per_inch;
    }
    PyErr_Format(PyExc_ValueError,
                 "%s() argument '%s'%s%s%s must be a length such as 10, '1in', '2.5cm', '30mm' or "
                 "'96px', not %s",
                 c.function, c.argument, key ? " key '" : "", key ? key : "", key ? "'" : "",
                 escaped_quote(*text).c_str());
    return std::nullopt;
  }
  auto px = finite(v, c, key);
  if (!px) return std::nullopt;
  if (*px < 0) {
    PyErr_Format(PyExc_ValueError, "%s() argument '%s' must not be negative", c.function,
                 c.argument);
    return std::nullopt;
  }
  return *px / 96;
}

}  // namespace

// The outer nothing reports a Python error, the inner one an argument that was not given.
// Returning std::nullopt for the latter would signal a failure with no exception set.
std::optional<std::optional<std::string>> OptText::read(PyObject* v, const ArgContext& c) {
  if (v == nullptr) return std::optional<std::string>();
  auto text = as_str(v, c.function, c.argument);
  if (!text) return std::nullopt;
  return std::optional<std::string>(std::move(*text));
}

std::optional<long long> Int::read(PyObject* v, const ArgContext& c) {
  if (!PyLong_Check(v) || PyBool_Check(v)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be int, not %s", c.function, c.argument,
                 type_name(v).c_str());
    return std::nullopt;
  }
  const long long n = PyLong_AsLongLong(v);
  // An int outside the long long range comes back as -1 with OverflowError set, while a genuine -1
  // has no pending exception.
  if (n == -1 && PyErr_Occurred()) return std::nullopt;
  return n;
}

// Reads the file on the calling thread, in binary mode so its bytes are kept unchanged. An empty
// file is valid and yields just the source line. The newline put before that line keeps it apart
// from a last line without a line end, which may be a comment.
std::optional<std::optional<std::string>> ScriptFile::read(PyObject* v, const ArgContext& c) {
  std::optional<std::string> path;
  if (!read_optional_path(v, c.function, c.argument, path)) return std::nullopt;
  if (!path) return std::optional<std::string>();
  std::ifstream in(*path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    // PyErr_SetFromErrnoWithFilename builds the OSError from errno, so EIO stands in when the
    // stream failed and errno is 0.
    const int err = errno != 0 ? errno : EIO;
    errno = err;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path->c_str());
    return std::nullopt;
  }
  // Named by its path in stack traces and the browser's source list.
  return std::optional<std::string>(text.str() + "\n//# sourceURL=" + *path + "\n");
}

std::optional<std::vector<std::pair<std::string, std::string>>> Headers::read(PyObject* v,
                                                                              const ArgContext& c) {
  if (v == nullptr || !PyDict_Check(v)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a dict of str to str, not %s",
                 c.function, c.argument, type_name(v == nullptr ? Py_None : v).c_str());
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // PyDict_Next lends key and value without new references, so their text is copied and nothing is
  // released here.
  while (PyDict_Next(v, &pos, &key, &value)) {
    auto name = as_str(key, c.function, c.argument);
    if (!name) return std::nullopt;
    auto text = as_str(value, c.function, c.argument);
    if (!text) return std::nullopt;
    headers.emplace_back(std::move(*name), std::move(*text));
  }
  return headers;
}

// Besides failure there are three results: an empty type for not given, one holding an empty
// option for 'null', and one holding the text. Each std::in_place fills one more level of the
// nested optional.
std::optional<Media::type> Media::read(PyObject* v, const ArgContext& c) {
  // Built in place: GCC 12 misreads copies of nested optionals as uninitialised.
  if (v == nullptr) return std::optional<type>(std::in_place);
  auto name = choice(v, c, {"print", "screen", "null"}, "'print', 'screen' or 'null'");
  if (!name) return std::nullopt;
  if (*name == "null") return std::optional<type>(std::in_place, std::in_place);
  return std::optional<type>(std::in_place, std::in_place, std::move(*name));
}

std::optional<Scheme::type> Scheme::read(PyObject* v, const ArgContext& c) {
  if (v == nullptr) return std::optional<type>(std::in_place);
  auto name = choice(v, c, {"light", "dark", "no-preference", "null"},
                     "'light', 'dark', 'no-preference' or 'null'");
  if (!name) return std::nullopt;
  if (*name == "null") return std::optional<type>(std::in_place, std::in_place);
  // choice has already limited the text to the listed names, so what matches neither test below is
  // 'no-preference'. A name added to the list needs its own test here.
  cdp::ColorScheme scheme = cdp::ColorScheme::NoPreference;
  if (*name == "light") scheme = cdp::ColorScheme::Light;
  if (*name == "dark") scheme = cdp::ColorScheme::Dark;
  return std::optional<type>(std::in_place, std::in_place, scheme);
}

std::optional<std::optional<bool>> ImageType::read(PyObject* v, const ArgContext& c) {
  if (v == nullptr) return std::optional<type>(std::in_place);
  auto name = choice(v, c, {"png", "jpeg"}, "'png' or 'jpeg'");
  if (!name) return std::nullopt;
  return std::optional<type>(std::in_place, *name == "jpeg");
}

std::optional<std::optional<int>> Quality::read(PyObject* v, const ArgContext& c) {
  if (v == nullptr) return std::optional<type>(std::in_place);
  auto n = Int::read(v, c);
  if (!n) return std::nullopt;
  // The range test comes before the cast to int, so no long long can be cut down to a number that
  // looks valid.
  if (*n < 0 || *n > 100) {
    PyErr_Format(PyExc_ValueError, "%s() argument '%s' must be from 0 to 100, not %lld", c.function,
                 c.argument, *n);
    return std::nullopt;
  }
  return std::optional<type>(std::in_place, static_cast<int>(*n));
}

std::optional<std::optional<cdp::Clip>> ClipArea::read(PyObject* v, const ArgContext& c) {
  if (v == nullptr) return std::optional<type>(std::in_place);
  if (!PyDict_Check(v)) {
    PyErr_Format(PyExc_TypeError,
                 "%s() argument '%s' must be a dict with x, y, width and height, not %s",
                 c.function, c.argument, type_name(v).c_str());
    return std::nullopt;
  }
  double values[4] = {};
  const char* keys[4] = {"x", "y", "width", "height"};
  // The order of the keys is the order Clip is built from, so values[2] and values[3] are width
  // and height. All four must be present; other keys are not looked at.
  for (int i = 0; i < 4; ++i) {
    PyObject* item = PyDict_GetItemString(v, keys[i]);
    if (item == nullptr) {
      PyErr_Format(PyExc_ValueError, "%s() argument '%s' has no '%s'", c.function, c.argument,
                   keys[i]);
      return std::nullopt;
    }
    auto d = finite(item, c, keys[i]);
    if (!d) return std::nullopt;
    values[i] = *d;
  }
  if (values[2] <= 0 || values[3] <= 0) {
    PyErr_Format(PyExc_ValueError, "%s() argument '%s' must have a positive width and height",
                 c.function, c.argument);
    return std::nullopt;
  }
  return std::optional<type>(std::in_place, std::in_place, values[0], values[1], values[2],
                             values[3]);
}

std::optional<std::pair<double, double>> PaperFormat::read(PyObject* v, const ArgContext& c) {
  if (v == nullptr) return std::pair(8.5, 11.0);
  auto name = as_str(v, c.function, c.argument);
  if (!name) return std::nullopt;
  struct Paper {
    const char* name;
    double width;
    double height;
  };
  static constexpr Paper kPapers[] = {
      {"letter", 8.5, 11}, {"legal", 8.5, 14}, {"tabloid", 11, 17}, {"ledger", 17, 11},
      {"a0", 33.1, 46.8},  {"a1", 23.4, 33.1}, {"a2", 16.54, 23.4}, {"a3", 11.7, 16.54},
      {"a4", 8.27, 11.7},  {"a5", 5.83, 8.27}, {"a6", 4.13, 5.83},
  };
  // The table's names are lower case, so the wanted name is lowered first: 'A4' becomes 'a4' and
  // gives 8.27 by 11.7. The message below still quotes the text as given.
  const std::string wanted = lower(*name);
  for (const Paper& p : kPapers) {
    if (wanted == p.name) return std::pair(p.width, p.height);
  }
  PyErr_Format(PyExc_ValueError,
               "%s() argument '%s' must be Letter, Legal, Tabloid, Ledger or A0 to A6, not %s",
               c.function, c.argument, escaped_quote(*name).c_str());
  return std::nullopt;
}

std::optional<std::optional<double>> PaperLength::read(PyObject* v, const ArgContext& c) {
  if (v == nullptr) return std::optional<type>(std::in_place);
  auto inches = paper_length(v, c);
  if (!inches) return std::nullopt;
  return std::optional<type>(std::in_place, *inches);
}

std::optional<std::array<double, 4>> Margin::read(PyObject* v, const ArgContext& c) {
  std::array<double, 4> out{};
  if (v == nullptr) return out;
  if (!PyDict_Check(v)) {
    PyErr_Format(PyExc_TypeError,
                 "%s() argument '%s' must be a dict with top, right, bottom and left, not %s",
                 c.function, c.argument, type_name(v).c_str());
    return std::nullopt;
  }
  const char* keys[4] = {"top", "right", "bottom", "left"};
  Py_ssize_t known = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    PyObject* item = PyDict_GetItemString(v, keys[i]);
    if (item == nullptr || item == Py_None) continue;
    ++known;
    auto inches = paper_length(item, c, keys[i]);
    if (!inches) return std::nullopt;
    out[i] = *inches;
  }
  // Counts every entry that is not None, whatever its key, to reveal unknown ones. {'top': 48,
  // 'inner': 10} has known 1 and given 2 and is refused, while an unknown key set to None changes
  // neither count and passes.
  Py_ssize_t given = 0;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(v, &pos, &key, &value)) given += value == Py_None ? 0 : 1;
  if (given != known) {
    PyErr_Format(PyExc_ValueError, "%s() argument '%s' takes only top, right, bottom and left",
                 c.function, c.argument);
    return std::nullopt;
  }
  return out;
}

std::optional<double> PdfScale::read(PyObject* v, const ArgContext& c) {
  if (v == nullptr) return 1.0;
  auto d = finite(v, c);
  if (!d) return std::nullopt;
  // Both ends are allowed, and NaN cannot slip past the two comparisons because finite has refused
  // it.
  if (*d < 0.1 || *d > 2) {
    PyErr_Format(PyExc_ValueError, "%s() argument '%s' must be from 0.1 to 2", c.function,
                 c.argument);
    return std::nullopt;
  }
  return d;
}

std::optional<std::string> PageRanges::read(PyObject* v, const ArgContext& c) {
  if (v == nullptr) return std::string();
  return as_str(v, c.function, c.argument);
}

}  // namespace tamberlind::python::args
