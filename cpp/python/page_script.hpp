// How `Page.evaluate` turns an expression (and maybe an argument) into the script it runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cdp/connection.hpp"

namespace tamberlind::python {

// Whether a code point outside ASCII counts as alphanumeric (the caller's Unicode tables).
using IsAlnum = bool (*)(char32_t);

// The expression without white space at either end and without trailing semicolons (and the
// white space between them).
std::string_view trim_expression(std::string_view expression);

// Whether a trimmed body reads as a function: "function…", "async…", "(…", or an identifier
// followed by "=>". The prefix tests look at bytes only; the wrapper makes a false positive
// harmless.
bool looks_like_function(std::string_view body, IsAlnum is_alnum);

// The script to evaluate: with an argument (compact JSON text) or a function-looking body, the
// body inside a wrapper that calls it when it is a function; otherwise the expression as given.
std::string evaluation_script(std::string expression, const std::optional<std::string>& argument,
                              IsAlnum is_alnum);
// The same, with `looks_like_function` of the trimmed expression decided by the caller. The
// argument is in the carried form Python's `tamberlind._values.carry` gives (plain JSON is taken
// as it is too).
std::string evaluation_script(std::string expression, const std::optional<std::string>& argument,
                              bool function_like);

// A script whose value comes back in the carried form (`{"=": json}` or `{"~": tagged}`, for
// `tamberlind._values.decode`), or, for a statement list, the script as given, whose completion
// value comes back as the protocol carries it. A carried script answers `{"!": 1}` (see
// `wire_missing`) without running anything when the document lacks the page side of carrying;
// `installing` is the same script putting it there first.
struct Evaluation {
  std::string script;
  std::string installing;
  bool carried = false;
};
Evaluation carried_evaluation(std::string expression, const std::optional<std::string>& argument,
                              bool function_like);

// A function declaration that calls `function` (the text of a function of an element and an
// argument) with `this`, the element and the argument (`plain_argument`: given as it is, else in
// the tagged carried form), and gives the value in the carried form; `installing` as above.
struct CarriedFunction {
  std::string declaration;
  std::string installing;
};
CarriedFunction carried_function(std::string_view function, bool plain_argument);

// A function declaration that gives its `this` in the carried form (a promise as it is, not
// awaited), putting the page side of carrying in place first when it is missing.
std::string carrying_this();

// Whether a carried evaluation's value says the document lacked the page side of carrying.
bool wire_missing(const cdp::Json& value);

}  // namespace tamberlind::python
