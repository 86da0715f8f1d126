// Browser health: removing dead browsers, recycling old, idle, busy or large ones, and the memory
// ceiling that holds grants back while all browser trees together are too large.
#include <asio/post.hpp>

#include "core/pool_inner.hpp"
#include "core/process.hpp"
#include "runtime/log.hpp"

namespace tamberlind::core {
namespace {

using runtime::Level;
constexpr std::string_view kLogTarget = "tamberlind_core::pool";
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr Duration kMeasureEvery = 500ms;

// A span that is negative (a time point after now) counts as 0.
Duration since(Clock::time_point then, Clock::time_point now) {
  return now > then ? Duration(now - then) : Duration::zero();
}

const char* flag(bool b) {
  return b ? "true" : "false";
}

}  // namespace

Task<> Inner::reap() {
  // The index is kept across rounds: after an erase the next slot has moved into place `i`, so the
  // scan resumes there without a step.
  std::size_t i = 0;
  for (;;) {
    std::shared_ptr<cdp::CdpBrowser> gone;
    {
      std::lock_guard lock(state_mutex);
      while (i < state.slots.size()) {
        Slot& s = state.slots[i];
        // `refresh_dead` comes first so that a death is marked and counted even while leases are
        // still out; the slot itself stays until `active` is 0.
        if (refresh_dead(s) && s.active == 0) {
          // Logged before the slot disappears, so whoever sees the pool shrink sees why.
          runtime::log(Level::Warn, kLogTarget, "removing dead browser",
                       {{"pid", std::to_string(s.browser->pid())}});
          gone = std::move(s.browser);
          state.slots.erase(state.slots.begin() + static_cast<std::ptrdiff_t>(i));
          // Raised under the same lock as the erase, so a shutdown looking at the state finds the
          // browser either in `slots` or in `closing`.
          ++state.closing;
          break;
        }
        ++i;
      }
    }
    if (!gone) co_return;
    // Awaited with no lock held: the close suspends, and other tasks need the state meanwhile.
    co_await gone->close();
    std::lock_guard lock(state_mutex);
    --state.closing;
  }
}

Task<> Inner::recycle() {
  // Taken before the measurement suspends; a slot launched or gone idle during it has a later time
  // point, which `since` counts as 0.
  const auto now = Clock::now();
  std::map<std::uint32_t, std::uint64_t> rss;
  if (config.max_browser_rss_mb) {
    std::vector<std::uint32_t> pids;
    {
      std::lock_guard lock(state_mutex);
      for (const Slot& s : state.slots) {
        if (!s.dead) pids.push_back(s.browser->pid());
      }
    }
    // Reading the process table blocks, so it runs on the blocking pool, on a copy of the pids
    // that needs no lock.
    auto measure = [pids = std::move(pids)] { return process_tree_memory_map(pids); };
    rss = co_await on_blocking_pool(std::move(measure));
    std::lock_guard lock(memory_mutex);
    rss_by_pid = rss;
  }

  std::vector<std::shared_ptr<cdp::CdpBrowser>> to_close;
  // Spares of browsers that drain with leases still open: no request will take them.
  std::vector<std::pair<std::shared_ptr<cdp::CdpBrowser>, std::string>> idle_spares;
  {
    std::lock_guard lock(state_mutex);
    for (Slot& s : state.slots) {
      if (s.draining) {
        // Marked by an earlier pass while leases were open; the last one has since been given
        // back, so it can close now.
        if (s.active == 0) to_close.push_back(s.browser);
        continue;
      }
      if (s.dead) continue;
      const bool by_jobs = config.max_jobs_per_browser && s.jobs >= *config.max_jobs_per_browser;
      const bool by_age =
          config.max_browser_age && since(s.launched_at, now) >= *config.max_browser_age;
      bool by_rss = false;
      if (config.max_browser_rss_mb) {
        auto it = rss.find(s.browser->pid());
        // Whole MiB, rounded down: with a limit of 500, a tree of 524287999 bytes gives 499 and
        // stays, one byte more gives 500 and is recycled. A browser launched after the pids were
        // collected has no entry and counts as 0.
        const std::uint64_t mib = it == rss.end() ? 0 : it->second / kMiB;
        by_rss = mib >= *config.max_browser_rss_mb;
      }
      const bool idle =
          config.idle_timeout && s.active == 0 && since(s.idle_since, now) >= *config.idle_timeout;
      if (!(by_jobs || by_age || by_rss || idle)) continue;
      runtime::log(Level::Info, kLogTarget, "draining browser for recycle",
                   {{"pid", std::to_string(s.browser->pid())},
                    {"jobs", std::to_string(s.jobs)},
                    {"by_jobs", flag(by_jobs)},
                    {"by_age", flag(by_age)},
                    {"by_rss", flag(by_rss)},
                    {"idle", flag(idle)}});
      s.draining = true;
      // One reason is counted per browser, the first that holds in this order: one both too old
      // and idle counts as `Age`, while the log line shows both flags.
      const RecycleReason reason = by_jobs  ? RecycleReason::Jobs
                                   : by_age ? RecycleReason::Age
                                   : by_rss ? RecycleReason::Memory
                                            : RecycleReason::Idle;
      PoolCounters::bump(counters.recycled[static_cast<std::size_t>(reason)]);
      if (s.active == 0) {
        to_close.push_back(s.browser);
      } else {
        // The slot stays for its open leases, so its unused contexts must be disposed of singly; a
        // browser closing now takes its spares with it.
        for (PreparedPage& p : s.spares) idle_spares.emplace_back(s.browser, p.context_id);
      }
      s.spares.clear();
    }
    std::erase_if(state.slots, [&](const Slot& s) {
      if (!s.draining || s.active != 0) return false;
      for (const auto& b : to_close) {
        if (b == s.browser) return true;
      }
      return false;
    });
    // Each browser in `to_close` has just lost its slot, so the count passes from `slots` to
    // `closing` within one lock.
    state.closing += to_close.size();
  }
  for (auto& [browser, context] : idle_spares) {
    (void)co_await browser->dispose_context(std::move(context));
  }
  for (auto& browser : to_close) {
    co_await browser->close();
    std::lock_guard lock(state_mutex);
    --state.closing;
  }
}

namespace {
// `t + d`, or nothing when that lies past the clock's range.
std::optional<Clock::time_point> after(Clock::time_point t, Duration d) {
  const auto step = std::chrono::duration_cast<Clock::duration>(d);
  // Compared with the room left before adding, because the sum itself could overflow.
  if (step > Clock::time_point::max() - t) return std::nullopt;
  return t + step;
}
}  // namespace

std::optional<Duration> Inner::next_rule_due() const {
  std::optional<Clock::time_point> due;
  const auto consider = [&due](std::optional<Clock::time_point> t) {
    if (t && (!due || *t < *due)) due = t;
  };
  {
    std::lock_guard lock(state_mutex);
    for (const Slot& s : state.slots) {
      // Draining and dead browsers close when their last lease goes, which pumps.
      if (s.dead || s.draining) continue;
      // Only a browser without leases has an idle deadline; a busy one gets its own when the last
      // lease ends.
      if (config.idle_timeout && s.active == 0) consider(after(s.idle_since, *config.idle_timeout));
      if (config.max_browser_age) consider(after(s.launched_at, *config.max_browser_age));
    }
  }
  if (!due) return std::nullopt;
  // A rule already overdue gives a negative wait, raised to the minimum: due 300 ms ago yields 1
  // s, due in 40 s yields about 40 s.
  return std::max<Duration>(*due - Clock::now(), kMinRuleWait);
}

bool Inner::over_memory_ceiling() {
  std::uint64_t cached = 0;
  bool stale = false;
  {
    std::lock_guard lock(memory_mutex);
    // The answer rests on the last finished measurement; before the first one the total is 0 and
    // holds nothing back.
    cached = tree_bytes;
    stale = Clock::now() - measured_at >= kMeasureEvery;
  }
  // One refresh at a time, started by the grant that flips the flag, and never waited for.
  if (stale && !measuring.exchange(true)) {
    runtime::spawn("tree memory refresh", refresh_tree_rss());
  }
  // A ceiling of 0 means no limit, tested after the refresh so that the cache is kept up to date
  // even then.
  if (config.tree_rss_ceiling_mb == 0) return false;
  const std::uint64_t ceiling = config.tree_rss_ceiling_mb * kMiB;
  if (cached <= ceiling) return false;
  runtime::log(Level::Debug, kLogTarget, "rss ceiling hit",
               {{"tree", std::to_string(cached)}, {"ceiling", std::to_string(ceiling)}});
  return true;
}

Task<> Inner::refresh_tree_rss() {
  // Keeps the engine alive across the suspension, since the spawned task otherwise holds only
  // `this`.
  auto self = shared_from_this();
  std::vector<std::uint32_t> pids;
  {
    std::lock_guard lock(state_mutex);
    for (const Slot& s : state.slots) {
      if (!s.dead) pids.push_back(s.browser->pid());
    }
  }
  auto measure = [pids = std::move(pids)] { return process_tree_memory_map(pids); };
  auto trees = co_await on_blocking_pool(std::move(measure));
  std::uint64_t total = 0;
  for (const auto& [pid, bytes] : trees) total += bytes;
  {
    std::lock_guard lock(memory_mutex);
    // Stamped when the measurement ends, so a slow one does not leave the cache stale at once.
    measured_at = Clock::now();
    tree_bytes = total;
    rss_by_pid = std::move(trees);
  }
  // Cleared only after the cache is written; earlier, a grant could still see the old stamp and
  // start a second refresh.
  measuring.store(false);
}

}  // namespace tamberlind::core
