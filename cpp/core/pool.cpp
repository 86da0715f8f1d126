// Leasing: the request queue, dispatch, grants, the lease and its release, build and shutdown.
#include "core/pool.hpp"

#include <asio/post.hpp>

#include "core/pool_inner.hpp"
#include "runtime/log.hpp"

namespace tamberlind::core {
namespace {

using runtime::Level;
constexpr std::string_view kLogTarget = "tamberlind_core::pool";
constexpr Duration kBackOff = 50ms;

}  // namespace

// ---- the lease --------------------------------------------------------------------------------

namespace {
// The downloads folder and everything in it; failures are ignored.
Task<> remove_downloads(std::filesystem::path folder) {
  auto remove = [f = std::move(folder)] {
    std::error_code ec;
    std::filesystem::remove_all(f, ec);
    return 0;
  };
  (void)co_await on_blocking_pool(std::move(remove));
}

// Gives the context back to the browser and the slot back to the pool.
Task<> dispose(std::shared_ptr<Inner> inner, std::shared_ptr<cdp::CdpBrowser> browser,
               std::string context_id) {
  (void)co_await browser->dispose_context(std::move(context_id));
  inner->release_slot(browser, /*count_job=*/true);
}

// What ends a lease before its context is given back: its time counted, its downloads removed.
Task<> end_lease(Inner& inner, std::filesystem::path downloads_folder,
                 Clock::time_point granted_at) {
  inner.counters.lease_duration.record(Clock::now() - granted_at);
  co_await remove_downloads(std::move(downloads_folder));
}

Task<> finish_release(std::shared_ptr<Inner> inner, std::shared_ptr<cdp::CdpBrowser> browser,
                      std::string context_id, std::filesystem::path downloads_folder,
                      Clock::time_point granted_at) {
  co_await end_lease(*inner, std::move(downloads_folder), granted_at);
  co_await dispose(std::move(inner), std::move(browser), std::move(context_id));
}

// A tab of a context that another lease owns; a counted one gives its place back once closed.
Task<> close_popup(std::shared_ptr<Inner> inner, std::shared_ptr<cdp::CdpBrowser> browser,
                   std::string target_id, bool counted) {
  cdp::Json params{{"targetId", std::move(target_id)}};
  // Gone already when its context or the browser went first: nothing is left to close.
  (void)co_await browser->call("Target.closeTarget", std::move(params), std::nullopt, 10s);
  if (counted) inner->release_slot(browser, /*count_job=*/false);
}
}  // namespace

// A popup (or a further tab of the context) closes its tab; a lease gives its context back.
Task<> PageLease::release_task() const {
  if (impl_->popup) {
    return close_popup(impl_->inner, impl_->browser, impl_->page.target_id(), impl_->counted);
  }
  return finish_release(impl_->inner, impl_->browser, impl_->context_id, impl_->downloads_folder,
                        impl_->granted_at);
}

PageLease::PageLease(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PageLease::PageLease(PageLease&&) noexcept = default;

PageLease& PageLease::operator=(PageLease&& other) noexcept {
  if (this != &other) {
    PageLease dropped(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

PageLease::~PageLease() {
  if (!impl_) return;
  impl_->collector.stop();
  if (impl_->released.exchange(true)) return;
  // The drop never waits, and may happen on any thread: the release runs on the runtime.
  runtime::spawn("lease release", release_task());
}

const std::string& PageLease::context_id() const {
  return impl_->context_id;
}
const cdp::CdpPage& PageLease::page() const {
  return impl_->page;
}
const std::shared_ptr<cdp::CdpBrowser>& PageLease::browser() const {
  return impl_->browser;
}

Task<Result<std::string>> PageLease::title() const {
  co_return lift(co_await impl_->page.title(impl_->inner->config.action_timeout));
}

Task<Result<std::string>> PageLease::content() const {
  co_return lift(co_await impl_->page.content(impl_->inner->config.action_timeout));
}

Task<Result<cdp::Json>> PageLease::evaluate(std::string expression) const {
  co_return lift(
      co_await impl_->page.evaluate(std::move(expression), impl_->inner->config.action_timeout));
}

Duration PageLease::limit(Limit timeout) const {
  return timeout.value_or(impl_->inner->config.action_timeout);
}

Task<Result<runtime::Unit>> PageLease::click(cdp::Selector selector, Limit timeout) const {
  co_return lift(co_await impl_->page.click(std::move(selector), limit(timeout)));
}

Task<Result<runtime::Unit>> PageLease::fill(cdp::Selector selector, std::string value,
                                            Limit timeout) const {
  co_return lift(co_await impl_->page.fill(std::move(selector), std::move(value), limit(timeout)));
}

Task<Result<runtime::Unit>> PageLease::wait_for_selector(cdp::Selector selector, Limit timeout,
                                                         cdp::WaitMode mode) const {
  auto found = co_await impl_->page.wait_for_selector(std::move(selector), limit(timeout), mode);
  if (!found) co_return std::unexpected(Error(std::move(found).error()));
  co_return runtime::Unit{};
}

Task<Result<cdp::Json>> PageLease::evaluate_on(cdp::Selector selector, std::string function,
                                               std::optional<cdp::Json> arg, Limit timeout) const {
  co_return lift(co_await impl_->page.evaluate_on(std::move(selector), std::move(function),
                                                  std::move(arg), limit(timeout)));
}

Task<Result<std::optional<cdp::Json>>> PageLease::bounding_box(cdp::Selector selector,
                                                               Limit timeout) const {
  co_return lift(co_await impl_->page.bounding_box(std::move(selector), limit(timeout)));
}

Task<Result<std::optional<std::string>>> PageLease::text_content(cdp::Selector selector,
                                                                 Limit timeout) const {
  co_return lift(co_await impl_->page.text_content(std::move(selector), limit(timeout)));
}

Task<Result<std::string>> PageLease::element_screenshot(cdp::Selector selector,
                                                        Limit timeout) const {
  co_return lift(co_await impl_->page.element_screenshot(std::move(selector), limit(timeout)));
}

namespace {
// The page's origin and its items, when the value has that shape.
std::optional<cdp::OriginStorage> origin_storage_of(const cdp::Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto origin = v.find("origin");
  auto items = v.find("localStorage");
  if (origin == v.end() || !origin->is_string() || items == v.end() || !items->is_array()) {
    return std::nullopt;
  }
  cdp::OriginStorage out;
  out.origin = origin->get<std::string>();
  for (const cdp::Json& item : *items) {
    auto name = item.is_object() ? item.find("name") : item.end();
    auto value = item.is_object() ? item.find("value") : item.end();
    if (name == item.end() || value == item.end() || !name->is_string() || !value->is_string()) {
      return std::nullopt;
    }
    out.local_storage.emplace_back(name->get<std::string>(), value->get<std::string>());
  }
  return out;
}
}  // namespace

Task<Result<cdp::StorageState>> PageLease::storage_state() const {
  const Duration limit = impl_->inner->config.action_timeout;
  cdp::Json params{{"browserContextId", impl_->context_id}};
  auto answer =
      co_await impl_->browser->call("Storage.getCookies", std::move(params), std::nullopt, limit);
  if (!answer) co_return std::unexpected(Error(std::move(answer).error()));
  cdp::StorageState state;
  if (auto list = answer->find("cookies"); list != answer->end() && list->is_array()) {
    for (const cdp::Json& entry : *list) {
      // Entries the browser sent without a name, value, domain or path are left out.
      if (auto cookie = cdp::Cookie::from_cdp(entry)) state.cookies.push_back(std::move(*cookie));
    }
  }
  // Only the origin of the page's current document is captured.
  auto local = co_await impl_->page.evaluate(std::string(cdp::kLocalStorageScript), limit);
  if (!local) co_return std::unexpected(Error(std::move(local).error()));
  if (auto origin = origin_storage_of(*local); origin && !origin->local_storage.empty()) {
    state.origins.push_back(std::move(*origin));
  }
  co_return state;
}

std::vector<cdp::ConsoleMessage> PageLease::console_messages() const {
  return impl_->log->console_messages();
}

std::vector<cdp::PageError> PageLease::page_errors() const {
  return impl_->log->page_errors();
}

runtime::Receiver<cdp::LogEntry> PageLease::subscribe_logs() const {
  return impl_->log->subscribe();
}

runtime::Receiver<cdp::CdpEvent> PageLease::subscribe_events(
    std::vector<std::string> methods) const {
  return impl_->log->subscribe_events(std::move(methods));
}

std::shared_ptr<Downloads> PageLease::downloads() const {
  return impl_->downloads;
}

const EngineConfig& PageLease::config() const {
  return impl_->inner->config;
}

Task<Result<runtime::Unit>> PageLease::set_viewport_size(std::uint32_t width,
                                                         std::uint32_t height) const {
  co_return lift(
      co_await impl_->page.set_viewport(width, height, impl_->inner->config.action_timeout));
}

Task<> PageLease::release() {
  if (!impl_) co_return;
  impl_->collector.stop();
  if (impl_->released.exchange(true)) co_return;
  if (impl_->popup) {
    co_await release_task();
    co_return;
  }
  // The page's downloads are gone when the caller goes on; disposing of the context is the
  // browser's work, not the caller's, and runs on by itself. The page keeps its place in its
  // browser's slot until that is done, so the slot is neither given out again early nor closed
  // under it, and a shutdown waits for it as for any open page.
  co_await end_lease(*impl_->inner, impl_->downloads_folder, impl_->granted_at);
  runtime::spawn("lease release", dispose(impl_->inner, impl_->browser, impl_->context_id));
}

Task<> PageLease::release_and_wait() {
  if (!impl_) co_return;
  impl_->collector.stop();
  if (impl_->released.exchange(true)) co_return;
  co_await release_task();
}

PageLease PageLease::adopt_popup(std::string target_id, std::string session_id) const {
  cdp::CdpPage page(impl_->browser, impl_->context_id, std::move(target_id), std::move(session_id));
  cdp::LogCollector collector = page.collect_logs(impl_->downloads_folder);
  auto impl = std::make_unique<Impl>(impl_->context_id, std::move(page), impl_->downloads_folder,
                                     impl_->inner, impl_->browser, std::move(collector));
  impl->popup = true;
  return PageLease(std::move(impl));
}

// ---- choosing -------------------------------------------------------------------------------

std::optional<std::size_t> choose_slot(const std::vector<SlotLoad>& slots,
                                       std::size_t max_pages_per_browser, bool prefer_spare) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const SlotLoad& s = slots[i];
    if (!s.available || s.active >= max_pages_per_browser) continue;
    if (!best) {
      best = i;
      continue;
    }
    const SlotLoad& b = slots[*best];
    const bool spare_first = prefer_spare && s.spare != b.spare;
    if (spare_first ? s.spare : s.active < b.active) best = i;
  }
  return best;
}

namespace {
// One grant: its result goes to the requester. A grant that ends after the engine closed gives
// back what it made and fails, so no request is answered with a lease of a shut-down engine.
Task<> run_grant(std::shared_ptr<Inner> self, Waiter waiter,
                 std::shared_ptr<cdp::CdpBrowser> reserved, std::uint64_t launch_id,
                 std::optional<PreparedPage> spare,
                 std::optional<runtime::OneshotReceiver<PreparedPage>> claim) {
  auto result = co_await self->grant_lease(std::move(waiter.proxy), std::move(reserved), launch_id,
                                           std::move(spare), std::move(claim));
  if (self->closed.load()) {
    if (result) co_await result->release_and_wait();
    result = std::unexpected(Error::shut_down());
  }
  if (result) {
    PoolCounters::bump(self->counters.leases_granted);
    self->counters.lease_wait.record(Clock::now() - waiter.enqueued_at);
  }
  // A requester that gave up drops the lease here, which releases it.
  std::move(*waiter.reply).send(std::move(result));
  // The permit goes back before the pump, so the pass the pump triggers can use it.
  self->permits.fetch_add(1);
  self->pump();
}

Task<Result<PageLease>> failed_request(Error error) {
  co_return std::unexpected(std::move(error));
}

// A launch counted in `launches` is over.
void uncount_launch(Inner& inner, std::uint64_t launch_id) {
  {
    std::lock_guard lock(inner.state_mutex);
    inner.state.end_launch(launch_id);
  }
  inner.pump();
}

}  // namespace

// ---- the engine's inner state ------------------------------------------------------------------

Inner::~Inner() {
  // Wakes the maintenance task so that it sees the engine gone and ends.
  pump_signal->notify_waiters();
}

Slot Inner::new_slot(std::shared_ptr<cdp::CdpBrowser> browser, std::size_t active) const {
  const auto now = Clock::now();
  Slot slot;
  slot.launched_at = now;
  slot.idle_since = now;
  slot.browser = std::move(browser);
  slot.active = active;
  return slot;
}

Dispatch Inner::dispatch() {
  {
    std::lock_guard lock(state_mutex);
    if (state.waiters.empty()) return Dispatch::Idle;
  }
  // Over the ceiling every request waits; the cache behind the test refreshes in the background.
  if (over_memory_ceiling()) return Dispatch::HeldBack;
  int free_permits = permits.load();
  do {
    if (free_permits <= 0) return Dispatch::Idle;
  } while (!permits.compare_exchange_weak(free_permits, free_permits - 1));

  // The request and its room are taken in one step: a request picked later can never take the
  // room of one picked earlier, so grants start strictly in queue order.
  std::optional<Waiter> waiter;
  std::shared_ptr<cdp::CdpBrowser> reserved;
  std::uint64_t launch_id = 0;
  std::optional<PreparedPage> spare;
  std::optional<runtime::OneshotReceiver<PreparedPage>> claim;
  {
    std::lock_guard lock(state_mutex);
    std::vector<SlotLoad> loads;
    loads.reserve(state.slots.size());
    std::size_t live = state.launches.size();
    for (Slot& s : state.slots) {
      if (!refresh_dead(s)) ++live;
      const bool spare_due = s.spares_making > s.spare_claims.size();
      loads.push_back({s.active, available(s), !s.spares.empty() || spare_due});
    }
    // A request behind a proxy needs a context of its own making; any other takes a spare page
    // where a browser with room has one.
    const auto any = choose_slot(loads, config.max_pages_per_browser, false);
    if (!state.waiters.empty() && (any || live < config.max_browsers)) {
      waiter = pick_waiter(state.waiters);
      const bool plain = !waiter->proxy;
      const auto chosen = plain ? choose_slot(loads, config.max_pages_per_browser, true) : any;
      if (chosen) {
        Slot& slot = state.slots[*chosen];
        ++slot.active;
        reserved = slot.browser;
        if (plain && !slot.spares.empty()) {
          spare.emplace(std::move(slot.spares.back()));
          slot.spares.pop_back();
        } else if (plain && slot.spares_making > slot.spare_claims.size()) {
          auto [sender, receiver] = runtime::oneshot<PreparedPage>();
          slot.spare_claims.push_back(std::move(sender));
          claim.emplace(std::move(receiver));
        }
      } else {
        launch_id = state.begin_launch(1);
      }
    }
  }
  if (!waiter) {
    permits.fetch_add(1);
    return Dispatch::Idle;
  }

  runtime::spawn("grant", run_grant(shared_from_this(), std::move(*waiter), std::move(reserved),
                                    launch_id, std::move(spare), std::move(claim)));
  return Dispatch::Started;
}

Task<Result<std::shared_ptr<cdp::CdpBrowser>>> Inner::launch_counted(std::uint64_t launch_id,
                                                                     std::size_t active) {
  if (closed.load()) {
    uncount_launch(*this, launch_id);
    co_return std::unexpected(Error::shut_down());
  }
  auto options = config.launch;
  auto launched = co_await source->launch(std::move(options));
  if (!launched) {
    uncount_launch(*this, launch_id);
    co_return std::unexpected(Error(std::move(launched).error()));
  }
  std::shared_ptr<cdp::CdpBrowser> browser = std::move(*launched);
  bool added = false;
  {
    // The shutdown sets `closed` before it takes the slots under this lock, and takes them only
    // once no launch is under way: so either this slot is in the pool when they are taken, or
    // this launch sees `closed` and still counts while it closes its browser below.
    std::lock_guard lock(state_mutex);
    if (!closed.load()) {
      state.end_launch(launch_id);
      state.slots.push_back(new_slot(browser, active));
      PoolCounters::bump(counters.browsers_launched);
      added = true;
    }
  }
  if (added) {
    pump();  // the new browser has room for more requests
    co_return browser;
  }
  co_await browser->close();
  uncount_launch(*this, launch_id);
  co_return std::unexpected(Error::shut_down());
}

Task<Result<PageLease>> Inner::grant_lease(
    std::optional<cdp::Proxy> proxy, std::shared_ptr<cdp::CdpBrowser> browser,
    std::uint64_t launch_id, std::optional<PreparedPage> spare,
    std::optional<runtime::OneshotReceiver<PreparedPage>> claim) {
  if (!browser) {
    auto launched = co_await launch_counted(launch_id, 1);
    if (!launched) co_return std::unexpected(std::move(launched).error());
    browser = std::move(*launched);
  } else if (closed.load()) {
    // A spare goes with its browser, which the shutdown closes.
    release_slot(browser, /*count_job=*/false);
    co_return std::unexpected(Error::shut_down());
  }

  if (!spare && claim) {
    if (auto made = co_await claim->wait()) spare.emplace(std::move(*made));
  }
  if (spare) {
    if (spare_usable(*browser, *spare)) {
      runtime::log(Level::Info, kLogTarget, "lease granted",
                   {{"browser", browser->id()}, {"context", spare->context_id}, {"spare", "true"}});
      co_return lease_from(browser, std::move(*spare));
    }
    // Its page went away or its renderer crashed meanwhile: the context goes too, and the grant
    // makes a page as usual.
    runtime::log(Level::Info, kLogTarget, "spare page discarded",
                 {{"browser", browser->id()}, {"context", spare->context_id}});
    (void)co_await browser->dispose_context(std::move(spare->context_id));
  }
  auto page = co_await prepare_page(browser, std::move(proxy));
  if (!page) {
    release_slot(browser, /*count_job=*/false);
    co_return std::unexpected(std::move(page).error());
  }
  runtime::log(Level::Info, kLogTarget, "lease granted",
               {{"browser", browser->id()}, {"context", page->context_id}});
  co_return lease_from(browser, std::move(*page));
}

void Inner::release_slot(const std::shared_ptr<cdp::CdpBrowser>& browser, bool count_job) {
  {
    std::lock_guard lock(state_mutex);
    for (Slot& s : state.slots) {
      if (s.browser->id() != browser->id()) continue;
      if (s.active > 0) --s.active;
      s.idle_since = Clock::now();
      if (count_job) ++s.jobs;
      refresh_dead(s);
      break;
    }
  }
  pump();
}

// ---- the engine ----------------------------------------------------------------------------

namespace {
// The maintenance loop. It holds the engine only during a pass, so an engine that every handle
// and lease has let go of is freed (closing its browsers) instead of living on in this task.
// Besides pumps, a timer wakes it when an idle or age rule falls due, so those rules act on a
// pool nobody uses, and after a back-off while the memory ceiling holds requests back. A pass
// that has nothing more to grant tops up the spare pages.
Task<> maintain(std::weak_ptr<Inner> weak, std::shared_ptr<runtime::Notify> signal) {
  for (;;) {
    const auto generation = signal->generation();
    Dispatch done = Dispatch::Idle;
    std::optional<Duration> wake;
    {
      auto inner = weak.lock();
      if (!inner || inner->closed.load()) co_return;
      co_await inner->reap();
      co_await inner->recycle();
      done = inner->dispatch();
      // Spares are made once the queue is served as far as it can be, never ahead of it.
      if (done != Dispatch::Started) inner->refill_spares();
      wake = inner->next_rule_due();
    }
    if (done == Dispatch::Started) continue;
    if (done == Dispatch::HeldBack) wake = kBackOff;
    if (wake) {
      (void)co_await runtime::with_timeout(signal->wait_since(generation), *wake);
    } else {
      co_await signal->wait_since(generation);
    }
  }
}
}  // namespace

Engine Engine::create(EngineConfig config, std::shared_ptr<cdp::BrowserSource> source) {
  auto inner = std::make_shared<Inner>(std::move(config), std::move(source));
  runtime::spawn("pool maintenance", maintain(inner, inner->pump_signal));
  return Engine(std::move(inner));
}

Task<Result<Engine>> Engine::build(EngineConfig config,
                                   std::shared_ptr<cdp::BrowserSource> source) {
  Engine engine = create(std::move(config), std::move(source));
  Inner& inner = *engine.inner_;
  for (std::size_t i = 0; i < inner.config.min_browsers; ++i) {
    std::uint64_t launch_id = 0;
    {
      std::lock_guard lock(inner.state_mutex);
      launch_id = inner.state.begin_launch(0);
    }
    auto browser = co_await inner.launch_counted(launch_id, 0);
    if (!browser) {
      // Whatever this build launched goes with it.
      co_await engine.shutdown(Duration::zero());
      co_return std::unexpected(std::move(browser).error());
    }
  }
  co_return engine;
}

Task<Result<Engine>> Engine::build(EngineConfig config) {
  std::shared_ptr<cdp::BrowserSource> source = std::make_shared<cdp::LocalChromium>();
  return build(std::move(config), std::move(source));
}

const EngineConfig& Engine::config() const {
  return inner_->config;
}

void Engine::pump() const {
  inner_->pump();
}

bool Engine::is_closed() const {
  return inner_->closed.load();
}

Task<Result<PageLease>> Engine::acquire_inner(std::optional<cdp::Proxy> proxy,
                                              std::uint8_t priority,
                                              std::optional<Duration> timeout) const {
  const Duration limit = timeout.value_or(inner_->config.acquire_timeout);
  auto [reply, answer] = runtime::oneshot<Result<PageLease>>();
  Waiter waiter;
  waiter.proxy = std::move(proxy);
  waiter.reply.emplace(std::move(reply));
  waiter.priority = priority;
  // Queued here, in the caller's order, rather than whenever the task first runs.
  switch (inner_->try_enqueue(waiter)) {
    case Enqueue::Queued: {
      const auto enqueued_at = waiter.enqueued_at;
      inner_->pump();
      return Inner::await_grant(inner_, std::nullopt, std::move(answer), enqueued_at, limit);
    }
    case Enqueue::Closed:
      return failed_request(Error::shut_down());
    case Enqueue::Full:
      break;
  }
  if (!inner_->config.wait_when_full) {
    PoolCounters::bump(inner_->counters.queue_full);
    return failed_request(Error::queue_full());
  }
  return Inner::await_grant(inner_, std::move(waiter), std::move(answer), Clock::now(), limit);
}

Enqueue Inner::try_enqueue(Waiter& waiter) {
  std::lock_guard lock(state_mutex);
  // Read under the lock the shutdown drains the queue under, after setting the flag: a request
  // is either refused here or drained there, never left in the queue of a closed engine.
  if (closed.load()) return Enqueue::Closed;
  if (state.waiters.size() >= config.max_waiters) return Enqueue::Full;
  waiter.enqueued_at = Clock::now();
  state.waiters.push_back(std::move(waiter));
  return Enqueue::Queued;
}

Task<Result<PageLease>> Inner::await_grant(std::shared_ptr<Inner> inner,
                                           std::optional<Waiter> unqueued,
                                           runtime::OneshotReceiver<Result<PageLease>> answer,
                                           Clock::time_point enqueued_at, Duration limit) {
  if (unqueued) {
    // The queue was full: wait for room, within the same limit.
    const auto start = enqueued_at;
    for (;;) {
      const auto generation = inner->pump_signal->generation();
      const Enqueue queued = inner->try_enqueue(*unqueued);
      if (queued == Enqueue::Queued) break;
      if (queued == Enqueue::Closed) co_return std::unexpected(Error::shut_down());
      const auto left = limit - (Clock::now() - start);
      if (left <= Duration::zero() ||
          !co_await runtime::with_timeout(inner->pump_signal->wait_since(generation), left)) {
        PoolCounters::bump(inner->counters.acquire_timeouts);
        co_return std::unexpected(Error::acquire_timeout());
      }
    }
    enqueued_at = unqueued->enqueued_at;
    inner->pump();
  }

  // The waiter stays queued if we give up; its lease is then released as soon as it is made.
  const auto left = limit - (Clock::now() - enqueued_at);
  auto outcome = co_await runtime::with_timeout(answer.wait(), std::max(left, Duration::zero()));
  if (!outcome || !*outcome) {
    PoolCounters::bump(inner->counters.acquire_timeouts);
    co_return std::unexpected(Error::acquire_timeout());
  }
  co_return std::move(**outcome);
}

Task<> Engine::shutdown(Duration grace) const {
  auto inner = inner_;
  inner->closed.store(true);
  const auto start = Clock::now();
  std::vector<Slot> taken;
  for (;;) {
    std::deque<Waiter> failed;
    bool wait = false;
    {
      std::lock_guard lock(inner->state_mutex);
      failed.swap(inner->state.waiters);
      bool leases = false;
      for (const Slot& s : inner->state.slots) leases = leases || s.active > 0;
      // A browser being launched or closed ends by itself (and a launch that finds the engine
      // closed closes its browser), so those are waited for whatever the grace.
      wait = !inner->state.launches.empty() || inner->state.closing > 0 ||
             (leases && Clock::now() - start < grace);
      if (!wait) taken.swap(inner->state.slots);
    }
    for (auto& w : failed) std::move(*w.reply).send(std::unexpected(Error::shut_down()));
    if (!wait) break;
    co_await runtime::sleep(kBackOff);
  }
  inner->pump();
  for (auto& slot : taken) co_await slot.browser->close();
}

std::vector<Engine::SlotView> Engine::slots() const {
  std::vector<SlotView> out;
  std::lock_guard lock(inner_->state_mutex);
  for (const Slot& s : inner_->state.slots) {
    std::vector<std::string> spares;
    for (const PreparedPage& p : s.spares) spares.push_back(p.context_id);
    out.push_back(
        {s.browser->id(), s.browser->pid(), s.active, s.jobs, s.draining, s.dead, spares});
  }
  return out;
}

std::size_t Engine::waiting() const {
  std::lock_guard lock(inner_->state_mutex);
  return inner_->state.waiters.size();
}

PoolStats Engine::stats() const {
  Inner& in = *inner_;
  std::map<std::uint32_t, std::uint64_t> rss;
  {
    std::lock_guard lock(in.memory_mutex);
    rss = in.rss_by_pid;
  }
  PoolStats out;
  const auto now = Clock::now();
  std::lock_guard lock(in.state_mutex);
  for (const LaunchRecord& l : in.state.launches) {
    BrowserStats b;
    b.state = "launching";
    b.age = now - l.started;
    b.leases = l.active;
    out.browsers.push_back(std::move(b));
  }
  for (Slot& s : in.state.slots) {
    BrowserStats b;
    b.pid = s.browser->pid();
    b.state = in.refresh_dead(s) ? "dead" : s.draining ? "draining" : "ready";
    b.age = now - s.launched_at;
    b.leases = s.active;
    b.jobs = s.jobs;
    if (auto it = rss.find(s.browser->pid()); it != rss.end()) b.rss_bytes = it->second;
    out.browsers.push_back(std::move(b));
    out.spare_pages += s.spares.size();
  }
  out.waiting = in.state.waiters.size();
  for (const Waiter& w : in.state.waiters) {
    out.oldest_wait = std::max<Duration>(out.oldest_wait, now - w.enqueued_at);
  }
  out.granting = static_cast<std::size_t>(std::max(0, kGrantPermits - in.permits.load()));
  const PoolCounters& c = in.counters;
  const auto read = [](const std::atomic<std::uint64_t>& n) {
    return n.load(std::memory_order_relaxed);
  };
  out.leases_granted = read(c.leases_granted);
  out.acquire_timeouts = read(c.acquire_timeouts);
  out.queue_full = read(c.queue_full);
  out.browsers_launched = read(c.browsers_launched);
  out.browsers_died = read(c.browsers_died);
  for (std::size_t i = 0; i < kRecycleReasons; ++i) out.recycled[i] = read(c.recycled[i]);
  out.lease_wait = c.lease_wait.summary();
  out.lease_duration = c.lease_duration.summary();
  return out;
}

}  // namespace tamberlind::core
