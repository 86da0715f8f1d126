// What the page's context carries into every document: scripts run before the page's own,
// page-side functions that call back into the engine, extra request headers and the emulated
// media. Each is recorded in the context's setup, which prepares the sessions that attach later
// (popups, out-of-process frames), and sent to the sessions the context has now.
#include <algorithm>

#include "cdp/carry_js.hpp"
#include "cdp/page.hpp"

namespace tamberlind::cdp {
namespace {

// The page-side wrapper of the binding `name`: `window[name](...args)` sends the JSON payload
// `{call, args}` (the arguments in the carried form, see carry_js.hpp) through the raw binding
// and returns a promise, settled with the carried answer read back, which the engine settles
// through the table under `Symbol.for("tamberlind.bindings")`. A call id carries a token of its
// document, so an answer that reaches a later document with the same context id settles nothing
// there.
std::string binding_wrapper(const std::string& name) {
  return "(() => {\n"
         "  const name = " +
         Json(name).dump(-1, ' ', false, Json::error_handler_t::replace) +
         ";\n"
         "  const raw = globalThis[name];\n"
         "  if (typeof raw !== 'function') return;\n"
         "  const key = Symbol.for('tamberlind.bindings');\n"
         "  if (!globalThis[key]) Object.defineProperty(globalThis, key, {value: new Map()});\n"
         "  const table = globalThis[key];\n"
         "  if (table.has(name)) return;\n"
         "  const token = Math.random().toString(36).slice(2);\n"
         "  const calls = new Map();\n"
         "  const stringify = JSON.stringify;\n"
         "  const toWire = " +
         std::string(kToWire) +
         ";\n"
         "  const fromWire = " +
         std::string(kFromWire) +
         ";\n"
         "  let last = 0;\n"
         "  table.set(name, (call, ok, value) => {\n"
         "    const waiting = calls.get(call);\n"
         "    if (!waiting) return;\n"
         "    calls.delete(call);\n"
         "    if (ok) waiting.resolve(fromWire(value)); else waiting.reject(new Error(value));\n"
         "  });\n"
         "  globalThis[name] = (...args) => new Promise((resolve, reject) => {\n"
         "    const call = token + ':' + (++last);\n"
         "    calls.set(call, {resolve, reject});\n"
         "    raw(stringify({call, args: toWire(args)}));\n"
         "  });\n"
         "})();";
}

std::string literal(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

Task<Result<runtime::Unit>> CdpPage::on_every_session(std::vector<Connection::Command> commands,
                                                      Duration timeout) const {
  std::vector<std::string> sessions = browser_->sessions_in_context(context_id_);
  // The page's own session unless its tab has closed: the context's other tabs and the setup
  // recorded for those to come still take the change.
  if (std::find(sessions.begin(), sessions.end(), session_id_) == sessions.end() &&
      browser_->knows_target(target_id_)) {
    sessions.push_back(session_id_);
  }
  for (const std::string& session : sessions) {
    if (browser_->connection_dead()) {
      co_return std::unexpected(Error::browser_exited(browser_->pid()));
    }
    auto answers = co_await browser_->connection().call_batch(commands, session, timeout);
    // Another session's failure is left alone: it is most likely closing, and one that attaches
    // later is prepared from the setup anyway.
    if (session != session_id_) continue;
    for (auto& answer : answers) {
      if (!answer) co_return std::unexpected(std::move(answer).error());
    }
  }
  co_return runtime::Unit{};
}

Task<Result<runtime::Unit>> CdpPage::add_init_script(std::string source, Duration timeout) const {
  browser_->add_script(context_id_, source);
  std::vector<Connection::Command> commands;
  commands.emplace_back("Page.addScriptToEvaluateOnNewDocument",
                        Json{{"source", std::move(source)}});
  co_return co_await on_every_session(std::move(commands), timeout);
}

Task<Result<runtime::Unit>> CdpPage::expose_binding(std::string name, Duration timeout) const {
  std::string wrapper = binding_wrapper(name);
  // A context has one binding of a name, however many of its pages expose it.
  if (!browser_->add_binding(context_id_, name, wrapper)) co_return runtime::Unit{};
  std::vector<Connection::Command> commands;
  commands.emplace_back("Runtime.addBinding", Json{{"name", std::move(name)}});
  // The documents already open get the wrapper now, and later ones before their own scripts.
  commands.emplace_back("Page.addScriptToEvaluateOnNewDocument",
                        Json{{"source", std::move(wrapper)}, {"runImmediately", true}});
  co_return co_await on_every_session(std::move(commands), timeout);
}

Task<Result<runtime::Unit>> CdpPage::answer_binding(std::string session, std::int64_t context,
                                                    std::string name, std::string call_id,
                                                    std::optional<Json> result,
                                                    std::optional<std::string> error,
                                                    Duration timeout) const {
  const bool ok = !error.has_value();
  const Json value = ok ? result.value_or(Json()) : Json(*error);
  std::string expression =
      "(() => { const t = globalThis[Symbol.for('tamberlind.bindings')]; "
      "const settle = t && t.get(" +
      literal(Json(name)) + "); if (settle) settle(" + literal(Json(call_id)) + ", " +
      (ok ? "true" : "false") + ", " + literal(value) + "); })()";
  Json params{{"expression", std::move(expression)}, {"contextId", context}};
  CO_TRY(Json answer,
         co_await session_call(std::move(session), "Runtime.evaluate", std::move(params), timeout));
  if (auto thrown = js_error(answer)) co_return std::unexpected(std::move(*thrown));
  co_return runtime::Unit{};
}

Task<Result<runtime::Unit>> CdpPage::set_extra_headers(
    std::vector<std::pair<std::string, std::string>> headers, Duration timeout) const {
  auto all = browser_->set_page_headers(context_id_, std::move(headers));
  std::vector<Connection::Command> commands;
  commands.emplace_back("Network.setExtraHTTPHeaders", Json{{"headers", headers_object(all)}});
  co_return co_await on_every_session(std::move(commands), timeout);
}

Task<Result<runtime::Unit>> CdpPage::emulate_media(
    std::optional<std::optional<std::string>> media,
    std::optional<std::optional<ColorScheme>> color_scheme, Duration timeout) const {
  Emulation emulation =
      browser_->emulate_media(context_id_, std::move(media), std::move(color_scheme));
  std::vector<Connection::Command> commands;
  commands.emplace_back("Emulation.setEmulatedMedia", emulation.media_params());
  co_return co_await on_every_session(std::move(commands), timeout);
}

}  // namespace tamberlind::cdp
