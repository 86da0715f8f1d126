// The pool engine: its pure rules, then leasing, health and shutdown against real Chromium.
#include "core/pool.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "core/process.hpp"
#include "pool_fixture.hpp"
#include "runtime/log.hpp"

namespace tamberlind::core {
namespace {

using namespace pool_fixture;

// ---- pure rules ----------------------------------------------------------------------------

struct Req {
  int name;
  std::uint8_t priority;
  Clock::time_point enqueued_at;
};

TEST(PickWaiterTest, PriorityThenAgeThenPosition) {
  const auto t0 = Clock::now();
  const auto t = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  struct Case {
    std::deque<Req> queue;
    std::vector<int> order;
  };
  const Case cases[] = {
      {{{1, 1, t(0)}, {2, 5, t(1)}}, {2, 1}},                   // priority first
      {{{1, 0, t(5)}, {2, 0, t(1)}, {3, 0, t(3)}}, {2, 3, 1}},  // then the oldest
      {{{1, 0, t(1)}, {2, 0, t(1)}, {3, 0, t(1)}}, {1, 2, 3}},  // then the front
      // A request put back at the front keeps its age, so it goes before later arrivals of the
      // same priority, but not before a higher priority.
      {{{9, 0, t(0)}, {1, 0, t(2)}, {2, 3, t(3)}, {3, 0, t(4)}}, {2, 9, 1, 3}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto queue = c.queue;
    std::vector<int> order;
    while (auto w = pick_waiter(queue)) order.push_back(w->name);
    EXPECT_EQ(order, c.order);
  }
}

TEST(ChooseSlotTest, LeastBusyAvailableSlotWithRoom) {
  struct Case {
    std::vector<SlotLoad> slots;
    std::size_t max_pages;
    bool prefer_spare;
    std::optional<std::size_t> chosen;
  };
  const Case cases[] = {
      {{{3, true}, {1, true}, {1, true}}, 8, false, 1},
      {{{0, false}, {2, true}}, 8, false, 1},            // draining, dead or disconnected: skipped
      {{{2, true}, {2, true}}, 2, false, std::nullopt},  // all full
      {{}, 8, false, std::nullopt},
      // A slot with a spare first, the least busy of those; without one, the least busy.
      {{{1, true, false}, {3, true, true}, {2, true, true}}, 8, true, 2},
      {{{1, true, false}, {3, true, true}}, 8, false, 0},
      {{{1, true, false}, {0, true, false}}, 8, true, 1},
      // A spare does not make room: a full slot is skipped with its spare.
      {{{2, true, true}, {1, true, false}}, 2, true, 1},
      {{{0, false, true}, {1, true, false}}, 8, true, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_slot(c.slots, c.max_pages, c.prefer_spare), c.chosen);
  }
}

TEST(LatencyHistogramTest, BucketsAreOrderedAndNarrow) {
  // Every value falls in a bucket whose middle is within 1/16 of it (exactly below 16 µs), and
  // larger values never fall in earlier buckets.
  std::size_t last = 0;
  for (std::uint64_t us : {0ull, 1ull, 15ull, 16ull, 17ull, 31ull, 32ull, 100ull, 1000ull, 4095ull,
                           4096ull, 123456ull, 9999999ull, 1ull << 39, (1ull << 41) - 1}) {
    const std::size_t b = LatencyHistogram::bucket_of(us);
    EXPECT_GE(b, last) << us;
    last = b;
    const double middle = LatencyHistogram::middle_us(b);
    if (us < 16) {
      EXPECT_EQ(middle, static_cast<double>(us));
    } else {
      EXPECT_LE(std::abs(middle - static_cast<double>(us)), static_cast<double>(us) / 16) << us;
    }
  }
  EXPECT_EQ(LatencyHistogram::bucket_of(1ull << 62), LatencyHistogram::kBuckets - 1);
}

TEST(LatencyHistogramTest, PercentilesOfKnownSamples) {
  LatencyHistogram h;
  EXPECT_EQ(h.summary().count, 0u);
  EXPECT_FALSE(h.summary().p50_ms);
  for (int ms = 1; ms <= 100; ++ms) h.record(std::chrono::milliseconds(ms));
  h.record(Duration(-5));  // a clock step backwards counts as 0
  const auto s = h.summary();
  EXPECT_EQ(s.count, 101u);
  // Ranks 51, 91 and 100 of 0 ms and 1..100 ms: 50, 90 and 99 ms, each within its bucket.
  EXPECT_NEAR(*s.p50_ms, 50.0, 50.0 / 16);
  EXPECT_NEAR(*s.p90_ms, 90.0, 90.0 / 16);
  EXPECT_NEAR(*s.p99_ms, 99.0, 99.0 / 16);
}

TEST(ConfigTest, NoSandboxFromTheEnvironment) {
  struct Case {
    const char* value;
    std::optional<bool> no_sandbox;
  };
  const Case cases[] = {{nullptr, std::nullopt},
                        {"false", false},
                        {"FaLsE", false},
                        {"0", false},
                        {"", true},
                        {"1", true},
                        {"true", true},
                        {"no", true},
                        {"00", true},
                        {"falsey", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(no_sandbox_from(c.value), c.no_sandbox) << (c.value ? c.value : "(unset)");
  }
  EngineConfig defaults;
  EXPECT_EQ(defaults.max_browsers, 4u);
  EXPECT_EQ(defaults.max_pages_per_browser, 8u);
  EXPECT_EQ(defaults.max_jobs_per_browser, 100u);
  EXPECT_EQ(defaults.min_browsers, 0u);
  EXPECT_FALSE(defaults.max_browser_rss_mb);
}

TEST(ProcessTest, WalkSumsATreeAndToleratesGaps) {
  ProcessSnapshot s;
  s.add({10, 1, 100});
  s.add({11, 10, 20});
  s.add({12, 11, 3});
  s.add({13, 99, 7});  // its parent 99 is not in the snapshot
  EXPECT_EQ(walk(s, 10), 123u);
  EXPECT_EQ(walk(s, 11), 23u);
  EXPECT_EQ(walk(s, 99), 7u);  // a vanished parent contributes 0, its children still count
  EXPECT_EQ(walk(s, 42), 0u);
  EXPECT_TRUE(process_tree_memory_map({}).empty());
  const auto self = static_cast<std::uint32_t>(::getpid());
  EXPECT_GT(process_tree_memory_map({self}).at(self), 0u);
}

// ---- against real Chromium -----------------------------------------------------------------

TEST(PoolTest, OneBrowserTwoPagesThreeRequests) {
  auto config = test_config();
  config.max_browsers = 1;
  config.max_pages_per_browser = 2;
  Pool pool(std::move(config));
  // The three requests race into the queue; whichever two come first get the two pages.
  std::vector<std::future<Result<PageLease>>> requests;
  for (int i = 0; i < 3; ++i) requests.push_back(pool.request());
  const auto ready = [&] {
    std::vector<std::size_t> done;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (requests[i].wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        done.push_back(i);
      }
    }
    return done;
  };
  ASSERT_TRUE(eventually([&] { return ready().size() >= 2; }, std::chrono::seconds(20)));
  // The requests were queued when made, and the pass that started the second grant would have
  // started a third at once, long before the first grant could finish: had the third been
  // given room, it would be out of the queue by now.
  EXPECT_EQ(pool.engine->waiting(), 1u);
  ASSERT_EQ(pool.engine->slots().size(), 1u);
  EXPECT_EQ(pool.engine->slots()[0].active, 2u);
  const auto done = ready();
  ASSERT_EQ(done.size(), 2u);  // the third waits for room
  auto first = requests[done[0]].get();
  auto second = requests[done[1]].get();
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(first->browser()->id(), second->browser()->id());
  const std::size_t waiting = 3 - done[0] - done[1];
  block_on(first->release());
  auto third = requests[waiting].get();
  ASSERT_TRUE(third) << third.error().to_string();
  EXPECT_EQ(third->browser()->id(), second->browser()->id());
  EXPECT_EQ(pool.source->launches.load(), 1);
  ASSERT_EQ(pool.engine->slots().size(), 1u);
  EXPECT_EQ(pool.engine->slots()[0].active, 2u);
  EXPECT_EQ(pool.engine->slots()[0].jobs, 1u);
}

TEST(PoolTest, LeaseOperationsReachThePage) {
  auto config = test_config();
  // Also the limit of the clicks and fills below that must succeed: at least 2 s, so the failing
  // wait fails for its element's reason and the others are not cut short on a loaded machine.
  config.action_timeout = std::chrono::seconds(2);
  Pool pool(std::move(config));
  PageLease lease = pool.lease();
  auto title = block_on(lease.title());
  ASSERT_TRUE(title) << title.error().to_string();
  EXPECT_EQ(*title, "");
  auto value = block_on(lease.evaluate("document.title = 'set'; 6 * 7"));
  ASSERT_TRUE(value) << value.error().to_string();
  EXPECT_EQ(*value, 42);
  EXPECT_EQ(*block_on(lease.title()), "set");
  EXPECT_NE(block_on(lease.content())->find("<title>set</title>"), std::string::npos);

  // Element operations wait no longer than the engine's action time limit.
  ASSERT_TRUE(block_on(lease.evaluate(
      "document.body.innerHTML = '<input id=i onclick=\"this.dataset.c = 1\">'; 0")));
  ASSERT_TRUE(block_on(lease.click("#i")));
  ASSERT_TRUE(block_on(lease.fill("#i", "typed")));
  auto read = block_on(lease.evaluate_on("#i", "el => el.value + el.dataset.c", std::nullopt));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, "typed1");
  const auto limit = std::to_string(runtime::duration_ms(lease.config().action_timeout));
  auto missing = block_on(lease.wait_for_selector("#missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "element #missing not actionable: timeout after " + limit +
                                             "ms (last: no element matches selector)");
}

TEST(PoolTest, JobSetUpAppliesItsOptionsOrGivesTheLeaseBack) {
  auto config = test_config();
  // One browser: were a failed set-up to keep its page, the refusals below would fill it, and
  // the last one would time out waiting for a page instead.
  config.max_browsers = 1;
  // No spare pages: every context the browser has at the end would be a request's.
  config.spare_pages = 0;
  Pool pool(std::move(config));
  JobOptions job;
  job.permissions = {"geolocation"};
  job.emulation.locale = "de-DE";  // the browser's own user agent then carries the language
  auto lease = block_on(pool.engine->acquire_job(job));
  ASSERT_TRUE(lease) << lease.error().to_string();
  auto seen = block_on(lease->evaluate(
      "navigator.permissions.query({name: 'geolocation'}).then(p =>"
      " [p.state, navigator.language, navigator.userAgent.startsWith('Mozilla/')])"));
  ASSERT_TRUE(seen) << seen.error().to_string();
  EXPECT_EQ(*seen, cdp::Json::parse(R"(["granted","de-DE",true])"));
  ASSERT_TRUE(lease->browser()->setup_for_context(lease->context_id()));
  const BrowserPtr browser = lease->browser();
  block_on(lease->release());

  job.permissions = {"geolocation", "Camera"};
  const std::size_t refusals = pool.engine->config().max_pages_per_browser + 1;
  for (std::size_t i = 0; i < refusals; ++i) {
    auto refused = block_on(pool.engine->acquire_job(job));
    ASSERT_FALSE(refused) << "request " << i;
    EXPECT_EQ(refused.error().to_string(), "unknown permission `Camera`") << "request " << i;
  }
  // The refused requests' contexts are gone and their jobs counted, before the callers hear.
  auto slots = pool.engine->slots();
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0].active, 0u);
  EXPECT_EQ(slots[0].jobs, 1 + refusals);
  EXPECT_EQ(pool.source->launches.load(), 1);
  auto contexts = block_on(
      browser->call("Target.getBrowserContexts", cdp::Json::object(), std::nullopt, kWait));
  ASSERT_TRUE(contexts) << contexts.error().to_string();
  EXPECT_EQ((*contexts)["browserContextIds"], cdp::Json::array());
}

TEST(PoolTest, JobSetUpBlocksResourceTypesAndUrlsForTheWholeContext) {
  cdp::test_support::TestServer server;
  server.put("/blocking", "<p>page</p>");
  Pool pool(test_config());
  JobOptions job;
  job.blocked_types = {cdp::ResourceType::Image};
  job.blocked_urls = {"*blocked-url*"};
  auto lease = block_on(pool.engine->acquire_job(job));
  ASSERT_TRUE(lease) << lease.error().to_string();
  auto setup = lease->browser()->setup_for_context(lease->context_id());
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->blocked_types, std::vector<cdp::ResourceType>{cdp::ResourceType::Image});
  ASSERT_TRUE(block_on(lease->page().goto_url(server.url("/blocking"), cdp::WaitUntil::Load,
                                              std::chrono::seconds(10))));
  auto tried = block_on(lease->evaluate(
      "new Promise(done => { const img = new Image(); img.onerror = () => done('refused');"
      " img.onload = () => done('loaded'); img.src = '/image.png?blocked'; })"
      ".then(async image => [image, await fetch('/blocked-url').then(() => 'fetched', () =>"
      " 'refused'), await fetch('/allowed').then(r => r.status)])"));
  ASSERT_TRUE(tried) << tried.error().to_string();
  EXPECT_EQ(*tried, cdp::Json::parse(R"(["refused","refused",404])"));
  // Neither blocked request left the browser; the allowed one did. The page made them one after
  // another, each once the one before had its answer, and the server records a request before
  // it answers: all three would be on record by now, with no need to wait.
  EXPECT_TRUE(server.wait_for_request("/allowed", std::chrono::milliseconds(0)));
  EXPECT_FALSE(server.wait_for_request("/image.png?blocked", std::chrono::milliseconds(0)));
  EXPECT_FALSE(server.wait_for_request("/blocked-url", std::chrono::milliseconds(0)));
}

TEST(PoolTest, AFullQueueRefusesAtOnce) {
  auto config = test_config();
  config.max_browsers = 1;
  config.max_pages_per_browser = 1;
  config.max_waiters = 1;
  Pool pool(std::move(config));
  PageLease held = pool.lease();
  auto queued = pool.request();
  ASSERT_TRUE(eventually([&] { return pool.engine->waiting() == 1; }));
  auto refused = pool.request().get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::QueueFull);
  EXPECT_EQ(refused.error().to_string(), "admission queue is full");
  block_on(held.release());
  EXPECT_TRUE(queued.get());
}

TEST(PoolTest, ARequesterThatGaveUpStillGetsItsLeaseReleasedAndCounted) {
  auto config = test_config();
  config.max_browsers = 1;
  config.max_pages_per_browser = 1;
  config.acquire_timeout = kFail;
  config.min_browsers = 1;  // the short acquire limit must not race a launch
  Pool pool(std::move(config));
  PageLease held = pool.lease();
  auto late = pool.request().get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "timed out waiting to acquire a page lease");
  block_on(held.release());
  // The abandoned request is granted, its lease dropped and released: two jobs, none active.
  ASSERT_TRUE(eventually([&] {
    auto s = pool.engine->slots();
    return s.size() == 1 && s[0].jobs == 2 && s[0].active == 0 && pool.engine->waiting() == 0;
  }));
}

TEST(PoolTest, ADroppedLeaseIsReleasedEvenFromAForeignThread) {
  Pool pool(test_config());
  auto lease = std::make_unique<PageLease>(pool.lease());
  const std::string context = lease->context_id();
  BrowserPtr browser = lease->browser();
  std::thread([l = std::move(lease)]() mutable { l.reset(); }).join();
  ASSERT_TRUE(eventually([&] {
    auto s = pool.engine->slots();
    return s.size() == 1 && s[0].active == 0 && s[0].jobs == 1;
  }));
  auto contexts = block_on(browser->call("Target.getBrowserContexts", cdp::Json::object(),
                                         std::nullopt, std::chrono::seconds(5)));
  ASSERT_TRUE(contexts);
  for (const auto& id : (*contexts)["browserContextIds"]) EXPECT_NE(id, context);
}

TEST(PoolTest, RecyclingRules) {
  struct Case {
    const char* name;
    void (*tune)(EngineConfig&);
    const char* flag;  // the log field that must be true
  };
  const Case cases[] = {
      {"jobs", [](EngineConfig& c) { c.max_jobs_per_browser = 1; }, "by_jobs"},
      {"age", [](EngineConfig& c) { c.max_browser_age = Duration::zero(); }, "by_age"},
      {"idle", [](EngineConfig& c) { c.idle_timeout = Duration::zero(); }, "idle"},
      {"rss", [](EngineConfig& c) { c.max_browser_rss_mb = 0; }, "by_rss"},
  };
  for (const auto& c : cases) {
    runtime::CaptureSink logs(runtime::Level::Info);
    auto config = test_config();
    c.tune(config);
    Pool pool(std::move(config));
    PageLease lease = pool.lease();
    const auto pid = lease.browser()->pid();
    block_on(lease.release());
    pool.engine->pump();
    ASSERT_TRUE(eventually([&] { return pool.engine->slots().empty(); })) << c.name;
    EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << c.name;
    auto drained = logs.with_message("draining browser for recycle");
    ASSERT_FALSE(drained.empty()) << c.name;
    for (const char* f : {"by_jobs", "by_age", "by_rss", "idle"}) {
      EXPECT_EQ(drained[0].field(f), std::string(f) == c.flag ? "true" : "false")
          << c.name << " " << f;
    }
  }
}

TEST(PoolTest, ADrainingBrowserKeepsItsLeasesAndTakesNoNewOnes) {
  auto config = test_config();
  config.max_browser_age = Duration::zero();
  Pool pool(std::move(config));
  PageLease first = pool.lease();
  pool.engine->pump();
  ASSERT_TRUE(eventually([&] {
    auto s = pool.engine->slots();
    return !s.empty() && s[0].draining;
  }));
  // The next lease needs a browser of its own.
  PageLease second = pool.lease();
  EXPECT_NE(second.browser()->id(), first.browser()->id());
  EXPECT_TRUE(block_on(first.evaluate("1")));  // still usable
  const auto old_pid = first.browser()->pid();
  block_on(first.release());
  EXPECT_TRUE(eventually([&] { return process_gone(old_pid); }));
}

TEST(PoolTest, AKilledBrowserIsReapedOnceItHasNoLeases) {
  runtime::CaptureSink logs(runtime::Level::Warn);
  Pool pool(test_config());
  PageLease lease = pool.lease();
  const auto pid = lease.browser()->pid();
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return lease.browser()->connection_dead(); }));
  // A new request runs a maintenance pass, which reaps before it grants: once the request has
  // its page, from a browser of its own, that pass has seen the dead browser and kept it.
  PageLease next = pool.lease();
  EXPECT_NE(next.browser()->id(), lease.browser()->id());
  auto slots = pool.engine->slots();
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_TRUE(std::ranges::any_of(slots, [&](const auto& s) { return s.pid == pid && s.dead; }));
  EXPECT_TRUE(logs.with_message("removing dead browser").empty());  // it still carries a lease
  block_on(lease.release());
  ASSERT_TRUE(eventually([&] { return pool.engine->slots().size() == 1; }));
  EXPECT_EQ(pool.engine->slots()[0].pid, next.browser()->pid());
  auto removed = logs.with_message("removing dead browser");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].field("pid"), std::to_string(pid));
}

TEST(PoolTest, ShutdownWaitsForLeasesUpToItsGrace) {
  Pool pool(test_config());
  PageLease lease = pool.lease();
  const auto pid = lease.browser()->pid();
  // A grace far beyond the suite's patience: ending within that patience after the release
  // shows the shutdown ended on the release, not on the grace, however loaded the machine.
  auto shutdown = runtime::start_future(pool.engine->shutdown(std::chrono::seconds(60)));
  ASSERT_TRUE(eventually([&] { return pool.engine->is_closed(); }));
  // Only time can show that the shutdown waits rather than ends: it is given as long as a call
  // that must fail is.
  EXPECT_EQ(shutdown.wait_for(kFail), std::future_status::timeout) << "did not wait for the lease";
  auto served = block_on(lease.evaluate("6 * 7"));  // the browser still serves the lease
  ASSERT_TRUE(served) << served.error().to_string();
  EXPECT_EQ(*served, 42);
  block_on(lease.release());
  EXPECT_EQ(shutdown.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
  auto refused = pool.request().get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "engine is shut down");
}

TEST(PoolTest, ShutdownWithoutLeasesClosesAtOnceAndFailsWaiters) {
  runtime::CaptureSink logs;
  auto config = test_config();
  config.min_browsers = 1;
  config.tree_rss_ceiling_mb = 1;  // any browser is larger: once it is measured, requests wait
  config.acquire_timeout = std::chrono::seconds(120);  // never the reason a waiter ends here
  Pool pool(std::move(config));
  const auto pid = pool.engine->slots().at(0).pid;
  // Nothing is measured before the first grant, which starts the measuring: requests granted
  // until then are given back, until two wait while no lease is held.
  std::vector<std::future<Result<PageLease>>> waiters;
  ASSERT_TRUE(eventually(
      [&] {
        for (auto it = waiters.begin(); it != waiters.end();) {
          if (it->wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            ++it;
            continue;
          }
          auto granted = it->get();
          if (granted) {
            block_on(granted->release());
          } else {
            ADD_FAILURE() << "a request failed: " << granted.error().to_string();
          }
          it = waiters.erase(it);
        }
        while (waiters.size() < 2) waiters.push_back(pool.request());
        const auto slots = pool.engine->slots();
        return pool.engine->waiting() == 2 && slots.size() == 1 && slots[0].active == 0 &&
               !logs.with_message("rss ceiling hit").empty();
      },
      std::chrono::seconds(30)));

  const auto start = Clock::now();
  block_on(pool.engine->shutdown(std::chrono::seconds(60)));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));  // not the grace: nothing to wait for
  for (auto& waiter : waiters) {
    ASSERT_EQ(waiter.wait_for(kWait), std::future_status::ready) << "a waiter still waits";
    auto r = waiter.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::ShutDown);
    EXPECT_EQ(r.error().to_string(), "engine is shut down");
  }
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
}

TEST(PoolTest, AFailedWarmUpClosesWhatItLaunched) {
  auto config = test_config();
  config.min_browsers = 2;
  auto source = std::make_shared<CountingSource>();
  source->fail_after = 1;
  auto built = block_on(Engine::build(std::move(config), source));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().to_string(), "failed to launch chrome: refused by the test source");
  EXPECT_EQ(source->launches.load(), 2);
  ASSERT_EQ(source->pids.size(), 1u);
  EXPECT_TRUE(eventually([&] { return process_gone(source->pids[0]); }));
}

TEST(PoolTest, TheMemoryCeilingHoldsGrantsBack) {
  runtime::CaptureSink logs;
  auto config = test_config();
  config.tree_rss_ceiling_mb = 1;  // any browser is larger
  config.acquire_timeout = std::chrono::seconds(2);
  Pool pool(std::move(config));
  PageLease first = pool.lease();  // nothing measured yet: the cache starts at 0
  ASSERT_TRUE(eventually(
      [&] {
        auto r = pool.request().get();
        return !r && r.error().kind() == ErrorKind::AcquireTimeout;
      },
      std::chrono::seconds(15)));
  EXPECT_FALSE(logs.with_message("rss ceiling hit").empty());
}

TEST(PoolTest, ShutdownDuringALaunchClosesTheBrowserAndFailsTheGrant) {
  auto source = std::make_shared<CountingSource>();
  source->hold = true;
  Engine engine = Engine::create(test_config(), source);
  auto request = runtime::start_future(engine.acquire_inner(std::nullopt, 0));
  ASSERT_TRUE(eventually([&] { return source->held.load(); }, std::chrono::seconds(30)));
  auto shutdown = runtime::start_future(engine.shutdown(Duration::zero()));
  ASSERT_TRUE(eventually([&] { return engine.is_closed(); }));
  // The browser is running but not yet in the pool: the shutdown must wait for it. It may end
  // only once the gate opens, and then finds the browser gone when it returns.
  EXPECT_EQ(shutdown.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "did not wait for the launch";
  source->gate_open = true;
  shutdown.get();
  ASSERT_EQ(source->pids.size(), 1u);
  EXPECT_TRUE(process_gone(source->pids[0]));
  EXPECT_FALSE(std::filesystem::exists(source->profiles[0]));
  EXPECT_TRUE(engine.slots().empty());
  auto refused = request.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "engine is shut down");
}

TEST(PoolTest, IdleAndAgeRulesFireWithoutTraffic) {
  struct Case {
    const char* name;
    std::optional<Duration> idle;
    std::optional<Duration> age;
    bool lease;  // lease and release a page first, else only warm a browser up
  };
  const Case cases[] = {
      {"idle after a release", std::chrono::seconds(1), std::nullopt, true},
      {"age of a warm browser", std::nullopt, std::chrono::seconds(1), false},
  };
  for (const auto& c : cases) {
    auto config = test_config();
    config.idle_timeout = c.idle;
    config.max_browser_age = c.age;
    config.min_browsers = c.lease ? 0 : 1;
    Pool pool(std::move(config));
    std::uint32_t pid = 0;
    if (c.lease) {
      PageLease lease = pool.lease();
      pid = lease.browser()->pid();
      block_on(lease.release());
    } else {
      pid = pool.engine->slots().at(0).pid;
    }
    const auto quiet_from = Clock::now();
    // Nothing pumps the engine from here on.
    if (!eventually([&] { return pool.engine->slots().empty(); }, std::chrono::seconds(20))) {
      ADD_FAILURE() << c.name << ": the browser outlived its rule";
      continue;
    }
    const auto took = Clock::now() - quiet_from;
    EXPECT_LT(took, std::chrono::seconds(10)) << c.name;  // the suite's patience, not a speed
    if (c.idle) {
      EXPECT_GE(took, std::chrono::milliseconds(900)) << c.name;
    }
    EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << c.name;
  }
}

TEST(PoolTest, ACrashedBrowserWithAnOpenPageDoesNotBlockANewRequest) {
  auto config = test_config();
  config.max_browsers = 1;
  Pool pool(std::move(config));
  PageLease crashed = pool.lease();
  ASSERT_EQ(::kill(static_cast<pid_t>(crashed.browser()->pid()), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return crashed.browser()->connection_dead(); }));
  // The crashed browser's page is still leased; a new request gets a new browser all the same.
  PageLease next = pool.lease();
  EXPECT_NE(next.browser()->id(), crashed.browser()->id());
  auto two = block_on(next.evaluate("1 + 1"));
  ASSERT_TRUE(two) << two.error().to_string();
  EXPECT_EQ(*two, 2);
  EXPECT_EQ(pool.source->launches.load(), 2);
  block_on(crashed.release());
  ASSERT_TRUE(eventually([&] { return pool.engine->slots().size() == 1u; }));
}

TEST(PoolTest, ARequestIsQueuedWhenMadeNotWhenItsTaskStarts) {
  auto config = test_config();
  config.max_browsers = 1;
  config.max_pages_per_browser = 1;
  config.min_browsers = 1;
  Pool pool(std::move(config));
  PageLease held = pool.lease();
  auto first = pool.engine->acquire_inner(std::nullopt, 0);
  auto second = pool.engine->acquire_inner(std::nullopt, 0);
  // The second request's task runs, and waits, before the first one's has started.
  auto second_done = runtime::start_future(std::move(second));
  ASSERT_TRUE(eventually([&] { return pool.engine->waiting() >= 1; }));
  auto first_done = runtime::start_future(std::move(first));
  ASSERT_TRUE(eventually([&] { return pool.engine->waiting() == 2; }));
  block_on(held.release());
  auto granted = first_done.get();
  ASSERT_TRUE(granted) << granted.error().to_string();
  // The pass that started the first grant would have started the second at once had there been
  // room, long before the first grant could finish: the second is still in the queue.
  EXPECT_EQ(pool.engine->waiting(), 1u);
  EXPECT_EQ(second_done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  block_on(granted->release());
  EXPECT_TRUE(second_done.get());
}

TEST(PoolTest, RequestsOfOnePriorityAreGrantedInTheOrderMade) {
  // One browser carries 8 pages. The test takes the leases in waves: every wave must be the next
  // 8 requests in the order they were made, whatever order the grants inside a wave finish in.
  constexpr std::size_t kRequests = 64;
  constexpr std::size_t kPages = 8;
  auto config = test_config();
  config.max_browsers = 1;
  config.max_pages_per_browser = kPages;
  config.acquire_timeout = std::chrono::seconds(120);
  Pool pool(std::move(config));
  std::vector<std::future<Result<PageLease>>> requests;
  for (std::size_t i = 0; i < kRequests; ++i) {
    requests.push_back(runtime::start_future(pool.engine->acquire_inner(std::nullopt, 0)));
  }
  std::vector<bool> taken(kRequests, false);
  for (std::size_t wave = 0; wave < kRequests / kPages; ++wave) {
    std::set<std::size_t> granted;
    ASSERT_TRUE(eventually(
        [&] {
          for (std::size_t i = 0; i < kRequests; ++i) {
            if (!taken[i] &&
                requests[i].wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
              granted.insert(i);
            }
          }
          return granted.size() >= kPages;
        },
        std::chrono::seconds(60)))
        << "wave " << wave;
    std::set<std::size_t> expected;
    for (std::size_t i = wave * kPages; i < (wave + 1) * kPages; ++i) expected.insert(i);
    EXPECT_EQ(granted, expected) << "wave " << wave;
    std::vector<PageLease> leases;
    for (std::size_t i : granted) {
      taken[i] = true;
      auto lease = requests[i].get();
      ASSERT_TRUE(lease) << lease.error().to_string();
      leases.push_back(std::move(*lease));
    }
    for (auto& lease : leases) block_on(lease.release());
  }
}

}  // namespace
}  // namespace tamberlind::core
