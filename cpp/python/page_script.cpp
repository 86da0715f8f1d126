#include "python/page_script.hpp"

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

std::string evaluation_script(std::string expression, const std::optional<std::string>& argument,
                              bool function_like) {
  if (!argument && !function_like) return expression;
  const std::string_view body = trim_expression(expression);
  std::string script = "(() => { const __tamberlind_fn = (\n";
  script.append(body);
  script.append("\n); return typeof __tamberlind_fn === 'function' ? __tamberlind_fn(");
  script.append(argument ? *argument : std::string("null"));
  script.append(") : __tamberlind_fn; })()");
  return script;
}

}  // namespace tamberlind::python
