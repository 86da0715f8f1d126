// Navigation results and waits: reload, moves through the session history, `set_content`, the
// load-state and function waits, and the page's URL.
#include "cdp/page.hpp"
#include "python/bridge.hpp"
#include "python/operations.hpp"
#include "python/page_script.hpp"

namespace tamberlind::python::ops {
namespace {

// The response record, or None when the navigation had no response.
Outcome response_of(cdp::Result<std::optional<cdp::DocumentResponse>> r) {
  // Two kinds of empty are told apart here. An `r` without a value is a failed call and becomes an
  // error; an `r` holding an empty optional is a success with no response, and becomes None. The
  // error test must come first, since `*r` may only be read once `r` holds a value.
  if (!r) return failure(r.error());
  if (!*r) return none();
  return json(std::move(**r));
}

// Only an absent timeout falls back to the lease's configuration; a limit the caller gave is used
// as it stands, even zero.
runtime::Duration navigation_limit(const Lease& lease, Timeout timeout) {
  return timeout.value_or(lease.config().navigation_timeout);
}

}  // namespace

// The coroutine frame keeps `lease` as a reference, so the lease must outlive the task, while
// `url` is owned by the frame. Success gives None; `goto_response_run` is the variant that reports
// the response.
Task<Outcome> goto_run(const Lease& lease, std::string url, cdp::WaitUntil until, Timeout timeout) {
  auto r = co_await lease.page().goto_url(std::move(url), until, navigation_limit(lease, timeout));
  if (!r) co_return failure(r.error());
  co_return none();
}

Task<Outcome> goto_response_run(const Lease& lease, std::string url, cdp::WaitUntil until,
                                Timeout timeout) {
  co_return response_of(
      co_await lease.page().navigate(std::move(url), until, navigation_limit(lease, timeout)));
}

Task<Outcome> reload_run(const Lease& lease, cdp::WaitUntil until, Timeout timeout) {
  co_return response_of(co_await lease.page().reload(until, navigation_limit(lease, timeout)));
}

// The offset is relative to the current history entry: -1 here, 1 in `go_forward_run`.
Task<Outcome> go_back_run(const Lease& lease, cdp::WaitUntil until, Timeout timeout) {
  co_return response_of(
      co_await lease.page().go_history(-1, until, navigation_limit(lease, timeout)));
}

Task<Outcome> go_forward_run(const Lease& lease, cdp::WaitUntil until, Timeout timeout) {
  co_return response_of(
      co_await lease.page().go_history(1, until, navigation_limit(lease, timeout)));
}

Task<Outcome> set_content_run(const Lease& lease, std::string html, cdp::WaitUntil until,
                              Timeout timeout) {
  auto r =
      co_await lease.page().set_content(std::move(html), until, navigation_limit(lease, timeout));
  if (!r) co_return failure(r.error());
  co_return none();
}

Task<Outcome> wait_for_load_state_run(const Lease& lease, cdp::WaitUntil state, Timeout timeout) {
  auto r = co_await lease.page().wait_for_load_state(state, navigation_limit(lease, timeout));
  if (!r) co_return failure(r.error());
  co_return none();
}

Task<Outcome> wait_for_function_run(const Lease& lease, args::Expression::Value expression,
                                    std::optional<std::string> arg,
                                    std::optional<runtime::Duration> polling, Timeout timeout) {
  // The same script `evaluate` runs, evaluated afresh on every poll.
  std::string predicate =
      evaluation_script(std::move(expression.text), arg, expression.function_like);
  // This wait falls back to the action timeout, not the navigation timeout the other functions
  // here use. An absent `polling` is passed on as absent.
  auto r = co_await lease.page().wait_for_function(std::move(predicate), polling,
                                                   timeout.value_or(lease.config().action_timeout));
  if (!r) co_return failure(r.error());
  co_return json(std::move(*r));
}

}  // namespace tamberlind::python::ops
