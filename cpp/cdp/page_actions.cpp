// Element actions and reads past click and fill: clicks with options, hover, checkboxes,
// selects, file inputs, focus, events, scrolling, drags, keys on an element, and what an element
// (or every match of a selector) tells. Each runs the one element wait (`poll_element`) in the
// mode its check needs, then acts with the input lock that wait hands over where it sends input.
#include <cmath>

#include "cdp/intercept.hpp"
#include "cdp/page.hpp"
#include "cdp/page_wait.hpp"

namespace tamberlind::cdp {
namespace {

using detail::Found;
using detail::poll_element;
using runtime::Unit;

double number(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0.0;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : 0.0;
}

bool is_true(const Json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

Point point_of(const Json& hit) {
  return Point(number(hit, "x"), number(hit, "y"));
}

// The click mode's options: where on the element, and what else the check asks.
Json click_query_options(const std::optional<Point>& position) {
  Json options = Json::object();
  if (position) options["position"] = Json{{"x", position->x}, {"y", position->y}};
  return options;
}

ElementQuery click_query(const ClickOptions& options) {
  ElementQuery query(WaitMode::Click, click_query_options(options.position));
  query.force = options.force;
  return query;
}

// Input.setInterceptDrags's parameters. (Built outside the coroutines: GCC 12 misreads literal
// strings in JSON initialisers inside one.)
Json intercept_drags(bool enabled) {
  return Json{{"enabled", enabled}};
}

Json drag_event(const char* type, Point at, const Json& data) {
  return Json{{"type", type}, {"x", at.x}, {"y", at.y}, {"data", data}, {"modifiers", 0}};
}

Json cancelled_drag() {
  return Json{{"type", "dragCancel"},
              {"x", 0},
              {"y", 0},
              {"data", Json{{"items", Json::array()}, {"dragOperationsMask", 1}}}};
}

// What lets go of a drag. With the button down: a round trip, so that a drag the last moves
// started has been reported to the browser; the cancelling of that drag, which otherwise goes
// on after the button is up (later moves still report it held; nothing when none started); the
// button. Then the browser's holding drags back.
// (Not inlined: GCC 12 warns of a string copy out of bounds, falsely, where it is.)
[[gnu::noinline]] std::vector<Connection::Command> drag_undo(const CdpPage& page, bool pressed) {
  std::vector<Connection::Command> undo;
  if (pressed) {
    undo.emplace_back(std::string("Runtime.evaluate"), Json{{"expression", "0"}});
    undo.emplace_back(std::string("Input.dispatchDragEvent"), cancelled_drag());
    undo.push_back(detail::button_release(page, MouseButton::Left));
  }
  undo.emplace_back(std::string("Input.setInterceptDrags"), intercept_drags(false));
  return undo;
}

// One touch event: a finger down at `at`, or lifted (no point).
Json touch_event(const char* type, const Point* at, const ClickOptions& options) {
  Json points = Json::array();
  if (at != nullptr) points.push_back(Json{{"x", at->x}, {"y", at->y}});
  return Json{{"type", type}, {"touchPoints", std::move(points)}, {"modifiers", options.modifiers}};
}

Json release_params(const std::string& handle) {
  return Json{{"objectId", handle}};
}

// The engine's value of a mode that answers `{ok, value}`.
Json answer_value(detail::Found& found) {
  Json& hit = found.hit.value;
  if (hit.is_object()) {
    if (auto it = hit.find("value"); it != hit.end()) return std::move(*it);
  }
  return Json();
}

// The element as a remote object in its isolated world: its object id. (Found afresh: the
// engine's `element` mode.)
Task<Result<std::string>> element_handle(const CdpPage& page, const Scope& scope,
                                         const Selector& selector, Duration timeout) {
  std::string lookup = element_call(selector, "element");
  CO_TRY(Json element, co_await page.eval_in(scope, std::move(lookup), false, timeout));
  const auto id = element.is_object() ? element.find("objectId") : element.end();
  const auto subtype = element.is_object() ? element.find("subtype") : element.end();
  if (id == element.end() || !id->is_string() || subtype == element.end() || *subtype != "node") {
    co_return std::unexpected(Error::not_actionable(selector.display(), "element went away"));
  }
  co_return id->get<std::string>();
}

// Sets an input's files to the given contents, as a file chooser would, and tells the page.
constexpr std::string_view kSetFilesFunction = R"(function(files) {
  const transfer = new DataTransfer();
  for (const f of files) {
    const raw = atob(f.data);
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    transfer.items.add(new File([bytes], f.name, { type: f.mimeType }));
  }
  this.files = transfer.files;
  this.dispatchEvent(new Event('input', { bubbles: true, composed: true }));
  this.dispatchEvent(new Event('change', { bubbles: true }));
})";

Json payload_argument(const std::vector<FilePayload>& files) {
  Json list = Json::array();
  for (const FilePayload& f : files) {
    list.push_back(
        Json{{"name", f.name}, {"mimeType", f.mime_type}, {"data", encode_base64(f.data)}});
  }
  return Json{{"value", std::move(list)}};
}

}  // namespace

// ---- clicks and the mouse on elements ---------------------------------------------------------

Task<Result<Unit>> CdpPage::click(Selector selector, ClickOptions options, Duration timeout) const {
  CO_TRY(Found found,
         co_await poll_element(*this, std::move(selector), click_query(options), timeout));
  co_return co_await detail::send_click(*this, point_of(found.hit.value), options, found.input,
                                        timeout);
}

Task<Result<Unit>> CdpPage::hover(Selector selector, ClickOptions options, Duration timeout) const {
  ElementQuery query = click_query(options);
  query.options["enabled"] = false;
  CO_TRY(Found found, co_await poll_element(*this, std::move(selector), std::move(query), timeout));
  const Point at = point_of(found.hit.value);
  if (options.modifiers == 0 && !options.force) {
    // The check moved the mouse to the point already; another move there would wait a frame
    // for nothing.
    std::lock_guard lock(input_state()->mutex);
    const Point mouse = input_state()->mouse;
    if (std::abs(mouse.x - at.x) < 0.01 && std::abs(mouse.y - at.y) < 0.01) co_return Unit{};
  }
  co_return co_await detail::send_move(*this, at, 1, options.modifiers, timeout);
}

Task<Result<Unit>> CdpPage::tap(Selector selector, ClickOptions options, Duration timeout) const {
  ElementQuery query = click_query(options);
  query.options["touch"] = true;
  query.move_mouse = false;  // a finger, not the mouse
  CO_TRY(Found found, co_await poll_element(*this, std::move(selector), std::move(query), timeout));
  const Point at = point_of(found.hit.value);
  CO_TRY_VOID(
      co_await call("Input.dispatchTouchEvent", touch_event("touchStart", &at, options), timeout));
  CO_TRY_VOID(co_await call("Input.dispatchTouchEvent", touch_event("touchEnd", nullptr, options),
                            timeout));
  co_return Unit{};
}

Task<Result<Unit>> CdpPage::set_checked(Selector selector, bool checked, ClickOptions options,
                                        Duration timeout) const {
  ElementQuery query = click_query(options);
  query.options["check"] = checked;
  CO_TRY(Found found, co_await poll_element(*this, selector, std::move(query), timeout));
  if (is_true(found.hit.value, "already")) co_return Unit{};
  ClickOptions click;
  click.modifiers = options.modifiers;
  CO_TRY_VOID(
      co_await detail::send_click(*this, point_of(found.hit.value), click, found.input, timeout));
  // The check remembered the element; the input lock is still held, so its state now is what
  // the click made of it.
  std::string state = engine_call(selector.selector, "checked");
  CO_TRY(Json now,
         detail::engine_step(co_await eval_in(found.hit.scope, std::move(state), true, timeout),
                             selector, "checkbox went away"));
  const auto value = now.find("value");
  if (value == now.end() || !value->is_boolean() || value->get<bool>() != checked) {
    co_return std::unexpected(
        Error::not_actionable(selector.display(), "the click did not change its checked state"));
  }
  co_return Unit{};
}

Task<Result<Unit>> CdpPage::drag(Selector source, Selector target, ClickOptions source_options,
                                 std::optional<Point> target_position, Duration timeout) const {
  const auto start = runtime::Clock::now();
  CO_TRY(Found from,
         co_await poll_element(*this, std::move(source), click_query(source_options), timeout));
  // The browser hands a drag the page starts over to us instead of running it itself, so the
  // drop happens at the target and the page sees the HTML drag events it expects.
  EventStream events = browser()->connection().subscribe_session(session_id());
  // What the drag leaves behind until it ends: the browser holding drags back for us, and the
  // button while it is down. However the drag ends, both are undone before other input.
  bool pressed = false;
  detail::HeldInput held(*this, from.input);
  held.hold([page = *this, &pressed] { return drag_undo(page, pressed); });
  CO_TRY_VOID(co_await call("Input.setInterceptDrags", intercept_drags(true), timeout));
  ClickOptions to_options;
  to_options.position = target_position;
  to_options.force = source_options.force;
  const Duration left = timeout - (runtime::Clock::now() - start);
  auto dragged = co_await drag_steps(point_of(from.hit.value), std::move(target),
                                     click_query(to_options), events, pressed, left);
  (void)co_await held.release_now(timeout);
  co_return dragged;
}

Task<Result<Unit>> CdpPage::drag_steps(Point from, Selector target, ElementQuery target_query,
                                       EventStream& events, bool& pressed, Duration timeout) const {
  CO_TRY_VOID(co_await detail::send_move(*this, from, 1, 0, timeout));
  pressed = true;
  CO_TRY_VOID(co_await detail::send_button(*this, MouseButton::Left, true, 1, timeout));
  // The input lock is held since the source's check: the target's wait runs under it, and the
  // mouse goes there with the button down in steps of its own.
  target_query.lock_held = true;
  target_query.move_mouse = false;
  CO_TRY(Found to,
         co_await poll_element(*this, std::move(target), std::move(target_query), timeout));
  const Point at = point_of(to.hit.value);
  // A few steps, so that the page sees the pointer leave the source before it reaches the
  // target, as a hand's drag would.
  CO_TRY_VOID(co_await detail::send_move(*this, at, 5, 0, timeout));
  // A round trip, so that a drag the moves started has been reported by now.
  CO_TRY_VOID(co_await evaluate("0", timeout));
  std::optional<Json> data;
  while (auto event = events.try_recv()) {
    if (event->method != "Input.dragIntercepted" || event->session != session_id()) continue;
    if (auto it = event->params.find("data"); it != event->params.end()) data = *it;
  }
  if (data) {
    for (const char* type : {"dragEnter", "dragOver", "drop"}) {
      CO_TRY_VOID(co_await call("Input.dispatchDragEvent", drag_event(type, at, *data), timeout));
    }
  }
  // Cleared as the release is queued (as the send starts, before anything can cancel it).
  pressed = false;
  co_return co_await detail::send_button(*this, MouseButton::Left, false, 1, timeout);
}

// ---- forms ------------------------------------------------------------------------------------

Task<Result<Json>> CdpPage::select_option(Selector selector, Json criteria,
                                          Duration timeout) const {
  CO_TRY(Found found,
         co_await poll_element(*this, std::move(selector),
                               ElementQuery(WaitMode::Select, std::move(criteria)), timeout));
  co_return answer_value(found);
}

Task<Result<Unit>> CdpPage::set_input_files(Selector selector, std::vector<std::string> paths,
                                            Duration timeout) const {
  Json count{{"count", paths.size()}};
  CO_TRY(Found found,
         co_await poll_element(*this, selector, ElementQuery(WaitMode::Files, std::move(count)),
                               timeout));
  const Scope& scope = found.hit.scope;
  CO_TRY(std::string handle, co_await element_handle(*this, scope, selector, timeout));
  // The browser reads the files itself, and tells the page with `input` and `change`.
  Json params{{"files", std::move(paths)}, {"objectId", handle}};
  auto set =
      co_await session_call(scope.session, "DOM.setFileInputFiles", std::move(params), timeout);
  (void)co_await session_call(scope.session, "Runtime.releaseObject", release_params(handle),
                              timeout);
  if (!set) co_return std::unexpected(std::move(set).error());
  co_return Unit{};
}

Task<Result<Unit>> CdpPage::set_input_payloads(Selector selector, std::vector<FilePayload> files,
                                               Duration timeout) const {
  Json count{{"count", files.size()}};
  CO_TRY(Found found,
         co_await poll_element(*this, selector, ElementQuery(WaitMode::Files, std::move(count)),
                               timeout));
  const Scope& scope = found.hit.scope;
  CO_TRY(std::string handle, co_await element_handle(*this, scope, selector, timeout));
  Json arguments = Json::array();
  arguments.push_back(payload_argument(files));
  Json params{{"functionDeclaration", std::string(kSetFilesFunction)},
              {"objectId", handle},
              {"arguments", std::move(arguments)},
              {"awaitPromise", true}};
  auto set =
      co_await session_call(scope.session, "Runtime.callFunctionOn", std::move(params), timeout);
  (void)co_await session_call(scope.session, "Runtime.releaseObject", release_params(handle),
                              timeout);
  if (!set) co_return std::unexpected(std::move(set).error());
  if (auto thrown = js_error(*set)) co_return std::unexpected(std::move(*thrown));
  co_return Unit{};
}

Task<Result<Unit>> CdpPage::focus(Selector selector, bool blur, Duration timeout) const {
  CO_TRY_VOID(co_await poll_element(
      *this, std::move(selector), ElementQuery(blur ? WaitMode::Blur : WaitMode::Focus), timeout));
  co_return Unit{};
}

Task<Result<Unit>> CdpPage::dispatch_event(Selector selector, std::string type, Json init,
                                           Duration timeout) const {
  Json options{{"type", std::move(type)}, {"init", std::move(init)}};
  CO_TRY_VOID(co_await poll_element(*this, std::move(selector),
                                    ElementQuery(WaitMode::Dispatch, std::move(options)), timeout));
  co_return Unit{};
}

Task<Result<Unit>> CdpPage::scroll_into_view(Selector selector, Duration timeout) const {
  CO_TRY_VOID(
      co_await poll_element(*this, std::move(selector), ElementQuery(WaitMode::Box), timeout));
  co_return Unit{};
}

Task<Result<Unit>> CdpPage::press_on(Selector selector, std::string combination, Duration delay,
                                     Duration timeout) const {
  // The focus comes with the input lock, kept until the last key is up.
  CO_TRY(Found found,
         co_await poll_element(*this, std::move(selector), ElementQuery(WaitMode::Focus), timeout));
  co_return co_await detail::send_combination(*this, combination, delay, found.input, timeout);
}

Task<Result<Unit>> CdpPage::type_on(Selector selector, std::string text, Duration delay,
                                    Duration timeout) const {
  CO_TRY(Found found,
         co_await poll_element(*this, std::move(selector), ElementQuery(WaitMode::Focus), timeout));
  co_return co_await detail::send_text(*this, text, delay, timeout);
}

// ---- reads ------------------------------------------------------------------------------------

Task<Result<Json>> CdpPage::read_element(Selector selector, Json what, Duration timeout) const {
  CO_TRY(Found found,
         co_await poll_element(*this, std::move(selector),
                               ElementQuery(WaitMode::Read, std::move(what)), timeout));
  co_return answer_value(found);
}

Task<Result<bool>> CdpPage::element_state(Selector selector, std::string state,
                                          Duration timeout) const {
  Json options{{"state", std::move(state)}};
  CO_TRY(Found found,
         co_await poll_element(*this, std::move(selector),
                               ElementQuery(WaitMode::State, std::move(options)), timeout));
  const Json value = answer_value(found);
  co_return value.is_boolean() && value.get<bool>();
}

Task<Result<std::size_t>> CdpPage::count(Selector selector, Duration timeout) const {
  CO_TRY(Found found,
         co_await poll_element(*this, std::move(selector), ElementQuery(WaitMode::Count), timeout));
  const Json value = answer_value(found);
  co_return value.is_number_unsigned() ? value.get<std::size_t>() : 0;
}

Task<Result<Json>> CdpPage::all_texts(Selector selector, bool inner, Duration timeout) const {
  Json options{{"inner", inner}};
  CO_TRY(Found found,
         co_await poll_element(*this, std::move(selector),
                               ElementQuery(WaitMode::All, std::move(options)), timeout));
  Json value = answer_value(found);
  if (!value.is_array()) co_return Json::array();
  co_return value;
}

}  // namespace tamberlind::cdp
