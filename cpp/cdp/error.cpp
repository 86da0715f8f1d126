/*
 * Builds the failures of the browser layers and turns them into display text. The factories pass
 * their values to one private constructor with shared slots (kind, two strings, a number, a system
 * code), and to_string reads the slots back by kind. A factory and its case must therefore agree
 * on which slot holds what: timeout("load", 500) puts the subject in the first string and 500 in
 * the number, and reads "timed out waiting for load after 500ms".
 */
#include "cdp/error.hpp"

#include <cerrno>

namespace tamberlind::cdp {

Error Error::chrome_not_found() {
  return Error(ErrorKind::ChromeNotFound);
}
Error Error::launch(std::string text) {
  return Error(ErrorKind::Launch, std::move(text));
}
Error Error::devtools(std::string text) {
  return Error(ErrorKind::DevTools, std::move(text));
}
Error Error::cdp(std::string method, std::string message) {
  return Error(ErrorKind::Cdp, std::move(method), std::move(message));
}
Error Error::timeout(std::string what, std::uint64_t ms) {
  return Error(ErrorKind::Timeout, std::move(what), {}, ms);
}
// The pid goes into the same number slot as a timeout's milliseconds, widened to 64 bits; the kind
// tells the two apart.
Error Error::browser_exited(std::uint32_t pid) {
  return Error(ErrorKind::BrowserExited, {}, {}, pid);
}
Error Error::target_crashed(std::string text) {
  return Error(ErrorKind::TargetCrashed, std::move(text));
}
Error Error::session_gone(std::string session) {
  return Error(ErrorKind::SessionGone, std::move(session));
}
Error Error::evaluate_threw(std::string text) {
  return Error(ErrorKind::EvaluateThrew, std::move(text));
}
Error Error::not_actionable(std::string element, std::string reason) {
  return Error(ErrorKind::NotActionable, std::move(element), std::move(reason));
}
Error Error::io(std::error_code code, std::string text) {
  return Error(ErrorKind::Io, std::move(text), {}, 0, code);
}
// Reads errno, which is per thread and may be overwritten by later library calls, so call this on
// the failing thread directly after the failure.
Error Error::last_os_error() {
  return io(std::error_code(errno, std::system_category()));
}
Error Error::json(std::string text) {
  return Error(ErrorKind::Json, std::move(text));
}
Error Error::other(std::string text) {
  return Error(ErrorKind::Other, std::move(text));
}

std::string Error::to_string() const {
  switch (kind_) {
    case ErrorKind::ChromeNotFound:
      return "chrome executable not found; set TAMBERLIND_CHROMIUM, CHROME, or CHROMIUM";
    case ErrorKind::Launch:
      return "failed to launch chrome: " + first_;
    case ErrorKind::DevTools:
      return "devtools websocket: " + first_;
    case ErrorKind::Cdp:
      return "cdp command " + first_ + " failed: " + second_;
    case ErrorKind::Timeout:
      return "timed out waiting for " + first_ + " after " + std::to_string(number_) + "ms";
    case ErrorKind::BrowserExited:
      return "browser process exited (pid " + std::to_string(number_) + ")";
    case ErrorKind::TargetCrashed:
      return "target crashed: " + first_;
    case ErrorKind::SessionGone:
      return "session " + first_ + " is gone";
    case ErrorKind::EvaluateThrew:
      return "evaluate threw: " + first_;
    case ErrorKind::NotActionable:
      return "element " + first_ + " not actionable: " + second_;
    case ErrorKind::Io:
      // Errors from last_os_error carry no text and take the system's message here.
      return first_.empty() ? io_.message() : first_;
    case ErrorKind::Json:
    case ErrorKind::Other:
      return first_;
  }
  // Reached only when kind_ holds a value outside the enumerators; leaving out a default case lets
  // the compiler warn about a kind without text.
  return first_;
}

Error timeout(std::string_view what, std::uint64_t ms) {
  return Error::timeout(std::string(what), ms);
}

}  // namespace tamberlind::cdp
