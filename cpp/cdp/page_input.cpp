// The keyboard and the mouse: input events sent on the page's own session (which takes input
// for all its frames), under the page's input lock so that no other action's events land in
// between. The page keeps what a real keyboard and mouse would: held modifier keys (they apply
// to later keys and clicks), the keys held down, the mouse's position and its held buttons.
// Events that need no pause between them go out together in one batch, which the renderer
// handles in order.
#include <algorithm>
#include <cmath>

#include "cdp/page.hpp"
#include "cdp/page_wait.hpp"
#include "runtime/time.hpp"

namespace tamberlind::cdp {
namespace {

using runtime::Unit;
using Command = Connection::Command;

// Sends `commands` as one batch on the page's session; the first failure, if any.
Task<Result<Unit>> send(const CdpPage& page, std::vector<Command> commands, Duration timeout) {
  if (commands.empty()) co_return Unit{};
  auto answers = co_await page.pipeline(std::move(commands), timeout);
  for (auto& answer : answers) {
    if (!answer) co_return std::unexpected(std::move(answer).error());
  }
  co_return Unit{};
}

// The button a mouse move reports: the first one held, as a drag needs.
std::string_view held_button(int buttons) {
  for (MouseButton b : {MouseButton::Left, MouseButton::Right, MouseButton::Middle,
                        MouseButton::Back, MouseButton::Forward}) {
    if ((buttons & button_bit(b)) != 0) return button_name(b);
  }
  return "none";
}

Command mouse_event(std::string_view type, Point at, std::string_view button, int buttons,
                    int click_count, std::uint8_t modifiers) {
  Json params{{"type", type},          {"x", at.x},          {"y", at.y},
              {"button", button},      {"buttons", buttons}, {"clickCount", click_count},
              {"modifiers", modifiers}};
  return Command("Input.dispatchMouseEvent", std::move(params));
}

// The input state's current modifiers, position and buttons.
struct Snapshot {
  std::uint8_t modifiers;
  Point mouse;
  int buttons;
};
Snapshot snapshot(CdpPage::InputState& state) {
  std::lock_guard lock(state.mutex);
  return {state.modifiers, state.mouse, state.buttons};
}

Json wheel_params(const Snapshot& now, double delta_x, double delta_y) {
  return Json{{"type", "mouseWheel"},   {"x", now.mouse.x},          {"y", now.mouse.y},
              {"deltaX", delta_x},      {"deltaY", delta_y},         {"button", "none"},
              {"buttons", now.buttons}, {"modifiers", now.modifiers}};
}

// Moves from `from` to `to` in `steps` even steps; the last lands on `to` exactly.
std::vector<Command> moves(Point from, Point to, int steps, int buttons, std::uint8_t modifiers) {
  std::vector<Command> commands;
  steps = std::max(1, steps);
  for (int i = 1; i <= steps; ++i) {
    const double f = static_cast<double>(i) / steps;
    const Point at(from.x + (to.x - from.x) * f, from.y + (to.y - from.y) * f);
    commands.push_back(mouse_event("mouseMoved", i == steps ? to : at, held_button(buttons),
                                   buttons, 0, modifiers));
  }
  return commands;
}

Command key_command(Json params) {
  return Command("Input.dispatchKeyEvent", std::move(params));
}

// Presses (or releases) one key and updates the held modifiers and keys; the event to send.
Command key_transition(CdpPage::InputState& state, const KeyDefinition& key, bool down) {
  std::lock_guard lock(state.mutex);
  const std::uint8_t bit = modifier_bit(key.key);
  auto held = std::find(state.pressed.begin(), state.pressed.end(), key.code);
  if (down) {
    const bool repeat = held != state.pressed.end();
    if (!repeat) state.pressed.push_back(key.code);
    state.modifiers |= bit;
    return key_command(key_down_event(key, state.modifiers, repeat));
  }
  if (held != state.pressed.end()) state.pressed.erase(held);
  state.modifiers &= static_cast<std::uint8_t>(~bit);
  return key_command(key_up_event(key, state.modifiers));
}

Json text_params(std::string text) {
  return Json{{"text", std::move(text)}};
}

bool shift_held(CdpPage::InputState& state) {
  std::lock_guard lock(state.mutex);
  return (state.modifiers & kShift) != 0;
}

// The key events of a combination (with the held modifiers at the time of the call): the
// downs, then the ups in reverse order. Updates the input state as it goes.
Result<std::pair<std::vector<Command>, std::vector<Command>>> combination_events(
    CdpPage::InputState& state, const std::string& text) {
  std::string error;
  auto combination = parse_combination(text, &error, shift_held(state) ? kShift : 0);
  if (!combination) return std::unexpected(Error::other(std::move(error)));
  std::vector<Command> downs;
  std::vector<Command> ups;
  for (const KeyDefinition& key : combination->keys)
    downs.push_back(key_transition(state, key, true));
  for (auto it = combination->keys.rbegin(); it != combination->keys.rend(); ++it) {
    ups.push_back(key_transition(state, *it, false));
  }
  return std::pair(std::move(downs), std::move(ups));
}

Result<KeyDefinition> single_key(CdpPage::InputState& state, const std::string& name) {
  auto key = find_key(name, shift_held(state));
  if (!key) return std::unexpected(Error::other("unknown key: \"" + name + "\""));
  return std::move(*key);
}

// The characters of a UTF-8 text, one code point each (bad bytes as they come).
std::vector<std::string> characters(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t n = lead < 0x80         ? 1
                          : lead >> 5 == 0x6  ? 2
                          : lead >> 4 == 0xe  ? 3
                          : lead >> 3 == 0x1e ? 4
                                              : 1;
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

namespace detail {

namespace {

// Sends `commands` one after another, each answered before the next goes (some reach the
// renderer, some only the browser: a batch would not keep their order); every one is sent even
// when an earlier one fails. The first failure.
Task<Result<Unit>> send_each(const CdpPage& page, std::vector<Command> commands, Duration timeout) {
  Result<Unit> outcome = Unit{};
  for (auto& command : commands) {
    std::vector<Command> one;
    one.push_back(std::move(command));
    auto sent = co_await send(page, std::move(one), timeout);
    if (!sent && outcome) outcome = std::move(sent);
  }
  co_return outcome;
}

// The letting go of input an action left held, under the action's own input lock when it had
// one. Its own task: whatever cancelled the action does not reach it.
Task<> send_release(CdpPage page, runtime::Mutex::Guard lock, std::vector<Command> commands) {
  constexpr Duration kLimit = std::chrono::seconds(30);
  if (!lock) {
    auto taken = co_await lock_input(page, kLimit);
    if (!taken) co_return;
    lock = std::move(*taken);
  }
  (void)co_await send_each(page, std::move(commands), kLimit);
}

}  // namespace

HeldInput::~HeldInput() {
  // Built now, while the action's state is still here; sent by a task of their own.
  std::vector<Command> commands = release_ ? release_() : std::move(pending_);
  if (commands.empty()) return;
  runtime::spawn("input release", send_release(page_, std::move(*lock_), std::move(commands)));
}

Task<Result<Unit>> HeldInput::release_now(Duration timeout) {
  if (release_) pending_ = std::exchange(release_, nullptr)();
  Result<Unit> outcome = Unit{};
  while (!pending_.empty()) {
    // Taken off the list as it is queued (as the send starts, before anything can cancel it):
    // if this is cut short, the destructor sends only what is left.
    std::vector<Command> one;
    one.push_back(std::move(pending_.front()));
    pending_.erase(pending_.begin());
    auto sent = co_await send(page_, std::move(one), timeout);
    if (!sent && outcome) outcome = std::move(sent);
  }
  co_return outcome;
}

Command button_release(const CdpPage& page, MouseButton button) {
  CdpPage::InputState& state = *page.input_state();
  std::lock_guard lock(state.mutex);
  state.buttons &= ~button_bit(button);
  return mouse_event("mouseReleased", state.mouse, button_name(button), state.buttons, 1,
                     state.modifiers);
}

Task<Result<runtime::Mutex::Guard>> lock_input(const CdpPage& page, Duration timeout) {
  const std::shared_ptr<runtime::Mutex>& lock = page.input_lock();
  if (auto guard = lock->try_lock()) co_return std::move(*guard);
  auto guard = co_await runtime::with_timeout(lock->lock(), timeout);
  if (!guard) {
    co_return std::unexpected(Error::timeout("the page's input (another action is sending input)",
                                             runtime::duration_ms(timeout)));
  }
  co_return std::move(*guard);
}

Task<Result<Unit>> send_move(const CdpPage& page, Point to, int steps, std::uint8_t extra_modifiers,
                             Duration timeout) {
  CdpPage::InputState& state = *page.input_state();
  const Snapshot now = snapshot(state);
  auto commands = moves(now.mouse, to, steps, now.buttons,
                        static_cast<std::uint8_t>(now.modifiers | extra_modifiers));
  {
    std::lock_guard lock(state.mutex);
    state.mouse = to;
  }
  // One at a time, each acknowledged before the next, as a hand moves: moves sent as one batch
  // reach the page as one coalesced `mousemove`, and drawing, sliders and drag previews need
  // every step.
  for (auto& command : commands) {
    std::vector<Command> one;
    one.push_back(std::move(command));
    if (auto sent = co_await send(page, std::move(one), timeout); !sent) co_return sent;
  }
  co_return Unit{};
}

Task<Result<Unit>> send_button(const CdpPage& page, MouseButton button, bool down, int click_count,
                               Duration timeout) {
  CdpPage::InputState& state = *page.input_state();
  Command event("", Json());
  {
    std::lock_guard lock(state.mutex);
    if (down) {
      state.buttons |= button_bit(button);
    } else {
      state.buttons &= ~button_bit(button);
    }
    event = mouse_event(down ? "mousePressed" : "mouseReleased", state.mouse, button_name(button),
                        state.buttons, click_count, state.modifiers);
  }
  std::vector<Command> commands;
  commands.push_back(std::move(event));
  co_return co_await send(page, std::move(commands), timeout);
}

Task<Result<Unit>> send_click(const CdpPage& page, Point at, const ClickOptions& options,
                              runtime::Mutex::Guard& lock, Duration timeout) {
  CdpPage::InputState& state = *page.input_state();
  const Snapshot now = snapshot(state);
  const auto modifiers = static_cast<std::uint8_t>(now.modifiers | options.modifiers);
  const int bit = button_bit(options.button);
  const std::string_view name = button_name(options.button);
  {
    std::lock_guard lock(state.mutex);
    state.mouse = at;
  }
  // A double click is two presses and releases, the second with a click count of 2, as a
  // user's would be: the page sees two clicks and a dblclick.
  std::vector<Command> batch = moves(at, at, 1, now.buttons, modifiers);
  const int clicks = std::max(1, options.click_count);
  for (int i = 1; i <= clicks; ++i) {
    batch.push_back(mouse_event("mousePressed", at, name, now.buttons | bit, i, modifiers));
    Command release = mouse_event("mouseReleased", at, name, now.buttons & ~bit, i, modifiers);
    if (options.delay > Duration::zero()) {
      HeldInput held(page, lock);
      held.hold([release] { return std::vector<Command>{release}; });
      CO_TRY_VOID(co_await send(page, std::move(batch), timeout));
      batch.clear();
      co_await runtime::sleep(options.delay);
      held.let_go();  // the release goes out with the next send, before any suspension
    }
    batch.push_back(std::move(release));
  }
  co_return co_await send(page, std::move(batch), timeout);
}

Task<Result<Unit>> send_combination(const CdpPage& page, const std::string& combination,
                                    Duration delay, runtime::Mutex::Guard& lock, Duration timeout) {
  CO_TRY(auto events, combination_events(*page.input_state(), combination));
  auto& [downs, ups] = events;
  if (delay > Duration::zero()) {
    HeldInput held(page, lock);
    held.hold([ups] { return ups; });
    CO_TRY_VOID(co_await send(page, std::move(downs), timeout));
    co_await runtime::sleep(delay);
    co_return co_await held.release_now(timeout);
  }
  downs.insert(downs.end(), std::make_move_iterator(ups.begin()),
               std::make_move_iterator(ups.end()));
  co_return co_await send(page, std::move(downs), timeout);
}

Task<Result<Unit>> send_text(const CdpPage& page, const std::string& text, Duration delay,
                             Duration timeout) {
  CdpPage::InputState& state = *page.input_state();
  std::vector<Command> batch;
  for (const std::string& ch : characters(text)) {
    // A character some key types is typed with that key (Shift as it needs, without holding
    // it: the key's own shifted value); any other is inserted as text.
    auto key = find_key(ch);
    if (key && key->text == (ch == "\n" ? "\r" : ch)) {
      batch.push_back(key_transition(state, *key, true));
      batch.push_back(key_transition(state, *key, false));
    } else {
      batch.emplace_back("Input.insertText", text_params(ch));
    }
    if (delay > Duration::zero()) {
      CO_TRY_VOID(co_await send(page, std::move(batch), timeout));
      batch.clear();
      co_await runtime::sleep(delay);
    }
  }
  co_return co_await send(page, std::move(batch), timeout);
}

}  // namespace detail

// ---- the page's keyboard and mouse ------------------------------------------------------------

Task<Result<Unit>> CdpPage::key_down(std::string key, Duration timeout) const {
  CO_TRY(auto guard, co_await detail::lock_input(*this, timeout));
  CO_TRY(KeyDefinition found, single_key(*input_state_, key));
  std::vector<Command> commands;
  commands.push_back(key_transition(*input_state_, found, true));
  co_return co_await send(*this, std::move(commands), timeout);
}

Task<Result<Unit>> CdpPage::key_up(std::string key, Duration timeout) const {
  CO_TRY(auto guard, co_await detail::lock_input(*this, timeout));
  CO_TRY(KeyDefinition found, single_key(*input_state_, key));
  std::vector<Command> commands;
  commands.push_back(key_transition(*input_state_, found, false));
  co_return co_await send(*this, std::move(commands), timeout);
}

Task<Result<Unit>> CdpPage::key_press(std::string combination, Duration delay,
                                      Duration timeout) const {
  CO_TRY(auto guard, co_await detail::lock_input(*this, timeout));
  co_return co_await detail::send_combination(*this, combination, delay, guard, timeout);
}

Task<Result<Unit>> CdpPage::type_text(std::string text, Duration delay, Duration timeout) const {
  CO_TRY(auto guard, co_await detail::lock_input(*this, timeout));
  co_return co_await detail::send_text(*this, text, delay, timeout);
}

Task<Result<Unit>> CdpPage::insert_text(std::string text, Duration timeout) const {
  CO_TRY(auto guard, co_await detail::lock_input(*this, timeout));
  CO_TRY_VOID(co_await call("Input.insertText", text_params(std::move(text)), timeout));
  co_return Unit{};
}

Task<Result<Unit>> CdpPage::mouse_move(Point to, int steps, Duration timeout) const {
  CO_TRY(auto guard, co_await detail::lock_input(*this, timeout));
  co_return co_await detail::send_move(*this, to, steps, 0, timeout);
}

Task<Result<Unit>> CdpPage::mouse_down(MouseButton button, int click_count,
                                       Duration timeout) const {
  CO_TRY(auto guard, co_await detail::lock_input(*this, timeout));
  co_return co_await detail::send_button(*this, button, true, click_count, timeout);
}

Task<Result<Unit>> CdpPage::mouse_up(MouseButton button, int click_count, Duration timeout) const {
  CO_TRY(auto guard, co_await detail::lock_input(*this, timeout));
  co_return co_await detail::send_button(*this, button, false, click_count, timeout);
}

Task<Result<Unit>> CdpPage::mouse_click(Point at, ClickOptions options, Duration timeout) const {
  CO_TRY(auto guard, co_await detail::lock_input(*this, timeout));
  co_return co_await detail::send_click(*this, at, options, guard, timeout);
}

Task<Result<Unit>> CdpPage::mouse_wheel(double delta_x, double delta_y, Duration timeout) const {
  CO_TRY(auto guard, co_await detail::lock_input(*this, timeout));
  Json params = wheel_params(snapshot(*input_state_), delta_x, delta_y);
  CO_TRY_VOID(co_await call("Input.dispatchMouseEvent", std::move(params), timeout));
  co_return Unit{};
}

}  // namespace tamberlind::cdp
