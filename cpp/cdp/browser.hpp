// One running Chromium process seen through its pipe connection: readiness, the table of its
// targets and their sessions, browser contexts, page targets, and closing. Two background tasks
// serve every browser: the event loop (browser_events.cpp), which keeps the target table current
// and prepares every page and frame session, and the process watcher, which notices an exit.
//
// Ownership: the pool holds browsers as shared pointers. The background tasks hold only the
// browser's shared tables (`Shared`) or a weak pointer, never the browser itself, so dropping the
// last owner kills and reaps the process, deletes its profile and lets the tasks run out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cdp/connection.hpp"
#include "cdp/context.hpp"
#include "cdp/launch.hpp"
#include "runtime/channel.hpp"
#include "runtime/sync.hpp"

namespace tamberlind::cdp {

using runtime::Task;

// The proxy of a browser context.
struct Proxy {
  Proxy() = default;  // not an aggregate: see the GCC 12 caveat in runtime/executor.hpp
  explicit Proxy(std::string s) : server(std::move(s)) {}

  std::string server;
  std::optional<std::string> bypass;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

struct TargetState {
  std::string target_id;
  std::string ty;  // "page", "iframe", or another type such as a worker's
  std::string url;
  std::vector<runtime::OneshotSender<std::string>> waiters;  // for `wait_for_session`
  // The target's session from its attach on: requests it makes while being prepared already
  // pause on it, and must be matched to the context's interception and credentials.
  std::optional<std::string> attached;
  std::optional<std::string> session;  // the same, once prepared
  std::optional<std::string> context;
};

// The name of the isolated world the engine's own scripts run in.
inline constexpr std::string_view kWorldName = "tamberlind";

// The engine's isolated worlds alive in the browser, as the browser announces and ends their
// execution contexts; the event loop keeps it current. A world is named by its system-unique
// context id: a plain context id is reused by the next renderer of the same session, where it
// may name another frame's context. Chromium also makes a frame's world again by itself in each
// new document of that frame, so a world is often announced before the engine asks for it.
class WorldTable {
 public:
  // The unique id of the engine's world in the current document of `frame` on `session`.
  std::optional<std::string> find(const std::string& session, const std::string& frame) const;
  // The unique id of the world `context` of `frame` on `session` once it is announced (at once
  // if it already is); nothing when `timeout` runs out first.
  Task<std::optional<std::string>> announced(std::string session, std::int64_t context,
                                             std::string frame, Duration timeout) const;

  // Applies a Runtime.executionContext* event.
  void apply(const CdpEvent& event);
  // The session is gone, and its worlds with it.
  void drop_session(const std::string& session);

 private:
  struct World {
    World(std::int64_t c, std::string f, std::string u)
        : context(c), frame(std::move(f)), unique_id(std::move(u)) {}
    std::int64_t context;
    std::string frame;
    std::string unique_id;
  };
  std::optional<std::string> find_context(const std::string& session, std::int64_t context,
                                          const std::string& frame) const;

  mutable std::mutex mutex_;
  std::map<std::string, std::vector<World>> by_session_;
  mutable runtime::Notify changed_;
};

class CdpBrowser;

// Where the pool gets browsers from.
class BrowserSource {
 public:
  virtual ~BrowserSource() = default;
  virtual Task<Result<std::shared_ptr<CdpBrowser>>> launch(LaunchOptions options) = 0;
};

// Launches local Chromium processes.
class LocalChromium final : public BrowserSource {
 public:
  Task<Result<std::shared_ptr<CdpBrowser>>> launch(LaunchOptions options) override;
};

class CdpBrowser {
 public:
  // What the browser shares with its background tasks.
  struct Shared {
    explicit Shared(Connection c) : connection(std::move(c)) {}
    Connection connection;
    std::string browser_id;
    std::uint32_t pid = 0;
    // Full Chromium's windows, whose frame takes part of the window size.
    bool framed_windows = false;
    std::mutex targets_mutex;
    std::map<std::string, TargetState> targets;
    // Held only to look up, copy or change one entry, never together with `targets_mutex`.
    std::mutex setups_mutex;
    std::map<std::string, ContextSetup> setups;  // by browser context id
    WorldTable worlds;
    // Responses of fetched routes, on their way to the route that fetched them.
    std::shared_ptr<ResponsePauses> pauses = std::make_shared<ResponsePauses>();
  };

  // Starts a local browser and makes it ready.
  static Task<Result<std::shared_ptr<CdpBrowser>>> launch(LaunchOptions options);

  // Connects to a launched process and makes it ready. On failure the process is killed and its
  // profile deleted.
  static Task<Result<std::shared_ptr<CdpBrowser>>> from_launched(LaunchedChrome launched);

  ~CdpBrowser();
  CdpBrowser(const CdpBrowser&) = delete;
  CdpBrowser& operator=(const CdpBrowser&) = delete;

  // A command through the connection; `BrowserExited` once the connection is dead.
  Task<Result<Json>> call(std::string method, Json params, std::optional<std::string> session,
                          Duration timeout) const;

  bool connection_dead() const { return shared_->connection.is_dead(); }
  const Connection& connection() const { return shared_->connection; }
  const WorldTable& worlds() const { return shared_->worlds; }

  // A new isolated browser context, optionally behind a proxy.
  Task<Result<std::string>> create_context(std::optional<Proxy> proxy) const;
  // A new page target in a context; its session is prepared by the event loop.
  Task<Result<std::string>> create_page(std::string context_id, Duration timeout) const;
  // The target's session once prepared: at once if it already is, else when the event loop has
  // prepared it. `Timeout` ("attachToTarget") or `SessionGone` when the target is destroyed.
  Task<Result<std::string>> wait_for_session(std::string target_id, Duration timeout) const;

  // Whether the target table holds an entry for the target (for tests and diagnostics).
  bool knows_target(const std::string& target_id) const;
  std::optional<std::string> session_for_target(const std::string& target_id) const;
  std::vector<std::string> sessions_in_context(const std::string& context_id) const;
  // The dedicated workers of a context that are attached, in the order the table keeps them:
  // each as its target id, URL and session.
  struct Worker {
    std::string target_id;
    std::string url;
    std::string session;
  };
  std::vector<Worker> workers_in_context(const std::string& context_id) const;
  // The context of the target holding `session_id`, if a target holds it and has a context.
  std::optional<std::string> context_of_session(const std::string& session_id) const;

  // Removes the context's setup (even when the browser then refuses), then disposes it.
  Task<Result<runtime::Unit>> dispose_context(std::string context_id) const;

  // Records the emulation that sessions of the context attaching from now on are prepared with.
  void set_emulation(const std::string& context_id, Emulation emulation) const;
  // Records a script that documents of the context's sessions attaching from now on run first.
  void add_script(const std::string& context_id, std::string script) const;
  // Records a page-side function calling back into the engine and the script that wraps it;
  // false when the context has a binding of that name already.
  bool add_binding(const std::string& context_id, std::string name, std::string wrapper) const;
  // Replaces the headers set on the context's page after its lease; the headers every request
  // carries from then on (the context's own with these over them).
  std::vector<std::pair<std::string, std::string>> set_page_headers(
      const std::string& context_id,
      std::vector<std::pair<std::string, std::string>> headers) const;
  // Changes the emulated media type and color scheme (outer nothing: unchanged; inner nothing:
  // not emulated); the context's emulation from then on.
  Emulation emulate_media(const std::string& context_id,
                          std::optional<std::optional<std::string>> media,
                          std::optional<std::optional<ColorScheme>> color_scheme) const;
  // Records what the context refuses to load; the context's Fetch.enable parameters from then
  // on (nothing when it needs no Fetch domain).
  std::optional<Json> block(const std::string& context_id, std::vector<ResourceType> types,
                            std::vector<std::string> urls) const;
  // Records the headers every request of the context's sessions attaching from now on carries.
  void set_extra_headers(const std::string& context_id,
                         std::vector<std::pair<std::string, std::string>> headers) const;
  // Makes `sender` the context's interception stream (ending the one before), for every
  // request; the context's Fetch.enable parameters from then on.
  std::optional<Json> replace_route_sender(const std::string& context_id,
                                           runtime::Sender<InterceptedRequest> sender) const;
  // Narrows the context's interception to requests matching `patterns` (none: every request);
  // the context's Fetch.enable parameters from then on (nothing: it needs no Fetch domain).
  std::optional<Json> set_route_patterns(const std::string& context_id,
                                         std::optional<std::vector<std::string>> patterns) const;
  // Records what the context answers servers asking for HTTP authentication with; the
  // context's Fetch.enable parameters from then on.
  std::optional<Json> set_server_credentials(const std::string& context_id, std::string user,
                                             std::string password) const;
  // Whether the context's dialogs wait for the caller to answer them (Page.handleJavaScriptDialog)
  // rather than being answered at once.
  void set_dialogs_to_caller(const std::string& context_id, bool to_caller) const;
  // A copy of the context's setup, if it has one.
  std::optional<ContextSetup> setup_for_context(const std::string& context_id) const;

  // Asks the browser to close, then kills and reaps the process whatever it answered.
  Task<> close();

  const std::string& id() const { return shared_->browser_id; }
  std::uint32_t pid() const { return shared_->pid; }
  const std::filesystem::path& profile_dir() const { return profile_.path(); }

 private:
  CdpBrowser(std::shared_ptr<Shared> shared, ChildProcess child, TempDir profile);
  static Task<> watch_process(std::weak_ptr<CdpBrowser> weak);

  std::shared_ptr<Shared> shared_;
  std::mutex child_mutex_;
  ChildProcess child_;  // taken out by `close`
  TempDir profile_;
};

// The event loop of one browser: applies each event to the shared tables until the connection
// ends. Started by `from_launched`.
Task<> run_event_loop(std::shared_ptr<CdpBrowser::Shared> shared, EventStream events);

// The commands that prepare a new page or frame session, in the order they must reach it.
std::vector<Connection::Command> preparation_commands(std::vector<Connection::Command> setup,
                                                      bool waiting);

// A new random (version 4) UUID in its usual text form.
std::string uuid_v4();

}  // namespace tamberlind::cdp
