/*
 * Builds the engine's default configuration; the environment is read once per constructed
 * EngineConfig, so a later change to the variable leaves existing ones as they are.
 */
#include "core/config.hpp"

#include <cstdlib>
#include <string_view>

namespace tamberlind::core {

std::optional<bool> no_sandbox_from(const char* value) {
  if (value == nullptr) return std::nullopt;
  const std::string_view v(value);
  if (v == "0") return false;
  // The length test keeps both indexes in range: "FALSE" folds to "false" and matches, while "no"
  // skips the loop and reads as true.
  if (v.size() == 5) {
    constexpr std::string_view kFalse = "false";
    bool same = true;
    for (std::size_t i = 0; i < 5; ++i) {
      const char c = v[i] >= 'A' && v[i] <= 'Z' ? static_cast<char>(v[i] - 'A' + 'a') : v[i];
      same = same && c == kFalse[i];
    }
    if (same) return false;
  }
  return true;
}

EngineConfig::EngineConfig() {
  launch.no_sandbox = no_sandbox_from(std::getenv("TAMBERLIND_NO_SANDBOX"));
}

}  // namespace tamberlind::core
