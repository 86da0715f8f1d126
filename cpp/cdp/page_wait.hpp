// What the page driver's element files share (page_elements.cpp, page_actions.cpp,
// page_input.cpp): the element wait every element operation runs, and the input steps that
// actions send once they hold the page's input lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cdp/page.hpp"

namespace tamberlind::cdp::detail {

// What an element wait found. For the modes that take the page's input lock (click, box,
// editable, focus, blur) it comes with the lock, held since the poll that confirmed the
// element: no other action's input, focus or scrolling lands between that check and the events
// sent to it.
struct Found {
  Found(ElementHit h, runtime::Mutex::Guard g) : hit(std::move(h)), input(std::move(g)) {}
  ElementHit hit;
  runtime::Mutex::Guard input;
};

// The one element wait (page_elements.cpp): polls the engine in `query.mode` every 50 ms until
// the element passes, the check fails for good or `timeout` runs out. Click mode also waits
// until the element's box and its frames keep still and nothing covers the point, unless
// `query.force`; its hit value is the point in page coordinates (`{x, y}`), or `{already: true}`
// when a check found the checkbox in the wanted state.
Task<Result<Found>> poll_element(const CdpPage& page, Selector selector, ElementQuery query,
                                 Duration timeout);

// The page's input lock within `timeout`, for input that targets no element (the keyboard and
// the mouse); an error naming what waited when another action kept it that long.
Task<Result<runtime::Mutex::Guard>> lock_input(const CdpPage& page, Duration timeout);

// Input an action holds down across a suspension point (a delayed click's button, a delayed
// press's keys, a drag's button) and what lets it go. Destroyed while still holding (the action
// failed there, or was cut short: cancelled, its frame destroyed at that point), it builds the
// commands that let go at once and hands them, with the action's input lock, to a task of its
// own that nothing cancels: the lock stays taken until they are sent, so no other input reaches
// the page while something is still held down.
class HeldInput {
 public:
  using Release = std::function<std::vector<Connection::Command>()>;
  // `lock`: the input lock the action holds (empty: the letting go waits for it).
  HeldInput(const CdpPage& page, runtime::Mutex::Guard& lock) : page_(page), lock_(&lock) {}
  HeldInput(const HeldInput&) = delete;
  HeldInput& operator=(const HeldInput&) = delete;
  ~HeldInput();
  // From now on, `release` builds the commands that let go of what the action holds, updating
  // the page's input state as it does.
  void hold(Release release) { release_ = std::move(release); }
  // The action lets go itself, with commands it sends right away (before its next suspension).
  void let_go() { release_ = nullptr; }
  // Lets go now: `release`'s commands, each sent and answered before the next (some reach the
  // renderer, some only the browser, so a batch would not keep their order).
  Task<Result<runtime::Unit>> release_now(Duration timeout);

 private:
  CdpPage page_;
  runtime::Mutex::Guard* lock_;
  Release release_;
  std::vector<Connection::Command> pending_;  // `release_now`'s commands not yet sent
};

// The command that lets `button` go where the mouse is, with the input state updated.
Connection::Command button_release(const CdpPage& page, MouseButton button);

// Input steps, sent with the input lock held (page_input.cpp); `lock` is that lock's guard, for
// the steps that hold something down across a delay. Each keeps the page's input state (held
// modifiers and keys, mouse position and buttons) up to date.
// Moves the mouse to `to` in `steps` even steps, then presses and releases per `options`.
Task<Result<runtime::Unit>> send_click(const CdpPage& page, Point at, const ClickOptions& options,
                                       runtime::Mutex::Guard& lock, Duration timeout);
Task<Result<runtime::Unit>> send_move(const CdpPage& page, Point to, int steps,
                                      std::uint8_t extra_modifiers, Duration timeout);
Task<Result<runtime::Unit>> send_button(const CdpPage& page, MouseButton button, bool down,
                                        int click_count, Duration timeout);
Task<Result<runtime::Unit>> send_combination(const CdpPage& page, const std::string& combination,
                                             Duration delay, runtime::Mutex::Guard& lock,
                                             Duration timeout);
Task<Result<runtime::Unit>> send_text(const CdpPage& page, const std::string& text, Duration delay,
                                      Duration timeout);

// The `value` member of an evaluation's remote object; null when absent.
Json value_of(Json remote);
// `NotActionable` for the element with the engine's failure reason, when an engine answer is
// not `ok`; the answer's value otherwise.
Result<Json> engine_step(Result<Json> answer, const Selector& selector, const char* what);

}  // namespace tamberlind::cdp::detail
