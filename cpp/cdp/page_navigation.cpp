// `goto`: loads a URL in the page's main frame and waits for the requested stage of loading.
// Two signals confirm it, whichever comes first: the lifecycle event of the new document (matched
// by frame and loader, so the previous document's events never count) and a periodic look at
// `document.readyState`. The event stream, the ticker and the deadline are raced in one loop.
// A document that commits in the main frame after ours (a script's `location.replace`) replaces
// it: the wait follows the newest document.
#include <algorithm>
#include <array>
#include <chrono>

#include "cdp/json_fields.hpp"
#include "cdp/page.hpp"

namespace tamberlind::cdp {
namespace {

using namespace std::chrono_literals;
using runtime::Clock;
using runtime::Unit;

constexpr Duration kTick = 500ms;
constexpr Duration kReadyStateLimit = 2s;

// What confirms one stage: its lifecycle event name and the ready states accepted at a tick.
struct Stage {
  Stage(std::string_view e, std::vector<std::string_view> s) : event(e), states(std::move(s)) {}
  std::string_view event;
  std::vector<std::string_view> states;  // empty: ticks never confirm it
};

Stage stage_of(WaitUntil w) {
  switch (w) {
    case WaitUntil::Commit:
      return Stage({}, {});
    case WaitUntil::DomContentLoaded:
      return Stage("DOMContentLoaded", {"interactive", "complete"});
    case WaitUntil::Load:
      return Stage("load", {"complete"});
    case WaitUntil::NetworkIdle:
      return Stage("networkIdle", {});
  }
  return Stage({}, {});
}

bool member_is(const Json& obj, const char* key, std::string_view expected) {
  const std::string* value = string_member(obj, key);
  return value && *value == expected;
}

}  // namespace

Task<Result<Unit>> CdpPage::goto_url(std::string url, WaitUntil wait_until,
                                     Duration timeout) const {
  const auto deadline = runtime::deadline_after(timeout);  // none: no limit
  // Subscribed before anything is sent, so no event of this navigation can be missed.
  auto events = browser_->connection().subscribe_unbounded();

  Json params{{"url", url}};
  auto navigated = co_await call("Page.navigate", std::move(params), timeout);
  if (!navigated) {
    Error error = std::move(navigated).error();
    if (error.kind() == ErrorKind::TargetCrashed) {
      co_return std::unexpected(Error::target_crashed("during navigation to " + url));
    }
    if (error.kind() != ErrorKind::Cdp) co_return std::unexpected(std::move(error));
    co_return std::unexpected(Error::cdp(error.text(), error.detail() + ": " + url));
  }
  if (const std::string* failure = string_member(*navigated, "errorText");
      failure && !failure->empty()) {
    co_return std::unexpected(Error::cdp("Page.navigate", *failure + " at " + url));
  }
  const std::string* frame_member = string_member(*navigated, "frameId");
  const std::string* loader_member = string_member(*navigated, "loaderId");
  // A navigation inside the same document has no new loader, and no load stages to wait for.
  if (!frame_member || !loader_member) co_return Unit{};
  const std::string frame = *frame_member;
  std::string loader = *loader_member;
  if (wait_until == WaitUntil::Commit) co_return Unit{};
  // Chromium answers before the document commits; once it has, any later commit in the frame is
  // a newer document, which the wait follows.
  bool committed = false;

  const Stage stage = stage_of(wait_until);
  auto next_tick = Clock::now() + kTick;
  for (;;) {
    const auto now = Clock::now();
    if (deadline && now >= *deadline) {
      std::string subject =
          "navigation to " + url + " (" + std::string(wait_until_name(wait_until)) + ")";
      co_return std::unexpected(cdp::timeout(subject, runtime::duration_ms(timeout)));
    }

    if (now >= next_tick) {
      if (browser_->connection_dead()) {
        co_return std::unexpected(Error::browser_exited(browser_->pid()));
      }
      if (!stage.states.empty()) {
        // Never past the deadline: a renderer too busy to answer must not delay the time-out.
        Duration limit = kReadyStateLimit;
        if (deadline) limit = std::min<Duration>(limit, *deadline - now);
        auto state = co_await evaluate("document.readyState", limit);
        if (state && state->is_string() &&
            std::ranges::find(stage.states, state->get<std::string>()) != stage.states.end()) {
          co_return Unit{};
        }
      }
      next_tick += kTick;
      // A slow evaluation skips the ticks it overran instead of firing them back to back.
      if (const auto after = Clock::now(); next_tick <= after) next_tick = after + kTick;
      continue;
    }

    auto wake = next_tick;
    if (deadline) wake = std::min(wake, *deadline);
    auto received = co_await runtime::with_timeout(events.recv(), wake - now);
    if (!received) continue;  // a tick or the deadline is due
    if (!*received) co_return std::unexpected(Error::browser_exited(browser_->pid()));

    const CdpEvent& event = **received;
    if (event.method == kDisconnected) {
      co_return std::unexpected(Error::browser_exited(browser_->pid()));
    }
    if (event.session != session_id_) continue;
    if (event.method == "Page.lifecycleEvent") {
      if (member_is(event.params, "name", stage.event) &&
          member_is(event.params, "frameId", frame) &&
          member_is(event.params, "loaderId", loader)) {
        co_return Unit{};
      }
    } else if (event.method == "Page.frameNavigated") {
      const Json& committed_frame = member(event.params, "frame");
      const std::string* committed_loader = string_member(committed_frame, "loaderId");
      if (!member_is(committed_frame, "id", frame) || !committed_loader) continue;
      if (*committed_loader == loader) {
        committed = true;
      } else if (committed) {
        loader = *committed_loader;
      }
    } else if (event.method == "Inspector.targetCrashed") {
      co_return std::unexpected(Error::target_crashed("during navigation to " + url));
    }
  }
}

}  // namespace tamberlind::cdp
