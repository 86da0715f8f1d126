// Element waits and the actions built on them. One polling loop, `wait_element`, runs the
// selector engine in the element's frame every 50 ms. The chain of iframes leading there is
// resolved afresh on every poll, so a frame that reloads or appears late is picked up. A failed
// poll only remembers its reason; few conditions end a wait early (an invalid selector, a lost
// browser, a crashed target). Polls that scroll or focus (click, box and editable modes) run under
// the page's input lock, and a click or fill keeps it from the poll that confirms its element to
// the action's last event: actions running at once never interleave their events, nor scroll the
// page under another action's point. Sleeps between polls hold nothing, so waiting stays
// concurrent. Click and box polls also wait in the page until the element's box agrees across a
// new frame and at least a frame's time, so a still element passes on the first poll.
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "cdp/page.hpp"
#include "cdp/page_wait.hpp"
#include "runtime/log.hpp"
#include "runtime/time.hpp"

namespace tamberlind::cdp {
namespace {

using namespace std::chrono_literals;
using runtime::Clock;
using runtime::Unit;

constexpr std::string_view kLogTarget = "tamberlind_cdp::page";

constexpr Duration kPollInterval = 50ms;
// A frame offset that moved by less than this (CSS pixels) between two polls counts as still.
constexpr double kStillTolerance = 1.0;

// The top-left corner of an iframe's content box in its document's viewport, called with the
// iframe as `this`.
constexpr std::string_view kFrameOffsetFunction =
    "function() { const r = this.getBoundingClientRect(); const s = getComputedStyle(this);"
    " return [r.left + this.clientLeft + parseFloat(s.paddingLeft),"
    " r.top + this.clientTop + parseFloat(s.paddingTop)]; }";

// Errors after which polling again cannot help.
bool ends_wait(const Error& e) {
  switch (e.kind()) {
    case ErrorKind::DevTools:
    case ErrorKind::BrowserExited:
    case ErrorKind::TargetCrashed:
    case ErrorKind::SessionGone:
      return true;
    default:
      return false;
  }
}

const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A numeric member, 0 when missing or not a number.
double number(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_number() ? v->get<double>() : 0.0;
}

double number_at(const Json& arr, std::size_t i) {
  return arr.is_array() && i < arr.size() && arr[i].is_number() ? arr[i].get<double>() : 0.0;
}

const std::string* string_member(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

bool is_true(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

using detail::value_of;

std::string js_string(std::string_view text) {
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A plain decimal number (never an exponent), for coordinates written into a script.
std::string decimal(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", std::isfinite(v) && std::abs(v) < 1e15 ? v : 0.0);
  return text;
}

// The iframe element a frame selector names (the first match of any selector the engine reads),
// scrolled into view first when asked.
std::string frame_lookup_script(const std::string& frame_selector, bool scroll) {
  return engine_call(frame_selector, "frame", scroll ? "{\"scroll\":true}" : "{}");
}

// '' when the point (in the frame's parent's viewport) hits the iframe itself, else what covers
// it.
std::string hit_test_script(const std::string& frame_selector, double x, double y) {
  return engine_call(frame_selector, "framehit",
                     "{\"x\":" + decimal(x) + ",\"y\":" + decimal(y) + "}");
}

// The iframe's content-box corner, its frame id, then the handle released: sent together, in
// this order, on the session the iframe element was found in. (Built outside any coroutine:
// GCC 12 misreports string construction inside one.)
std::vector<Connection::Command> frame_probe(const std::string& object_id) {
  std::vector<Connection::Command> commands;
  Json offset_params{{"objectId", object_id},
                     {"functionDeclaration", std::string(kFrameOffsetFunction)},
                     {"returnByValue", true}};
  commands.emplace_back("Runtime.callFunctionOn", std::move(offset_params));
  commands.emplace_back("DOM.describeNode", Json{{"objectId", object_id}});
  commands.emplace_back("Runtime.releaseObject", Json{{"objectId", object_id}});
  return commands;
}

// One iframe crossed on the way to the element: the scope it was found in, and its selector.
struct FrameLink {
  FrameLink(Scope p, std::string s) : parent(std::move(p)), selector(std::move(s)) {}
  Scope parent;
  std::string selector;
};

// The outcome of one poll step: a result, a reason to poll again, or a failure.
template <class T>
struct Step {
  Step() = default;
  static Step retry(std::string why) {
    Step s;
    s.reason = std::move(why);
    return s;
  }
  static Step fail(Error e) {
    Step s;
    s.failure.emplace(std::move(e));
    return s;
  }
  static Step done(T v) {
    Step s;
    s.value.emplace(std::move(v));
    return s;
  }
  // A retry because what was looked for is not in the page at all.
  static Step absent(std::string why) {
    Step s = retry(std::move(why));
    s.missing = true;
    return s;
  }
  std::optional<T> value;
  std::optional<Error> failure;
  std::string reason;
  bool missing = false;
};

// The frames of one poll: the innermost frame's scope and the links crossed to reach it.
struct Frames {
  Frames(Scope s, std::vector<FrameLink> c) : scope(std::move(s)), chain(std::move(c)) {}
  Scope scope;
  std::vector<FrameLink> chain;
};

Task<Step<Frames>> resolve_frames(const CdpPage& page, const std::vector<std::string>& selectors,
                                  bool scroll, Duration timeout) {
  auto main = co_await page.world(page.session_id(), page.target_id(), 0, 0, timeout);
  if (!main) {
    if (ends_wait(main.error())) co_return Step<Frames>::fail(std::move(main).error());
    co_return Step<Frames>::retry("page not ready");
  }
  Scope current = std::move(*main);
  std::vector<FrameLink> chain;
  for (const std::string& frame : selectors) {
    std::string lookup = frame_lookup_script(frame, scroll);
    auto found = co_await page.eval_in(current, std::move(lookup), false, timeout);
    if (!found) {
      Error e = std::move(found).error();
      if (ends_wait(e)) co_return Step<Frames>::fail(std::move(e));
      if (e.kind() == ErrorKind::EvaluateThrew) {
        std::string reason = "invalid frame selector: " + e.text();
        co_return Step<Frames>::fail(Error::not_actionable(frame, std::move(reason)));
      }
      co_return Step<Frames>::retry(e.to_string());
    }
    if (const std::string* invalid = string_member(*found, "value")) {
      co_return Step<Frames>::fail(Error::not_actionable(frame, "invalid frame " + *invalid));
    }
    const std::string* object_id = string_member(*found, "objectId");
    if (!object_id) co_return Step<Frames>::absent("no iframe matches " + frame);

    auto commands = frame_probe(*object_id);
    auto answers = co_await page.browser()->connection().call_batch(std::move(commands),
                                                                    current.session, timeout);
    if (answers.size() < 2 || !answers[0] || !answers[1] || js_error(*answers[0])) {
      co_return Step<Frames>::retry(frame + " went away");
    }
    const Json* node = member(*answers[1], "node");
    const std::string* frame_id = node ? string_member(*node, "frameId") : nullptr;
    if (!frame_id) co_return Step<Frames>::retry(frame + " is not an iframe, or has not loaded");
    const Json* pair = member(*answers[0], "result");
    const Json corner = pair ? value_of(*pair) : Json();
    const double x = current.offset_x + number_at(corner, 0);
    const double y = current.offset_y + number_at(corner, 1);

    // An out-of-process frame is a target with a session of its own; any other frame lives in
    // its parent's process.
    std::string session = page.browser()->session_for_target(*frame_id).value_or(current.session);
    auto world = co_await page.world(std::move(session), *frame_id, x, y, timeout);
    if (!world) {
      if (ends_wait(world.error())) co_return Step<Frames>::fail(std::move(world).error());
      co_return Step<Frames>::retry(frame + ": frame not ready");
    }
    chain.emplace_back(std::move(current), frame);
    current = std::move(*world);
  }
  co_return Step<Frames>::done(Frames(std::move(current), std::move(chain)));
}

// For a stable click point: is any iframe on the way covered there? Empty when none is.
Task<std::string> covered(const CdpPage& page, const std::vector<FrameLink>& chain, double x,
                          double y, Duration timeout) {
  for (const FrameLink& link : chain) {
    std::string script =
        hit_test_script(link.selector, x - link.parent.offset_x, y - link.parent.offset_y);
    auto hit = co_await page.eval_in(link.parent, std::move(script), true, timeout);
    if (!hit) co_return hit.error().to_string();
    const Json value = value_of(std::move(*hit));
    if (!value.is_string()) co_return std::string("frame hit test failed");
    if (!value.get_ref<const std::string&>().empty()) co_return value.get<std::string>();
  }
  co_return std::string();
}

// The value of a fill step's answer once its `ok` is checked.
Result<Json> fill_step(Result<Json> answer, const Selector& selector) {
  return detail::engine_step(std::move(answer), selector, "fill failed");
}

// The engine's fill step for `value` on the element the click check remembered.
std::string fill_call(const std::string& selector_text, const std::string& value) {
  return engine_call(selector_text, "fill", js_string(value));
}

Error timed_out(const Selector& selector, Duration timeout, const std::string& last) {
  std::string reason =
      "timeout after " + std::to_string(runtime::duration_ms(timeout)) + "ms (last: " + last + ")";
  return Error::not_actionable(selector.display(), std::move(reason));
}

// The engine waits in the page until the element's box keeps still across animation frames.
// The iframes on the way are measured once per poll, so an element inside them counts as still
// only once two polls also agree on its frame's offset. Remembers this poll's offset.
bool settled(std::optional<std::array<double, 2>>& previous, std::array<double, 2> offset,
             const std::vector<FrameLink>& chain) {
  if (chain.empty()) return true;
  const bool still = previous && std::abs((*previous)[0] - offset[0]) < kStillTolerance &&
                     std::abs((*previous)[1] - offset[1]) < kStillTolerance;
  previous = offset;
  return still;
}

using detail::Found;

// What a program stuck on an element is waiting for. (Outside the coroutine: see frame_probe.)
void log_wait(const Selector& selector, WaitMode mode) {
  if (!runtime::log_enabled(runtime::Level::Debug)) return;
  const std::string display = selector.display();
  runtime::log(runtime::Level::Debug, kLogTarget, "waiting for element",
               {{"selector", display}, {"mode", wait_mode_name(mode)}});
}

// Whether the mouse is at (x, y) already.
bool mouse_at(const CdpPage& page, double x, double y) {
  CdpPage::InputState& state = *page.input_state();
  std::lock_guard lock(state.mutex);
  return std::abs(state.mouse.x - x) < 0.01 && std::abs(state.mouse.y - y) < 0.01;
}

std::string hit_call(const Selector& selector, double x, double y) {
  Json at{{"x", x}, {"y", y}};
  return engine_call(selector.selector, "hit", at.dump());
}

// Checks in the element's frame that a click point (page coordinates) still hits the element the
// click check remembered: empty when it does, else why not.
Task<std::string> hit_at(const CdpPage& page, const Scope& scope, const Selector& selector,
                         double x, double y, Duration timeout) {
  std::string check = hit_call(selector, x - scope.offset_x, y - scope.offset_y);
  auto hit = co_await page.eval_in(scope, std::move(check), true, timeout);
  if (!hit) co_return hit.error().to_string();
  const Json value = value_of(std::move(*hit));
  if (is_true(value, "ok")) co_return std::string();
  const std::string* reason = string_member(value, "reason");
  co_return reason ? *reason : std::string("hit test failed");
}

// Moves the mouse to a click point, then checks the point there (hover effects may have moved
// the element).
Task<std::string> move_and_hit(const CdpPage& page, const Scope& scope, const Selector& selector,
                               double x, double y, Duration timeout) {
  auto moved = co_await detail::send_move(page, Point(x, y), 1, 0, timeout);
  if (!moved) co_return moved.error().to_string();
  co_return co_await hit_at(page, scope, selector, x, y, timeout);
}

Task<> move_then_tell(const CdpPage& page, Point to, Duration timeout,
                      runtime::OneshotSender<bool> done) {
  auto moved = co_await detail::send_move(page, to, 1, 0, timeout);
  std::move(done).send(moved.has_value());
}

// A click whose mouse is elsewhere moves it to the element before it clicks, and a mouse move
// reaches the page only with its next frame. Started before the click check, which waits a
// frame anyway for the element to keep still, the move lands during that wait instead of
// adding a frame after it. The element's point as it is now comes from the unchecked (forced)
// form of the check; nothing when the mouse is there already or the element is not visible.
// The move's end is told to the receiver.
Task<std::optional<runtime::OneshotReceiver<bool>>> start_move(const CdpPage& page,
                                                               const Scope& scope,
                                                               const std::string& expression,
                                                               Duration timeout) {
  auto probed = co_await page.eval_in(scope, expression, true, timeout);
  if (!probed) co_return std::nullopt;
  const Json v = value_of(std::move(*probed));
  const Json* px = member(v, "x");
  const Json* py = member(v, "y");
  // A hidden element's point is no place to send the mouse to.
  if (!is_true(v, "ok") || !is_true(v, "visible") || !px || !py || !px->is_number() ||
      !py->is_number()) {
    co_return std::nullopt;
  }
  const double x = number(v, "x") + scope.offset_x;
  const double y = number(v, "y") + scope.offset_y;
  if (mouse_at(page, x, y)) co_return std::nullopt;
  auto [sender, receiver] = runtime::oneshot<bool>();
  runtime::spawn("mouse move", move_then_tell(page, Point(x, y), timeout, std::move(sender)));
  co_return std::move(receiver);
}

// The page's input lock is taken by the modes that scroll, focus or remember a target for a
// fill, each poll anew, unless the caller holds it already.
bool takes_input_lock(WaitMode mode) {
  switch (mode) {
    case WaitMode::Click:
    case WaitMode::Box:
    case WaitMode::Editable:
    case WaitMode::Focus:
    case WaitMode::Blur:
      return true;
    default:
      return false;
  }
}

// The engine expression of one poll. (Outside the coroutine: see frame_probe.)
std::string query_expression(const Selector& selector, const ElementQuery& query) {
  if (query.options.is_null() && !query.force) {
    return element_call(selector, wait_mode_name(query.mode));
  }
  Json options = query.options.is_null() ? Json::object() : query.options;
  if (query.force) options["force"] = true;
  return element_call(selector, wait_mode_name(query.mode),
                      options.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string forced_expression(const Selector& selector, ElementQuery query) {
  query.force = true;
  return query_expression(selector, query);
}

// An ambiguous selector's error: the locator as its frames and the engine name it, how many
// elements it matched, and the engine's list of the first of them. (Outside the coroutine: see
// frame_probe.)
Error strict_violation(const Selector& selector, const Json& answer) {
  std::string out = "strict mode violation: ";
  for (const auto& frame : selector.frames) out += "frame_locator(" + js_string(frame) + ").";
  const std::string* locator = string_member(answer, "locator");
  out += locator ? *locator : selector.selector;
  const Json* count = member(answer, "count");
  out +=
      " resolved to " +
      (count && count->is_number_integer() ? std::to_string(count->get<long long>()) : "several") +
      " elements:";
  if (const std::string* matches = string_member(answer, "matches")) out += "\n" + *matches;
  return Error::other(std::move(out));
}

// The user's function called with the matches as one array and the argument last, on the
// document node as `this`. (Outside the coroutine: see frame_probe.)
std::string evaluate_all_function(const std::string& function) {
  return "function(...nodes) { const arg = nodes.pop(); return (" + function + ")(nodes, arg); }";
}

Error went_away(const Selector& selector) {
  return Error::not_actionable(selector.display(), "elements went away");
}

Json own_properties(const std::string& object_id) {
  return Json{{"objectId", object_id}, {"ownProperties", true}};
}

// Runtime.callFunctionOn's parameters: on the document (`nodes[0]`) with the matches and `arg`.
Json evaluate_all_call(const std::string& function, const std::vector<Json>& nodes,
                       std::optional<Json> arg) {
  Json arguments = Json::array();
  for (std::size_t i = 1; i < nodes.size(); ++i) arguments.push_back(Json{{"objectId", nodes[i]}});
  arguments.push_back(Json{{"value", arg ? std::move(*arg) : Json()}});
  return Json{{"functionDeclaration", evaluate_all_function(function)},
              {"objectId", nodes[0]},
              {"arguments", std::move(arguments)},
              {"returnByValue", true},
              {"awaitPromise", true}};
}

std::vector<Connection::Command> per_object(const char* method, const char* key,
                                            const std::vector<Json>& ids) {
  std::vector<Connection::Command> commands;
  commands.reserve(ids.size());
  for (const Json& id : ids) commands.emplace_back(method, Json{{key, id}});
  return commands;
}

}  // namespace

namespace detail {

Json value_of(Json remote) {
  if (remote.is_object()) {
    if (auto it = remote.find("value"); it != remote.end()) return std::move(*it);
  }
  return Json();
}

Result<Json> engine_step(Result<Json> answer, const Selector& selector, const char* what) {
  if (!answer) return std::unexpected(std::move(answer).error());
  Json value = value_of(std::move(*answer));
  if (is_true(value, "ok")) return value;
  const std::string* reason = string_member(value, "reason");
  return std::unexpected(Error::not_actionable(selector.display(), reason ? *reason : what));
}

Task<Result<Found>> poll_element(const CdpPage& page, Selector selector, ElementQuery query,
                                 Duration timeout) {
  const WaitMode mode = query.mode;
  log_wait(selector, mode);
  const auto start = Clock::now();
  std::string last = "never checked";
  const std::string expression = query_expression(selector, query);
  // The click check without its checks: where the element is now, for an early mouse move.
  const std::string probe_expression =
      mode == WaitMode::Click ? forced_expression(selector, query) : std::string();
  const std::shared_ptr<runtime::Mutex> input_lock = page.input_lock();
  runtime::Mutex::Guard input;
  // The innermost frame's offset at the previous poll, for elements inside iframes.
  std::optional<std::array<double, 2>> previous_frame;
  const bool scroll = mode == WaitMode::Click || mode == WaitMode::Box;
  const bool locks = takes_input_lock(mode) && !query.lock_held;
  const bool checks = !query.force;
  const auto& browser = page.browser();

  for (bool first = true;; first = false) {
    input.unlock();  // never held while sleeping
    if (!first) co_await runtime::sleep(kPollInterval);
    if (Clock::now() - start > timeout) {
      co_return std::unexpected(timed_out(selector, timeout, last));
    }
    if (browser->connection_dead())
      co_return std::unexpected(Error::browser_exited(browser->pid()));
    if (locks) {
      // Scrolling while another action checks its point or sends its events would move its
      // element away from the point; and the click and editable checks remember their element
      // for a fill.
      std::optional<runtime::Mutex::Guard> locked = input_lock->try_lock();
      if (!locked) {
        const Duration left = timeout - (Clock::now() - start);
        locked = co_await runtime::with_timeout(input_lock->lock(), left);
        if (!locked) {
          co_return std::unexpected(
              timed_out(selector, timeout, "another action is sending input to the page"));
        }
      }
      input = std::move(*locked);
    }

    auto frames = co_await resolve_frames(page, selector.frames, scroll, timeout);
    if (frames.failure) co_return std::unexpected(std::move(*frames.failure));
    if (frames.missing && (mode == WaitMode::Detached || mode == WaitMode::Hidden)) {
      // An element inside a frame that is not there is neither attached nor visible.
      co_return Found(ElementHit(page.main_scope(), Json::object()), {});
    }
    if (!frames.value) {
      last = std::move(frames.reason);
      continue;
    }
    Scope& scope = frames.value->scope;

    std::optional<runtime::OneshotReceiver<bool>> moving;
    if (first && mode == WaitMode::Click && checks && query.move_mouse) {
      moving = co_await start_move(page, scope, probe_expression, timeout);
    }
    auto evaluated = co_await page.eval_in(scope, expression, true, timeout);
    // The move is part of this poll's input: it ends before the lock can go.
    const bool moved_here = moving && (co_await moving->wait()).value_or(false);
    Json v;
    if (evaluated) {
      v = value_of(std::move(*evaluated));
    } else {
      Error e = std::move(evaluated).error();
      if (ends_wait(e)) co_return std::unexpected(std::move(e));
      // Most often a world whose document is gone: the next poll looks up the new one.
      last = e.to_string();
      continue;
    }
    if (!is_true(v, "ok")) {
      if (is_true(v, "strict")) co_return std::unexpected(strict_violation(selector, v));
      const std::string* reason = string_member(v, "reason");
      last = reason ? *reason : "unknown";
      if (is_true(v, "fatal")) {
        co_return std::unexpected(Error::not_actionable(selector.display(), last));
      }
      continue;
    }
    if (mode == WaitMode::Click && is_true(v, "already")) {
      co_return Found(ElementHit(std::move(scope), Json{{"already", true}}), std::move(input));
    }

    if (scroll && checks &&
        !settled(previous_frame, {scope.offset_x, scope.offset_y}, frames.value->chain)) {
      last = "still moving";
      continue;
    }

    switch (mode) {
      case WaitMode::Click: {
        const double x = number(v, "x") + scope.offset_x;
        const double y = number(v, "y") + scope.offset_y;
        if (checks) {
          std::string obscured = co_await covered(page, frames.value->chain, x, y, timeout);
          if (!obscured.empty()) {
            last = std::move(obscured);
            continue;
          }
          if (query.move_mouse && !mouse_at(page, x, y)) {
            std::string moved = co_await move_and_hit(page, scope, selector, x, y, timeout);
            if (!moved.empty()) {
              last = std::move(moved);
              continue;
            }
          } else if (moved_here) {
            // Moved before the check: its hover effects may have come after the check's frame.
            std::string hit = co_await hit_at(page, scope, selector, x, y, timeout);
            if (!hit.empty()) {
              last = std::move(hit);
              continue;
            }
          }
        }
        Json point{{"x", x}, {"y", y}};
        co_return Found(ElementHit(std::move(scope), std::move(point)), std::move(input));
      }
      case WaitMode::Box: {
        const std::array<double, 4> box{number(v, "x") + scope.offset_x,
                                        number(v, "y") + scope.offset_y, number(v, "width"),
                                        number(v, "height")};
        Json found{{"x", box[0]}, {"y", box[1]}, {"width", box[2]}, {"height", box[3]}};
        // Held for this poll's scrolling only.
        co_return Found(ElementHit(std::move(scope), std::move(found)), {});
      }
      default:
        co_return Found(ElementHit(std::move(scope), std::move(v)), std::move(input));
    }
  }
}

}  // namespace detail

std::string_view wait_mode_name(WaitMode m) {
  switch (m) {
    case WaitMode::Attached:
      return "attached";
    case WaitMode::Visible:
      return "visible";
    case WaitMode::Click:
      return "click";
    case WaitMode::Box:
      return "box";
    case WaitMode::Rect:
      return "rect";
    case WaitMode::Editable:
      return "editable";
    case WaitMode::Focus:
      return "focus";
    case WaitMode::Blur:
      return "blur";
    case WaitMode::Select:
      return "select";
    case WaitMode::Files:
      return "files";
    case WaitMode::Read:
      return "read";
    case WaitMode::State:
      return "state";
    case WaitMode::Count:
      return "count";
    case WaitMode::All:
      return "all";
    case WaitMode::Dispatch:
      return "dispatch";
    case WaitMode::Detached:
      return "detached";
    case WaitMode::Hidden:
      return "hidden";
  }
  return "attached";
}

Task<Result<ElementHit>> CdpPage::wait_element(Selector selector, WaitMode mode,
                                               Duration timeout) const {
  return wait_element(std::move(selector), ElementQuery(mode), timeout);
}

Task<Result<ElementHit>> CdpPage::wait_element(Selector selector, ElementQuery query,
                                               Duration timeout) const {
  auto found = co_await detail::poll_element(*this, std::move(selector), std::move(query), timeout);
  if (!found) co_return std::unexpected(std::move(found).error());
  co_return std::move(found->hit);
}

Task<Result<Scope>> CdpPage::click_in_scope(Selector selector, Duration timeout) const {
  auto found = co_await detail::poll_element(*this, std::move(selector),
                                             ElementQuery(WaitMode::Click), timeout);
  if (!found) co_return std::unexpected(std::move(found).error());
  const Point at(number(found->hit.value, "x"), number(found->hit.value, "y"));
  CO_TRY_VOID(co_await detail::send_click(*this, at, ClickOptions(), found->input, timeout));
  co_return std::move(found->hit.scope);
}

Task<Result<Unit>> CdpPage::click(Selector selector, Duration timeout) const {
  auto scope = co_await click_in_scope(std::move(selector), timeout);
  if (!scope) co_return std::unexpected(std::move(scope).error());
  co_return Unit{};
}

Task<Result<Unit>> CdpPage::fill(Selector selector, std::string value, Duration timeout) const {
  // The field is focused, not clicked: typing needs no pointer, so neither a still box nor a
  // clear hit point, and a fill costs a few round trips rather than a frame. The engine
  // remembers the checked element as its target; the input lock that comes with the check is
  // held until the change is signalled, so no other action moves the focus or the target in
  // between.
  auto found =
      co_await detail::poll_element(*this, selector, ElementQuery(WaitMode::Editable), timeout);
  if (!found) co_return std::unexpected(std::move(found).error());
  const Scope& scope = found->hit.scope;

  // Either sets the value at once (controls that ignore typing) or readies the element for it.
  std::string prepare = fill_call(selector.selector, value);
  auto prepared = fill_step(co_await eval_in(scope, std::move(prepare), true, timeout), selector);
  if (!prepared) co_return std::unexpected(std::move(prepared).error());
  if (is_true(*prepared, "done")) co_return Unit{};

  Json text{{"text", std::move(value)}};
  auto typed = co_await session_call(scope.session, "Input.insertText", std::move(text), timeout);
  if (!typed) co_return std::unexpected(std::move(typed).error());
  std::string change = engine_call(selector.selector, "changed");
  auto changed = fill_step(co_await eval_in(scope, std::move(change), true, timeout), selector);
  if (!changed) co_return std::unexpected(std::move(changed).error());
  co_return Unit{};
}

Task<Result<Json>> CdpPage::wait_for_selector(Selector selector, Duration timeout,
                                              WaitMode mode) const {
  auto hit = co_await wait_element(std::move(selector), mode, timeout);
  if (!hit) co_return std::unexpected(std::move(hit).error());
  co_return std::move(hit->value);
}

Task<Result<std::optional<std::string>>> CdpPage::text_content(Selector selector,
                                                               Duration timeout) const {
  auto hit = co_await wait_element(std::move(selector), WaitMode::Attached, timeout);
  if (!hit) co_return std::unexpected(std::move(hit).error());
  const std::string* text = string_member(hit->value, "text");
  if (!text) co_return std::optional<std::string>();
  co_return std::optional<std::string>(*text);
}

Task<Result<std::optional<Json>>> CdpPage::bounding_box(Selector selector, Duration timeout) const {
  auto hit = co_await wait_element(std::move(selector), WaitMode::Rect, timeout);
  if (!hit) co_return std::unexpected(std::move(hit).error());
  const Json* box = member(hit->value, "box");
  if (!box || !box->is_object()) co_return std::optional<Json>();
  Json found{{"x", number(*box, "x") + hit->scope.offset_x},
             {"y", number(*box, "y") + hit->scope.offset_y},
             {"width", number(*box, "width")},
             {"height", number(*box, "height")}};
  co_return std::optional<Json>(std::move(found));
}

Task<Result<Json>> CdpPage::evaluate_on(Selector selector, std::string function,
                                        std::optional<Json> arg, Duration timeout) const {
  auto hit = co_await wait_element(selector, WaitMode::Attached, timeout);
  if (!hit) co_return std::unexpected(std::move(hit).error());
  const Scope& scope = hit->scope;
  std::string lookup = element_call(selector, "element");
  auto element = co_await eval_in(scope, std::move(lookup), false, timeout);
  if (!element) co_return std::unexpected(std::move(element).error());
  const std::string* engine_handle = string_member(*element, "objectId");
  const std::string* subtype = string_member(*element, "subtype");
  if (!engine_handle || !subtype || *subtype != "node") {
    co_return std::unexpected(Error::not_actionable(selector.display(), "element went away"));
  }
  const std::string isolated_id = *engine_handle;

  // The user's function runs in the page's own world, where the page's globals are: the node is
  // looked up again there by its backend id.
  Json describe_params{{"objectId", isolated_id}};
  auto described =
      co_await session_call(scope.session, "DOM.describeNode", std::move(describe_params), timeout);
  // The engine's handle is not needed past this point; it would otherwise live as long as the
  // world.
  Json release_isolated{{"objectId", isolated_id}};
  (void)co_await session_call(scope.session, "Runtime.releaseObject", std::move(release_isolated),
                              timeout);
  if (!described) co_return std::unexpected(std::move(described).error());
  const Json* node = member(*described, "node");
  const Json* backend = node ? member(*node, "backendNodeId") : nullptr;
  if (!backend || !backend->is_number_integer()) {
    co_return std::unexpected(Error::other("DOM.describeNode: no backendNodeId"));
  }
  Json resolve_params{{"backendNodeId", *backend}};
  auto resolved =
      co_await session_call(scope.session, "DOM.resolveNode", std::move(resolve_params), timeout);
  if (!resolved) co_return std::unexpected(std::move(resolved).error());
  const Json* object = member(*resolved, "object");
  const std::string* handle_ptr = object ? string_member(*object, "objectId") : nullptr;
  if (!handle_ptr) co_return std::unexpected(Error::other("DOM.resolveNode: no objectId"));
  const std::string handle = *handle_ptr;

  Json arguments = Json::array();
  arguments.push_back(Json{{"objectId", handle}});
  if (arg) arguments.push_back(Json{{"value", std::move(*arg)}});
  Json call_params{{"functionDeclaration", std::move(function)},
                   {"objectId", handle},
                   {"arguments", std::move(arguments)},
                   {"returnByValue", true},
                   {"awaitPromise", true}};
  auto called = co_await session_call(scope.session, "Runtime.callFunctionOn",
                                      std::move(call_params), timeout);
  Json release_params{{"objectId", handle}};
  (void)co_await session_call(scope.session, "Runtime.releaseObject", std::move(release_params),
                              timeout);
  if (!called) co_return std::unexpected(std::move(called).error());
  if (auto thrown = js_error(*called)) co_return std::unexpected(std::move(*thrown));
  const Json* result = member(*called, "result");
  co_return result ? value_of(*result) : Json();
}

Task<Result<Json>> CdpPage::evaluate_all(Selector selector, std::string function,
                                         std::optional<Json> arg, Duration timeout) const {
  // The frame is found as a count finds it: at once, whatever matches.
  auto hit = co_await wait_element(selector, WaitMode::Count, timeout);
  if (!hit) co_return std::unexpected(std::move(hit).error());
  const Scope& scope = hit->scope;
  // The engine's array holds the document first, then the matches; each node is looked up again
  // in the page's own world by its backend id, all in a few batches whatever their number.
  std::string lookup = engine_call(selector.selector, "elements");
  auto array = co_await eval_in(scope, std::move(lookup), false, timeout);
  if (!array) co_return std::unexpected(std::move(array).error());
  const std::string* array_id = string_member(*array, "objectId");
  if (!array_id) co_return std::unexpected(Error::other("the selector engine gave no elements"));
  std::vector<Json> isolated;  // every handle made in the engine's world, to release
  isolated.emplace_back(*array_id);
  auto properties = co_await session_call(scope.session, "Runtime.getProperties",
                                          own_properties(*array_id), timeout);
  std::vector<Json> nodes;
  if (properties) {
    const Json* list = member(*properties, "result");
    for (const Json& p : list && list->is_array() ? *list : Json::array()) {
      const std::string* name = string_member(p, "name");
      const Json* value = member(p, "value");
      const std::string* id = value ? string_member(*value, "objectId") : nullptr;
      if (!name || !id || name->empty() || !std::isdigit(static_cast<unsigned char>((*name)[0]))) {
        continue;
      }
      nodes.resize(std::max(nodes.size(), std::stoul(*name) + 1));
      nodes[std::stoul(*name)] = *id;
      isolated.emplace_back(*id);
    }
  }
  auto described = co_await browser()->connection().call_batch(
      per_object("DOM.describeNode", "objectId", nodes), scope.session, timeout);
  std::vector<Json> backend;
  for (auto& d : described) {
    const Json* node = d ? member(*d, "node") : nullptr;
    const Json* id = node ? member(*node, "backendNodeId") : nullptr;
    if (id && id->is_number_integer()) backend.push_back(*id);
  }
  (void)co_await browser()->connection().call_batch(
      per_object("Runtime.releaseObject", "objectId", isolated), scope.session, timeout);
  if (!properties) co_return std::unexpected(std::move(properties).error());
  if (backend.empty() || backend.size() != nodes.size()) {
    co_return std::unexpected(went_away(selector));
  }
  auto resolved = co_await browser()->connection().call_batch(
      per_object("DOM.resolveNode", "backendNodeId", backend), scope.session, timeout);
  std::vector<Json> own;
  for (auto& r : resolved) {
    const Json* object = r ? member(*r, "object") : nullptr;
    const std::string* id = object ? string_member(*object, "objectId") : nullptr;
    if (id) own.emplace_back(*id);
  }
  Result<Json> called = std::unexpected(went_away(selector));
  if (own.size() == backend.size()) {
    called = co_await session_call(scope.session, "Runtime.callFunctionOn",
                                   evaluate_all_call(function, own, std::move(arg)), timeout);
  }
  (void)co_await browser()->connection().call_batch(
      per_object("Runtime.releaseObject", "objectId", own), scope.session, timeout);
  if (!called) co_return std::unexpected(std::move(called).error());
  if (auto thrown = js_error(*called)) co_return std::unexpected(std::move(*thrown));
  const Json* result = member(*called, "result");
  co_return result ? value_of(*result) : Json();
}

}  // namespace tamberlind::cdp
