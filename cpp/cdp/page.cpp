// Page commands, batches, scopes, isolated worlds and evaluation. Navigation lives in
// page_navigation.cpp.
#include "cdp/page.hpp"

#include <algorithm>
#include <limits>

namespace tamberlind::cdp {
namespace {

// A value JSON lacks (NaN, the infinities, -0, a BigInt such as "12n"), in the tagged form of
// carried values: `{"~": {"n": "NaN"}}`, `{"~": {"b": "12"}}`.
Json unserializable(const std::string& text) {
  if (text.size() > 1 && text.back() == 'n') {
    return Json{{"~", Json{{"b", text.substr(0, text.size() - 1)}}}};
  }
  return Json{{"~", Json{{"n", text}}}};
}

Task<Result<Json>> failed(Error error) {
  co_return std::unexpected(std::move(error));
}

Task<std::vector<Result<Json>>> ready(std::vector<Result<Json>> results) {
  co_return results;
}

// The execution-context id of a Page.createIsolatedWorld answer: a JSON integer that fits a
// signed 64-bit value. Fractions, strings and out-of-range numbers are refused.
std::optional<std::int64_t> context_id_of(const Json& result) {
  if (!result.is_object()) return std::nullopt;
  auto it = result.find("executionContextId");
  if (it == result.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

Scope scope_of(std::string context, std::string session, std::string frame, double offset_x,
               double offset_y) {
  Scope scope;
  scope.context = std::move(context);
  scope.session = std::move(session);
  scope.frame = std::move(frame);
  scope.offset_x = offset_x;
  scope.offset_y = offset_y;
  return scope;
}

// The string value of an evaluation, or "" when it is anything else.
Result<std::string> text_value(Result<Json> value) {
  if (!value) return std::unexpected(std::move(value).error());
  if (!value->is_string()) return std::string();
  return std::move(value->get_ref<std::string&>());
}

}  // namespace

std::string_view wait_until_name(WaitUntil w) {
  switch (w) {
    case WaitUntil::Commit:
      return "Commit";
    case WaitUntil::DomContentLoaded:
      return "DomContentLoaded";
    case WaitUntil::Load:
      return "Load";
    case WaitUntil::NetworkIdle:
      return "NetworkIdle";
  }
  return "Commit";
}

CdpPage::CdpPage(std::shared_ptr<CdpBrowser> browser, std::string context_id, std::string target_id,
                 std::string session_id)
    : browser_(std::move(browser)),
      context_id_(std::move(context_id)),
      target_id_(std::move(target_id)),
      session_id_(std::move(session_id)),
      navigations_(std::make_shared<Navigations>()),
      // A page target's main frame has the target's id.
      frame_state_(std::make_shared<MainFrameState>(session_id_, target_id_)) {
  browser_->connection().observe(frame_state_);
}

Task<Result<Json>> CdpPage::call(std::string method, Json params, Duration timeout) const {
  return session_call(session_id_, std::move(method), std::move(params), timeout);
}

Task<Result<Json>> CdpPage::session_call(std::string session, std::string method, Json params,
                                         Duration timeout) const {
  // Not a coroutine: the returned task holds the connection itself, not this page.
  if (browser_->connection_dead()) return failed(Error::browser_exited(browser_->pid()));
  return browser_->connection().call(std::move(method), std::move(params), std::move(session),
                                     timeout);
}

Task<std::vector<Result<Json>>> CdpPage::pipeline(std::vector<Connection::Command> commands,
                                                  Duration timeout) const {
  if (browser_->connection_dead()) {
    std::vector<Result<Json>> results;
    results.reserve(commands.size());
    for (std::size_t i = 0; i < commands.size(); ++i) {
      results.emplace_back(std::unexpected(Error::browser_exited(browser_->pid())));
    }
    return ready(std::move(results));
  }
  return browser_->connection().call_batch(std::move(commands), session_id_, timeout);
}

Scope CdpPage::main_scope() const {
  Scope scope;
  scope.session = session_id_;
  return scope;
}

Task<Result<Scope>> CdpPage::world(std::string session, std::string frame_id, double offset_x,
                                   double offset_y, Duration timeout) const {
  const WorldTable& worlds = browser_->worlds();
  if (auto known = worlds.find(session, frame_id)) {
    co_return scope_of(std::move(*known), std::move(session), std::move(frame_id), offset_x,
                       offset_y);
  }
  // Two callers that both miss ask twice and are handed the same world.
  Json params{{"frameId", frame_id}, {"worldName", std::string(kWorldName)}};
  auto created =
      co_await session_call(session, "Page.createIsolatedWorld", std::move(params), timeout);
  if (!created) co_return std::unexpected(std::move(created).error());
  const auto context = context_id_of(*created);
  if (!context) {
    co_return std::unexpected(Error::other("createIsolatedWorld: no executionContextId"));
  }
  // Announced before the answer was sent, so this waits only for the event loop to catch up.
  // A navigation may clear the world again before it is seen: then it never shows, and the
  // caller's next attempt makes a new one, so the wait is short rather than the whole limit.
  constexpr Duration kAnnounceGrace = std::chrono::seconds(2);
  auto unique_id =
      co_await worlds.announced(session, *context, frame_id, std::min(timeout, kAnnounceGrace));
  if (!unique_id) {
    co_return std::unexpected(Error::other("createIsolatedWorld: context " +
                                           std::to_string(*context) + " was never announced"));
  }
  co_return scope_of(std::move(*unique_id), std::move(session), std::move(frame_id), offset_x,
                     offset_y);
}

Task<Result<Json>> CdpPage::eval_in(Scope scope, std::string expression, bool return_by_value,
                                    Duration timeout) const {
  // The selector engine is kept in our isolated worlds only; the page's own world gets it
  // inline with each call.
  if (!scope.context) {
    if (auto whole = engine_call_installing(expression, false)) expression = std::move(*whole);
  }
  auto result = co_await eval_once(scope, expression, return_by_value, timeout);
  if (!result && scope.context && engine_missing(result.error().to_string())) {
    // A world without the engine (a new document or renderer): installed by the same call.
    if (auto whole = engine_call_installing(expression, true)) {
      result = co_await eval_once(scope, std::move(*whole), return_by_value, timeout);
    }
  }
  co_return result;
}

Task<Result<Json>> CdpPage::eval_once(const Scope& scope, std::string expression,
                                      bool return_by_value, Duration timeout) const {
  Json params{{"expression", std::move(expression)},
              {"returnByValue", return_by_value},
              {"awaitPromise", true}};
  if (scope.context) params["uniqueContextId"] = *scope.context;
  auto answer =
      co_await session_call(scope.session, "Runtime.evaluate", std::move(params), timeout);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  if (auto thrown = js_error(*answer)) co_return std::unexpected(std::move(*thrown));
  if (answer->is_object()) {
    if (auto it = answer->find("result"); it != answer->end()) co_return std::move(*it);
  }
  co_return Json();
}

Task<Result<Json>> CdpPage::evaluate(std::string expression, Duration timeout) const {
  auto result = co_await eval_in(main_scope(), std::move(expression), true, timeout);
  if (!result) co_return std::unexpected(std::move(result).error());
  if (result->is_object()) {
    if (auto it = result->find("value"); it != result->end()) co_return std::move(*it);
    if (auto it = result->find("unserializableValue"); it != result->end() && it->is_string()) {
      co_return unserializable(it->get<std::string>());
    }
  }
  co_return Json();  // `undefined` has no value
}

Task<Result<std::string>> CdpPage::title(Duration timeout) const {
  auto value = co_await evaluate("document.title", timeout);
  co_return text_value(std::move(value));
}

Task<Result<std::string>> CdpPage::content(Duration timeout) const {
  // The doctype as the document declares it (as XMLSerializer writes it), then the markup.
  constexpr const char* kSerialize = R"((() => {
  const d = document.doctype;
  let html = '';
  if (d) {
    html = '<!DOCTYPE ' + d.name;
    if (d.publicId) html += ' PUBLIC "' + d.publicId + '"';
    else if (d.systemId) html += ' SYSTEM';
    if (d.systemId) html += ' "' + d.systemId + '"';
    html += '>';
  }
  if (document.documentElement) html += document.documentElement.outerHTML;
  return html;
})())";
  auto value = co_await evaluate(kSerialize, timeout);
  co_return text_value(std::move(value));
}

Task<Result<runtime::Unit>> CdpPage::apply_fetch(std::optional<Json> params,
                                                 Duration timeout) const {
  // Popups and out-of-process frames of the context, then the page itself.
  std::vector<std::string> sessions = browser_->sessions_in_context(context_id_);
  // The page's own session unless its tab has closed: the context's other tabs and the setup
  // recorded for those to come still take the change.
  if (std::find(sessions.begin(), sessions.end(), session_id_) == sessions.end() &&
      browser_->knows_target(target_id_)) {
    sessions.push_back(session_id_);
  }
  for (const std::string& session : sessions) {
    Result<Json> done;
    if (params) {
      done = co_await session_call(session, "Fetch.enable", *params, timeout);
    } else {
      done = co_await session_call(session, "Fetch.disable", Json::object(), timeout);
    }
    if (!done) co_return std::unexpected(std::move(done).error());
  }
  co_return runtime::Unit{};
}

Task<Result<runtime::Receiver<InterceptedRequest>>> CdpPage::intercept(Duration timeout) const {
  auto [sender, receiver] = runtime::channel<InterceptedRequest>();
  std::optional<Json> params = browser_->replace_route_sender(context_id_, std::move(sender));
  auto enabled = co_await apply_fetch(std::move(params), timeout);
  if (!enabled) co_return std::unexpected(std::move(enabled).error());
  co_return std::move(receiver);
}

Task<Result<runtime::Unit>> CdpPage::intercept_only(
    std::optional<std::vector<std::string>> patterns, Duration timeout) const {
  std::optional<Json> params = browser_->set_route_patterns(context_id_, std::move(patterns));
  co_return co_await apply_fetch(std::move(params), timeout);
}

Task<Result<runtime::Unit>> CdpPage::set_http_credentials(std::string user, std::string password,
                                                          Duration timeout) const {
  std::optional<Json> params =
      browser_->set_server_credentials(context_id_, std::move(user), std::move(password));
  co_return co_await apply_fetch(std::move(params), timeout);
}

std::optional<Error> js_error(const Json& result) {
  if (!result.is_object()) return std::nullopt;
  auto details = result.find("exceptionDetails");
  if (details == result.end() || !details->is_object()) return std::nullopt;

  Json value;  // null unless the exception carries one
  if (auto exception = details->find("exception");
      exception != details->end() && exception->is_object()) {
    if (auto d = exception->find("description"); d != exception->end() && d->is_string()) {
      return Error::evaluate_threw(d->get<std::string>());
    }
    if (auto v = exception->find("value"); v != exception->end()) value = *v;
  }
  std::string text = "Uncaught";
  if (auto t = details->find("text"); t != details->end() && t->is_string()) {
    text = t->get<std::string>();
  }
  return Error::evaluate_threw(text + " " +
                               value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace tamberlind::cdp
