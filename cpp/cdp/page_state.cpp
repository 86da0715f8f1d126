// The main frame's state from the page's events (see page_state.hpp).
#include "cdp/page_state.hpp"

#include <algorithm>

#include "cdp/json_fields.hpp"

namespace tamberlind::cdp {
namespace {

// Erasing the key's old entry first means a repeated key moves to the back with its new value and
// evicts nothing else. The front is therefore the entry stored longest ago: with a limit of 8, a
// ninth distinct key drops the first. `limit` must be at least 1, since 0 would pop from an empty
// deque.
template <class T>
void keep_last(std::deque<std::pair<std::string, T>>& kept, std::string key, T value,
               std::size_t limit) {
  std::erase_if(kept, [&](const auto& entry) { return entry.first == key; });
  if (kept.size() >= limit) kept.pop_front();
  kept.emplace_back(std::move(key), std::move(value));
}

// Anything but an object gives an empty object. Names that differ only in case share one key, and
// the value visited last wins.
Json lower_case_keys(const Json& headers) {
  Json out = Json::object();
  if (!headers.is_object()) return out;
  for (const auto& [name, value] : headers.items()) {
    std::string lower = name;
    std::ranges::transform(lower, lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    out[lower] = value;
  }
  return out;
}

}  // namespace

// Copied whole under the lock, so the loader, stages and counters all belong to the same moment.
MainFrameState::Snapshot MainFrameState::snapshot() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::string MainFrameState::url() const {
  std::lock_guard lock(mutex_);
  return now_.url.empty() ? std::string("about:blank") : now_.url;
}

// Returns a copy, because the stored record may be evicted as soon as the lock is released.
std::optional<DocumentResponse> MainFrameState::response(const std::string& loader) const {
  std::lock_guard lock(mutex_);
  for (const auto& [key, record] : responses_) {
    if (key == loader) return record;
  }
  return std::nullopt;
}

void MainFrameState::observe(const CdpEvent& event) {
  if (!event.session || *event.session != session_) return;
  const std::string& m = event.method;
  const Json& p = event.params;
  std::lock_guard lock(mutex_);
  if (m == "Page.lifecycleEvent") {
    if (text_of(p, "frameId") != frame_) return;
    std::string loader = text_of(p, "loaderId");
    // A late event of the previous document also carries another loader, so only "init" may switch
    // documents; otherwise an old "load" would count for the new one.
    if (loader != now_.loader) {
      // A new document announces itself with "init" as it commits.
      if (text_of(p, "name") != "init") return;
      now_.loader = std::move(loader);
      now_.reached.clear();
    }
    now_.reached.insert(text_of(p, "name"));
  } else if (m == "Page.frameNavigated") {
    const Json& frame = member(p, "frame");
    if (text_of(frame, "id") != frame_) return;
    now_.url = text_of(frame, "url") + text_of(frame, "urlFragment");
    std::string loader = text_of(frame, "loaderId");
    // When "init" has already switched the loader, the stages recorded since then must survive, so
    // they are cleared only on a real change.
    if (loader != now_.loader) {
      now_.loader = std::move(loader);
      now_.reached.clear();
    }
    ++now_.commits;
    now_.loading = false;
  } else if (m == "Page.navigatedWithinDocument") {
    if (text_of(p, "frameId") != frame_) return;
    now_.url = text_of(p, "url");
    // Counted because the URL alone may not change, as when the same fragment is navigated to
    // again; `navigate_once` waits for this number to grow.
    ++now_.same_document;
  } else if (m == "Page.frameStartedLoading") {
    if (text_of(p, "frameId") == frame_) now_.loading = true;
  } else if (m == "Page.frameRequestedNavigation") {
    // Announced before the loading starts: from the request on, the document shown is leaving,
    // unless the navigation opens another tab or becomes a download.
    if (text_of(p, "frameId") == frame_ && text_of(p, "disposition") == "currentTab") {
      now_.loading = true;
    }
  } else if (m == "Page.frameStoppedLoading") {
    if (text_of(p, "frameId") == frame_) now_.loading = false;
  } else if (m == "Network.requestWillBeSent") {
    if (text_of(p, "type") != "Document" || text_of(p, "frameId") != frame_) return;
    const Json& request = member(p, "request");
    // A redirect reuses its request id, so the last hop's method and headers replace the earlier
    // ones: a POST redirected to a GET is kept as GET.
    keep_last(requests_, text_of(p, "requestId"),
              std::pair(text_of(request, "method"), lower_case_keys(member(request, "headers"))),
              kKept);
  } else if (m == "Network.responseReceived") {
    if (text_of(p, "type") != "Document" || text_of(p, "frameId") != frame_) return;
    const Json& response = member(p, "response");
    const std::string request_id = text_of(p, "requestId");
    Json record{{"url", text_of(response, "url")},
                {"status", member(response, "status")},
                {"statusText", text_of(response, "statusText")},
                {"headers", lower_case_keys(member(response, "headers"))},
                {"requestId", request_id},
                {"method", "GET"},
                {"requestHeaders", Json::object()},
                {"session", session_}};
    // The defaults above stand when no kept request matches.
    for (const auto& [id, request] : requests_) {
      if (id != request_id) continue;
      record["method"] = request.first;
      record["requestHeaders"] = request.second;
    }
    // Keyed by loader, not request id, because `response` looks documents up that way.
    keep_last(responses_, text_of(p, "loaderId"), std::move(record), kKept);
  }
}

}  // namespace tamberlind::cdp
