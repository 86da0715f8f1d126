// The browser the real-Chromium suites drive: TAMBERLIND_CHROMIUM, else Debian's headless shell.
#pragma once

#include <cstdlib>
#include <string>

namespace tamberlind::testing {

inline std::string chromium_path() {
  const char* env = std::getenv("TAMBERLIND_CHROMIUM");
  return env && *env ? env : "/usr/lib/chromium/chromium-headless-shell";
}

}  // namespace tamberlind::testing
