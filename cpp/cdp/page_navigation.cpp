// `goto`: loads a URL in the page's main frame and waits for the requested stage of loading.
// Two signals confirm it, whichever comes first: the lifecycle event of the new document (matched
// by frame and loader, so the previous document's events never count) and a periodic look at
// `document.readyState`. The event stream, the ticker and the deadline are raced in one loop.
//
// Two things make "the new document" more than the one Page.navigate names:
// - A document that our document asks for once committed (a script's `location.replace`)
//   replaces it: the wait follows the newest document. A document the page being left had
//   asked for (its script's redirect, after a `goto` that returned at commit) that commits
//   instead of ours or over it is not ours: the URL is asked for again.
// - Chromium drops a navigation to the URL that a navigation still under way from the page's
//   first, empty document is loading, answering it with net::ERR_ABORTED. When that earlier
//   navigation is one of ours, left behind by a cancelled `goto`, it is the one this `goto`
//   asked for: its answer is taken as ours. That is why Page.navigate is sent from a task of its
//   own, which outlives a cancelled `goto` and records the answer.
#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <set>

#include "cdp/json_fields.hpp"
#include "cdp/page.hpp"
#include "runtime/sync.hpp"

namespace tamberlind::cdp {
namespace {

using namespace std::chrono_literals;
using runtime::Clock;
using runtime::Unit;

constexpr Duration kTick = 500ms;
// How many times a navigation replaced by one the page had started is asked for again.
constexpr int kReplacedRetries = 2;
constexpr Duration kReadyStateLimit = 2s;
// How long a reached stage waits for documents the page being left had asked for to commit or
// fail: Chromium may commit such a document after ours.
constexpr Duration kLeftoverGrace = 1s;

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

// Chromium's answer to a navigation it dropped in favour of one already loading the same URL.
bool dropped_as_duplicate(const Json& answer) {
  return member_is(answer, "errorText", "net::ERR_ABORTED") && !string_member(answer, "loaderId");
}

}  // namespace

struct NavigationCommand {
  explicit NavigationCommand(std::string u) : url(std::move(u)) {}

  bool ended() {
    std::lock_guard lock(mutex);
    return done;
  }

  // The command's answer once it ends (nothing when it ended without one), or nothing at the
  // deadline.
  Task<std::optional<Json>> answer(std::optional<Clock::time_point> deadline) {
    for (;;) {
      const auto generation = finished.generation();
      {
        std::lock_guard lock(mutex);
        if (done) co_return result;
      }
      if (!deadline) {
        co_await finished.wait_since(generation);
        continue;
      }
      const auto now = Clock::now();
      if (now >= *deadline ||
          !co_await runtime::with_timeout(finished.wait_since(generation), *deadline - now)) {
        co_return std::nullopt;
      }
    }
  }

  const std::string url;
  std::mutex mutex;
  bool done = false;           // the command ended, answered or not
  std::optional<Json> result;  // its answer, when it had one
  runtime::Notify finished;
};

namespace {

// Sends the navigation's command and records how it ended, then hands the outcome to the `goto`
// that sent it if that one still waits.
Task<> send_navigation(Connection connection, std::string session,
                       std::shared_ptr<NavigationCommand> navigation, Duration timeout,
                       runtime::OneshotSender<Result<Json>> reply) {
  Json params{{"url", navigation->url}};
  auto answer =
      co_await connection.call("Page.navigate", std::move(params), std::move(session), timeout);
  {
    std::lock_guard lock(navigation->mutex);
    navigation->done = true;
    if (answer) navigation->result = *answer;
  }
  navigation->finished.notify_waiters();
  std::move(reply).send(std::move(answer));
}

}  // namespace

Task<Result<Unit>> CdpPage::goto_url(std::string url, WaitUntil wait_until,
                                     Duration timeout) const {
  auto navigated = co_await navigate(std::move(url), wait_until, timeout);
  if (!navigated) co_return std::unexpected(std::move(navigated).error());
  co_return Unit{};
}

Task<Result<std::optional<DocumentResponse>>> CdpPage::navigate(std::string url,
                                                                WaitUntil wait_until,
                                                                Duration timeout) const {
  return navigate_once(std::move(url), wait_until, timeout, runtime::deadline_after(timeout),
                       kReplacedRetries);
}

Task<Result<std::optional<DocumentResponse>>> CdpPage::navigate_once(
    std::string url, WaitUntil wait_until, Duration timeout,
    std::optional<Clock::time_point> deadline, int retries) const {
  using Found = std::optional<DocumentResponse>;
  if (browser_->connection_dead())
    co_return std::unexpected(Error::browser_exited(browser_->pid()));
  // Subscribed before anything is sent, so no event of this navigation can be missed.
  auto events = browser_->connection().subscribe_session(session_id_);

  const MainFrameState::Snapshot before = frame_state_->snapshot();
  const std::uint64_t same_document_before = before.same_document;
  Duration call_limit = timeout;
  if (deadline) call_limit = std::max<Duration>(*deadline - Clock::now(), Duration::zero());
  auto command = std::make_shared<NavigationCommand>(url);
  std::shared_ptr<NavigationCommand> earlier;  // still unanswered, to the same URL
  {
    std::lock_guard lock(navigations_->mutex);
    earlier = std::exchange(navigations_->last, command);
  }
  if (earlier && (earlier->url != url || earlier->ended())) earlier.reset();
  auto [reply, outcome] = runtime::oneshot<Result<Json>>();
  runtime::spawn("navigation", send_navigation(browser_->connection(), session_id_, command,
                                               call_limit, std::move(reply)));
  auto received = co_await outcome.wait();
  if (!received) co_return std::unexpected(Error::devtools("cancelled"));
  if (!*received) {
    Error error = std::move(*received).error();
    if (error.kind() == ErrorKind::TargetCrashed) {
      co_return std::unexpected(Error::target_crashed("during navigation to " + url));
    }
    // The message names the caller's limit, not what was left of it for this try.
    if (error.kind() == ErrorKind::Timeout) {
      co_return std::unexpected(cdp::timeout("Page.navigate", runtime::duration_ms(timeout)));
    }
    if (error.kind() != ErrorKind::Cdp) co_return std::unexpected(std::move(error));
    co_return std::unexpected(Error::cdp(error.text(), error.detail() + ": " + url));
  }
  Json navigated = std::move(**received);
  if (earlier && dropped_as_duplicate(navigated)) {
    auto adopted = co_await earlier->answer(deadline);
    if (!adopted && deadline && Clock::now() >= *deadline) {
      co_return std::unexpected(cdp::timeout("Page.navigate", runtime::duration_ms(timeout)));
    }
    // An earlier command that ended without an answer leaves ours standing.
    if (adopted) navigated = std::move(*adopted);
  }
  if (const std::string* failure = string_member(navigated, "errorText");
      failure && !failure->empty()) {
    // Aborted because another document committed meanwhile: see `replaced` below.
    if (*failure == "net::ERR_ABORTED" && retries > 0 &&
        frame_state_->snapshot().commits > before.commits) {
      co_return co_await navigate_once(std::move(url), wait_until, timeout, deadline, retries - 1);
    }
    co_return std::unexpected(Error::cdp("Page.navigate", *failure + " at " + url));
  }
  const std::string* frame_member = string_member(navigated, "frameId");
  const std::string* loader_member = string_member(navigated, "loaderId");
  // A navigation inside the same document has no new loader, no response and no load stages to
  // wait for; the browser answers before it announces the new URL, which `url()` should show
  // once this returns.
  if (!frame_member || !loader_member) {
    for (;;) {
      if (frame_state_->snapshot().same_document > same_document_before) co_return Found();
      const auto now = Clock::now();
      if (deadline && now >= *deadline) {
        co_return std::unexpected(cdp::timeout("navigation to " + url + " (within the document)",
                                               runtime::duration_ms(timeout)));
      }
      auto wake = now + kTick;
      if (deadline) wake = std::min(wake, *deadline);
      auto received_event = co_await runtime::with_timeout(events.recv(), wake - now);
      if (received_event && !*received_event) {
        co_return std::unexpected(Error::browser_exited(browser_->pid()));
      }
    }
  }
  const std::string frame = *frame_member;
  std::string loader = *loader_member;
  // "Commit" waits for the document to commit, not only for the browser's answer: the response
  // is known by then, and no redirect of this navigation is left to replace a later one.
  if (wait_until == WaitUntil::Commit && frame_state_->snapshot().loader == loader) {
    co_return frame_state_->response(loader);
  }
  // Chromium answers before the document commits; once it has, any later commit in the frame is
  // a newer document, which the wait follows. (The state may have seen the commit already.)
  bool committed = frame_state_->snapshot().loader == loader;
  // Whether our document asked for another one since it committed (a script's redirect), which
  // the wait then follows; a document asked for before ours committed (by the page being left)
  // only replaces ours.
  bool asked_since_commit = false;
  // Document requests the page being left made before ours committed, not yet ended. One that
  // commits replaces ours, which is then asked for again.
  std::set<std::string> leftovers;
  // The stage was reached: the wait ends once no leftover is pending, or by this time.
  std::optional<Clock::time_point> settle_by;

  const Stage stage = stage_of(wait_until);
  auto next_tick = Clock::now() + kTick;
  for (;;) {
    const auto now = Clock::now();
    if (settle_by && (leftovers.empty() || now >= *settle_by)) {
      co_return frame_state_->response(loader);
    }
    if (deadline && now >= *deadline) {
      std::string subject =
          "navigation to " + url + " (" + std::string(wait_until_name(wait_until)) + ")";
      co_return std::unexpected(cdp::timeout(subject, runtime::duration_ms(timeout)));
    }

    if (now >= next_tick) {
      if (browser_->connection_dead()) {
        co_return std::unexpected(Error::browser_exited(browser_->pid()));
      }
      if (!committed && frame_state_->snapshot().loader == loader) committed = true;
      // Before the commit the ready state is the document being left's.
      if (committed && !settle_by && !stage.states.empty()) {
        // Never past the deadline: a renderer too busy to answer must not delay the time-out.
        Duration limit = kReadyStateLimit;
        if (deadline) limit = std::min<Duration>(limit, *deadline - now);
        auto state = co_await evaluate("document.readyState", limit);
        if (state && state->is_string() &&
            std::ranges::find(stage.states, state->get<std::string>()) != stage.states.end()) {
          settle_by = Clock::now() + kLeftoverGrace;
        }
      }
      next_tick += kTick;
      // A slow evaluation skips the ticks it overran instead of firing them back to back.
      if (const auto after = Clock::now(); next_tick <= after) next_tick = after + kTick;
      continue;
    }

    auto wake = next_tick;
    if (deadline) wake = std::min(wake, *deadline);
    if (settle_by) wake = std::min(wake, *settle_by);
    auto received_event = co_await runtime::with_timeout(events.recv(), wake - now);
    if (!received_event) continue;  // a tick, the deadline or the end of the grace is due
    if (!*received_event) co_return std::unexpected(Error::browser_exited(browser_->pid()));

    const CdpEvent& event = **received_event;
    if (event.method == kDisconnected) {
      co_return std::unexpected(Error::browser_exited(browser_->pid()));
    }
    if (event.session != session_id_) continue;
    // Not Page.frameStartedLoading: Chromium sends one as a leftover document takes over.
    const bool asks =
        (event.method == "Page.frameRequestedNavigation" &&
         member_is(event.params, "frameId", frame) &&
         member_is(event.params, "disposition", "currentTab")) ||
        (event.method == "Network.requestWillBeSent" &&
         member_is(event.params, "type", "Document") && member_is(event.params, "frameId", frame) &&
         member(event.params, "redirectResponse").is_null());
    if (asks) {
      if (committed) {
        asked_since_commit = true;
      } else if (const std::string* id = string_member(event.params, "requestId");
                 id && *id != loader && event.method == "Network.requestWillBeSent") {
        leftovers.insert(*id);
      }
      continue;
    }
    if (event.method == "Page.lifecycleEvent") {
      if (member_is(event.params, "name", stage.event) &&
          member_is(event.params, "frameId", frame) &&
          member_is(event.params, "loaderId", loader) && !settle_by) {
        settle_by = Clock::now() + kLeftoverGrace;
      }
    } else if (event.method == "Network.loadingFailed" ||
               event.method == "Network.loadingFinished") {
      // Cancelled, or ended without a document (a download).
      if (const std::string* id = string_member(event.params, "requestId")) leftovers.erase(*id);
    } else if (event.method == "Page.frameNavigated") {
      const Json& committed_frame = member(event.params, "frame");
      const std::string* committed_loader = string_member(committed_frame, "loaderId");
      if (!member_is(committed_frame, "id", frame) || !committed_loader) continue;
      if (*committed_loader == loader) {
        committed = true;
        if (wait_until == WaitUntil::Commit) co_return frame_state_->response(loader);
      } else if (committed && asked_since_commit) {
        loader = *committed_loader;
        asked_since_commit = false;
        settle_by.reset();  // the stage is the new document's to reach
      } else if (retries > 0) {
        // A document the page being left had asked for (a script's redirect after a `goto` that
        // returned at commit) committed instead of ours or over it. What was asked for is this
        // URL, so it is asked for again.
        co_return co_await navigate_once(std::move(url), wait_until, timeout, deadline,
                                         retries - 1);
      }
    } else if (event.method == "Inspector.targetCrashed") {
      co_return std::unexpected(Error::target_crashed("during navigation to " + url));
    }
  }
}

}  // namespace tamberlind::cdp
