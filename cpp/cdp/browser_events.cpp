// The event loop of one browser: keeps the target table and the table of the engine's worlds
// current, prepares every page and frame session as it attaches, lets other targets run and
// detaches from them, answers dialogs, fails the calls of crashed targets, and marks the
// connection dead when it ends. The loop never waits for the browser: every answer is
// sent from a task of its own, and its outcome is ignored.
#include "cdp/browser.hpp"
#include "cdp/json_fields.hpp"
#include "runtime/log.hpp"

namespace tamberlind::cdp {
namespace {

using namespace std::chrono_literals;
using runtime::Level;
using Shared = CdpBrowser::Shared;

constexpr std::string_view kLogTarget = "tamberlind_cdp::browser";
constexpr Duration kAnswer = 5s;

std::optional<std::string> optional_text(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Sends one command and forgets it.
Task<> send_and_ignore(std::shared_ptr<Shared> shared, std::string method, Json params,
                       std::optional<std::string> session) {
  (void)co_await shared->connection.call(std::move(method), std::move(params), std::move(session),
                                         kAnswer);
}

void answer(const std::shared_ptr<Shared>& shared, std::string method, Json params,
            std::optional<std::string> session) {
  runtime::spawn("browser answer",
                 send_and_ignore(shared, std::move(method), std::move(params), std::move(session)));
}

// Prepares a page or frame session, then hands it to everyone waiting for it.
Task<> prepare_session(std::shared_ptr<Shared> shared, std::string session, std::string target_id,
                       std::vector<Connection::Command> setup, bool waiting) {
  auto commands = preparation_commands(std::move(setup), waiting);
  // Failures are ignored: a session that could not be fully prepared is still the page's.
  (void)co_await shared->connection.call_batch(std::move(commands), session, kAnswer);

  std::vector<runtime::OneshotSender<std::string>> waiters;
  {
    std::lock_guard lock(shared->targets_mutex);
    auto it = shared->targets.find(target_id);
    if (it == shared->targets.end()) co_return;  // destroyed meanwhile
    it->second.session = session;
    waiters.swap(it->second.waiters);
  }
  for (auto& w : waiters) std::move(w).send(session);
}

// Lets a target we do not drive (a worker, a service worker) run, and leaves it alone.
Task<> release_target(std::shared_ptr<Shared> shared, std::string session, bool waiting) {
  if (waiting) {
    (void)co_await shared->connection.call("Runtime.runIfWaitingForDebugger", Json::object(),
                                           session, kAnswer);
  }
  Json detach{{"sessionId", session}};
  (void)co_await shared->connection.call("Target.detachFromTarget", std::move(detach), std::nullopt,
                                         kAnswer);
}

// A dedicated worker stays attached, so that its console calls and errors reach its page's log
// and the page can evaluate in it; it starts once its runtime reports them.
Task<> prepare_worker(std::shared_ptr<Shared> shared, std::string session, bool waiting) {
  (void)co_await shared->connection.call("Runtime.enable", Json::object(), session, kAnswer);
  if (waiting) {
    (void)co_await shared->connection.call("Runtime.runIfWaitingForDebugger", Json::object(),
                                           session, kAnswer);
  }
}

void on_target_created(Shared& shared, const Json& params) {
  const Json& info = member(params, "targetInfo");
  std::string id = text_of(info, "targetId");
  std::lock_guard lock(shared.targets_mutex);
  auto [it, added] = shared.targets.try_emplace(id);
  if (!added) return;
  it->second.target_id = std::move(id);
  it->second.ty = text_of(info, "type");
  it->second.url = text_of(info, "url");
  it->second.context = optional_text(info, "browserContextId");
}

void on_target_destroyed(Shared& shared, const Json& params) {
  auto id = optional_text(params, "targetId");
  if (!id) return;
  TargetState gone;  // its waiters are dropped outside the lock, failing them with SessionGone
  std::lock_guard lock(shared.targets_mutex);
  if (auto it = shared.targets.find(*id); it != shared.targets.end()) {
    gone = std::move(it->second);
    shared.targets.erase(it);
  }
}

void on_detached(Shared& shared, const Json& params) {
  auto session = optional_text(params, "sessionId");
  if (!session) return;
  shared.connection.session_detached(*session);
  shared.worlds.drop_session(*session);
  std::lock_guard lock(shared.targets_mutex);
  for (auto& [id, target] : shared.targets) {
    if (target.attached == session) target.attached.reset();
    if (target.session == session) target.session.reset();
  }
}

void on_attached(const std::shared_ptr<Shared>& shared, const Json& params) {
  const Json& info = member(params, "targetInfo");
  std::string target_id = text_of(info, "targetId");
  std::string session = text_of(params, "sessionId");
  std::string ty = text_of(info, "type");
  runtime::log(Level::Debug, kLogTarget, "attachedToTarget",
               {{"target_id", target_id}, {"session_id", session}, {"ty", ty}});
  {
    std::lock_guard lock(shared->targets_mutex);
    auto [it, added] = shared->targets.try_emplace(target_id);
    TargetState& target = it->second;
    target.target_id = target_id;
    target.ty = ty;
    target.url = text_of(info, "url");
    target.context = optional_text(info, "browserContextId");
    target.attached = session;
  }
  const Json& waiting_flag = member(params, "waitingForDebugger");
  const bool waiting = waiting_flag.is_boolean() && waiting_flag.get<bool>();
  if (ty == "page" || ty == "iframe") {
    // The context's setup, copied now: a later change does not reach this preparation.
    std::vector<Connection::Command> setup;
    if (auto context = optional_text(info, "browserContextId")) {
      std::optional<ContextSetup> copy;
      {
        std::lock_guard lock(shared->setups_mutex);
        if (auto it = shared->setups.find(*context); it != shared->setups.end()) copy = it->second;
      }
      if (copy) setup = copy->session_commands(ty == "page");
    }
    runtime::spawn("prepare session",
                   prepare_session(shared, std::move(session), std::move(target_id),
                                   std::move(setup), waiting));
  } else if (ty == "worker") {
    runtime::spawn("prepare worker", prepare_worker(shared, std::move(session), waiting));
  } else {
    runtime::spawn("release target", release_target(shared, std::move(session), waiting));
  }
}

// The context of the target holding `session`, if any, whether or not it is prepared yet.
std::optional<std::string> context_of(Shared& shared, const std::string& session);

void on_dialog(const std::shared_ptr<Shared>& shared, const CdpEvent& event) {
  if (!event.session) return;
  if (auto context = context_of(*shared, *event.session)) {
    std::lock_guard lock(shared->setups_mutex);
    auto it = shared->setups.find(*context);
    if (it != shared->setups.end() && it->second.dialogs_to_caller) return;
  }
  const bool accept = text_of(event.params, "type") == "beforeunload";
  runtime::log(
      Level::Debug, kLogTarget, "answering dialog",
      {{"message", text_of(event.params, "message")}, {"accept", accept ? "true" : "false"}});
  answer(shared, "Page.handleJavaScriptDialog", Json{{"accept", accept}}, event.session);
}

// The context of the target holding `session`, if any, whether or not it is prepared yet.
std::optional<std::string> context_of(Shared& shared, const std::string& session) {
  std::lock_guard lock(shared.targets_mutex);
  for (const auto& [id, target] : shared.targets) {
    if (target.attached == session) return target.context;
  }
  return std::nullopt;
}

// A proxy's or a server's challenge gets the context's stored credentials for it once per request;
// a second challenge from the same side for the same request means they were refused. Anything
// else gets the default.
void on_auth_required(const std::shared_ptr<Shared>& shared, const CdpEvent& event) {
  const Json& id = member(event.params, "requestId");
  if (!event.session || !id.is_string()) return;
  Json response{{"response", "Default"}};
  auto context = context_of(*shared, *event.session);
  const bool proxy = text_of(member(event.params, "authChallenge"), "source") == "Proxy";
  if (context) {
    std::lock_guard lock(shared->setups_mutex);
    auto it = shared->setups.find(*context);
    const auto* credentials = it == shared->setups.end() ? nullptr
                              : proxy                    ? &it->second.proxy_credentials
                                                         : &it->second.server_credentials;
    if (credentials && *credentials) {
      const auto& [user, password] = **credentials;
      const std::string key = id.get<std::string>() + (proxy ? " proxy" : " server");
      if (it->second.answered_challenges.insert(key).second) {
        response =
            Json{{"response", "ProvideCredentials"}, {"username", user}, {"password", password}};
      } else {
        response = Json{{"response", "CancelAuth"}};
      }
    }
  }
  answer(shared, "Fetch.continueWithAuth",
         Json{{"authChallengeResponse", std::move(response)}, {"requestId", id}}, event.session);
}

// A paused request is failed when its type is blocked, handed to the context's interception
// stream when there is one, and continued otherwise. A paused response goes to the fetch that
// asked for it.
void on_request_paused(const std::shared_ptr<Shared>& shared, const CdpEvent& event) {
  const Json& id = member(event.params, "requestId");
  if (!event.session || !id.is_string()) return;
  if (event.params.contains("responseStatusCode") || event.params.contains("responseErrorReason")) {
    // A fetched route's response. Nobody waits for it when the fetch gave up: let it through.
    if (!shared->pauses->deliver(*event.session, event.params)) {
      answer(shared, "Fetch.continueRequest", Json{{"requestId", id}}, event.session);
    }
    return;
  }
  std::optional<ContextSetup> setup;
  if (auto context = context_of(*shared, *event.session)) {
    std::lock_guard lock(shared->setups_mutex);
    if (auto it = shared->setups.find(*context); it != shared->setups.end()) setup = it->second;
  }
  if (setup) {
    const std::string type = text_of(event.params, "resourceType");
    for (ResourceType blocked : setup->blocked_types) {
      if (resource_type_name(blocked) != type) continue;
      answer(shared, "Fetch.failRequest",
             Json{{"errorReason", "BlockedByClient"}, {"requestId", id}}, event.session);
      return;
    }
    if (setup->route_sender) {
      auto request = InterceptedRequest::from_paused(event.params, shared->connection,
                                                     *event.session, shared->pauses);
      if (request) {
        // A stream nobody reads any more drops the request, which then continues by itself.
        (void)setup->route_sender->send(std::move(*request));
        return;
      }
    }
  }
  answer(shared, "Fetch.continueRequest", Json{{"requestId", id}}, event.session);
}

// A crashed target never answers again: its session's calls fail from now on. The page's own
// session hears "Inspector.targetCrashed"; the browser hears "Target.targetCrashed" with the id.
void on_target_crashed(Shared& shared, const Json& params) {
  runtime::log(Level::Warn, kLogTarget, "target crashed", {{"params", params.dump()}});
  auto id = optional_text(params, "targetId");
  if (!id) return;
  std::optional<std::string> session;
  {
    std::lock_guard lock(shared.targets_mutex);
    if (auto it = shared.targets.find(*id); it != shared.targets.end())
      session = it->second.session;
  }
  if (session) shared.connection.fail_session(*session);
}

void on_event(const std::shared_ptr<Shared>& shared, const CdpEvent& event) {
  const std::string& m = event.method;
  if (m == "Target.targetCreated") {
    on_target_created(*shared, event.params);
  } else if (m == "Target.targetCrashed") {
    on_target_crashed(*shared, event.params);
  } else if (m == "Inspector.targetCrashed") {
    if (event.session) shared->connection.fail_session(*event.session);
  } else if (m.starts_with("Runtime.executionContext")) {
    shared->worlds.apply(event);
  } else if (m == "Target.targetDestroyed") {
    on_target_destroyed(*shared, event.params);
  } else if (m == "Target.attachedToTarget") {
    on_attached(shared, event.params);
  } else if (m == "Target.detachedFromTarget") {
    on_detached(*shared, event.params);
  } else if (m == kDisconnected) {
    shared->connection.mark_dead();
  } else if (m == "Page.javascriptDialogOpening") {
    on_dialog(shared, event);
  } else if (m == "Fetch.requestPaused") {
    on_request_paused(shared, event);
  } else if (m == "Fetch.authRequired") {
    on_auth_required(shared, event);
  }
}

}  // namespace

std::optional<std::string> WorldTable::find(const std::string& session,
                                            const std::string& frame) const {
  std::lock_guard lock(mutex_);
  auto it = by_session_.find(session);
  if (it == by_session_.end()) return std::nullopt;
  // The newest world of the frame: an older one may outlive its document until its end is heard.
  for (auto w = it->second.rbegin(); w != it->second.rend(); ++w) {
    if (w->frame == frame) return w->unique_id;
  }
  return std::nullopt;
}

std::optional<std::string> WorldTable::find_context(const std::string& session,
                                                    std::int64_t context,
                                                    const std::string& frame) const {
  std::lock_guard lock(mutex_);
  auto it = by_session_.find(session);
  if (it == by_session_.end()) return std::nullopt;
  for (auto w = it->second.rbegin(); w != it->second.rend(); ++w) {
    if (w->context == context && w->frame == frame) return w->unique_id;
  }
  return std::nullopt;
}

Task<std::optional<std::string>> WorldTable::announced(std::string session, std::int64_t context,
                                                       std::string frame, Duration timeout) const {
  const auto deadline = runtime::deadline_after(timeout);
  for (;;) {
    const auto generation = changed_.generation();
    if (auto found = find_context(session, context, frame)) co_return found;
    if (!deadline) {
      co_await changed_.wait_since(generation);
      continue;
    }
    const auto now = runtime::Clock::now();
    if (now >= *deadline ||
        !co_await runtime::with_timeout(changed_.wait_since(generation), *deadline - now)) {
      co_return std::nullopt;
    }
  }
}

void WorldTable::apply(const CdpEvent& event) {
  if (!event.session) return;
  const std::string& session = *event.session;
  const std::string& m = event.method;
  if (m == "Runtime.executionContextCreated") {
    const Json& context = member(event.params, "context");
    const Json& id = member(context, "id");
    const std::string* unique_id = string_member(context, "uniqueId");
    const std::string* frame = string_member(member(context, "auxData"), "frameId");
    if (text_of(context, "name") != kWorldName || !id.is_number_integer() || !unique_id || !frame) {
      return;
    }
    {
      std::lock_guard lock(mutex_);
      by_session_[session].emplace_back(id.get<std::int64_t>(), *frame, *unique_id);
    }
    changed_.notify_waiters();
  } else if (m == "Runtime.executionContextDestroyed") {
    const Json& id = member(event.params, "executionContextId");
    const std::string* unique_id = string_member(event.params, "executionContextUniqueId");
    std::lock_guard lock(mutex_);
    auto it = by_session_.find(session);
    if (it == by_session_.end()) return;
    std::erase_if(it->second, [&](const World& w) {
      return unique_id ? w.unique_id == *unique_id
                       : id.is_number_integer() && w.context == id.get<std::int64_t>();
    });
  } else if (m == "Runtime.executionContextsCleared") {
    drop_session(session);
  }
}

void WorldTable::drop_session(const std::string& session) {
  std::lock_guard lock(mutex_);
  by_session_.erase(session);
}

std::vector<Connection::Command> preparation_commands(std::vector<Connection::Command> setup,
                                                      bool waiting) {
  std::vector<Connection::Command> commands;
  commands.reserve(6 + setup.size());
  // Frames and workers started inside this target are attached, and paused, in their turn.
  commands.emplace_back(
      "Target.setAutoAttach",
      Json{{"autoAttach", true}, {"flatten", true}, {"waitForDebuggerOnStart", true}});
  commands.emplace_back("Page.enable", Json::object());
  commands.emplace_back("Runtime.enable", Json::object());
  commands.emplace_back("Network.enable", Json::object());
  commands.emplace_back("Page.setLifecycleEventsEnabled", Json{{"enabled", true}});
  for (auto& c : setup) commands.push_back(std::move(c));
  if (waiting) commands.emplace_back("Runtime.runIfWaitingForDebugger", Json::object());
  return commands;
}

Task<> run_event_loop(std::shared_ptr<Shared> shared, EventStream events) {
  // The stream ends right after "Tamberlind.disconnected", and the loop with it.
  while (auto event = co_await events.recv()) on_event(shared, *event);
}

}  // namespace tamberlind::cdp
