// The one failure type of the browser layers (connection, launcher, browser control, page
// driver). Its display text is what finally reaches Python as the exception message, so every
// text here is exact.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace tamberlind::cdp {

enum class ErrorKind : std::uint8_t {
  ChromeNotFound,
  Launch,
  DevTools,
  Cdp,
  Timeout,
  BrowserExited,
  TargetCrashed,
  SessionGone,
  EvaluateThrew,
  NotActionable,
  Io,
  Json,
  Other,
};

// Owns its strings and moves across threads; never copied: code that fails several waiters
// builds one value for each.
class Error {
 public:
  static Error chrome_not_found();
  static Error launch(std::string text);
  static Error devtools(std::string text);
  static Error cdp(std::string method, std::string message);
  static Error timeout(std::string what, std::uint64_t ms);
  static Error browser_exited(std::uint32_t pid);
  static Error target_crashed(std::string text);
  static Error session_gone(std::string session);
  static Error evaluate_threw(std::string text);
  static Error not_actionable(std::string element, std::string reason);
  // An operating-system error; `text` overrides the system's message when given.
  static Error io(std::error_code code, std::string text = {});
  // The error of the last failed system call.
  static Error last_os_error();
  // A JSON reading or writing error, with the reader's or writer's own text.
  static Error json(std::string text);
  static Error other(std::string text);

  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;

  ErrorKind kind() const { return kind_; }

  // The display text.
  std::string to_string() const;

  // Fields, by kind: the text of Launch, DevTools, TargetCrashed, EvaluateThrew, Json, Other;
  // the method of Cdp; the subject of Timeout; the session of SessionGone; the element of
  // NotActionable.
  const std::string& text() const { return first_; }
  // The message of Cdp; the reason of NotActionable.
  const std::string& detail() const { return second_; }
  // The milliseconds of Timeout; the pid of BrowserExited.
  std::uint64_t number() const { return number_; }
  const std::error_code& io_code() const { return io_; }

 private:
  Error(ErrorKind kind, std::string first = {}, std::string second = {}, std::uint64_t number = 0,
        std::error_code io = {})
      : kind_(kind),
        first_(std::move(first)),
        second_(std::move(second)),
        number_(number),
        io_(io) {}

  ErrorKind kind_;
  std::string first_;
  std::string second_;
  std::uint64_t number_;
  std::error_code io_;
};

// A `Timeout` from a subject and a count of milliseconds (the subject is copied).
Error timeout(std::string_view what, std::uint64_t ms);

template <class T>
using Result = std::expected<T, Error>;

}  // namespace tamberlind::cdp
