/*
 * Carries messages over a pair of pipe descriptors, each message ended by a NUL byte.
 * `pipe_transport` takes over both descriptors and hands one to a reader and the other to a
 * writer. The reader gathers chunks in a buffer and cuts messages out of it, while the writer
 * sends a whole batch in one gathered write. Either side closes its own descriptor when its pipe
 * fails.
 */
#include "cdp/transport.hpp"

#include <unistd.h>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <cstring>
#include <vector>

namespace tamberlind::cdp {
namespace {

using asio::experimental::as_tuple;

class PipeReader final : public MessageReader {
 public:
  explicit PipeReader(asio::posix::stream_descriptor fd) : fd_(std::move(fd)) {}

  runtime::Task<std::optional<std::string>> read() override {
    for (;;) {
      // The buffer is searched before the pipe is read, because one chunk can bring several
      // messages and the later ones would otherwise wait for new data.
      if (auto message = take_message()) co_return message;
      if (eof_) {
        if (start_ == buffer_.size()) co_return std::nullopt;
        // The peer ended without a final terminator: what is left is still a message.
        std::string rest = buffer_.substr(start_);
        buffer_.clear();
        start_ = scanned_ = 0;
        co_return rest;
      }
      char chunk[kPipeReadChunk];
      auto [ec, n] =
          co_await fd_.async_read_some(asio::buffer(chunk), as_tuple(asio::use_awaitable));
      // An error and an end of file are treated alike. Looping once more lets the code above hand
      // out any unterminated rest, and after that each call returns nothing.
      if (ec || n == 0) {
        eof_ = true;
        fd_.close();
        continue;
      }
      buffer_.append(chunk, n);
    }
  }

 private:
  // A complete message from the buffer, if one has arrived.
  std::optional<std::string> take_message() {
    const char* base = buffer_.data();
    // The search resumes at `scanned_`, so a long message arriving in many chunks is not searched
    // from its start each time.
    const void* nul = std::memchr(base + scanned_, '\0', buffer_.size() - scanned_);
    if (nul == nullptr) {
      scanned_ = buffer_.size();
      return std::nullopt;
    }
    const std::size_t end = static_cast<const char*>(nul) - base;
    std::string message;
    if (start_ == 0 && end + 1 == buffer_.size()) {
      // The usual case for a large message: it fills the buffer exactly, so move, not copy.
      message = std::move(buffer_);
      message.pop_back();
      // A moved-from string has an unspecified value, so it is emptied before reuse.
      buffer_.clear();
      start_ = scanned_ = 0;
      return message;
    }
    message.assign(base + start_, end - start_);
    // With "ab", NUL, "cd", NUL buffered, the first call copies "ab" and sets both offsets to 3;
    // the second copies "cd", reaches 6, the buffer's size, and empties it.
    start_ = scanned_ = end + 1;
    if (start_ == buffer_.size()) {
      buffer_.clear();
      start_ = scanned_ = 0;
    } else if (start_ > kPipeReadChunk && start_ * 2 > buffer_.size()) {
      // Consumed bytes are erased only once they exceed both a chunk and half the buffer, so fewer
      // bytes are shifted than were consumed.
      buffer_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    return message;
  }

  asio::posix::stream_descriptor fd_;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte of the next message
  std::size_t scanned_ = 0;  // bytes already searched for a terminator
  bool eof_ = false;
};

class PipeWriter final : public MessageWriter {
 public:
  explicit PipeWriter(asio::posix::stream_descriptor fd) : fd_(std::move(fd)) {}

  // The buffers only point into `messages`, so the strings must stay alive and unchanged until
  // this completes. On false, part of the batch may already have been sent.
  runtime::Task<bool> write(std::vector<std::string>& messages) override {
    static constexpr char kNul[1] = {'\0'};
    buffers_.clear();
    for (const auto& m : messages) {
      buffers_.emplace_back(asio::buffer(m));
      buffers_.emplace_back(asio::buffer(kNul));
    }
    // async_write retries partial writes; a write of zero bytes ends it with an error.
    auto [ec, n] = co_await asio::async_write(fd_, buffers_, as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      fd_.close();
      co_return false;
    }
    co_return true;
  }

 private:
  asio::posix::stream_descriptor fd_;
  std::vector<asio::const_buffer> buffers_;
};

// Takes ownership of `fd` even on failure.
Result<asio::posix::stream_descriptor> adopt(int fd) {
  asio::posix::stream_descriptor d(runtime::io());
  std::error_code ec;
  d.assign(fd, ec);
  if (!ec) d.non_blocking(true, ec);
  if (ec) {
    // If `assign` failed, `d` does not own the descriptor and it is closed by hand; if only
    // `non_blocking` failed, the destructor of `d` closes it.
    if (!d.is_open()) ::close(fd);
    return std::unexpected(Error::io(ec));
  }
  return d;
}

}  // namespace

// Both descriptors belong to this function from the call on, and neither stays open after a
// failure. If the reader cannot be adopted, `writer` closes its descriptor as it goes out of
// scope.
Result<Transport> pipe_transport(int write_fd, int read_fd) {
  auto writer = adopt(write_fd);
  if (!writer) {
    ::close(read_fd);
    return std::unexpected(std::move(writer).error());
  }
  auto reader = adopt(read_fd);
  if (!reader) return std::unexpected(std::move(reader).error());
  return Transport{std::make_unique<PipeReader>(std::move(*reader)),
                   std::make_unique<PipeWriter>(std::move(*writer))};
}

}  // namespace tamberlind::cdp
