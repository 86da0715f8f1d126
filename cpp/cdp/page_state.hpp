// What the page's main frame is showing, kept on the connection's reader from the page's own
// events: its URL (same-document navigations included), the current document's loader and the
// loading stages it reached, whether a new navigation is under way, and the responses of its
// latest documents. Waits and navigations read it without a round trip; since it is updated
// before any subscriber sees an event, it is never behind an answer that came after the event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "cdp/connection.hpp"

namespace tamberlind::cdp {

// The browser's record of the response that brought one document, as `goto` returns it:
// `url`, `status`, `statusText`, `headers`, `requestId`, `method`, `requestHeaders`, `session`.
using DocumentResponse = Json;

class MainFrameState final : public EventObserver {
 public:
  MainFrameState(std::string session, std::string frame)
      : session_(std::move(session)), frame_(std::move(frame)) {}

  struct Snapshot {
    Snapshot() = default;
    std::string url;
    std::string loader;               // empty: no commit seen yet
    std::uint64_t commits = 0;        // documents committed in the main frame so far
    std::uint64_t same_document = 0;  // navigations within the document so far
    std::set<std::string> reached;    // lifecycle events of the current document
    bool loading = false;             // a navigation started and has not committed or stopped yet
  };
  Snapshot snapshot() const;
  std::string url() const;
  // The response of the document `loader` loaded, when the browser reported one (not for
  // about:blank, a document written by script, or an old one since dropped).
  std::optional<DocumentResponse> response(const std::string& loader) const;

  void observe(const CdpEvent& event) override;

 private:
  static constexpr std::size_t kKept = 8;

  const std::string session_;
  const std::string frame_;
  mutable std::mutex mutex_;
  Snapshot now_;
  // The latest main-frame document requests (id: method, headers) and responses (loader first).
  std::deque<std::pair<std::string, std::pair<std::string, Json>>> requests_;
  std::deque<std::pair<std::string, DocumentResponse>> responses_;
};

}  // namespace tamberlind::cdp
