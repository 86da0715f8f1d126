// The byte carrier under a connection: it reads and writes whole messages and knows nothing of
// their content. Today that is the NUL-framed pipe pair a launched browser inherits; a WebSocket
// to a browser elsewhere would be another pair of these.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cdp/error.hpp"
#include "runtime/executor.hpp"

namespace tamberlind::cdp {

class MessageReader {
 public:
  virtual ~MessageReader() = default;
  // The next whole message without its terminator; nullopt once the peer closed its end (end of
  // file or a read error). A final message cut off by end of file is still returned.
  virtual runtime::Task<std::optional<std::string>> read() = 0;
};

class MessageWriter {
 public:
  virtual ~MessageWriter() = default;
  // Writes the messages in order, each with its terminator; false when the write failed.
  virtual runtime::Task<bool> write(std::vector<std::string>& messages) = 0;
};

struct Transport {
  std::unique_ptr<MessageReader> reader;
  std::unique_ptr<MessageWriter> writer;
};

// Size of one read from the pipe; larger messages are assembled across reads.
inline constexpr std::size_t kPipeReadChunk = 8192;

// Adopts `write_fd` (our end of the command pipe) and `read_fd` (our end of the response pipe):
// both are owned and closed by the transport from here on, also on failure, and switched to
// non-blocking mode.
Result<Transport> pipe_transport(int write_fd, int read_fd);

}  // namespace tamberlind::cdp
