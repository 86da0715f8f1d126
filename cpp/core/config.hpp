// The pool's configuration: every limit and time limit of the engine, with its defaults.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cdp/browser.hpp"
#include "cdp/context.hpp"
#include "cdp/launch.hpp"
#include "cdp/storage.hpp"
#include "runtime/time.hpp"

namespace tamberlind::core {

using runtime::Duration;
using namespace std::chrono_literals;

struct EngineConfig {
  // The defaults; `launch.no_sandbox` comes from TAMBERLIND_NO_SANDBOX.
  EngineConfig();

  std::optional<std::uint64_t> max_jobs_per_browser = 100;  // recycle after this many leases
  std::optional<std::uint64_t> max_browser_rss_mb;          // recycle at this tree size (MiB)
  cdp::LaunchOptions launch;
  Duration acquire_timeout = 30s;
  Duration navigation_timeout = 30s;
  Duration action_timeout = 10s;
  // Carried for callers that want a per-job limit; the engine itself enforces none.
  Duration job_timeout = 60s;
  std::optional<Duration> idle_timeout = Duration(300s);
  std::optional<Duration> max_browser_age = Duration(1800s);
  std::size_t min_browsers = 0;
  std::size_t max_browsers = 4;
  std::size_t max_pages_per_browser = 8;
  std::uint64_t tree_rss_ceiling_mb = 8192;  // 0: no ceiling
  std::size_t max_waiters = 256;
  bool wait_when_full = false;
  // Per ready browser: pages (each in a fresh context) made ahead of demand, so that a request
  // without a proxy finds its page made and its renderer started. They count against
  // `max_pages_per_browser` only once leased.
  std::size_t spare_pages = 1;
};

// What one lease request asks of its context, applied in this order once the lease is granted:
// blocking, extra headers, permissions, the storage state, then emulation.
struct JobOptions {
  JobOptions() = default;  // not an aggregate: see the GCC 12 caveat in runtime/executor.hpp

  cdp::Emulation emulation;
  std::vector<std::string> blocked_urls;  // URL patterns the context never loads
  std::vector<std::string> permissions;   // names, translated by cdp::permission_types
  std::optional<cdp::Proxy> proxy;
  std::optional<cdp::StorageState> storage_state;
  std::vector<cdp::ResourceType> blocked_types;  // resource types the context never loads
  // Sent with every request of the context, in this order.
  std::vector<std::pair<std::string, std::string>> extra_http_headers;
  // How long this request may wait for its page; the engine's `acquire_timeout` when empty.
  std::optional<Duration> acquire_timeout;
  std::uint8_t priority = 0;
};

// How TAMBERLIND_NO_SANDBOX reads: unset is nothing (the launch decides: off as root); "0" or
// "false" in any case is false (the sandbox is insisted on); anything else, the empty text
// included, is true.
std::optional<bool> no_sandbox_from(const char* value);

}  // namespace tamberlind::core
