// Pages for leases: making one (a fresh context, its page, the page's prepared session), turning
// one into a lease, and the spare pages each ready browser keeps made ahead of demand.
//
// A spare is most of a grant done early: the context, the page target and the renderer behind
// it, started and prepared. A spare lives in its slot's list, which only the state lock touches:
// the dispatch that takes one for a request removes it in the same step as it reserves the room,
// so no spare is handed out twice. Spares count against `max_pages_per_browser` only once leased,
// and go with their browser (recycling, shutdown).
#include "core/pool_inner.hpp"
#include "runtime/log.hpp"

namespace tamberlind::core {
namespace {

using runtime::Level;
constexpr std::string_view kLogTarget = "tamberlind_core::pool";
constexpr Duration kSetUpLimit = std::chrono::seconds(5);
// After a spare could not be made, the next try for that browser waits this long.
constexpr Duration kSpareRetry = std::chrono::seconds(1);

std::filesystem::path downloads_folder(const cdp::CdpBrowser& browser, const std::string& context) {
  // The browser makes the folder on the first download; the release removes it. It lies inside
  // the browser's private profile, so it goes with the profile whatever becomes of the lease.
  return browser.profile_dir() / "downloads" / context;
}

// Makes one spare for `browser` and files it in the browser's slot, if the slot still takes new
// leases by then; otherwise the page goes again.
Task<> make_spare(std::shared_ptr<Inner> self, std::shared_ptr<cdp::CdpBrowser> browser) {
  auto page = co_await self->prepare_page(browser, std::nullopt);
  bool kept = false;
  std::optional<runtime::OneshotSender<PreparedPage>> claimant;
  // Claims beyond the spares still being made: their grants make their own pages.
  std::vector<runtime::OneshotSender<PreparedPage>> unmet;
  {
    std::lock_guard lock(self->state_mutex);
    for (Slot& s : self->state.slots) {
      if (s.browser != browser) continue;
      if (s.spares_making > 0) --s.spares_making;
      if (page && !s.spare_claims.empty()) {
        // The grant already counts in the slot's leases: it takes the page even from a browser
        // that began draining meanwhile, as it would have made its page there.
        claimant.emplace(std::move(s.spare_claims.front()));
        s.spare_claims.erase(s.spare_claims.begin());
        kept = true;
      } else if (!page) {
        s.spare_retry_at = Clock::now() + kSpareRetry;
      } else if (!self->closed.load() && available(s)) {
        s.spares.push_back(std::move(*page));
        kept = true;
      }
      while (s.spare_claims.size() > s.spares_making) {
        unmet.push_back(std::move(s.spare_claims.back()));
        s.spare_claims.pop_back();
      }
      break;
    }
  }
  unmet.clear();
  if (claimant) {
    std::string context = page->context_id;
    // A grant that is gone leaves the page to nobody: it goes again.
    if (!std::move(*claimant).send(std::move(*page))) {
      (void)co_await browser->dispose_context(std::move(context));
    }
    co_return;
  }
  if (!page) {
    runtime::log(Level::Debug, kLogTarget, "spare page failed",
                 {{"browser", browser->id()}, {"error", page.error().to_string()}});
    co_return;  // no pump: a failing browser must not be asked again at once
  }
  if (!kept) {
    (void)co_await browser->dispose_context(std::move(page->context_id));
    co_return;
  }
  self->pump();  // a request may be waiting for exactly this
}

}  // namespace

Task<Result<PreparedPage>> Inner::prepare_page(std::shared_ptr<cdp::CdpBrowser> browser,
                                               std::optional<cdp::Proxy> proxy) {
  auto context = co_await browser->create_context(std::move(proxy));
  if (!context) co_return std::unexpected(Error(std::move(context).error()));
  const Duration limit = config.navigation_timeout;
  auto target = co_await browser->create_page(*context, limit);
  std::optional<cdp::Result<std::string>> session;
  if (target) session.emplace(co_await browser->wait_for_session(*target, limit));
  if (!target || !*session) {
    (void)co_await browser->dispose_context(*context);
    co_return std::unexpected(
        Error(!target ? std::move(target).error() : std::move(*session).error()));
  }
  cdp::Json behavior{{"behavior", "allowAndName"},
                     {"browserContextId", *context},
                     {"downloadPath", downloads_folder(*browser, *context).string()},
                     {"eventsEnabled", true}};
  (void)co_await browser->call("Browser.setDownloadBehavior", std::move(behavior), std::nullopt,
                               kSetUpLimit);
  co_return PreparedPage(std::move(*context), std::move(*target), std::move(**session));
}

PageLease Inner::lease_from(std::shared_ptr<cdp::CdpBrowser> browser, PreparedPage page) {
  std::filesystem::path folder = downloads_folder(*browser, page.context_id);
  cdp::CdpPage driver(browser, page.context_id, std::move(page.target_id),
                      std::move(page.session_id));
  cdp::LogCollector collector = driver.collect_logs(folder);
  return PageLease(std::make_unique<PageLease::Impl>(std::move(page.context_id), std::move(driver),
                                                     std::move(folder), shared_from_this(),
                                                     std::move(browser), std::move(collector)));
}

bool Inner::spare_usable(const cdp::CdpBrowser& browser, const PreparedPage& page) {
  // The session is the target's as long as the target lives; a closed page has none. A page
  // whose renderer crashed keeps its session, which only fails calls from then on.
  return !browser.connection_dead() &&
         browser.session_for_target(page.target_id) == page.session_id &&
         !browser.connection().session_failed(page.session_id);
}

void Inner::refill_spares() {
  if (config.spare_pages == 0 || closed.load()) return;
  // Over the memory ceiling, requests wait; pages for requests not yet made wait too.
  if (over_memory_ceiling()) return;
  std::vector<std::shared_ptr<cdp::CdpBrowser>> to_make;
  {
    std::lock_guard lock(state_mutex);
    const auto now = Clock::now();
    for (Slot& s : state.slots) {
      if (refresh_dead(s) || !available(s) || now < s.spare_retry_at) continue;
      while (s.spares.size() + s.spares_making < config.spare_pages) {
        ++s.spares_making;
        to_make.push_back(s.browser);
      }
    }
  }
  for (auto& browser : to_make) {
    runtime::spawn("spare page", make_spare(shared_from_this(), std::move(browser)));
  }
}

// ---- further pages of a leased context ---------------------------------------------------------

namespace {
enum class Room { Taken, Full, Gone };
}  // namespace

Task<Result<runtime::Unit>> Inner::take_room(std::shared_ptr<cdp::CdpBrowser> browser,
                                             Duration limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Read before looking, so a release between the look and the wait still wakes it.
    const auto generation = pump_signal->generation();
    Room room = Room::Gone;
    {
      std::lock_guard lock(state_mutex);
      for (Slot& s : state.slots) {
        if (s.browser != browser) continue;
        // A draining browser still serves the contexts it holds: they cannot move.
        if (refresh_dead(s)) break;
        room = s.active >= config.max_pages_per_browser ? Room::Full : Room::Taken;
        if (room == Room::Taken) ++s.active;
        break;
      }
    }
    if (room == Room::Taken) co_return runtime::Unit{};
    if (closed.load()) co_return std::unexpected(Error::shut_down());
    if (room == Room::Gone) {
      co_return std::unexpected(Error(cdp::Error::browser_exited(browser->pid())));
    }
    const auto now = Clock::now();
    if (now >= deadline ||
        !co_await runtime::with_timeout(pump_signal->wait_since(generation), deadline - now)) {
      co_return std::unexpected(Error::acquire_timeout());
    }
  }
}

namespace {
// A place taken in a browser's slot, given back unless a lease took it over: also when the task
// that took it is cancelled on its way.
class RoomHeld {
 public:
  RoomHeld(std::shared_ptr<Inner> inner, std::shared_ptr<cdp::CdpBrowser> browser)
      : inner_(std::move(inner)), browser_(std::move(browser)) {}
  RoomHeld(const RoomHeld&) = delete;
  RoomHeld& operator=(const RoomHeld&) = delete;
  ~RoomHeld() {
    if (inner_) inner_->release_slot(browser_, /*count_job=*/false);
  }
  void hand_over() { inner_.reset(); }

 private:
  std::shared_ptr<Inner> inner_;
  std::shared_ptr<cdp::CdpBrowser> browser_;
};
}  // namespace

Task<Result<PageLease>> PageLease::open_page(bool counted, std::optional<Duration> timeout) const {
  const std::shared_ptr<Inner>& inner = impl_->inner;
  if (inner->closed.load()) co_return std::unexpected(Error::shut_down());
  std::optional<RoomHeld> room;
  if (counted) {
    auto taken =
        co_await inner->take_room(impl_->browser, timeout.value_or(inner->config.acquire_timeout));
    if (!taken) co_return std::unexpected(std::move(taken).error());
    room.emplace(inner, impl_->browser);
  }
  const Duration limit = inner->config.navigation_timeout;
  auto target = co_await impl_->browser->create_page(impl_->context_id, limit);
  std::optional<cdp::Result<std::string>> session;
  if (target) session.emplace(co_await impl_->browser->wait_for_session(*target, limit));
  if (!target || !*session) {
    if (target) {
      cdp::Json params{{"targetId", *target}};
      (void)co_await impl_->browser->call("Target.closeTarget", std::move(params), std::nullopt,
                                          kSetUpLimit);
    }
    co_return std::unexpected(
        Error(!target ? std::move(target).error() : std::move(*session).error()));
  }
  cdp::CdpPage page(impl_->browser, impl_->context_id, std::move(*target), std::move(**session));
  cdp::LogCollector collector = page.collect_logs(impl_->downloads_folder);
  auto impl = std::make_unique<Impl>(impl_->context_id, std::move(page), impl_->downloads_folder,
                                     inner, impl_->browser, std::move(collector));
  impl->popup = true;
  impl->counted = counted;
  if (room) room->hand_over();
  co_return PageLease(std::move(impl));
}

}  // namespace tamberlind::core
