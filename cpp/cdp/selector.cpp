/*
 * Builds selector text and the JavaScript expressions that run it. The builders in `sel` produce
 * single parts, `Selector` joins parts with " >> ", and `engine_call` wraps the finished text in a
 * call on a global of the page's world. That call stays short because it expects the engine to be
 * installed already. When an evaluation fails and `engine_missing` finds the fallback name in the
 * error text, `engine_call_installing` rewrites the same expression so that it carries the
 * engine's source.
 */
#include "cdp/selector.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "selector_engine_js.hpp"

namespace tamberlind::cdp {
namespace {

std::string json_string(std::string_view text) {
  // Compact dump escapes quotes, backslashes and control characters. Invalid UTF-8 becomes
  // U+FFFD instead of throwing: a locator argument must never abort the selector build.
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

namespace sel {

std::string matching(std::string_view engine, std::string_view text, bool exact) {
  std::string out(engine);
  out += '=';
  out += json_string(text);
  // The flag follows the closing quote, outside the JSON string: engine `text` with Save gives
  // text="Save"i when not exact and text="Save" when exact.
  if (!exact) {
    out += 'i';
  }
  return out;
}

std::string text(std::string_view text, bool exact) {
  return matching("text", text, exact);
}

std::string label(std::string_view text, bool exact) {
  return matching("label", text, exact);
}

std::string placeholder(std::string_view text, bool exact) {
  return matching("placeholder", text, exact);
}

std::string has_text(std::string_view text) {
  return matching("has-text", text, false);
}

// The flag works the other way round from `matching`: here the exact form is the marked one. Role
// button with name OK gives role=button[name="OK"s] when exact and role=button[name="OK"]
// otherwise. Without a name, `exact` has no effect.
std::string role(std::string_view role, const std::optional<std::string>& name, bool exact) {
  std::string out = "role=";
  out += role;
  if (name) {
    out += "[name=";
    out += json_string(*name);
    if (exact) {
      out += 's';
    }
    out += ']';
  }
  return out;
}

std::string quoted(std::string_view text) {
  return json_string(text);
}

std::string test_id(std::string_view id) {
  return "testid=" + json_string(id);
}

}  // namespace sel

Selector::Selector(std::string selector) : selector(std::move(selector)) {}

Selector::Selector(const char* selector) : selector(selector) {}

Selector::Selector(std::vector<std::string> frames, std::string selector)
    : frames(std::move(frames)), selector(std::move(selector)) {}

Selector Selector::then(std::string_view part) const {
  std::string text = selector;
  text += " >> ";
  text += part;
  Selector out(frames, std::move(text));
  // The constructor takes only frames and text, so without this copy a non-strict selector would
  // become strict again once chained.
  out.strict = strict;
  return out;
}

std::string Selector::display() const {
  std::string out;
  for (const auto& frame : frames) {
    out += frame;
    out += " >> ";
  }
  out += selector;
  return out;
}

namespace {
// A world's engine is one global of the isolated world; a call names a second, never defined,
// only when the first is missing.
constexpr std::string_view kEngineCall = "(globalThis.__tamberlindEngine||__tamberlindNoEngine)(";
// Must stay spelled as in `kEngineCall`: evaluating an undeclared identifier throws a
// ReferenceError that names it, and `engine_missing` searches for that name.
constexpr std::string_view kMissingName = "__tamberlindNoEngine";
}  // namespace

std::string engine_call(std::string_view selector_text, std::string_view mode) {
  std::string out;
  out.reserve(kEngineCall.size() + selector_text.size() + mode.size() + 16);
  out += kEngineCall;
  out += json_string(selector_text);
  out += ", ";
  out += json_string(mode);
  out += ')';
  return out;
}

std::string engine_call(std::string_view selector_text, std::string_view mode,
                        std::string_view options_json) {
  std::string out = engine_call(selector_text, mode);
  // Drops the closing parenthesis to make room for a third argument. `options_json` is pasted in
  // unquoted, so it has to be a complete JavaScript expression.
  out.pop_back();
  out += ", ";
  out += options_json;
  out += ')';
  return out;
}

std::string element_call(const Selector& selector, std::string_view mode,
                         std::string_view options_json) {
  std::string out = engine_call(selector.selector, mode, options_json);
  // The flag is the fourth positional argument, which is why options are always passed before it,
  // if only as null.
  if (!selector.strict) {
    out.pop_back();
    out += ", true)";
  }
  return out;
}

std::optional<std::string> engine_call_installing(std::string_view expression, bool keep) {
  if (!expression.starts_with(kEngineCall)) return std::nullopt;
  const std::string_view engine = embedded::kSelectorEngineJs;
  // `kEngineCall` ends with the opening parenthesis, so what remains is the argument list with its
  // closing one. Both prefixes below open two parentheses, which "))(" closes before reopening the
  // call.
  const std::string_view arguments = expression.substr(kEngineCall.size());
  std::string out;
  out.reserve(engine.size() + arguments.size() + 48);
  out += keep ? "(globalThis.__tamberlindEngine=(" : "((";
  out += engine;
  out += "))(";
  out += arguments;
  return out;
}

bool engine_missing(std::string_view error_text) {
  return error_text.find(kMissingName) != std::string_view::npos;
}

std::string_view selector_engine_script() {
  return embedded::kSelectorEngineJs;
}

}  // namespace tamberlind::cdp
