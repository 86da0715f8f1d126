// The engine's handle on one page target: commands on the page's session (or another session,
// for out-of-process frames), batches, evaluation in a chosen frame and world, the isolated
// worlds the selector engine runs in, and navigation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cdp/browser.hpp"
#include "cdp/page_log.hpp"
#include "cdp/selector.hpp"
#include "runtime/sync.hpp"

namespace tamberlind::cdp {

// Where code runs: which session, which frame, which world, and where the frame sits on the page.
struct Scope {
  Scope() = default;  // not an aggregate: see the GCC 12 caveat in runtime/executor.hpp

  // The world's system-unique context id: a plain context id is reused by the next renderer
  // of the session, where it may name another frame's context. None: the page world.
  std::optional<std::string> context;
  std::string session;               // where commands for this frame go
  std::optional<std::string> frame;  // none: the main frame
  double offset_x = 0;               // top-left of the frame's content box, in CSS pixels
  double offset_y = 0;               // of the top-level viewport
};

// The stage of loading that `goto` waits for. Declared in this order; the variant name is its
// text in time-out messages.
enum class WaitUntil { Commit, DomContentLoaded, Load, NetworkIdle };
std::string_view wait_until_name(WaitUntil w);

// What an element wait polls for, declared in this order; each sends its engine mode name.
enum class WaitMode { Attached, Visible, Click, Box, Rect, Editable };
std::string_view wait_mode_name(WaitMode m);

// What `wait_element` found: the scope of the element's frame and the engine's answer (for the
// click and box modes, the stable point or box in page coordinates).
struct ElementHit {
  ElementHit(Scope s, Json v) : scope(std::move(s)), value(std::move(v)) {}
  Scope scope;
  Json value;
};

// One Page.navigate command and how it ended (page_navigation.cpp).
struct NavigationCommand;

class CdpPage {
 public:
  CdpPage(std::shared_ptr<CdpBrowser> browser, std::string context_id, std::string target_id,
          std::string session_id);

  const std::string& context_id() const { return context_id_; }
  const std::string& target_id() const { return target_id_; }
  const std::string& session_id() const { return session_id_; }
  const std::shared_ptr<CdpBrowser>& browser() const { return browser_; }

  // A command on the page's session; `BrowserExited` at once when the connection is dead.
  Task<Result<Json>> call(std::string method, Json params, Duration timeout) const;
  // The same on another session.
  Task<Result<Json>> session_call(std::string session, std::string method, Json params,
                                  Duration timeout) const;
  // All commands at once on the page's session; one result per command, in input order.
  Task<std::vector<Result<Json>>> pipeline(std::vector<Connection::Command> commands,
                                           Duration timeout) const;

  Scope main_scope() const;
  // The isolated world of the current document of a frame reached through `session`, created
  // when the browser has not announced one. A scope whose document has gone since fails its
  // evaluations instead of running in another context; asking again gives the new world.
  Task<Result<Scope>> world(std::string session, std::string frame_id, double offset_x,
                            double offset_y, Duration timeout) const;

  // Evaluates in a scope; the remote-object description of the result.
  Task<Result<Json>> eval_in(Scope scope, std::string expression, bool return_by_value,
                             Duration timeout) const;
  // Evaluates in the page's own world of the main frame; the value (null for undefined).
  Task<Result<Json>> evaluate(std::string expression, Duration timeout) const;
  Task<Result<std::string>> title(Duration timeout) const;
  Task<Result<std::string>> content(Duration timeout) const;

  // Loads `url` in the main frame and waits for `wait_until`, all within `timeout`.
  Task<Result<runtime::Unit>> goto_url(std::string url, WaitUntil wait_until,
                                       Duration timeout) const;

  // Element waits: the selector engine runs in the element's frame every 50 ms until the
  // element passes `mode`'s check, the check fails for good, or `timeout` runs out
  // (`NotActionable` with the last reason). Frames are resolved afresh on every poll.
  Task<Result<ElementHit>> wait_element(Selector selector, WaitMode mode, Duration timeout) const;
  // Waits for a clickable element, clicks its centre with mouse events; the element's scope.
  Task<Result<Scope>> click_in_scope(Selector selector, Duration timeout) const;
  Task<Result<runtime::Unit>> click(Selector selector, Duration timeout) const;
  // Waits for a visible, enabled, editable element, focuses it (no click), clears it, types
  // `value` and signals the change. Inputs that ignore typing (date, time, datetime-local, month,
  // week, color, range) take `value` as the browser parses it, with the same events, and refuse
  // a malformed one.
  Task<Result<runtime::Unit>> fill(Selector selector, std::string value, Duration timeout) const;
  // Waits until the element is visible; the engine's record (`ok`, `text`).
  Task<Result<Json>> wait_for_selector(Selector selector, Duration timeout) const;
  // The element's `textContent` once attached; nothing when that is not a string.
  Task<Result<std::optional<std::string>>> text_content(Selector selector, Duration timeout) const;
  // `{x, y, width, height}` in page coordinates, or nothing when the element is not visible.
  // Never scrolls.
  Task<Result<std::optional<Json>>> bounding_box(Selector selector, Duration timeout) const;
  // Calls `function` with the element (also as `this`) and, when given, `arg`; its value.
  Task<Result<Json>> evaluate_on(Selector selector, std::string function, std::optional<Json> arg,
                                 Duration timeout) const;

  // Held while the input events of one action go out (a click's mouse events; a fill's focus,
  // clearing, typing and change), from the poll that confirms the action's element on, so that
  // actions running at once on this page never mix their events or move each other's targets.
  // A poll that may scroll the page (box mode) holds it for that one poll; it is never held
  // across the sleeps between polls. One of the few locks held across a co_await.
  const std::shared_ptr<runtime::Mutex>& input_lock() const { return input_; }

  // Starts handing the context's paused requests over: a new stream, which replaces (and so
  // ends) any earlier one. Returns once every session of the context has Fetch enabled.
  Task<Result<runtime::Receiver<InterceptedRequest>>> intercept(Duration timeout) const;

  // Starts following the page's console, uncaught exceptions and downloads (saved by the
  // browser into `downloads_folder`).
  LogCollector collect_logs(std::filesystem::path downloads_folder) const;

  // PNG bytes of the viewport, or of the whole page at scale 1 when `full_page`.
  Task<Result<std::string>> screenshot(bool full_page, Duration timeout) const;
  // PNG bytes of one element once it is visible and still, scrolled into view.
  Task<Result<std::string>> element_screenshot(Selector selector, Duration timeout) const;
  // The page printed to PDF bytes, with the browser's print defaults and CSS page sizes.
  Task<Result<std::string>> pdf(Duration timeout) const;
  // Overrides the viewport size in CSS pixels, at the browser's default scale factor.
  Task<Result<runtime::Unit>> set_viewport(std::uint32_t width, std::uint32_t height,
                                           Duration timeout) const;

 private:
  // Page.captureScreenshot with `params`; the decoded PNG bytes.
  Task<Result<std::string>> capture(Json params, Duration timeout) const;

  // The page's latest Page.navigate, which may outlive the `goto` that sent it.
  struct Navigations {
    std::mutex mutex;
    std::shared_ptr<NavigationCommand> last;
  };

  std::shared_ptr<CdpBrowser> browser_;
  std::shared_ptr<runtime::Mutex> input_ = std::make_shared<runtime::Mutex>();
  std::string context_id_;
  std::string target_id_;
  std::string session_id_;
  std::shared_ptr<Navigations> navigations_;
};

// A thrown exception in a Runtime.evaluate / Runtime.callFunctionOn answer, as `EvaluateThrew`.
std::optional<Error> js_error(const Json& result);

}  // namespace tamberlind::cdp
