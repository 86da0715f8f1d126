/*
 * Plays the far end of a cdp::Connection: what the connection writes is split at NUL bytes into
 * messages for the test, and the test's bytes go back over a second pipe. Reads stop at a
 * deadline, while a write blocks when the pipe is full. A closed descriptor becomes -1, so closing
 * twice is harmless.
 */
#include "scripted_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace tamberlind::testing {

ScriptedPeer::ScriptedPeer() {
  int commands[2];
  int responses[2];
  if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(responses, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  commands_fd_ = commands[0];
  responses_fd_ = responses[1];
  // The connection gets the write end of the command pipe and the read end of the response pipe;
  // the peer keeps the opposite two.
  auto conn = cdp::Connection::from_pipes(commands[1], responses[0]);
  if (!conn) throw std::runtime_error("from_pipes: " + conn.error().to_string());
  connection_.emplace(std::move(*conn));
}

ScriptedPeer::~ScriptedPeer() {
  connection_.reset();
  close_responses();
  close_commands();
}

std::optional<std::string> ScriptedPeer::read_command(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // The buffer is searched before the descriptor is checked, so messages already read survive
    // close_commands(). One read may bring several: "a\0b\0" gives "a" now and "b" on the next
    // call.
    if (auto nul = buffer_.find('\0'); nul != std::string::npos) {
      std::string message = buffer_.substr(0, nul);
      buffer_.erase(0, nul + 1);
      return message;
    }
    if (commands_fd_ < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{commands_fd_, POLLIN, 0};
    // A timeout or an interrupted poll loops back, where the remaining time is worked out afresh.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(commands_fd_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

void ScriptedPeer::write_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(responses_fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("peer write: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ScriptedPeer::send(std::string_view message) {
  std::string framed(message);
  framed.push_back('\0');
  write_raw(framed);
}

void ScriptedPeer::close_responses() {
  if (responses_fd_ >= 0) ::close(std::exchange(responses_fd_, -1));
}

void ScriptedPeer::close_commands() {
  if (commands_fd_ >= 0) ::close(std::exchange(commands_fd_, -1));
}

}  // namespace tamberlind::testing
