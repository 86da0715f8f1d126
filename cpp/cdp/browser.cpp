/*
 * Turns a launched Chromium process into a usable browser object, then creates contexts and pages
 * in it and shuts it down. Startup runs in a fixed order: a first command proves the browser
 * answers, the shared tables and background tasks come next, and target discovery and auto-attach
 * are switched on last, when the event loop is already subscribed. Page creation only yields a
 * target id; the session arrives through the target table, where a waiter is registered until the
 * event loop hands it over. The per-context setters send nothing to the browser: they change a
 * record under its mutex and, where sessions already open may need a command, return what to send.
 * No lock is held across a co_await.
 */
#include "cdp/browser.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>

#include "runtime/log.hpp"
#include "runtime/time.hpp"

namespace tamberlind::cdp {
namespace {

using namespace std::chrono_literals;
using runtime::Level;

constexpr std::string_view kLogTarget = "tamberlind_cdp::browser";

// Fixed time limits of browser control.
constexpr Duration kFirstCommand = 60s;
// Applied to discovery and to auto-attach separately, so the two together can take up to 10 s.
constexpr Duration kSetup = 5s;
constexpr Duration kContext = 10s;
constexpr Duration kClose = 5s;
// An exit that nothing else reveals is noticed at most about this long after it happens.
constexpr Duration kWatchInterval = 200ms;

// Wraps an error in a task, so that a plain function returning a Task, such as `call`, can refuse
// without being a coroutine itself.
Task<Result<Json>> failed(Error error) {
  co_return std::unexpected(std::move(error));
}

}  // namespace

// Two 64-bit draws fill the 16 bytes, then six bits are overwritten with the version and variant,
// leaving 122 random ones. The generator is per thread, so concurrent callers need no lock.
std::string uuid_v4() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::array<unsigned char, 16> b{};
  for (std::size_t i = 0; i < b.size(); i += 8) {
    const std::uint64_t r = rng();
    for (std::size_t j = 0; j < 8; ++j) b[i + j] = static_cast<unsigned char>(r >> (8 * j));
  }
  // Keeps the low four bits and sets the high four to 4: 0xAB becomes 0x0B, then 0x4B, so the
  // third group always starts with the digit 4.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  // Forces the top two bits to 10: 0xFF becomes 0x3F, then 0xBF. The fourth group therefore starts
  // with 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // 32 hex digits, 4 hyphens and the terminating zero make 37.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

namespace {
// The last 16 KiB of a file, or nothing when it cannot be read.
std::string read_tail(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::streamoff>(in.tellg());
  constexpr std::streamoff kTail = 16 * 1024;
  // A file of 20000 bytes is read from offset 3616 (20000 - 16384); one of 16 KiB or less is read
  // from its start.
  in.seekg(size > kTail ? size - kTail : 0);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

Task<Result<std::shared_ptr<CdpBrowser>>> LocalChromium::launch(LaunchOptions options) {
  return CdpBrowser::launch(std::move(options));
}

// The process is started synchronously; only the handshake with it is awaited. If the start itself
// fails there is nothing to connect to, and its error is passed on unchanged.
Task<Result<std::shared_ptr<CdpBrowser>>> CdpBrowser::launch(LaunchOptions options) {
  auto launched = launch_chrome(options);
  if (!launched) co_return std::unexpected(std::move(launched).error());
  co_return co_await from_launched(std::move(*launched));
}

CdpBrowser::CdpBrowser(std::shared_ptr<Shared> shared, ChildProcess child, TempDir profile)
    : shared_(std::move(shared)), child_(std::move(child)), profile_(std::move(profile)) {}

// Marking the connection dead first makes it refuse further use while the process is being killed.
// After `close` the child has already been moved out, so the kill here runs on an emptied object.
CdpBrowser::~CdpBrowser() {
  // The process goes before its profile, so nothing is still writing into the directory.
  shared_->connection.mark_dead();
  {
    std::lock_guard lock(child_mutex_);
    child_.kill_and_reap();
  }
  profile_.remove();
}

// Takes over the process, its pipes and its profile. `release` hands both pipe ends to the
// connection, so `launched` no longer closes them.
Task<Result<std::shared_ptr<CdpBrowser>>> CdpBrowser::from_launched(LaunchedChrome launched) {
  // Until the browser object exists, dropping `launched` kills the process and deletes the
  // profile; every early return below relies on that.
  auto connection =
      Connection::from_pipes(launched.command_write.release(), launched.response_read.release());
  if (!connection) co_return std::unexpected(std::move(connection).error());

  // Serves as the readiness check: an answer shows that the process is up and reading its pipe. It
  // goes straight to the connection because there is no browser object yet, and it has the longest
  // limit since it includes the browser's own startup.
  auto version =
      co_await connection->call("Browser.getVersion", Json::object(), std::nullopt, kFirstCommand);
  if (!version) {
    // A closed connection means the browser is exiting: give it a moment, so that its exit
    // status and last words can be reported.
    std::optional<std::string> status;
    // At most 50 polls 20 ms apart, so about one second. The loop ends early once there is an exit
    // status, or when the process cannot be queried; the failure is then reported without a
    // status.
    for (int i = 0; i < 50 && !status; ++i) {
      auto exited = launched.child.try_wait();
      if (!exited) break;
      status = std::move(*exited);
      if (!status) co_await runtime::sleep(20ms);
    }
    // The output is read while `launched` still owns the profile, since returning from here
    // deletes that directory.
    co_return std::unexpected(start_failure(version.error().to_string(), status,
                                            read_tail(browser_output(launched.profile.path())),
                                            launched.no_sandbox));
  }

  // The connection moves into the shared tables here; from this point on it must be reached
  // through `shared`, not the local variable.
  auto shared = std::make_shared<Shared>(std::move(*connection));
  // Full Chromium draws a window frame inside the window size (the headless shell has none):
  // its pages' windows are sized by their contents instead.
  if (auto product = version->find("product"); product != version->end() && product->is_string())
    shared->framed_windows = !product->get<std::string>().starts_with("HeadlessChrome/");
  shared->browser_id = uuid_v4();
  shared->pid = launched.pid;
  // The constructor is private, so std::make_shared cannot reach it. From here the browser owns
  // the process and profile, and a failed setup command below cleans up by dropping this last
  // strong reference.
  std::shared_ptr<CdpBrowser> browser(
      new CdpBrowser(shared, std::move(launched.child), std::move(launched.profile)));

  // The subscription is made before the commands below are sent, so the events they set off are
  // queued for the loop even if it has not started running.
  runtime::spawn("browser event loop",
                 run_event_loop(shared, shared->connection.subscribe_unbounded()));
  // The shared pointer converts to a weak one in the call, so the watcher does not keep the
  // browser alive.
  runtime::spawn("browser process watcher", watch_process(browser));

  Json discover_params{{"discover", true}};
  auto discover = co_await browser->call("Target.setDiscoverTargets", std::move(discover_params),
                                         std::nullopt, kSetup);
  if (!discover) co_return std::unexpected(std::move(discover).error());
  // `waitForDebuggerOnStart` holds new targets paused until they are told to run, which gives the
  // event loop time to prepare them before their own scripts start. `flatten` carries their
  // sessions over this same connection, told apart by session id.
  Json attach_params{{"autoAttach", true}, {"flatten", true}, {"waitForDebuggerOnStart", true}};
  auto attach = co_await browser->call("Target.setAutoAttach", std::move(attach_params),
                                       std::nullopt, kSetup);
  if (!attach) co_return std::unexpected(std::move(attach).error());

  runtime::log(Level::Info, kLogTarget, "browser ready",
               {{"browser_id", browser->id()}, {"pid", std::to_string(browser->pid())}});
  co_return browser;
}

Task<> CdpBrowser::watch_process(std::weak_ptr<CdpBrowser> weak) {
  for (;;) {
    co_await runtime::sleep(kWatchInterval);
    // The strong reference lasts for one pass only and is released before the next sleep, so an
    // idle watcher never delays the browser's destruction.
    auto self = weak.lock();
    if (!self) co_return;  // the browser is gone, and its process with it
    // Declared after `self`, so it is released first. If `self` turns out to be the last owner,
    // the destructor locks this same mutex and then destroys it.
    std::lock_guard lock(self->child_mutex_);
    if (!self->child_) co_return;  // taken by `close`
    auto status = self->child_.try_wait();
    // The process can no longer be queried, so watching ends without marking the connection dead.
    if (!status) co_return;
    if (!*status) continue;
    runtime::log(Level::Warn, kLogTarget, "chromium process exited",
                 {{"pid", std::to_string(self->pid())}, {"status", **status}});
    // From now on `call` answers with the browser-exited error instead of sending commands to a
    // process that is gone.
    self->shared_->connection.mark_dead();
    co_return;
  }
}

// Not a coroutine: the dead-connection check runs when `call` is invoked, not when the returned
// task is awaited.
Task<Result<Json>> CdpBrowser::call(std::string method, Json params,
                                    std::optional<std::string> session, Duration timeout) const {
  if (connection_dead()) return failed(Error::browser_exited(pid()));
  return shared_->connection.call(std::move(method), std::move(params), std::move(session),
                                  timeout);
}

// The context is created first and its proxy credentials recorded afterwards, because the setup
// table is keyed by the id the browser returns. `disposeOnDetach` makes the browser drop the
// context when the connection that made it goes away.
Task<Result<std::string>> CdpBrowser::create_context(std::optional<Proxy> proxy) const {
  Json params{{"disposeOnDetach", true}};
  if (proxy) {
    params["proxyServer"] = proxy->server;
    if (proxy->bypass) params["proxyBypassList"] = *proxy->bypass;
  }
  auto result =
      co_await call("Target.createBrowserContext", std::move(params), std::nullopt, kContext);
  if (!result) co_return std::unexpected(std::move(result).error());
  auto id = result->find("browserContextId");
  if (id == result->end() || !id->is_string()) {
    co_return std::unexpected(Error::other("createBrowserContext: no id"));
  }
  std::string context = id->get<std::string>();
  // Without a username no setup entry is made here, and `setup_for_context` finds nothing until
  // some setter records one. A username without a password is stored with an empty password.
  if (proxy && proxy->username) {
    // Kept for the proxy's challenges; every session of the context then hands them over.
    std::lock_guard lock(shared_->setups_mutex);
    shared_->setups[context].proxy_credentials =
        std::pair(*proxy->username, proxy->password.value_or(std::string()));
  }
  co_return context;
}

namespace {
void log_unsized(const Error& error) {
  runtime::log(Level::Debug, kLogTarget, "could not size the page's window",
               {{"error", error.to_string()}});
}
}  // namespace

// The timeout applies to each command, not to the whole. With framed windows up to three commands
// run in turn, so a limit of 10 s can add up to 30 s.
Task<Result<std::string>> CdpBrowser::create_page(std::string context_id, Duration timeout) const {
  Json params{{"browserContextId", std::move(context_id)}, {"url", "about:blank"}};
  auto result = co_await call("Target.createTarget", std::move(params), std::nullopt, timeout);
  if (!result) co_return std::unexpected(std::move(result).error());
  auto id = result->find("targetId");
  if (id == result->end() || !id->is_string()) {
    co_return std::unexpected(Error::other("createTarget: no targetId"));
  }
  std::string target = id->get<std::string>();
  if (shared_->framed_windows) {
    // The same default viewport as the headless shell's. A browser without these commands keeps
    // its own size: the page still works.
    Json which = Json::object();
    which["targetId"] = target;
    auto window =
        co_await call("Browser.getWindowForTarget", std::move(which), std::nullopt, timeout);
    // Sizing is best effort: a failed window lookup is skipped silently, a failed resize is
    // logged, and the target is returned either way.
    if (window && window->contains("windowId")) {
      Json size = Json::object();
      size["windowId"] = (*window)["windowId"];
      size["width"] = kDefaultWindowWidth;
      size["height"] = kDefaultWindowHeight;
      auto sized = co_await call("Browser.setContentsSize", std::move(size), std::nullopt, timeout);
      if (!sized) log_unsized(sized.error());
    }
  }
  co_return target;
}

namespace {
// Ends a wait for a session however it ends (answered, timed out, cancelled): drops the waits
// nobody listens to any more, and the target's entry too when only the waits made it and none is
// left, so waiting for a target that never appears leaves nothing behind.
class SessionWaitCleanup {
 public:
  SessionWaitCleanup(std::shared_ptr<CdpBrowser::Shared> shared, std::string target_id)
      : shared_(std::move(shared)), target_id_(std::move(target_id)) {}
  SessionWaitCleanup(const SessionWaitCleanup&) = delete;
  SessionWaitCleanup& operator=(const SessionWaitCleanup&) = delete;
  // Example: two callers wait for the same unknown target. When the first gives up, its closed
  // sender is removed but the entry stays for the second; when the second gives up too, the entry
  // is erased.
  ~SessionWaitCleanup() {
    std::vector<runtime::OneshotSender<std::string>> dropped;
    TargetState gone;  // both released outside the lock
    std::lock_guard lock(shared_->targets_mutex);
    auto it = shared_->targets.find(target_id_);
    // The entry may already have been removed while the wait was running, which leaves nothing to
    // clean.
    if (it == shared_->targets.end()) return;
    TargetState& target = it->second;
    auto& waiters = target.waiters;
    for (auto w = waiters.begin(); w != waiters.end();) {
      // The receiver of the wait that is ending has already been destroyed, so its sender reports
      // closed. Senders of waits still running stay in the list.
      if (w->is_closed()) {
        dropped.push_back(std::move(*w));
        w = waiters.erase(w);
      } else {
        ++w;
      }
    }
    // An entry the event loop has filled in (an attach records the target's context) is the
    // event loop's to remove; one that only the waits made goes with the last of them.
    if (!target.attached && !target.session && !target.context && waiters.empty()) {
      gone = std::move(target);
      shared_->targets.erase(it);
    }
  }

 private:
  std::shared_ptr<CdpBrowser::Shared> shared_;
  std::string target_id_;
};
}  // namespace

// Either returns the session already recorded or leaves a oneshot sender in the target's entry and
// waits for a value. It may be called before the event loop has heard of the target.
Task<Result<std::string>> CdpBrowser::wait_for_session(std::string target_id,
                                                       Duration timeout) const {
  // After this copy the coroutine uses only the tables, not the browser object, so a browser
  // dropped during the wait does not take them away.
  auto shared = shared_;
  // Declared before the receiver, so that it runs once the receiver is gone.
  SessionWaitCleanup cleanup(shared, target_id);
  auto [tx, rx] = runtime::oneshot<std::string>();
  {
    // Registered under the lock, so a session recorded after it is released always reaches us.
    std::lock_guard lock(shared->targets_mutex);
    auto [it, added] = shared->targets.try_emplace(target_id);
    TargetState& target = it->second;
    // Placeholder values for a target not yet in the table. With no context, attach or session
    // set, the cleanup can recognise the entry as made by waits alone.
    if (added) {
      target.target_id = target_id;
      target.ty = "page";
    }
    // Returning from inside this block releases the lock before `cleanup` runs; its destructor
    // takes the same mutex and would otherwise deadlock.
    if (target.session) co_return *target.session;
    target.waiters.push_back(std::move(tx));
  }
  // The result has two layers: the outer one is empty when time ran out, the inner one when the
  // sender was dropped without sending a session.
  auto session = co_await runtime::with_timeout(rx.wait(), timeout);
  if (!session)
    co_return std::unexpected(cdp::timeout("attachToTarget", runtime::duration_ms(timeout)));
  if (!*session) co_return std::unexpected(Error::session_gone(std::move(target_id)));
  co_return std::move(**session);
}

bool CdpBrowser::knows_target(const std::string& target_id) const {
  std::lock_guard lock(shared_->targets_mutex);
  return shared_->targets.contains(target_id);
}

// Nothing is returned both for an unknown target and for one that is attached but not yet
// prepared; `knows_target` tells the two apart.
std::optional<std::string> CdpBrowser::session_for_target(const std::string& target_id) const {
  std::lock_guard lock(shared_->targets_mutex);
  auto it = shared_->targets.find(target_id);
  if (it == shared_->targets.end()) return std::nullopt;
  return it->second.session;
}

std::vector<std::string> CdpBrowser::sessions_in_context(const std::string& context_id) const {
  std::vector<std::string> sessions;
  std::lock_guard lock(shared_->targets_mutex);
  for (const auto& [id, target] : shared_->targets) {
    // A target without a context never matches, because an empty optional is unequal to any
    // string. Sessions still being prepared are left out.
    if (target.context == context_id && target.session) sessions.push_back(*target.session);
  }
  return sessions;
}

std::vector<CdpBrowser::Worker> CdpBrowser::workers_in_context(
    const std::string& context_id) const {
  std::vector<Worker> workers;
  std::lock_guard lock(shared_->targets_mutex);
  for (const auto& [id, target] : shared_->targets) {
    // Looks at `attached` rather than `session`, so a worker is listed from its attach on, whether
    // or not a prepared session was recorded for it.
    if (target.ty == "worker" && target.context == context_id && target.attached) {
      workers.push_back(Worker{id, target.url, *target.attached});
    }
  }
  return workers;
}

std::optional<std::string> CdpBrowser::context_of_session(const std::string& session_id) const {
  std::lock_guard lock(shared_->targets_mutex);
  for (const auto& [id, target] : shared_->targets) {
    // Scans the whole table, since it is keyed by target id. Only prepared sessions match; one
    // still being prepared is reported as having no context.
    if (target.session == session_id) return target.context;
  }
  return std::nullopt;
}

// Like the other setters, it creates the context's entry on first use. A call made after
// `dispose_context` would therefore bring an entry back that nothing here removes again.
void CdpBrowser::set_emulation(const std::string& context_id, Emulation emulation) const {
  std::lock_guard lock(shared_->setups_mutex);
  shared_->setups[context_id].emulation = std::move(emulation);
}

void CdpBrowser::add_script(const std::string& context_id, std::string script) const {
  std::lock_guard lock(shared_->setups_mutex);
  shared_->setups[context_id].scripts.push_back(std::move(script));
}

// The name check and both insertions happen under one lock, so of two callers adding the same name
// only one gets true. The wrapper joins the end of the script list, after scripts recorded
// earlier.
bool CdpBrowser::add_binding(const std::string& context_id, std::string name,
                             std::string wrapper) const {
  std::lock_guard lock(shared_->setups_mutex);
  ContextSetup& setup = shared_->setups[context_id];
  if (std::find(setup.bindings.begin(), setup.bindings.end(), name) != setup.bindings.end()) {
    return false;
  }
  setup.bindings.push_back(std::move(name));
  setup.scripts.push_back(std::move(wrapper));
  return true;
}

// Replaces the whole list rather than merging into it, so an empty list removes the headers set by
// an earlier call. The context's own extra headers are kept separately and are not touched.
std::vector<std::pair<std::string, std::string>> CdpBrowser::set_page_headers(
    const std::string& context_id, std::vector<std::pair<std::string, std::string>> headers) const {
  std::lock_guard lock(shared_->setups_mutex);
  ContextSetup& setup = shared_->setups[context_id];
  setup.page_headers = std::move(headers);
  return setup.headers();
}

// Each setting changes independently: after a call that set only the media type, a second call
// passing only a color scheme returns both.
Emulation CdpBrowser::emulate_media(const std::string& context_id,
                                    std::optional<std::optional<std::string>> media,
                                    std::optional<std::optional<ColorScheme>> color_scheme) const {
  std::lock_guard lock(shared_->setups_mutex);
  ContextSetup& setup = shared_->setups[context_id];
  if (!setup.emulation) setup.emulation.emplace();
  if (media) setup.emulation->media = std::move(*media);
  if (color_scheme) setup.emulation->color_scheme = *color_scheme;
  return *setup.emulation;
}

std::optional<Json> CdpBrowser::block(const std::string& context_id,
                                      std::vector<ResourceType> types,
                                      std::vector<std::string> urls) const {
  std::lock_guard lock(shared_->setups_mutex);
  ContextSetup& setup = shared_->setups[context_id];
  // An empty list means unchanged, not cleared: blocking URLs in a second call keeps the resource
  // types of the first, while a non-empty list replaces the one before it.
  if (!types.empty()) setup.blocked_types = std::move(types);
  if (!urls.empty()) setup.blocked_urls = std::move(urls);
  return setup.fetch_params();
}

void CdpBrowser::set_extra_headers(const std::string& context_id,
                                   std::vector<std::pair<std::string, std::string>> headers) const {
  std::lock_guard lock(shared_->setups_mutex);
  shared_->setups[context_id].extra_headers = std::move(headers);
}

std::optional<Json> CdpBrowser::replace_route_sender(
    const std::string& context_id, runtime::Sender<InterceptedRequest> sender) const {
  std::lock_guard lock(shared_->setups_mutex);
  ContextSetup& setup = shared_->setups[context_id];
  setup.route_sender = std::move(sender);  // the old sender goes, and its stream ends
  setup.route_patterns.reset();            // a new stream starts with every request
  // Computed under the same lock as the change, so the parameters reflect this sender and no
  // half-applied update from another caller.
  return setup.fetch_params();
}

std::optional<Json> CdpBrowser::set_route_patterns(
    const std::string& context_id, std::optional<std::vector<std::string>> patterns) const {
  std::lock_guard lock(shared_->setups_mutex);
  ContextSetup& setup = shared_->setups[context_id];
  setup.route_patterns = std::move(patterns);
  return setup.fetch_params();
}

std::optional<Json> CdpBrowser::set_server_credentials(const std::string& context_id,
                                                       std::string user,
                                                       std::string password) const {
  std::lock_guard lock(shared_->setups_mutex);
  ContextSetup& setup = shared_->setups[context_id];
  setup.server_credentials = std::pair(std::move(user), std::move(password));
  return setup.fetch_params();
}

void CdpBrowser::set_dialogs_to_caller(const std::string& context_id, bool to_caller) const {
  std::lock_guard lock(shared_->setups_mutex);
  shared_->setups[context_id].dialogs_to_caller = to_caller;
}

// Hands out a copy, so the caller can use it, even across awaits, without holding the lock; later
// changes to the setup do not show in it.
std::optional<ContextSetup> CdpBrowser::setup_for_context(const std::string& context_id) const {
  std::lock_guard lock(shared_->setups_mutex);
  auto it = shared_->setups.find(context_id);
  if (it == shared_->setups.end()) return std::nullopt;
  return it->second;
}

// The erase has its own block so that the lock is gone before the command is awaited. Erasing
// first also means that a refused or timed-out disposal leaves no recorded credentials or scripts
// behind.
Task<Result<runtime::Unit>> CdpBrowser::dispose_context(std::string context_id) const {
  {
    std::lock_guard lock(shared_->setups_mutex);
    shared_->setups.erase(context_id);
  }
  Json params{{"browserContextId", std::move(context_id)}};
  auto result =
      co_await call("Target.disposeBrowserContext", std::move(params), std::nullopt, kContext);
  if (!result) co_return std::unexpected(std::move(result).error());
  co_return runtime::Unit{};
}

// The polite request is given up to 5 s and its result ignored; on a dead connection it fails at
// once and the kill follows directly.
Task<> CdpBrowser::close() {
  (void)co_await call("Browser.close", Json::object(), std::nullopt, kClose);
  // The child is moved out under the lock but killed outside it, so the watcher is not blocked
  // meanwhile. On its next pass the watcher finds `child_` empty and ends.
  ChildProcess child;
  {
    std::lock_guard lock(child_mutex_);
    child = std::move(child_);
  }
  child.kill_and_reap();
  shared_->connection.mark_dead();
  // Leases may keep this object alive for a while; the profile of a closed browser goes now. The
  // path itself stays readable (and the destructor's removal finds nothing left).
  std::error_code ec;
  // Runs after the process has been reaped, so the browser is no longer writing there. The
  // error-code overload reports a failed removal through `ec`, which is ignored, instead of
  // throwing.
  std::filesystem::remove_all(profile_.path(), ec);
}

}  // namespace tamberlind::cdp
