// Argument readers of the capture, script and header operations (script_ops.hpp): screenshot
// and PDF options, emulated media, headers and init scripts. Each converts a bound argument (null
// when not given, or None for an optional one) or sets a Python error naming the method and
// argument and returns nothing.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cdp/page.hpp"
#include "python/binding.hpp"

namespace tamberlind::python::args {

// An optional `str`.
struct OptText {
  using type = std::optional<std::string>;
  static constexpr const char* shown = "None";
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};

// A required `int`.
struct Int {
  using type = long long;
  static constexpr const char* shown = nullptr;
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};

// A script file (`str` or path-like), read now: its text, named by its path for the browser's
// stack traces. Nothing when not given.
struct ScriptFile {
  using type = std::optional<std::string>;
  static constexpr const char* shown = "None";
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};

// A dict of header names to `str` values, in the dict's order.
struct Headers {
  using type = std::vector<std::pair<std::string, std::string>>;
  static constexpr const char* shown = nullptr;
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};

// `emulate_media`'s choices: nothing when not given (unchanged), an inner nothing for "null"
// (not emulated).
struct Media {
  using type = std::optional<std::optional<std::string>>;
  static constexpr const char* shown = "None";
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};
struct Scheme {
  using type = std::optional<std::optional<cdp::ColorScheme>>;
  static constexpr const char* shown = "None";
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};

// A screenshot's format: "png" or "jpeg"; nothing when not given (the path's extension decides).
struct ImageType {
  using type = std::optional<bool>;  // whether JPEG
  static constexpr const char* shown = "None";
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};

// JPEG quality, an `int` from 0 to 100; nothing when not given.
struct Quality {
  using type = std::optional<int>;
  static constexpr const char* shown = "None";
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};

// `{"x", "y", "width", "height"}` in CSS pixels, with a positive width and height.
struct ClipArea {
  using type = std::optional<cdp::Clip>;
  static constexpr const char* shown = "None";
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};

// A paper format name (Letter, Legal, Tabloid, Ledger, A0-A6; any case): width and height in
// inches.
struct PaperFormat {
  using type = std::pair<double, double>;
  static constexpr const char* shown = "'Letter'";
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};

// A length on paper: a number of CSS pixels, or a text with a unit (px, in, cm, mm); in inches.
struct PaperLength {
  using type = std::optional<double>;
  static constexpr const char* shown = "None";
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};

// PDF margins: a dict with any of `top`, `right`, `bottom`, `left` as paper lengths; in inches,
// in that order (0 where not given).
struct Margin {
  using type = std::array<double, 4>;
  static constexpr const char* shown = "None";
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};

// The PDF's scale, from 0.1 to 2; default 1.
struct PdfScale {
  using type = double;
  static constexpr const char* shown = "1";
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};

// Pages to print, such as "1-5, 8"; default "" (every page).
struct PageRanges {
  using type = std::string;
  static constexpr const char* shown = "''";
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};

}  // namespace tamberlind::python::args
