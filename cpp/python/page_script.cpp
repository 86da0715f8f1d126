#include "python/page_script.hpp"

#include "cdp/carry_js.hpp"

#include <cctype>
#include <utility>

namespace tamberlind::python {
namespace {

// Decodes the code point at `i` (advancing `i`); U+FFFD for a malformed sequence.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80           ? 1
                    : (b0 >> 5) == 0x6  ? 2
                    : (b0 >> 4) == 0xE  ? 3
                    : (b0 >> 3) == 0x1E ? 4
                                        : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = len == 1 ? b0 : b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k)
    c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

// The Unicode White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the white space at the start of `s`.
std::size_t leading_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    if (!is_space(next_code_point(s, j))) break;
    i = j;
  }
  return i;
}

// `s` without the white space at its end.
std::string_view trim_end(std::string_view s) {
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t c = next_code_point(s, i);
    if (!is_space(c)) end = i;
  }
  return s.substr(0, end);
}

// The first word of `body` when it starts one that begins a statement, not an expression.
bool starts_statement(std::string_view body) {
  if (body.starts_with("{")) return true;  // a block, as a statement list reads it
  std::size_t end = 0;
  while (end < body.size() && (std::isalnum(static_cast<unsigned char>(body[end])) ||
                               body[end] == '_' || body[end] == '$'))
    ++end;
  const std::string_view word = body.substr(0, end);
  for (std::string_view keyword :
       {"var", "let", "const", "if", "for", "while", "do", "switch", "try", "throw", "return",
        "class", "import", "export", "with", "debugger", "break", "continue", "await"}) {
    if (word == keyword) return true;
  }
  // A label: an identifier followed by a colon.
  std::string_view rest = body.substr(end);
  rest = rest.substr(leading_space(rest));
  return end > 0 && rest.starts_with(":") && !rest.starts_with("::");
}

// Whether `body` is surely one expression, which reads the same inside parentheses: no
// semicolon or line break outside brackets, strings and comments, and no word that starts a
// statement. Unsure (a regular expression literal, a template with substitutions) reads as no,
// and the body is then evaluated as it is.
bool single_expression(std::string_view body) {
  if (body.empty() || starts_statement(body)) return false;
  int depth = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '"' || c == '\'' || c == '`') {
      for (++i; i < body.size() && body[i] != c; ++i) {
        if (body[i] == '\\') ++i;
        if (c == '`' && body[i] == '$' && i + 1 < body.size() && body[i + 1] == '{') return false;
        if (c != '`' && body[i] == '\n') return false;
      }
      if (i >= body.size()) return false;
    } else if (c == '/' && i + 1 < body.size() && body[i + 1] == '/') {
      return false;  // a comment running to the end of a line: the line break matters
    } else if (c == '/' && i + 1 < body.size() && body[i + 1] == '*') {
      const std::size_t close = body.find("*/", i + 2);
      if (close == std::string_view::npos) return false;
      i = close + 1;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      if (--depth < 0) return false;
    } else if (depth == 0 && (c == ';' || c == '\n' || c == '\r')) {
      return false;
    }
  }
  return depth == 0;
}

// Where a document keeps `cdp::kToWire` once a carried evaluation put it there: a symbol of the
// global registry, so no enumeration of the window's own keys and no JSON of it shows it.
constexpr std::string_view kWireKey = "Symbol.for('tamberlind.wire')";

// Puts `cdp::kToWire` in the document once. Separate from the evaluation, so that the evaluation's
// own text stays small and the same (V8 caches what it compiled by the text): sent only when an
// evaluation found the document without it, before any of the caller's code ran.
std::string wire_installer() {
  std::string script = "(() => { const key = ";
  script.append(kWireKey);
  script.append("; if (globalThis[key]) return; const wire = ");
  script.append(cdp::kToWire);
  script.append(
      "; const carry = (value) => value instanceof Promise ? value.then(wire) : wire(value);"
      " carry.call_ = (f, ...args) => carry(typeof f === 'function' ? f(...args) : f);"
      " carry.wire = wire;"
      " Object.defineProperty(globalThis, key, {value: carry}); })();\n");
  return script;
}

// The script that calls the page side of carrying (`method` of it, or itself) with `arguments`
// and gives the value in the carried form, awaiting a promise first; `{"!": 1}` when the
// document has no page side yet, before running anything. One expression with no function of
// its own: the script is compiled anew with every call, and a function in it would be compiled
// again when called.
std::string carried_script(std::string_view method, std::string_view arguments) {
  std::string script = "(globalThis[";
  script.append(kWireKey);
  script.append("] ? globalThis[");
  script.append(kWireKey);
  script.append("]");
  script.append(method);
  script.append("(");
  script.append(arguments);
  script.append(") : {'!': 1})");
  return script;
}

// The argument as the page's expression: a plain one (`{"=":value}`) as its JSON, which reads
// as the value; a tagged one through `cdp::kFromWire`.
std::string argument_expression(const std::string& argument) {
  constexpr std::string_view kPlain = "{\"=\":";
  if (argument.starts_with(kPlain) && argument.ends_with("}")) {
    return argument.substr(kPlain.size(), argument.size() - kPlain.size() - 1);
  }
  std::string expression = "(";
  expression.append(cdp::kFromWire);
  expression.append(")(");
  expression.append(argument);
  expression.append(")");
  return expression;
}

}  // namespace

std::string_view trim_expression(std::string_view expression) {
  std::string_view body = trim_end(expression.substr(leading_space(expression)));
  while (!body.empty() && body.back() == ';') body = trim_end(body.substr(0, body.size() - 1));
  return body;
}

bool looks_like_function(std::string_view body, IsAlnum is_alnum) {
  if (body.size() >= 8 && body.starts_with("function")) return true;
  if (body.size() >= 5 && body.starts_with("async")) return true;
  if (body.starts_with("(")) return true;
  std::size_t i = 0;
  std::size_t identifier_end = 0;
  while (i < body.size()) {
    std::size_t j = i;
    const char32_t c = next_code_point(body, j);
    const bool ident = c < 0x80 ? (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                      (c >= '0' && c <= '9') || c == '_' || c == '$'
                                : is_alnum(c);
    if (!ident) break;
    i = j;
    identifier_end = j;
  }
  if (identifier_end == 0) return false;
  std::string_view rest = body.substr(identifier_end);
  return rest.substr(leading_space(rest)).starts_with("=>");
}

std::string evaluation_script(std::string expression, const std::optional<std::string>& argument,
                              IsAlnum is_alnum) {
  if (argument) return evaluation_script(std::move(expression), argument, true);
  const bool function_like = looks_like_function(trim_expression(expression), is_alnum);
  return evaluation_script(std::move(expression), argument, function_like);
}

namespace {

// `const __tamberlind_fn = (body);` and the call of it (or its value when it is no function).
std::pair<std::string, std::string> function_call(std::string_view body,
                                                  const std::optional<std::string>& argument) {
  std::string prelude = "const __tamberlind_fn = (\n";
  prelude.append(body);
  prelude.append("\n); ");
  std::string call = "typeof __tamberlind_fn === 'function' ? __tamberlind_fn(";
  if (argument) call.append(argument_expression(*argument));
  call.append(") : __tamberlind_fn");
  return {std::move(prelude), std::move(call)};
}

std::string immediately_called(std::string_view body) {
  std::string script = "(() => { ";
  script.append(body);
  script.append(" })()");
  return script;
}

}  // namespace

std::string evaluation_script(std::string expression, const std::optional<std::string>& argument,
                              bool function_like) {
  if (!argument && !function_like) return expression;
  auto [prelude, call] = function_call(trim_expression(expression), argument);
  return immediately_called(prelude + "return " + call + ";");
}

Evaluation carried_evaluation(std::string expression, const std::optional<std::string>& argument,
                              bool function_like) {
  const std::string_view body = trim_expression(expression);
  std::string script;
  if (argument || function_like || single_expression(body)) {
    std::string value = "(\n";
    value.append(body);
    value.append("\n)");
    if (argument || function_like) {
      // Called when it is a function (with the argument when there is one), else its value.
      if (argument) value.append(", " + argument_expression(*argument));
      script = carried_script(".call_", value);
    } else {
      script = carried_script("", value);
    }
  } else {
    // Statements: their completion value, as the protocol carries it.
    return Evaluation{std::move(expression), {}, false};
  }
  std::string installing = wire_installer() + script;
  return Evaluation{std::move(script), std::move(installing), true};
}

CarriedFunction carried_function(std::string_view function, bool plain_argument) {
  std::string prelude = "const __tamberlind_fn = (\n";
  prelude.append(trim_expression(function));
  prelude.append("\n); ");
  std::string call = "__tamberlind_fn.call(this, element, ";
  call.append(plain_argument ? std::string("argument") : argument_expression("argument"));
  call.append(")");
  // As a declaration: `this` is the element.
  std::string body = "const __tamberlind_wire = globalThis[";
  body.append(kWireKey);
  body.append("]; if (!__tamberlind_wire) return {'!': 1}; ");
  body.append(prelude);
  body.append("return __tamberlind_wire(");
  body.append(call);
  body.append(");");
  return CarriedFunction{"function (element, argument) { " + body + " }",
                         "function (element, argument) { " + wire_installer() + body + " }"};
}

std::string carrying_this() {
  std::string declaration = "function () { ";
  declaration.append(wire_installer());
  declaration.append("return globalThis[");
  declaration.append(kWireKey);
  declaration.append("].wire(this); }");
  return declaration;
}

bool wire_missing(const cdp::Json& value) {
  return value.is_object() && value.size() == 1 && value.contains("!");
}

}  // namespace tamberlind::python
