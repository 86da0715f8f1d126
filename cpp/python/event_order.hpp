// Events before answers. A page's event streams that feed Python listeners are "ordered": a
// page call hands its result to Python only once the readers of those streams have dispatched
// every event queued for them before the call ended. The connection queues an event before it
// matches any answer that follows it, so a listener has seen what the browser sent before a
// call's answer by the time that call returns.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/executor.hpp"
#include "runtime/sync.hpp"

namespace tamberlind::python {

// How far the Python reader of one stream has got. The runtime notes each item it hands over
// (or drops unseen); the reader acknowledges everything handed to it when it asks for the next.
class Backlog {
 public:
  Backlog() = default;
  Backlog(const Backlog&) = delete;
  Backlog& operator=(const Backlog&) = delete;
  virtual ~Backlog() = default;

  // Items ever queued on the stream.
  virtual std::uint64_t sent() const = 0;

  void handed();
  void dropped();
  void acknowledge();
  // Nothing more will be dispatched: the stream ended or its reader left.
  void close();

  // Waits until `target` items are dispatched, or the stream is closed. Cancellable.
  runtime::Task<> until_done(std::uint64_t target);

 private:
  mutable std::mutex mutex_;
  std::uint64_t done_ = 0;
  std::uint64_t handed_ = 0;
  bool closed_ = false;
  runtime::Notify progress_;
};

// The ordered streams of one page.
class EventOrder {
 public:
  void add(std::weak_ptr<Backlog> backlog);
  bool empty() const;
  // Waits until every ordered stream's reader has dispatched what was queued for it by now.
  runtime::Task<> settled();

 private:
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<Backlog>> backlogs_;
};

}  // namespace tamberlind::python
