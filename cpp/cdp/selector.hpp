// Selector values carried by locators: selector-engine text plus the iframes to enter first.
// User text is always quoted as a JSON string, so no input can break the engine's grammar.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlind::cdp {

// Builders of selector-engine text, one per locator method. A nested namespace keeps short,
// generic names such as `text` from colliding with anything else in tamberlind::cdp.
namespace sel {

// "{engine}={JSON string}" followed by "i" unless `exact`.
std::string matching(std::string_view engine, std::string_view text, bool exact);
std::string text(std::string_view text, bool exact);
std::string label(std::string_view text, bool exact);
std::string placeholder(std::string_view text, bool exact);
// Always case-insensitive.
std::string has_text(std::string_view text);
// The role stays unquoted; a name becomes "[name={JSON string}]", with an "s" before the
// bracket when `exact`.
std::string role(std::string_view role, const std::optional<std::string>& name, bool exact);
std::string test_id(std::string_view id);
// `text` as a JSON string literal, the way user text enters any selector part.
std::string quoted(std::string_view text);

}  // namespace sel

struct Selector {
  // User-declared so the type is not an aggregate: GCC 12 destroys aggregate temporaries twice
  // when they appear in co_await expressions.
  Selector() = default;            // an empty query, to be assigned
  Selector(std::string selector);  // NOLINT(google-explicit-constructor): locators pass strings.
  Selector(const char* selector);  // NOLINT(google-explicit-constructor)
  Selector(std::vector<std::string> frames, std::string selector);

  // Same frames, selector text "{selector} >> {part}".
  [[nodiscard]] Selector then(std::string_view part) const;
  // Each frame selector followed by " >> ", then the selector text; names the element in
  // error texts.
  [[nodiscard]] std::string display() const;

  bool operator==(const Selector&) const = default;

  // CSS selectors of the iframes to enter, outermost first; empty for the main frame.
  std::vector<std::string> frames;
  // Selector-engine text evaluated inside the innermost frame.
  std::string selector;
  // Locators insist on one match for an element operation; the page's selector-first forms take
  // the first of several.
  bool strict = true;
};

// The expression calling the selector engine installed in the frame's isolated world with
// `selector` and `mode`: a few hundred bytes, whatever the engine's size. Where the world has no
// engine (a new document, a new renderer), it throws an error `engine_missing` recognises, and
// `engine_call_installing` gives the same call with the engine.
std::string engine_call(std::string_view selector_text, std::string_view mode);
// The same with the mode's options (compact JSON text) as the engine's third argument.
std::string engine_call(std::string_view selector_text, std::string_view mode,
                        std::string_view options_json);
// The engine call for an operation on `selector`'s element: as `engine_call`, telling the engine
// to take the first match when the selector is not strict.
std::string element_call(const Selector& selector, std::string_view mode,
                         std::string_view options_json = "null");
// For an `engine_call` expression, the same call bringing the engine along: kept in the world
// for the calls after it (`keep`), or inline only (for the page's own world, where the page
// could replace what we keep). Nothing for any other expression.
std::optional<std::string> engine_call_installing(std::string_view expression, bool keep);
// Whether an evaluation failed because its world has no engine installed.
bool engine_missing(std::string_view error_text);

// The selector engine's script text as built into the program.
std::string_view selector_engine_script();

}  // namespace tamberlind::cdp
