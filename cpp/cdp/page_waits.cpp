// Navigations that `Page.navigate` does not start (reload, moves through the session history),
// the load-state wait, `set_content` and `wait_for_function`. The main frame's state
// (page_state.hpp) says where the page is; the page's events only wake the waits up to look
// again, and a periodic look at `document.readyState` confirms a document whose lifecycle events
// never come (one restored from the back-forward cache).
#include <algorithm>
#include <cctype>
#include <chrono>

#include "cdp/json_fields.hpp"
#include "cdp/page.hpp"
#include "cdp/page_wait.hpp"

namespace tamberlind::cdp {
namespace {

using namespace std::chrono_literals;
using runtime::Clock;
using runtime::Unit;
using Found = std::optional<DocumentResponse>;

constexpr Duration kTick = 500ms;
constexpr Duration kReadyStateLimit = 2s;

// Whether a document that reached these lifecycle events has reached `stage`.
bool reached(const std::set<std::string>& events, WaitUntil stage) {
  switch (stage) {
    case WaitUntil::Commit:
      return true;
    case WaitUntil::DomContentLoaded:
      return events.contains("DOMContentLoaded") || events.contains("load");
    case WaitUntil::Load:
      return events.contains("load");
    case WaitUntil::NetworkIdle:
      return events.contains("networkIdle");
  }
  return false;
}

// Whether `document.readyState` shows `stage` reached. Network idle has no ready state.
bool ready_for(const Json& state, WaitUntil stage) {
  if (!state.is_string()) return false;
  const std::string& s = state.get_ref<const std::string&>();
  switch (stage) {
    case WaitUntil::Commit:
      return true;
    case WaitUntil::DomContentLoaded:
      return s == "interactive" || s == "complete";
    case WaitUntil::Load:
      return s == "complete";
    case WaitUntil::NetworkIdle:
      return false;
  }
  return false;
}

// The stage as callers name it: "load", "domcontentloaded", "networkidle".
std::string state_name(WaitUntil w) {
  std::string name(wait_until_name(w));
  for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return name;
}

// A navigation in the page's world the evaluation could not outlive: try again in the new one.
bool lost_context(const Error& e) {
  if (e.kind() != ErrorKind::Cdp) return false;
  const std::string text = e.to_string();
  return text.find("context was destroyed") != std::string::npos ||
         text.find("Cannot find context") != std::string::npos ||
         text.find("navigated or closed") != std::string::npos;
}

}  // namespace

struct CdpPage::DocumentWait {
  DocumentWait(std::optional<MainFrameState::Snapshot> b, WaitUntil s, std::string what)
      : before(std::move(b)), stage(s), subject(std::move(what)) {}
  // Wait for a document committed after this; none: the current document will do.
  std::optional<MainFrameState::Snapshot> before;
  WaitUntil stage;
  std::string subject;  // for the time-out message
  // A navigation within the document (a history move between entries of one document) ends
  // the wait with no response.
  bool same_document_ends = false;
};

Task<Result<Found>> CdpPage::follow(EventStream& events, DocumentWait wait,
                                    Duration timeout) const {
  const auto deadline = runtime::deadline_after(timeout);
  auto next_tick = Clock::now() + kTick;
  // The current document has not been seen to commit: its ready state is all there is to go by.
  bool ask_now = !wait.before && frame_state_->snapshot().commits == 0;
  for (;;) {
    const MainFrameState::Snapshot now = frame_state_->snapshot();
    const bool moved = !wait.before || now.commits > wait.before->commits;
    if (wait.before && wait.same_document_ends && !moved &&
        now.same_document > wait.before->same_document) {
      co_return Found();
    }
    if (moved && !now.loading && reached(now.reached, wait.stage)) {
      co_return frame_state_->response(now.loader);
    }

    const auto at = Clock::now();
    if (deadline && at >= *deadline) {
      co_return std::unexpected(cdp::timeout(wait.subject, runtime::duration_ms(timeout)));
    }
    if (ask_now || at >= next_tick) {
      ask_now = false;
      if (browser_->connection_dead()) {
        co_return std::unexpected(Error::browser_exited(browser_->pid()));
      }
      if (moved && !now.loading && wait.stage != WaitUntil::NetworkIdle) {
        Duration limit = kReadyStateLimit;
        if (deadline) limit = std::min<Duration>(limit, *deadline - at);
        auto state = co_await evaluate("document.readyState", limit);
        // Looked at again: the state may have moved on while the answer came.
        const MainFrameState::Snapshot after = frame_state_->snapshot();
        if (state && ready_for(*state, wait.stage) && !after.loading &&
            after.commits == now.commits) {
          co_return frame_state_->response(after.loader);
        }
      }
      next_tick = std::max(next_tick + kTick, Clock::now() + kTick / 2);
      continue;
    }

    auto wake = next_tick;
    if (deadline) wake = std::min(wake, *deadline);
    auto received = co_await runtime::with_timeout(events.recv(), wake - at);
    if (!received) continue;
    if (!*received) co_return std::unexpected(Error::browser_exited(browser_->pid()));
    const CdpEvent& event = **received;
    if (event.method == kDisconnected) {
      co_return std::unexpected(Error::browser_exited(browser_->pid()));
    }
    if (event.session == session_id_ && event.method == "Inspector.targetCrashed") {
      co_return std::unexpected(Error::target_crashed("while waiting for " + wait.subject));
    }
  }
}

Task<Result<Found>> CdpPage::reload(WaitUntil wait_until, Duration timeout) const {
  if (browser_->connection_dead())
    co_return std::unexpected(Error::browser_exited(browser_->pid()));
  auto events = browser_->connection().subscribe_session(session_id_);
  DocumentWait wait(frame_state_->snapshot(), wait_until,
                    "reload (" + std::string(wait_until_name(wait_until)) + ")");
  auto sent = co_await call("Page.reload", Json::object(), timeout);
  if (!sent) co_return std::unexpected(std::move(sent).error());
  co_return co_await follow(events, std::move(wait), timeout);
}

Task<Result<Found>> CdpPage::go_history(int delta, WaitUntil wait_until, Duration timeout) const {
  const auto deadline = runtime::deadline_after(timeout);
  if (browser_->connection_dead())
    co_return std::unexpected(Error::browser_exited(browser_->pid()));
  auto history = co_await call("Page.getNavigationHistory", Json::object(), timeout);
  if (!history) co_return std::unexpected(std::move(history).error());
  const Json& entries = member(*history, "entries");
  const Json& current = member(*history, "currentIndex");
  if (!entries.is_array() || !current.is_number_integer()) {
    co_return std::unexpected(Error::other("Page.getNavigationHistory: no entries"));
  }
  const auto index = current.get<std::int64_t>() + delta;
  if (index < 0 || index >= static_cast<std::int64_t>(entries.size())) co_return Found();
  const Json& id = member(entries[static_cast<std::size_t>(index)], "id");

  std::string subject = delta < 0 ? std::string("go_back") : std::string("go_forward");
  subject += " (" + std::string(wait_until_name(wait_until)) + ")";
  auto events = browser_->connection().subscribe_session(session_id_);
  DocumentWait wait(frame_state_->snapshot(), wait_until, subject);
  wait.same_document_ends = true;
  Duration left = timeout;
  if (deadline) left = std::max<Duration>(*deadline - Clock::now(), Duration::zero());
  Json params{{"entryId", id}};
  auto sent = co_await call("Page.navigateToHistoryEntry", std::move(params), left);
  if (!sent) co_return std::unexpected(std::move(sent).error());
  if (deadline) left = std::max<Duration>(*deadline - Clock::now(), Duration::zero());
  auto followed = co_await follow(events, std::move(wait), left);
  if (!followed && followed.error().kind() == ErrorKind::Timeout) {
    // The message names the caller's whole limit, not what was left of it.
    co_return std::unexpected(cdp::timeout(subject, runtime::duration_ms(timeout)));
  }
  co_return followed;
}

Task<Result<Unit>> CdpPage::wait_for_load_state(WaitUntil state, Duration timeout) const {
  if (browser_->connection_dead())
    co_return std::unexpected(Error::browser_exited(browser_->pid()));
  // Subscribed before the state is first looked at, so no change after that look is missed.
  auto events = browser_->connection().subscribe_session(session_id_);
  // A round trip through the page's renderer first: a navigation that a click just asked for is
  // announced before its answer, so the wait does not take the document being left for the one
  // it should wait for.
  auto barrier = co_await call("Page.enable", Json::object(), timeout);
  if (!barrier) co_return std::unexpected(std::move(barrier).error());
  DocumentWait wait(std::nullopt, state, "load state \"" + state_name(state) + "\"");
  auto followed = co_await follow(events, std::move(wait), timeout);
  if (!followed) co_return std::unexpected(std::move(followed).error());
  co_return Unit{};
}

Task<Result<Unit>> CdpPage::set_content(std::string html, WaitUntil wait_until,
                                        Duration timeout) const {
  // document.open() keeps the window and its world, so the promise outlives the rewrite. The
  // ready state reads "complete" as soon as close() returns, but the window's load event waits
  // for the new subresources: it is listened for between open(), which drops every listener,
  // and close(), which fires it at once when nothing is pending.
  const bool load = wait_until == WaitUntil::Load || wait_until == WaitUntil::NetworkIdle;
  std::string script =
      "((html, load) => { document.open(); const loaded = new Promise((resolve) "
      "=> window.addEventListener('load', () => resolve(), { once: true })); "
      "document.write(html); document.close(); if (load) return loaded; })(" +
      Json(std::move(html)).dump(-1, ' ', false, Json::error_handler_t::replace) +
      (load ? ", true)" : ", false)");
  auto written = co_await eval_in(main_scope(), std::move(script), true, timeout);
  if (!written) {
    Error e = std::move(written).error();
    if (e.kind() == ErrorKind::Timeout) {
      co_return std::unexpected(
          cdp::timeout("set_content (" + std::string(wait_until_name(wait_until)) + ")",
                       runtime::duration_ms(timeout)));
    }
    co_return std::unexpected(std::move(e));
  }
  co_return Unit{};
}

Task<Result<Json>> CdpPage::wait_for_function(std::string predicate,
                                              std::optional<Duration> interval,
                                              Duration timeout) const {
  const auto deadline = runtime::deadline_after(timeout);
  const auto timed_out = [&] { return cdp::timeout("function", runtime::duration_ms(timeout)); };
  // The page polls and keeps its own time, so a wait ends in the page too; the call's limit
  // only covers a page that stopped running scripts.
  const std::string every =
      interval ? std::to_string(std::max<std::int64_t>(
                     1, std::chrono::duration_cast<std::chrono::milliseconds>(*interval).count()))
               : std::string("-1");
  for (;;) {
    std::int64_t left_ms = -1;
    Duration call_limit = timeout;
    if (deadline) {
      const auto left = *deadline - Clock::now();
      if (left <= Duration::zero()) co_return std::unexpected(timed_out());
      left_ms = std::max<std::int64_t>(
          1, std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
      call_limit = left + kReadyStateLimit;
    }
    std::string script =
        "new Promise((resolve, reject) => { const every = " + every +
        "; const limit = " + std::to_string(left_ms) +
        "; let over = false; if (limit >= 0) setTimeout(() => { over = true; "
        "resolve({ done: false }); }, limit); const poll = () => { if (over) return; let v; "
        "try { v = (() => " +
        predicate +
        ")(); } catch (e) { reject(e); return; } Promise.resolve(v).then((v) => { if (over) "
        "return; if (v) { over = true; resolve({ done: true, value: v }); return; } if (every < "
        "0) requestAnimationFrame(poll); else setTimeout(poll, every); }, reject); }; poll(); })";
    auto answer = co_await eval_in(main_scope(), std::move(script), true, call_limit);
    if (!answer) {
      Error e = std::move(answer).error();
      if (lost_context(e)) continue;
      if (e.kind() == ErrorKind::Timeout) co_return std::unexpected(timed_out());
      co_return std::unexpected(std::move(e));
    }
    Json record = detail::value_of(std::move(*answer));
    if (member(record, "done") != true) co_return std::unexpected(timed_out());
    const Json& value = member(record, "value");
    co_return value;
  }
}

}  // namespace tamberlind::cdp
