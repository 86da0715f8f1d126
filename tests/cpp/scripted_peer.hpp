// A scripted CDP peer on a real pipe pair: the test thread plays the browser, reading the
// commands the connection writes and writing whatever bytes a case needs back.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "cdp/connection.hpp"

namespace tamberlind::testing {

class ScriptedPeer {
 public:
  // Creates the pipes and a connection on them.
  ScriptedPeer();
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  cdp::Connection& connection() { return *connection_; }

  // The next command the connection wrote, without its NUL; nothing if none arrives within
  // `wait` or the connection closed its end.
  std::optional<std::string> read_command(std::chrono::milliseconds wait = std::chrono::seconds(5));

  // Raw bytes to the connection, exactly as given (add the NUL yourself).
  void write_raw(std::string_view bytes);
  // One message followed by its NUL.
  void send(std::string_view message);

  // Closes the peer's end of the response pipe: the connection reads end of file.
  void close_responses();
  // Closes the peer's end of the command pipe: the connection's writes fail.
  void close_commands();

 private:
  std::optional<cdp::Connection> connection_;
  int commands_fd_ = -1;   // peer reads commands here
  int responses_fd_ = -1;  // peer writes responses here
  std::string buffer_;
};

}  // namespace tamberlind::testing
