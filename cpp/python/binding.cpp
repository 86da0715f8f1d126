/*
 * Composes a method's docstring with its signature in front, and stores such texts so that
 * pointers to them stay valid.
 */
#include "python/binding.hpp"

#include <deque>
#include <mutex>

namespace tamberlind::python::detail {

std::string text_signature(const char* name, bool selector_first,
                           std::span<const char* const> names, std::span<const char* const> shown,
                           std::span<const bool> keyword, std::size_t count, const char* doc) {
  std::string out = name;
  out += "($self";
  if (selector_first) out += ", selector";
  bool star = false;
  for (std::size_t i = 0; i < count; ++i) {
    if (keyword[i] && !star) {
      out += ", *";
      star = true;
    }
    out += ", ";
    out += names[i];
    if (shown[i] != nullptr) {
      out += '=';
      out += shown[i];
    }
  }
  // CPython looks for this exact marker to split __text_signature__ from __doc__.
  out += ")\n--\n\n";
  out += doc;
  return out;
}

const char* keep(std::string text) {
  // Method tables are built once per process, while the module's static objects are set up.
  static std::mutex mutex;
  // Growing a deque at the end leaves its elements in place, so earlier c_str() pointers hold,
  // even for short strings stored inline.
  static std::deque<std::string> kept;
  std::lock_guard lock(mutex);
  return kept.emplace_back(std::move(text)).c_str();
}

}  // namespace tamberlind::python::detail
