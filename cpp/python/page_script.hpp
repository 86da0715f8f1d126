// How `Page.evaluate` turns an expression (and maybe an argument) into the script it runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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
// The same, with `looks_like_function` of the trimmed expression decided by the caller.
std::string evaluation_script(std::string expression, const std::optional<std::string>& argument,
                              bool function_like);

}  // namespace tamberlind::python
