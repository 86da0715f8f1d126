// What the pool counts while it works, and the snapshot `Engine::stats` gives of it.
//
// Counting sits on the lease path, so it costs one relaxed atomic add per event: no lock is
// taken for it, and the lock the pool already holds at a step is the only one a count shares.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/time.hpp"

namespace tamberlind::core {

using runtime::Duration;

// A distribution of durations in log-spaced buckets: exact below 16 µs, then 16 buckets per
// doubling (each at most 1/16 of its value wide) up to about 12 days; longer ones share the last.
class LatencyHistogram {
 public:
  struct Summary {
    std::uint64_t count = 0;
    // Milliseconds, at the middle of the bucket the rank falls in; nothing without samples.
    std::optional<double> p50_ms;
    std::optional<double> p90_ms;
    std::optional<double> p99_ms;
  };

  void record(Duration d);
  Summary summary() const;

  // The bucket of a duration in microseconds, and the middle of a bucket in microseconds.
  static std::size_t bucket_of(std::uint64_t us);
  static double middle_us(std::size_t bucket);

  static constexpr std::size_t kExact = 16;
  static constexpr std::size_t kPerDoubling = 16;
  static constexpr std::size_t kDoublings = 37;  // 2^4 µs .. 2^40 µs
  static constexpr std::size_t kBuckets = kExact + kPerDoubling * kDoublings;

 private:
  std::array<std::atomic<std::uint64_t>, kBuckets> buckets_{};
};

// Why a browser was recycled; the first that holds, in this order, is counted.
enum class RecycleReason : std::uint8_t { Jobs, Age, Memory, Idle };
inline constexpr std::size_t kRecycleReasons = 4;

// The pool's running totals since the engine was made.
struct PoolCounters {
  std::atomic<std::uint64_t> leases_granted{0};
  std::atomic<std::uint64_t> acquire_timeouts{0};
  std::atomic<std::uint64_t> queue_full{0};
  std::atomic<std::uint64_t> browsers_launched{0};
  std::atomic<std::uint64_t> browsers_died{0};
  std::array<std::atomic<std::uint64_t>, kRecycleReasons> recycled{};
  LatencyHistogram lease_wait;      // from the request to its grant
  LatencyHistogram lease_duration;  // from the grant to the release

  static void bump(std::atomic<std::uint64_t>& counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
  }
};

// One browser as `Engine::stats` shows it.
struct BrowserStats {
  std::optional<std::uint32_t> pid;        // nothing while it is launching
  std::string state;                       // "launching", "ready", "draining" or "dead"
  Duration age{};                          // since it was launched (or its launch began)
  std::size_t leases = 0;                  // pages out now, grants under way included
  std::uint64_t jobs = 0;                  // leases it has finished
  std::optional<std::uint64_t> rss_bytes;  // its process tree at the last measurement
};

struct PoolStats {
  std::vector<BrowserStats> browsers;
  std::size_t spare_pages = 0;  // prepared pages waiting for a request
  std::size_t waiting = 0;      // requests in the queue
  Duration oldest_wait{};       // of the requests in the queue; 0 when none waits
  std::size_t granting = 0;     // grants under way
  std::uint64_t leases_granted = 0;
  std::uint64_t acquire_timeouts = 0;
  std::uint64_t queue_full = 0;  // requests refused because the queue was full
  std::uint64_t browsers_launched = 0;
  std::uint64_t browsers_died = 0;  // browsers found dead (crashed or killed), not closed by us
  std::array<std::uint64_t, kRecycleReasons> recycled{};  // by RecycleReason
  LatencyHistogram::Summary lease_wait;
  LatencyHistogram::Summary lease_duration;
};

}  // namespace tamberlind::core
