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
#include "cdp/input.hpp"
#include "cdp/page_log.hpp"
#include "cdp/page_state.hpp"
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
enum class WaitMode {
  Attached,
  Visible,
  Click,
  Box,
  Rect,
  Editable,
  Focus,  // focuses the element (blur: takes the focus away)
  Blur,
  Select,    // selects options of a <select>
  Files,     // checks a file input
  Read,      // reads the element (its text, HTML, an attribute or its value)
  State,     // visible, hidden, enabled, ...: answers whether or not anything matches
  Count,     // the number of matches
  All,       // the text of every match
  Dispatch,  // dispatches an event on the element
  Detached,  // nothing matches
  Hidden,    // nothing matches, or the match is not visible
};
std::string_view wait_mode_name(WaitMode m);

// One element wait: the mode and its options (the engine's third argument; null for none).
struct ElementQuery {
  ElementQuery(WaitMode m, Json o = Json()) : mode(m), options(std::move(o)) {}
  WaitMode mode;
  Json options;
  // Click mode: no actionability checks (visible, enabled, still, not covered), only a point.
  bool force = false;
  // The caller holds the page's input lock already (a drag's second element).
  bool lock_held = false;
  // Click mode: move the mouse to the point before it counts, and check the point again there,
  // since hover effects may move the element (a menu closing as the mouse leaves it).
  bool move_mouse = true;
};

// A point in CSS pixels.
struct Point {
  Point() = default;
  Point(double px, double py) : x(px), y(py) {}
  double x = 0;
  double y = 0;
};

// How an element is clicked. A hover uses `position`, `modifiers` and `force`; a check,
// `position` and `force`.
struct ClickOptions {
  ClickOptions() = default;
  MouseButton button = MouseButton::Left;
  int click_count = 1;
  std::uint8_t modifiers = 0;     // held for the click, besides those the keyboard holds
  std::optional<Point> position;  // from the element's top-left corner; none: its centre
  Duration delay{0};              // between pressing and releasing the button
  bool force = false;             // no actionability checks
};

// A file given to a file input by its contents.
struct FilePayload {
  FilePayload() = default;
  std::string name;
  std::string mime_type;
  std::string data;
};

// What `wait_element` found: the scope of the element's frame and the engine's answer (for the
// click and box modes, the stable point or box in page coordinates).
struct ElementHit {
  ElementHit(Scope s, Json v) : scope(std::move(s)), value(std::move(v)) {}
  Scope scope;
  Json value;
};

// What a screenshot of the page takes in. A clip is in CSS pixels: from the viewport's top-left
// corner (and cut to the viewport), or from the document's with `full_page`.
struct Clip {
  Clip() = default;
  Clip(double cx, double cy, double w, double h) : x(cx), y(cy), width(w), height(h) {}
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};
struct ScreenshotOptions {
  ScreenshotOptions() = default;
  bool full_page = false;
  std::optional<Clip> clip;
  bool omit_background = false;  // transparent where the page paints no background (PNG only)
  bool jpeg = false;
  std::optional<int> quality;  // JPEG only, 0-100
};

// How the page is printed to PDF. Lengths are in inches.
struct PdfOptions {
  PdfOptions() = default;
  double paper_width = 8.5;  // Letter
  double paper_height = 11;
  bool landscape = false;
  bool print_background = false;
  bool prefer_css_page_size = false;
  double margin_top = 0;
  double margin_right = 0;
  double margin_bottom = 0;
  double margin_left = 0;
  double scale = 1;
  std::string page_ranges;  // "1-5, 8"; empty: every page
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

  // Evaluates in a scope; the remote-object description of the result. A selector engine call
  // (`engine_call`) installs the engine in a world that has none and runs again.
  Task<Result<Json>> eval_in(Scope scope, std::string expression, bool return_by_value,
                             Duration timeout) const;
  // Evaluates in the page's own world of the main frame; the value (null for undefined).
  Task<Result<Json>> evaluate(std::string expression, Duration timeout) const;
  Task<Result<std::string>> title(Duration timeout) const;
  Task<Result<std::string>> content(Duration timeout) const;

  // Loads `url` in the main frame and waits for `wait_until`, all within `timeout`.
  Task<Result<runtime::Unit>> goto_url(std::string url, WaitUntil wait_until,
                                       Duration timeout) const;

  // ---- navigation results and waits (page_navigation.cpp, page_waits.cpp)
  // `goto_url`, with the response of the document it ended on: nothing for a navigation within
  // the document and for documents without one (about:blank). Redirects are followed.
  Task<Result<std::optional<DocumentResponse>>> navigate(std::string url, WaitUntil wait_until,
                                                         Duration timeout) const;
  // Reloads the main frame's document; the new document's response.
  Task<Result<std::optional<DocumentResponse>>> reload(WaitUntil wait_until,
                                                       Duration timeout) const;
  // Moves `delta` entries through the session history (-1: back); nothing when there is no such
  // entry, or when the move stayed within the document.
  Task<Result<std::optional<DocumentResponse>>> go_history(int delta, WaitUntil wait_until,
                                                           Duration timeout) const;
  // Returns once the main frame's current document reached `state` (at once when it already
  // has), and no navigation of the main frame is under way. `Commit` counts as reached.
  Task<Result<runtime::Unit>> wait_for_load_state(WaitUntil state, Duration timeout) const;
  // Replaces the main frame's document with `html` (written by script: no new navigation) and
  // waits until it reached `wait_until` (network idle counts as load).
  Task<Result<runtime::Unit>> set_content(std::string html, WaitUntil wait_until,
                                          Duration timeout) const;
  // Evaluates `predicate` (an expression) in the page's world until it gives a truthy value, on
  // every animation frame or every `interval`; that value. Survives navigations.
  Task<Result<Json>> wait_for_function(std::string predicate, std::optional<Duration> interval,
                                       Duration timeout) const;
  // The main frame's URL now, from the page's events; no round trip.
  std::string url() const { return frame_state_->url(); }
  const MainFrameState& frame_state() const { return *frame_state_; }

  // Element waits: the selector engine runs in the element's frame every 50 ms until the
  // element passes `mode`'s check, the check fails for good, or `timeout` runs out
  // (`NotActionable` with the last reason). Frames are resolved afresh on every poll.
  Task<Result<ElementHit>> wait_element(Selector selector, WaitMode mode, Duration timeout) const;
  Task<Result<ElementHit>> wait_element(Selector selector, ElementQuery query,
                                        Duration timeout) const;
  // Waits for a clickable element, clicks its centre with mouse events; the element's scope.
  Task<Result<Scope>> click_in_scope(Selector selector, Duration timeout) const;
  Task<Result<runtime::Unit>> click(Selector selector, Duration timeout) const;
  // The same with options: the button, the number of clicks (a double click is two), modifier
  // keys, the point, a pause between press and release, and `force`.
  Task<Result<runtime::Unit>> click(Selector selector, ClickOptions options,
                                    Duration timeout) const;
  // Waits as a click does (but a disabled element may be hovered) and moves the mouse there.
  Task<Result<runtime::Unit>> hover(Selector selector, ClickOptions options,
                                    Duration timeout) const;
  // Waits as a click does, then touches the element's point (touchstart, touchend and the
  // click the browser makes of them) without moving the mouse. Needs a page with touch.
  Task<Result<runtime::Unit>> tap(Selector selector, ClickOptions options, Duration timeout) const;
  // Clicks a checkbox or radio button (or an element with such a role) unless it is in the
  // wanted state already, then checks that the click changed it.
  Task<Result<runtime::Unit>> set_checked(Selector selector, bool checked, ClickOptions options,
                                          Duration timeout) const;
  // Selects the options of a <select> that `criteria` names (`values`, `labels`, `indexes`:
  // arrays), once every one of them is there, and signals the change; the selected values.
  Task<Result<Json>> select_option(Selector selector, Json criteria, Duration timeout) const;
  // Gives a file input the files at `paths` (read by the browser), or the given contents; an
  // empty list clears it. The page sees `input` and `change` either way.
  Task<Result<runtime::Unit>> set_input_files(Selector selector, std::vector<std::string> paths,
                                              Duration timeout) const;
  Task<Result<runtime::Unit>> set_input_payloads(Selector selector, std::vector<FilePayload> files,
                                                 Duration timeout) const;
  // Moves the focus to the element, or takes it away, once it is attached.
  Task<Result<runtime::Unit>> focus(Selector selector, bool blur, Duration timeout) const;
  // Dispatches a `type` event (of the interface the type belongs to) on the attached element.
  Task<Result<runtime::Unit>> dispatch_event(Selector selector, std::string type, Json init,
                                             Duration timeout) const;
  // Scrolls the element into view once it is visible, and waits until it keeps still.
  Task<Result<runtime::Unit>> scroll_into_view(Selector selector, Duration timeout) const;
  // Presses the mouse on one element and releases it on another, with the HTML drag events the
  // page expects in between when it starts a drag.
  Task<Result<runtime::Unit>> drag(Selector source, Selector target, ClickOptions source_options,
                                   std::optional<Point> target_position, Duration timeout) const;
  // Focuses the element, then presses a key combination (`key_press`) or types `text`.
  Task<Result<runtime::Unit>> press_on(Selector selector, std::string combination, Duration delay,
                                       Duration timeout) const;
  Task<Result<runtime::Unit>> type_on(Selector selector, std::string text, Duration delay,
                                      Duration timeout) const;

  // Reads of one attached element (`{"read": "innerText" | "innerHTML" | "inputValue"}`, or
  // `{"read": "attribute", "name": ...}`): the value.
  Task<Result<Json>> read_element(Selector selector, Json what, Duration timeout) const;
  // Whether the element is "visible", "hidden", "enabled", "disabled", "checked" or
  // "editable", from one look: no waiting for it (nothing matching is hidden, not visible, and
  // an error for the others).
  Task<Result<bool>> element_state(Selector selector, std::string state, Duration timeout) const;
  // The number of matches, and the `textContent` (or `innerText`) of each; no waiting.
  Task<Result<std::size_t>> count(Selector selector, Duration timeout) const;
  Task<Result<Json>> all_texts(Selector selector, bool inner, Duration timeout) const;

  // The keyboard. Keys are named as `find_key` reads them; a combination as
  // `parse_combination` does. Modifier keys held down stay held for later keys and clicks.
  Task<Result<runtime::Unit>> key_down(std::string key, Duration timeout) const;
  Task<Result<runtime::Unit>> key_up(std::string key, Duration timeout) const;
  // Presses a combination: the modifiers down, the key down and up (`delay` apart), the
  // modifiers up.
  Task<Result<runtime::Unit>> key_press(std::string combination, Duration delay,
                                        Duration timeout) const;
  // Types `text` key by key (characters no key types are inserted as text), `delay` apart.
  Task<Result<runtime::Unit>> type_text(std::string text, Duration delay, Duration timeout) const;
  // Inserts `text` as an input method would: one `input` event, no key events.
  Task<Result<runtime::Unit>> insert_text(std::string text, Duration timeout) const;

  // The mouse, in page coordinates. Its position and held buttons persist between calls.
  Task<Result<runtime::Unit>> mouse_move(Point to, int steps, Duration timeout) const;
  Task<Result<runtime::Unit>> mouse_down(MouseButton button, int click_count,
                                         Duration timeout) const;
  Task<Result<runtime::Unit>> mouse_up(MouseButton button, int click_count, Duration timeout) const;
  // Moves to `at`, then presses and releases `button`, `click_count` times.
  Task<Result<runtime::Unit>> mouse_click(Point at, ClickOptions options, Duration timeout) const;
  Task<Result<runtime::Unit>> mouse_wheel(double delta_x, double delta_y, Duration timeout) const;

  // The keyboard's held modifiers and keys, and the mouse's position and buttons. Changed only
  // by input sent under the input lock; the mutex makes each read or update whole.
  struct InputState {
    std::mutex mutex;
    std::uint8_t modifiers = 0;
    std::vector<std::string> pressed;  // codes of keys held down
    Point mouse;
    int buttons = 0;
  };
  const std::shared_ptr<InputState>& input_state() const { return input_state_; }
  // Waits for a visible, enabled, editable element, focuses it (no click), clears it, types
  // `value` and signals the change. Inputs that ignore typing (date, time, datetime-local, month,
  // week, color, range) take `value` as the browser parses it, with the same events, and refuse
  // a malformed one.
  Task<Result<runtime::Unit>> fill(Selector selector, std::string value, Duration timeout) const;
  // Waits until the element is visible (or attached, detached, hidden as `mode` says: one of
  // those four); the engine's record.
  Task<Result<Json>> wait_for_selector(Selector selector, Duration timeout,
                                       WaitMode mode = WaitMode::Visible) const;
  // The element's `textContent` once attached; nothing when that is not a string.
  Task<Result<std::optional<std::string>>> text_content(Selector selector, Duration timeout) const;
  // `{x, y, width, height}` in page coordinates, or nothing when the element is not visible.
  // Never scrolls.
  Task<Result<std::optional<Json>>> bounding_box(Selector selector, Duration timeout) const;
  // Calls `function` with the element (also as `this`) and, when given, `arg`; its value.
  Task<Result<Json>> evaluate_on(Selector selector, std::string function, std::optional<Json> arg,
                                 Duration timeout) const;
  // Calls `function` in the page's own world with an array of every match (in document order,
  // none waited for) and `arg`; its result by value.
  Task<Result<Json>> evaluate_all(Selector selector, std::string function, std::optional<Json> arg,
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
  // Pauses only the requests whose URL matches one of `patterns` (Fetch's URL patterns; none:
  // every request) from now on. Returns once every session of the context follows them.
  Task<Result<runtime::Unit>> intercept_only(std::optional<std::vector<std::string>> patterns,
                                             Duration timeout) const;

  // Answers the HTTP authentication of every server the context's pages ask with these
  // credentials from now on (once per request: a refused answer is not repeated).
  Task<Result<runtime::Unit>> set_http_credentials(std::string user, std::string password,
                                                   Duration timeout) const;

  // Starts following the page's console, uncaught exceptions and downloads (saved by the
  // browser into `downloads_folder`).
  LogCollector collect_logs(std::filesystem::path downloads_folder) const;

  // PNG bytes of the viewport, or of the whole page at scale 1 when `full_page`.
  Task<Result<std::string>> screenshot(bool full_page, Duration timeout) const;
  // The same with a clip, a transparent background, or as JPEG.
  Task<Result<std::string>> screenshot(ScreenshotOptions options, Duration timeout) const;
  // PNG bytes of one element once it is visible and still, scrolled into view.
  Task<Result<std::string>> element_screenshot(Selector selector, Duration timeout) const;
  // The page printed to PDF bytes.
  Task<Result<std::string>> pdf(PdfOptions options, Duration timeout) const;
  // Scripts, page-side functions, headers and media of the page's context (page_scripts.cpp).
  // Each is recorded for the context's sessions that attach later (popups, out-of-process
  // frames) and sent to every session it has now; only the page's own session's failure fails
  // the call (another may be closing).
  //
  // A script every new document of the context runs before its own scripts.
  Task<Result<runtime::Unit>> add_init_script(std::string source, Duration timeout) const;
  // `window[name](...args)` in every document of the context, now and later: a promise, and a
  // Runtime.bindingCalled event with the payload `{"call": id, "args": [...]}` on the caller's
  // session, which `answer_binding` settles.
  Task<Result<runtime::Unit>> expose_binding(std::string name, Duration timeout) const;
  // Settles the call `call_id` of `name` in execution context `context` of `session`: resolved
  // with `result`, or rejected with an Error whose message is `error`. A document that has gone
  // meanwhile fails the call.
  Task<Result<runtime::Unit>> answer_binding(std::string session, std::int64_t context,
                                             std::string name, std::string call_id,
                                             std::optional<Json> result,
                                             std::optional<std::string> error,
                                             Duration timeout) const;
  // Headers every request of the context carries from now on, over those it was leased with
  // (name by name); they replace the ones an earlier call set.
  Task<Result<runtime::Unit>> set_extra_headers(
      std::vector<std::pair<std::string, std::string>> headers, Duration timeout) const;
  // The emulated CSS media type and color scheme (outer nothing: unchanged; inner nothing: the
  // browser's own).
  Task<Result<runtime::Unit>> emulate_media(std::optional<std::optional<std::string>> media,
                                            std::optional<std::optional<ColorScheme>> color_scheme,
                                            Duration timeout) const;

  // Overrides the viewport size in CSS pixels, at the browser's default scale factor.
  Task<Result<runtime::Unit>> set_viewport(std::uint32_t width, std::uint32_t height,
                                           Duration timeout) const;

 private:
  Task<Result<Json>> eval_once(const Scope& scope, std::string expression, bool return_by_value,
                               Duration timeout) const;

  // `commands` on every session of the context, in order; fails only for the page's own session.
  Task<Result<runtime::Unit>> on_every_session(std::vector<Connection::Command> commands,
                                               Duration timeout) const;
  // Fetch.enable with `params` on every session of the context (Fetch.disable for nothing).
  Task<Result<runtime::Unit>> apply_fetch(std::optional<Json> params, Duration timeout) const;
  // A drag once its source is found: press there, wait for the target with the button held,
  // move there, and drop (page_actions.cpp). `pressed` tells whether the button is down.
  Task<Result<runtime::Unit>> drag_steps(Point from, Selector target, ElementQuery target_query,
                                         EventStream& events, bool& pressed,
                                         Duration timeout) const;
  // Page.captureScreenshot with `params`; the decoded PNG bytes.
  Task<Result<std::string>> capture(Json params, Duration timeout) const;

  // One try of `navigate`. A document the page being left asked for (a script's redirect) may
  // commit before this one and cancel it; then it is asked for again, up to `retries` times.
  Task<Result<std::optional<DocumentResponse>>> navigate_once(
      std::string url, WaitUntil wait_until, Duration timeout,
      std::optional<runtime::Clock::time_point> deadline, int retries) const;
  // Waits after a command that moves the main frame (see page_waits.cpp).
  struct DocumentWait;
  Task<Result<std::optional<DocumentResponse>>> follow(EventStream& events, DocumentWait wait,
                                                       Duration timeout) const;

  // The page's latest Page.navigate, which may outlive the `goto` that sent it.
  struct Navigations {
    std::mutex mutex;
    std::shared_ptr<NavigationCommand> last;
  };

  std::shared_ptr<CdpBrowser> browser_;
  std::shared_ptr<runtime::Mutex> input_ = std::make_shared<runtime::Mutex>();
  std::shared_ptr<InputState> input_state_ = std::make_shared<InputState>();
  std::string context_id_;
  std::string target_id_;
  std::string session_id_;
  std::shared_ptr<Navigations> navigations_;
  std::shared_ptr<MainFrameState> frame_state_;
};

// A thrown exception in a Runtime.evaluate / Runtime.callFunctionOn answer, as `EvaluateThrew`.
std::optional<Error> js_error(const Json& result);

}  // namespace tamberlind::cdp
