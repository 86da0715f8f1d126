/*
 * Turns a pool error into text by its kind, handing browser-layer errors to their own to_string.
 */
#include "core/error.hpp"

namespace tamberlind::core {

std::string Error::to_string() const {
  switch (kind_) {
    case ErrorKind::Client:
      // client_ is set here: the one constructor that fills it also sets this kind.
      return client_->to_string();
    case ErrorKind::QueueFull:
      return "admission queue is full";
    case ErrorKind::AcquireTimeout:
      return "timed out waiting to acquire a page lease";
    case ErrorKind::JobTimeout:
      return "job timed out";
    case ErrorKind::ShutDown:
      return "engine is shut down";
    case ErrorKind::NoHealthyBrowser:
      return "no healthy browser available";
    case ErrorKind::Message:
      return text_;
  }
  // Reached only if kind_ holds none of the listed values.
  return text_;
}

}  // namespace tamberlind::core
