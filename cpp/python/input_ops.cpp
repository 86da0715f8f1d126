// The work of the keyboard's and the mouse's operations (operations.hpp): each calls the lease.
#include "python/operations.hpp"

namespace tamberlind::python::ops {
namespace {
// Gives a failed result's error as the outcome, and None for success. A value of type `T` carried
// by a successful result is dropped, so the device operations return nothing to Python.
template <class T>
Outcome done(const core::Result<T>& r) {
  if (!r) return failure(r.error());
  return none();
}
}  // namespace

// The key is taken by value, so the coroutine owns the text while it is suspended. The lease is
// only referenced, here and in the functions below, and must outlive the task.
Task<Outcome> key_down_run(const Lease& lease, std::string key) {
  co_return done(co_await lease.key_down(std::move(key), std::nullopt));
}

Task<Outcome> key_up_run(const Lease& lease, std::string key) {
  co_return done(co_await lease.key_up(std::move(key), std::nullopt));
}

Task<Outcome> key_press_run(const Lease& lease, std::string key, runtime::Duration delay) {
  co_return done(co_await lease.key_press(std::move(key), delay, std::nullopt));
}

Task<Outcome> type_run(const Lease& lease, std::string text, runtime::Duration delay) {
  co_return done(co_await lease.type_text(std::move(text), delay, std::nullopt));
}

Task<Outcome> insert_text_run(const Lease& lease, std::string text) {
  co_return done(co_await lease.insert_text(std::move(text), std::nullopt));
}

Task<Outcome> mouse_move_run(const Lease& lease, double x, double y, int steps) {
  co_return done(co_await lease.mouse_move(cdp::Point(x, y), steps, std::nullopt));
}

Task<Outcome> mouse_down_run(const Lease& lease, cdp::MouseButton button, int click_count) {
  co_return done(co_await lease.mouse_down(button, click_count, std::nullopt));
}

Task<Outcome> mouse_up_run(const Lease& lease, cdp::MouseButton button, int click_count) {
  co_return done(co_await lease.mouse_up(button, click_count, std::nullopt));
}

Task<Outcome> mouse_click_run(const Lease& lease, double x, double y, cdp::MouseButton button,
                              int click_count, runtime::Duration delay) {
  // Only these three fields are set; the other click options keep their defaults.
  cdp::ClickOptions o;
  o.button = button;
  o.click_count = click_count;
  o.delay = delay;
  co_return done(co_await lease.mouse_click(cdp::Point(x, y), o, std::nullopt));
}

Task<Outcome> mouse_dblclick_run(const Lease& lease, double x, double y, cdp::MouseButton button,
                                 runtime::Duration delay) {
  // Not a coroutine itself: it hands back the task of `mouse_click_run` with the click count fixed
  // at 2. The values are copied into that task and `lease` is passed on as the same reference, so
  // nothing points into this function's frame.
  return mouse_click_run(lease, x, y, button, 2, delay);
}

Task<Outcome> mouse_wheel_run(const Lease& lease, double delta_x, double delta_y) {
  co_return done(co_await lease.mouse_wheel(delta_x, delta_y, std::nullopt));
}

}  // namespace tamberlind::python::ops
