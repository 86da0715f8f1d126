// Warm spare pages: made ahead of demand, each leased once, counted against the page limit only
// once leased, never leased once their page is gone, and closed with their browser.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "pool_fixture.hpp"

namespace tamberlind::core {
namespace {

using namespace pool_fixture;

// The browser's contexts, sorted.
std::vector<std::string> contexts_of(const BrowserPtr& browser) {
  auto answer = block_on(
      browser->call("Target.getBrowserContexts", cdp::Json::object(), std::nullopt, kWait));
  if (!answer) throw std::runtime_error(answer.error().to_string());
  auto ids = (*answer)["browserContextIds"].get<std::vector<std::string>>();
  std::ranges::sort(ids);
  return ids;
}

// Waits until the pool's only browser holds `n` spare pages; their contexts.
std::vector<std::string> wait_for_spares(Pool& pool, std::size_t n) {
  std::vector<std::string> spares;
  const bool ready = eventually([&] {
    auto slots = pool.engine->slots();
    if (slots.size() != 1) return false;
    spares = slots[0].spare_contexts;
    return spares.size() == n;
  });
  if (!ready) throw std::runtime_error("spare pages not ready");
  std::ranges::sort(spares);
  return spares;
}

TEST(PoolSparesTest, ARequestTakesTheSpareAndAnotherIsMade) {
  auto config = test_config();
  config.min_browsers = 1;
  config.spare_pages = 2;
  Pool pool(std::move(config));
  const auto spares = wait_for_spares(pool, 2);
  PageLease lease = pool.lease();
  // The lease is one of the two spares, and works.
  EXPECT_TRUE(std::ranges::binary_search(spares, lease.context_id()));
  auto two = block_on(lease.evaluate("1 + 1"));
  ASSERT_TRUE(two) << two.error().to_string();
  EXPECT_EQ(*two, 2);
  // A new spare takes its place; the browser holds exactly the lease's context and the spares.
  auto after = wait_for_spares(pool, 2);
  EXPECT_FALSE(std::ranges::binary_search(after, lease.context_id()));
  after.push_back(lease.context_id());
  std::ranges::sort(after);
  EXPECT_EQ(contexts_of(lease.browser()), after);
  EXPECT_EQ(pool.engine->stats().spare_pages, 2u);
}

TEST(PoolSparesTest, NoSpareIsHandedOutTwice) {
  auto config = test_config();
  config.min_browsers = 1;
  config.max_browsers = 1;
  config.spare_pages = 3;
  config.acquire_timeout = std::chrono::seconds(60);
  Pool pool(std::move(config));
  (void)wait_for_spares(pool, 3);
  // Sixteen requests at once, in waves of eight: the spares and the pages made as they run out
  // are each leased once.
  std::set<std::string> seen;
  for (int wave = 0; wave < 2; ++wave) {
    std::vector<std::future<Result<PageLease>>> requests;
    for (int i = 0; i < 8; ++i) requests.push_back(pool.request());
    std::vector<PageLease> leases;
    for (auto& r : requests) {
      auto lease = r.get();
      ASSERT_TRUE(lease) << lease.error().to_string();
      EXPECT_TRUE(seen.insert(lease->context_id()).second) << "leased twice";
      leases.push_back(std::move(*lease));
    }
    // Each page is its own: a mark one page sets is not seen by another.
    for (std::size_t i = 0; i < leases.size(); ++i) {
      auto fresh =
          block_on(leases[i].evaluate("const fresh = window.mark === undefined; window.mark = " +
                                      std::to_string(i) + "; fresh"));
      ASSERT_TRUE(fresh) << fresh.error().to_string();
      EXPECT_EQ(*fresh, true);
    }
    for (auto& lease : leases) block_on(lease.release());
  }
}

TEST(PoolSparesTest, ARequestWaitsForTheSpareBeingMadeRatherThanMakingAnother) {
  auto config = test_config();
  config.min_browsers = 1;
  config.max_browsers = 1;
  config.spare_pages = 1;
  Pool pool(std::move(config));
  (void)wait_for_spares(pool, 1);
  PageLease first = pool.lease();  // takes the spare; its replacement is made now
  // The replacement's page exists as soon as its target does, before it is prepared and filed.
  std::string making;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (making.empty() && std::chrono::steady_clock::now() < deadline) {
    auto targets = block_on(
        first.browser()->call("Target.getTargets", cdp::Json::object(), std::nullopt, kWait));
    ASSERT_TRUE(targets) << targets.error().to_string();
    for (const auto& t : (*targets)["targetInfos"]) {
      const std::string context = t.value("browserContextId", "");
      if (t.value("type", "") == "page" && context != first.context_id()) making = context;
    }
  }
  ASSERT_FALSE(making.empty());
  // The next request is given that page, not one of its own made beside it.
  PageLease second = pool.lease();
  EXPECT_EQ(second.context_id(), making);
  auto two = block_on(second.evaluate("1 + 1"));
  ASSERT_TRUE(two) << two.error().to_string();
  EXPECT_EQ(*two, 2);
  auto spare = wait_for_spares(pool, 1);
  spare.push_back(first.context_id());
  spare.push_back(second.context_id());
  std::ranges::sort(spare);
  EXPECT_EQ(contexts_of(first.browser()), spare);
}

TEST(PoolSparesTest, ASpareCountsAgainstThePageLimitOnlyOnceLeased) {
  auto config = test_config();
  config.min_browsers = 1;
  config.max_browsers = 1;
  config.max_pages_per_browser = 1;
  config.spare_pages = 1;
  Pool pool(std::move(config));
  (void)wait_for_spares(pool, 1);
  PageLease first = pool.lease();
  // The browser's one page is out: a new spare is made, but the next request may not take it.
  const auto spare = wait_for_spares(pool, 1);
  auto second = pool.request();
  ASSERT_TRUE(eventually([&] { return pool.engine->waiting() == 1; }));
  EXPECT_EQ(second.wait_for(kFail), std::future_status::timeout);
  EXPECT_EQ(pool.engine->slots()[0].active, 1u);
  block_on(first.release());
  auto granted = second.get();
  ASSERT_TRUE(granted) << granted.error().to_string();
  EXPECT_EQ(granted->context_id(), spare[0]);
}

TEST(PoolSparesTest, AProxyRequestMakesItsOwnContext) {
  auto config = test_config();
  config.min_browsers = 1;
  Pool pool(std::move(config));
  const auto spare = wait_for_spares(pool, 1);
  auto lease = block_on(pool.engine->acquire_inner(cdp::Proxy("http://127.0.0.1:9"), 0));
  ASSERT_TRUE(lease) << lease.error().to_string();
  EXPECT_NE(lease->context_id(), spare[0]);
  EXPECT_EQ(pool.engine->slots()[0].spare_contexts, spare);  // left for the next plain request
}

TEST(PoolSparesTest, ASpareWhosePageWentAwayIsNotLeased) {
  auto config = test_config();
  config.min_browsers = 1;
  Pool pool(std::move(config));
  const auto spare = wait_for_spares(pool, 1);
  PageLease holder = pool.lease();  // takes the spare; a new one is made
  const std::string taken = holder.context_id();
  ASSERT_EQ(taken, spare[0]);
  const auto next = wait_for_spares(pool, 1);
  // Close the new spare's page behind the pool's back.
  auto targets = block_on(
      holder.browser()->call("Target.getTargets", cdp::Json::object(), std::nullopt, kWait));
  ASSERT_TRUE(targets) << targets.error().to_string();
  std::string page_of_spare;
  for (const auto& t : (*targets)["targetInfos"]) {
    if (t.value("browserContextId", "") == next[0] && t.value("type", "") == "page") {
      page_of_spare = t["targetId"].get<std::string>();
    }
  }
  ASSERT_FALSE(page_of_spare.empty());
  ASSERT_TRUE(block_on(holder.browser()->call(
      "Target.closeTarget", cdp::Json{{"targetId", page_of_spare}}, std::nullopt, kWait)));
  ASSERT_TRUE(eventually([&] { return !holder.browser()->knows_target(page_of_spare); }));
  // The next request gets a working page of a new context, and the dead spare's context is gone.
  PageLease lease = pool.lease();
  EXPECT_NE(lease.context_id(), next[0]);
  auto two = block_on(lease.evaluate("1 + 1"));
  ASSERT_TRUE(two) << two.error().to_string();
  EXPECT_TRUE(eventually(
      [&] { return !std::ranges::binary_search(contexts_of(lease.browser()), next[0]); }));
}

TEST(PoolSparesTest, SparesGoWithTheirBrowser) {
  {
    // Recycled after one job: the browser closes with the spare it made meanwhile, and the next
    // browser gets spares of its own.
    auto config = test_config();
    config.min_browsers = 1;
    config.max_jobs_per_browser = 1;
    Pool pool(std::move(config));
    (void)wait_for_spares(pool, 1);
    PageLease lease = pool.lease();
    const auto pid = lease.browser()->pid();
    const auto profile = lease.browser()->profile_dir();
    (void)wait_for_spares(pool, 1);
    block_on(lease.release());
    // The close reaps the process, then removes its profile.
    EXPECT_TRUE(eventually([&] { return process_gone(pid) && !std::filesystem::exists(profile); }));
    PageLease next = pool.lease();
    EXPECT_NE(next.browser()->pid(), pid);
    (void)wait_for_spares(pool, 1);
  }
  {
    // The shutdown closes a browser that holds nothing but its spare.
    auto config = test_config();
    config.min_browsers = 1;
    Pool pool(std::move(config));
    (void)wait_for_spares(pool, 1);
    const auto pid = pool.engine->slots().at(0).pid;
    const auto profile = pool.source->profiles.at(0);
    block_on(pool.engine->shutdown(Duration::zero()));
    EXPECT_TRUE(process_gone(pid));
    EXPECT_FALSE(std::filesystem::exists(profile));
    EXPECT_EQ(pool.engine->stats().spare_pages, 0u);
  }
}

}  // namespace
}  // namespace tamberlind::core
