// What the pool's browser tests share: a counting browser source, the test configuration, a
// pool built for one test, and polling helpers.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/pool.hpp"
#include "page_fixture.hpp"

namespace tamberlind::core::pool_fixture {

using runtime::block_on;
using BrowserPtr = std::shared_ptr<cdp::CdpBrowser>;
using cdp::test_support::kFail;
using cdp::test_support::kWait;

// Launches local browsers and counts them; can be told to fail after some launches, or to hold
// each launched browser back until the test opens the gate.
class CountingSource final : public cdp::BrowserSource {
 public:
  Task<cdp::Result<BrowserPtr>> launch(cdp::LaunchOptions options) override {
    const int n = ++launches;
    if (fail_after >= 0 && n > fail_after) {
      co_return std::unexpected(cdp::Error::launch("refused by the test source"));
    }
    auto browser = co_await cdp::CdpBrowser::launch(std::move(options));
    if (browser) {
      std::lock_guard lock(mutex);
      pids.push_back((*browser)->pid());
      profiles.push_back((*browser)->profile_dir());
    }
    if (hold) {
      held = true;
      while (!gate_open) co_await runtime::sleep(std::chrono::milliseconds(10));
    }
    co_return browser;
  }
  std::mutex mutex;
  std::vector<std::uint32_t> pids;  // of the browsers launched
  std::vector<std::filesystem::path> profiles;
  std::atomic<int> launches{0};
  int fail_after = -1;
  bool hold = false;
  std::atomic<bool> held{false};  // a launched browser waits at the gate
  std::atomic<bool> gate_open{false};
};

inline EngineConfig test_config() {
  EngineConfig c;
  const char* env = std::getenv("TAMBERLIND_CHROMIUM");
  c.launch.executable = env && *env ? env : "/usr/lib/chromium/chromium-headless-shell";
  c.launch.no_sandbox = true;
  return c;
}

struct Pool {
  // With min_browsers set, the browsers are launched before the pool is handed out.
  explicit Pool(EngineConfig config) : source(std::make_shared<CountingSource>()) {
    auto built = block_on(Engine::build(std::move(config), source));
    if (!built) throw std::runtime_error(built.error().to_string());
    engine.emplace(std::move(*built));
  }
  ~Pool() { block_on(engine->shutdown(Duration::zero())); }

  std::future<Result<PageLease>> request(std::uint8_t priority = 0) {
    return runtime::start_future(engine->acquire_inner(std::nullopt, priority));
  }
  PageLease lease() {
    auto r = request().get();
    if (!r) throw std::runtime_error(r.error().to_string());
    return std::move(*r);
  }

  std::shared_ptr<CountingSource> source;
  std::optional<Engine> engine;
};

// Polls `done` for up to `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

inline bool process_gone(std::uint32_t pid) {
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace tamberlind::core::pool_fixture
