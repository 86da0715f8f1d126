// What the page driver's element files share (page_elements.cpp, page_actions.cpp,
// page_input.cpp): the element wait every element operation runs, and the input steps that
// actions send once they hold the page's input lock.
#pragma once

#include <optional>
#include <string>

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

// Input steps, sent with the input lock held (page_input.cpp). Each keeps the page's input
// state (held modifiers and keys, mouse position and buttons) up to date.
// Moves the mouse to `to` in `steps` even steps, then presses and releases per `options`.
Task<Result<runtime::Unit>> send_click(const CdpPage& page, Point at, const ClickOptions& options,
                                       Duration timeout);
Task<Result<runtime::Unit>> send_move(const CdpPage& page, Point to, int steps,
                                      std::uint8_t extra_modifiers, Duration timeout);
Task<Result<runtime::Unit>> send_button(const CdpPage& page, MouseButton button, bool down,
                                        int click_count, Duration timeout);
Task<Result<runtime::Unit>> send_combination(const CdpPage& page, const std::string& combination,
                                             Duration delay, Duration timeout);
Task<Result<runtime::Unit>> send_text(const CdpPage& page, const std::string& text, Duration delay,
                                      Duration timeout);

// The `value` member of an evaluation's remote object; null when absent.
Json value_of(Json remote);
// `NotActionable` for the element with the engine's failure reason, when an engine answer is
// not `ok`; the answer's value otherwise.
Result<Json> engine_step(Result<Json> answer, const Selector& selector, const char* what);

}  // namespace tamberlind::cdp::detail
