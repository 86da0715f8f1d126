// Argument readers of the binding table (binding.hpp): one per kind of argument, shared by every
// operation that takes one. Each converts a bound argument (null when not given, or None for an
// optional one) or sets a Python error naming the method and argument and returns nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cdp/page.hpp"
#include "python/binding.hpp"
#include "python/convert.hpp"
#include "runtime/time.hpp"

namespace tamberlind::python::args {

// A required `str`.
struct Text {
  using type = std::string;
  static constexpr const char* shown = nullptr;
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};

// A required `bool`.
struct Bool {
  using type = bool;
  static constexpr const char* shown = nullptr;
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};

// An optional flag, false unless given as True; shown as `None` (the Parts' style) or `False`.
struct NoneFlag {
  using type = bool;
  static constexpr const char* shown = "None";
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};
struct Flag : NoneFlag {
  static constexpr const char* shown = "False";
};

// An optional file-system path (`str` or path-like).
struct OptPath {
  using type = std::optional<std::string>;
  static constexpr const char* shown = "None";
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};

// Any JSON-shaped value; null when not given or None.
struct JsonArg {
  using type = cdp::Json;
  static constexpr const char* shown = "None";
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};

// A JSON-shaped value as compact text, or nothing when not given or None.
struct JsonText {
  using type = std::optional<std::string>;
  static constexpr const char* shown = "None";
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};

// A value for the page, in the carried form `tamberlind._values.carry` gives it (the values JSON
// lacks, cycles and shared references included): as JSON, null when not given or None.
struct CarriedJson {
  using type = cdp::Json;
  static constexpr const char* shown = "None";
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};

// The same as compact text, or nothing when not given or None.
struct CarriedText {
  using type = std::optional<std::string>;
  static constexpr const char* shown = "None";
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};

// The expression of `Page.evaluate`, and whether it reads as a function (decided here, with the
// interpreter's Unicode tables, so the script can be built on the runtime).
struct Expression {
  struct Value {
    Value() = default;
    std::string text;
    bool function_like = false;
  };
  using type = Value;
  static constexpr const char* shown = nullptr;
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};

// `goto`'s readiness condition: load (default), domcontentloaded, networkidle or commit.
struct WaitUntil {
  using type = cdp::WaitUntil;
  static constexpr const char* shown = "None";
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};

// A viewport size record (`{"width": .., "height": ..}` or `[width, height]`).
struct ViewportSize {
  using type = Size;
  static constexpr const char* shown = nullptr;
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};

// A per-call time limit in milliseconds (int or float, not negative); 0 means no limit. Nothing
// when not given: the engine's limit applies.
struct Timeout {
  using type = std::optional<runtime::Duration>;
  static constexpr const char* shown = "None";
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};
// A wait for the pool rather than for the page: as `Timeout`, and the page's own limits never
// stand in for it.
struct PoolTimeout : Timeout {
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};

// A navigation's time limit: as `Timeout`, with the page's navigation limit when not given.
struct NavigationTimeout : Timeout {
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};

}  // namespace tamberlind::python::args

namespace tamberlind::python::args {

// A required number (int or float).
struct Number {
  using type = double;
  static constexpr const char* shown = nullptr;
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};

// A count of at least 1: clicks (default 1) or mouse steps (default 1).
struct Count {
  using type = int;
  static constexpr const char* shown = "1";
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};

// Milliseconds to wait between steps of an input (int or float, not negative); default 0.
struct Delay {
  using type = runtime::Duration;
  static constexpr const char* shown = "0";
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};

// A mouse button: "left" (default), "right", "middle", "back" or "forward".
struct Button {
  using type = cdp::MouseButton;
  static constexpr const char* shown = "'left'";
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};

// Modifier keys held for an action: a list of "Alt", "Control", "ControlOrMeta", "Meta",
// "Shift".
struct Modifiers {
  using type = std::uint8_t;
  static constexpr const char* shown = "None";
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};

// A point relative to an element's top-left corner: `{"x": .., "y": ..}`.
struct Position {
  using type = std::optional<cdp::Point>;
  static constexpr const char* shown = "None";
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};

// A key name, or a combination such as "Control+A"; checked here, so an unknown key raises
// ValueError from the call.
struct Key {
  using type = std::string;
  static constexpr const char* shown = nullptr;
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};
struct Combination : Key {
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};

// One `str` or a list of them; nothing when not given.
struct Texts {
  using type = std::optional<std::vector<std::string>>;
  static constexpr const char* shown = "None";
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};

// One `int` or a list of them; nothing when not given.
struct Indexes {
  using type = std::optional<std::vector<long long>>;
  static constexpr const char* shown = "None";
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};

// Files for a file input: a path (`str` or path-like), a dict with `name`, `mime_type` (or
// `mimeType`) and `buffer`, or a list of these; an empty list clears the input. Paths are made
// absolute and must exist; their name and type are taken from the path.
struct Files {
  struct Entry {
    Entry() = default;
    std::optional<std::string> path;
    cdp::FilePayload payload;  // name and type always; the data for buffers only
  };
  using type = std::vector<Entry>;
  static constexpr const char* shown = nullptr;
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};

// Another locator of the same page: its selector.
struct SamePageLocator {
  using type = cdp::Selector;
  static constexpr const char* shown = nullptr;
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};

// ---- navigation and waits

// `wait_for_load_state`'s state: "load" (default), "domcontentloaded" or "networkidle".
struct LoadState {
  using type = cdp::WaitUntil;
  static constexpr const char* shown = "'load'";
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};

// An element wait's state: "visible" (default), "attached", "detached" or "hidden".
struct ElementWaitState {
  using type = cdp::WaitMode;
  static constexpr const char* shown = "'visible'";
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};

// How `wait_for_function` polls: "raf" (every animation frame; default, and none) or an interval
// in milliseconds.
struct Polling {
  using type = std::optional<runtime::Duration>;  // none: every animation frame
  static constexpr const char* shown = "'raf'";
  static std::optional<type> read(PyObject* v, const ArgContext& c);
};

}  // namespace tamberlind::python::args
