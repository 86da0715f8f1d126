// Reading fields of the browser's JSON answers and events, where a missing or mistyped field
// falls back to a default instead of failing.
#pragma once

#include <string>

#include "cdp/connection.hpp"

namespace tamberlind::cdp {

// A member of an object; a null value when it is missing or `obj` is no object.
inline const Json& member(const Json& obj, const char* key) {
  static const Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// A string member, or nullptr when it is missing or not a string.
inline const std::string* string_member(const Json& obj, const char* key) {
  const Json& v = member(obj, key);
  return v.is_string() ? &v.get_ref<const std::string&>() : nullptr;
}

// A string member, or "" when it is missing or not a string.
inline std::string text_of(const Json& obj, const char* key) {
  const std::string* s = string_member(obj, key);
  return s ? *s : std::string();
}

}  // namespace tamberlind::cdp
