// The failure type of every pool operation: a browser-layer error carried unchanged, or one of
// the pool's own kinds.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "cdp/error.hpp"

namespace tamberlind::core {

enum class ErrorKind {
  Client,
  QueueFull,
  AcquireTimeout,
  JobTimeout,
  ShutDown,
  NoHealthyBrowser,
  Message,
};

class Error {
 public:
  // NOLINTNEXTLINE(google-explicit-constructor): a browser error converts as it is.
  Error(cdp::Error client) : kind_(ErrorKind::Client), client_(std::move(client)) {}
  static Error queue_full() { return Error(ErrorKind::QueueFull); }
  static Error acquire_timeout() { return Error(ErrorKind::AcquireTimeout); }
  static Error job_timeout() { return Error(ErrorKind::JobTimeout); }
  static Error shut_down() { return Error(ErrorKind::ShutDown); }
  static Error no_healthy_browser() { return Error(ErrorKind::NoHealthyBrowser); }
  static Error message(std::string text) {
    Error e(ErrorKind::Message);
    e.text_ = std::move(text);
    return e;
  }

  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;

  ErrorKind kind() const { return kind_; }
  // The browser-layer error of a `Client` error.
  const cdp::Error* client() const { return client_ ? &*client_ : nullptr; }
  std::string to_string() const;

 private:
  explicit Error(ErrorKind kind) : kind_(kind) {}
  ErrorKind kind_;
  std::optional<cdp::Error> client_;
  std::string text_;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace tamberlind::core
