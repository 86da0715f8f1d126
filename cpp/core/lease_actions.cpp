// The lease's element actions and reads, keyboard and mouse: each forwards to the page driver
// with the call's time limit, or the engine's `action_timeout`.
#include "core/pool.hpp"
#include "core/pool_inner.hpp"

namespace tamberlind::core {

using runtime::Unit;

// The selector is taken by value, so it lives in the coroutine's frame while the task is
// suspended; the lease itself is reached through this and must outlive the task. A moved-from
// lease has a null impl_ and must not be used.
Task<Result<Unit>> PageLease::click(cdp::Selector selector, cdp::ClickOptions options,
                                    Limit timeout) const {
  // limit() replaces only an absent timeout: 2 s stays 2 s and an explicit zero stays zero, while
  // none becomes the configured action_timeout, 10 s by default. lift carries the page's result or
  // error over into the pool's Result.
  co_return lift(co_await impl_->page.click(std::move(selector), options, limit(timeout)));
}

Task<Result<Unit>> PageLease::hover(cdp::Selector selector, cdp::ClickOptions options,
                                    Limit timeout) const {
  co_return lift(co_await impl_->page.hover(std::move(selector), options, limit(timeout)));
}

Task<Result<Unit>> PageLease::tap(cdp::Selector selector, cdp::ClickOptions options,
                                  Limit timeout) const {
  co_return lift(co_await impl_->page.tap(std::move(selector), options, limit(timeout)));
}

// The optional is forwarded as it is, not unwrapped to a default, which keeps a call without an
// argument distinct from one that passes JSON null.
Task<Result<cdp::Json>> PageLease::evaluate_all(cdp::Selector selector, std::string function,
                                                std::optional<cdp::Json> arg, Limit timeout) const {
  co_return lift(co_await impl_->page.evaluate_all(std::move(selector), std::move(function),
                                                   std::move(arg), limit(timeout)));
}

// The wanted state is an argument of its own, so a caller can ask for checked or unchecked without
// reading the element first.
Task<Result<Unit>> PageLease::set_checked(cdp::Selector selector, bool checked,
                                          cdp::ClickOptions options, Limit timeout) const {
  co_return lift(
      co_await impl_->page.set_checked(std::move(selector), checked, options, limit(timeout)));
}

// The criteria are not inspected at this level; a shape the page driver refuses comes back through
// the Result like any other failure.
Task<Result<cdp::Json>> PageLease::select_option(cdp::Selector selector, cdp::Json criteria,
                                                 Limit timeout) const {
  co_return lift(
      co_await impl_->page.select_option(std::move(selector), std::move(criteria), limit(timeout)));
}

// Only the path strings are handed on: no file is opened or looked for here.
Task<Result<Unit>> PageLease::set_input_files(cdp::Selector selector,
                                              std::vector<std::string> paths, Limit timeout) const {
  co_return lift(
      co_await impl_->page.set_input_files(std::move(selector), std::move(paths), limit(timeout)));
}

// The counterpart of set_input_files for content the caller already holds; the vector is moved
// through, so large payloads are not copied at this step.
Task<Result<Unit>> PageLease::set_input_payloads(cdp::Selector selector,
                                                 std::vector<cdp::FilePayload> files,
                                                 Limit timeout) const {
  co_return lift(co_await impl_->page.set_input_payloads(std::move(selector), std::move(files),
                                                         limit(timeout)));
}

// One method serves both directions, and the flag goes to the driver unchanged.
Task<Result<Unit>> PageLease::focus(cdp::Selector selector, bool blur, Limit timeout) const {
  co_return lift(co_await impl_->page.focus(std::move(selector), blur, limit(timeout)));
}

Task<Result<Unit>> PageLease::dispatch_event(cdp::Selector selector, std::string type,
                                             cdp::Json init, Limit timeout) const {
  co_return lift(co_await impl_->page.dispatch_event(std::move(selector), std::move(type),
                                                     std::move(init), limit(timeout)));
}

Task<Result<Unit>> PageLease::scroll_into_view(cdp::Selector selector, Limit timeout) const {
  co_return lift(co_await impl_->page.scroll_into_view(std::move(selector), limit(timeout)));
}

// A single limit is passed for the whole drag, not one for each selector. The click options belong
// to the source alone; the target has just an optional position, and when that is empty the choice
// of point is left to the driver.
Task<Result<Unit>> PageLease::drag(cdp::Selector source, cdp::Selector target,
                                   cdp::ClickOptions source_options,
                                   std::optional<cdp::Point> target_position, Limit timeout) const {
  co_return lift(co_await impl_->page.drag(std::move(source), std::move(target), source_options,
                                           target_position, limit(timeout)));
}

// The delay has no influence on the limit computed here: a caller who wants a long delay should
// pass a timeout to match.
Task<Result<Unit>> PageLease::press_on(cdp::Selector selector, std::string combination,
                                       Duration delay, Limit timeout) const {
  co_return lift(co_await impl_->page.press_on(std::move(selector), std::move(combination), delay,
                                               limit(timeout)));
}

// The limit does not grow with the text. Without a timeout, 5 characters and 500 get the same
// action_timeout, so long text with a delay may call for an explicit one: 200 delays of 100 ms
// alone come to 20 s, twice the default.
Task<Result<Unit>> PageLease::type_on(cdp::Selector selector, std::string text, Duration delay,
                                      Limit timeout) const {
  co_return lift(
      co_await impl_->page.type_on(std::move(selector), std::move(text), delay, limit(timeout)));
}

Task<Result<cdp::Json>> PageLease::read_element(cdp::Selector selector, cdp::Json what,
                                                Limit timeout) const {
  co_return lift(
      co_await impl_->page.read_element(std::move(selector), std::move(what), limit(timeout)));
}

// The state is a plain string with no check against a list of names here. The Result separates a
// failed query from an answer of false, so test it for an error before reading the bool.
Task<Result<bool>> PageLease::element_state(cdp::Selector selector, std::string state,
                                            Limit timeout) const {
  co_return lift(
      co_await impl_->page.element_state(std::move(selector), std::move(state), limit(timeout)));
}

// The count sits inside the Result, so a count of zero and a failure remain different outcomes.
Task<Result<std::size_t>> PageLease::count(cdp::Selector selector, Limit timeout) const {
  co_return lift(co_await impl_->page.count(std::move(selector), limit(timeout)));
}

// The texts come back as one JSON value rather than a vector of strings, and the caller unpacks
// it.
Task<Result<cdp::Json>> PageLease::all_texts(cdp::Selector selector, bool inner,
                                             Limit timeout) const {
  co_return lift(co_await impl_->page.all_texts(std::move(selector), inner, limit(timeout)));
}

// The lease keeps no record of keys held down, so the caller has to pair this with key_up, also on
// its own error paths.
Task<Result<Unit>> PageLease::key_down(std::string key, Limit timeout) const {
  co_return lift(co_await impl_->page.key_down(std::move(key), limit(timeout)));
}

Task<Result<Unit>> PageLease::key_up(std::string key, Limit timeout) const {
  co_return lift(co_await impl_->page.key_up(std::move(key), limit(timeout)));
}

// Unlike press_on, this takes no selector, so the caller is responsible for where the keyboard
// input goes.
Task<Result<Unit>> PageLease::key_press(std::string combination, Duration delay,
                                        Limit timeout) const {
  co_return lift(co_await impl_->page.key_press(std::move(combination), delay, limit(timeout)));
}

Task<Result<Unit>> PageLease::type_text(std::string text, Duration delay, Limit timeout) const {
  co_return lift(co_await impl_->page.type_text(std::move(text), delay, limit(timeout)));
}

Task<Result<Unit>> PageLease::insert_text(std::string text, Limit timeout) const {
  co_return lift(co_await impl_->page.insert_text(std::move(text), limit(timeout)));
}

// The step count is forwarded without a range check, and the limit is for the whole move, not for
// each step.
Task<Result<Unit>> PageLease::mouse_move(cdp::Point to, int steps, Limit timeout) const {
  co_return lift(co_await impl_->page.mouse_move(to, steps, limit(timeout)));
}

// As with keys, nothing here remembers a pressed button: releasing it takes a separate mouse_up,
// which is given its button and click count anew.
Task<Result<Unit>> PageLease::mouse_down(cdp::MouseButton button, int click_count,
                                         Limit timeout) const {
  co_return lift(co_await impl_->page.mouse_down(button, click_count, limit(timeout)));
}

Task<Result<Unit>> PageLease::mouse_up(cdp::MouseButton button, int click_count,
                                       Limit timeout) const {
  co_return lift(co_await impl_->page.mouse_up(button, click_count, limit(timeout)));
}

// Takes a point where click takes a selector, so the caller supplies the coordinates and no
// element is named.
Task<Result<Unit>> PageLease::mouse_click(cdp::Point at, cdp::ClickOptions options,
                                          Limit timeout) const {
  co_return lift(co_await impl_->page.mouse_click(at, options, limit(timeout)));
}

Task<Result<Unit>> PageLease::mouse_wheel(double delta_x, double delta_y, Limit timeout) const {
  co_return lift(co_await impl_->page.mouse_wheel(delta_x, delta_y, limit(timeout)));
}

}  // namespace tamberlind::core
