// The work of element operations: each calls the lease and turns its answer into the Python
// result. Argument handling is the binding table's (operations.hpp).
#include "python/operations.hpp"

namespace tamberlind::python::ops {

Task<Outcome> click_run(const Lease& lease, cdp::Selector selector) {
  auto r = co_await lease.click(std::move(selector));
  if (!r) co_return failure(r.error());
  co_return none();
}

Task<Outcome> fill_run(const Lease& lease, cdp::Selector selector, std::string value) {
  auto r = co_await lease.fill(std::move(selector), std::move(value));
  if (!r) co_return failure(r.error());
  co_return none();
}

Task<Outcome> wait_for_run(const Lease& lease, cdp::Selector selector) {
  auto r = co_await lease.wait_for_selector(std::move(selector));
  if (!r) co_return failure(r.error());
  co_return none();
}

Task<Outcome> text_content_run(const Lease& lease, cdp::Selector selector) {
  auto r = co_await lease.text_content(std::move(selector));
  if (!r) co_return failure(r.error());
  if (!*r) co_return none();
  co_return text(std::move(**r));
}

Task<Outcome> bounding_box_run(const Lease& lease, cdp::Selector selector) {
  auto r = co_await lease.bounding_box(std::move(selector));
  if (!r) co_return failure(r.error());
  if (!*r) co_return none();
  co_return json(std::move(**r));
}

Task<Outcome> element_screenshot_run(Slot slot, cdp::Selector selector,
                                     std::optional<std::string> path) {
  std::string png;
  {
    runtime::RwLock::ReadGuard guard = co_await slot->lock.read();
    if (!slot->lease) co_return failure("Error", "page closed");
    auto shot = co_await slot->lease->element_screenshot(std::move(selector));
    if (!shot) co_return failure(shot.error());
    png = std::move(*shot);
  }
  // Written outside the page slot's lock, so a slow disk never holds up `close`.
  co_return co_await png_result(std::move(png), std::move(path));
}

Task<Outcome> evaluate_on_run(const Lease& lease, cdp::Selector selector, std::string function,
                              cdp::Json arg) {
  auto r = co_await lease.evaluate_on(std::move(selector), std::move(function), std::move(arg));
  if (!r) co_return failure(r.error());
  co_return json(std::move(*r));
}

}  // namespace tamberlind::python::ops
