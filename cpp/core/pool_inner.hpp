// The engine's shared state, seen by the leasing code (pool.cpp), the spare pages
// (pool_spares.cpp) and the health passes (pool_health.cpp). Not part of the library's interface.
#pragma once

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <map>

#include "core/pool.hpp"

namespace tamberlind::core {

// A page made for a lease: a fresh context, a page target in it and the target's prepared
// session, with the context's downloads already going to the lease's folder.
struct PreparedPage {
  PreparedPage() = default;
  PreparedPage(std::string c, std::string t, std::string s)
      : context_id(std::move(c)), target_id(std::move(t)), session_id(std::move(s)) {}
  std::string context_id;
  std::string target_id;
  std::string session_id;
};

struct Slot {
  Clock::time_point launched_at;
  Clock::time_point idle_since;
  std::shared_ptr<cdp::CdpBrowser> browser;
  std::size_t active = 0;  // leases out and grants under way; spares are not counted
  std::uint64_t jobs = 0;  // finished leases
  bool draining = false;
  bool dead = false;
  // Pages made ahead of demand, each taken by one grant (under the state lock), and how many
  // are being made. A failed making waits until `spare_retry_at` before the next.
  std::vector<PreparedPage> spares;
  std::size_t spares_making = 0;
  Clock::time_point spare_retry_at;
  // Grants waiting for a spare still being made (never more than `spares_making`): the next
  // spare made goes to the first of them rather than into `spares`. A grant that finds the spare
  // list empty waits for the page already under way, which is further along than one it would
  // start itself, instead of making a second page beside it.
  std::vector<runtime::OneshotSender<PreparedPage>> spare_claims;
};

// Whether a slot may take new leases: not dead, not draining, its connection alive.
inline bool available(const Slot& s) {
  return !s.dead && !s.draining && !s.browser->connection_dead();
}

// A launch under way: the browser is not in `slots` yet.
struct LaunchRecord {
  std::uint64_t id = 0;
  Clock::time_point started;
  std::size_t active = 0;  // the requests it is launched for
};

struct PoolState {
  std::vector<Slot> slots;
  std::deque<Waiter> waiters;
  // Browsers not in `slots` that may still run: launches under way, and browsers taken out of
  // `slots` by the health passes whose close has not finished. The shutdown waits for both to
  // end.
  std::vector<LaunchRecord> launches;
  std::size_t closing = 0;
  std::uint64_t next_launch_id = 0;

  // Counts a launch carrying `active` requests; its id.
  std::uint64_t begin_launch(std::size_t active) {
    launches.push_back({++next_launch_id, Clock::now(), active});
    return next_launch_id;
  }
  void end_launch(std::uint64_t id) {
    std::erase_if(launches, [id](const LaunchRecord& l) { return l.id == id; });
  }
};

enum class Enqueue { Queued, Full, Closed };

// What a dispatch pass did.
enum class Dispatch {
  Started,   // handed a request to a grant task
  Idle,      // nothing to do until the next pump
  HeldBack,  // requests wait for the memory ceiling: try again after a back-off
};

// At most this many grants (launch, context and page) run at once.
inline constexpr int kGrantPermits = 24;

// The shortest wait of the maintenance timer, so that a rule that cannot act yet (a browser that
// is still closing, a clock that has not quite moved) never makes it spin.
inline constexpr Duration kMinRuleWait = std::chrono::seconds(1);

struct Inner : std::enable_shared_from_this<Inner> {
  Inner(EngineConfig c, std::shared_ptr<cdp::BrowserSource> s)
      : config(std::move(c)), source(std::move(s)) {}
  ~Inner();

  const EngineConfig config;
  const std::shared_ptr<cdp::BrowserSource> source;
  std::atomic<int> permits{kGrantPermits};

  mutable std::mutex state_mutex;
  PoolState state;
  PoolCounters counters;

  // Shared with the maintenance task, which must be able to wait on it without keeping the
  // engine alive.
  const std::shared_ptr<runtime::Notify> pump_signal = std::make_shared<runtime::Notify>();
  std::atomic<bool> closed{false};

  // The tree memory cache.
  std::mutex memory_mutex;
  Clock::time_point measured_at = Clock::now();
  std::uint64_t tree_bytes = 0;
  std::map<std::uint32_t, std::uint64_t> rss_by_pid;  // the last measurement of each tree
  std::atomic<bool> measuring{false};

  void pump() const { pump_signal->notify_waiters(); }

  // A slot whose connection has died counts as dead from the moment anyone looks, not only once
  // a release notices it; the death is counted once. Call under the pool-state lock.
  bool refresh_dead(Slot& s) {
    if (!s.dead && s.browser->connection_dead()) {
      s.dead = true;
      PoolCounters::bump(counters.browsers_died);
    }
    return s.dead;
  }

  // Leasing (pool.cpp).
  // Queues `waiter` (stamping `enqueued_at`) unless the engine is closed or the queue full, in
  // which cases `waiter` is left untouched.
  Enqueue try_enqueue(Waiter& waiter);
  // Waits for the answer of a request: first, if `unqueued` holds it, for room in the queue; then
  // for the grant, up to `limit` from the enqueueing.
  static Task<Result<PageLease>> await_grant(std::shared_ptr<Inner> self,
                                             std::optional<Waiter> unqueued,
                                             runtime::OneshotReceiver<Result<PageLease>> answer,
                                             Clock::time_point enqueued_at, Duration limit);
  Dispatch dispatch();
  // Serves one dispatched request on `reserved` (whose slot already counts it in `active`), or on
  // a new browser when `reserved` is empty (already counted as launch `launch_id`). `spare` is
  // the reserved browser's spare page taken for the request, if there was one.
  // `claim`, when given, brings the spare being made that the grant waits for instead; when it
  // brings nothing (the making failed, the browser went) the grant makes its own page.
  Task<Result<PageLease>> grant_lease(
      std::optional<cdp::Proxy> proxy, std::shared_ptr<cdp::CdpBrowser> reserved,
      std::uint64_t launch_id, std::optional<PreparedPage> spare,
      std::optional<runtime::OneshotReceiver<PreparedPage>> claim = std::nullopt);
  // Launches a browser already counted as launch `launch_id` and adds it as a slot carrying
  // `active` leases; `ShutDown` if the engine closes first.
  Task<Result<std::shared_ptr<cdp::CdpBrowser>>> launch_counted(std::uint64_t launch_id,
                                                                std::size_t active);
  void release_slot(const std::shared_ptr<cdp::CdpBrowser>& browser, bool count_job);
  // Takes a place in `browser`'s slot for one more page of a context already there, waiting up
  // to `limit` for one to free up; `AcquireTimeout` when none does, `ShutDown` or the browser's
  // exit when the slot cannot take pages any more.
  Task<Result<runtime::Unit>> take_room(std::shared_ptr<cdp::CdpBrowser> browser, Duration limit);

  // Pages (pool_spares.cpp).
  // A fresh context (behind `proxy`) with a page whose session is prepared; on failure nothing
  // of it is left in the browser.
  Task<Result<PreparedPage>> prepare_page(std::shared_ptr<cdp::CdpBrowser> browser,
                                          std::optional<cdp::Proxy> proxy);
  // The lease of a prepared page: from here the lease owns the context.
  PageLease lease_from(std::shared_ptr<cdp::CdpBrowser> browser, PreparedPage page);
  // Whether a spare's page is still there to be leased.
  static bool spare_usable(const cdp::CdpBrowser& browser, const PreparedPage& page);
  // Starts making spare pages for every available browser that has fewer than `spare_pages`.
  void refill_spares();
  Slot new_slot(std::shared_ptr<cdp::CdpBrowser> browser, std::size_t active) const;

  // Health (pool_health.cpp).
  Task<> reap();
  Task<> recycle();
  // How long until the idle or age rule next falls due for some browser (at least
  // `kMinRuleWait`), or nothing when no rule can fall due without a pump.
  std::optional<Duration> next_rule_due() const;
  // The memory ceiling test of a dispatch: true when requests must wait.
  bool over_memory_ceiling();
  Task<> refresh_tree_rss();
};

struct PageLease::Impl {
  Clock::time_point granted_at;
  Impl(std::string ctx, cdp::CdpPage p, std::filesystem::path folder, std::shared_ptr<Inner> i,
       std::shared_ptr<cdp::CdpBrowser> b, cdp::LogCollector collector)
      : granted_at(Clock::now()),
        context_id(std::move(ctx)),
        page(std::move(p)),
        downloads_folder(std::move(folder)),
        inner(std::move(i)),
        browser(std::move(b)),
        log(collector.log),
        downloads(collector.downloads),
        collector(std::move(collector)) {}
  std::string context_id;
  cdp::CdpPage page;
  std::filesystem::path downloads_folder;  // made by the browser on the first download
  std::shared_ptr<Inner> inner;
  std::shared_ptr<cdp::CdpBrowser> browser;
  std::shared_ptr<cdp::PageLog> log;
  std::shared_ptr<Downloads> downloads;
  cdp::LogCollector collector;
  std::atomic<bool> released{false};
  // A page the leased page opened: it shares the lease's context, and its release closes only
  // its own tab (the context goes with the lease that made it).
  bool popup = false;
  // A tab opened in the context that holds a place in its browser's slot, given back with it.
  bool counted = false;
};

// A page-driver result as the pool's: a failure becomes the `Client` kind.
template <class T>
Result<T> lift(cdp::Result<T> r) {
  if (!r) return std::unexpected(Error(std::move(r).error()));
  return std::move(*r);
}

// Runs blocking work on the blocking pool and resumes on the caller's strand.
template <class F>
Task<decltype(std::declval<F>()())> on_blocking_pool(F work) {
  auto caller = co_await asio::this_coro::executor;
  co_await asio::post(runtime::blocking(), asio::use_awaitable);
  auto result = work();
  co_await asio::post(caller, asio::use_awaitable);
  co_return result;
}

}  // namespace tamberlind::core
