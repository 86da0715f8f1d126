/*
 * Sorts durations into log-spaced buckets and reads approximate percentiles back from the counts.
 * `record` picks a cell through `bucket_of` and adds one; `summary` copies the cells, walks the
 * copy up to the wanted rank and takes that bucket's value from `middle_us`. The two mappings are
 * inverses up to the bucket width, so a change to the bucket layout has to be made in both.
 */
#include "core/stats.hpp"

#include <bit>
#include <cmath>

namespace tamberlind::core {

std::size_t LatencyHistogram::bucket_of(std::uint64_t us) {
  if (us < kExact) return static_cast<std::size_t>(us);
  // The doubling (us in [2^e, 2^(e+1)), e >= 4) and the top four bits below the leading one.
  const std::size_t e = static_cast<std::size_t>(std::bit_width(us)) - 1;
  const std::size_t doubling = e - 4;
  if (doubling >= kDoublings) return kBuckets - 1;
  // For 100 µs, e is 6 and doubling 2; 100 >> 2 is 25, so sub is 9 and the bucket 57, holding 100
  // to 103. `middle_us(57)` gives 102.
  const std::size_t sub = static_cast<std::size_t>(us >> doubling) - kPerDoubling;
  return kExact + doubling * kPerDoubling + sub;
}

double LatencyHistogram::middle_us(std::size_t bucket) {
  if (bucket < kExact) return static_cast<double>(bucket);
  const std::size_t doubling = (bucket - kExact) / kPerDoubling;
  const std::size_t sub = (bucket - kExact) % kPerDoubling;
  const double width = std::ldexp(1.0, static_cast<int>(doubling));
  return static_cast<double>(kPerDoubling + sub) * width + width / 2;
}

void LatencyHistogram::record(Duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  buckets_[bucket_of(us < 0 ? 0 : static_cast<std::uint64_t>(us))].fetch_add(
      1, std::memory_order_relaxed);
}

LatencyHistogram::Summary LatencyHistogram::summary() const {
  // Total and ranks come from this one copy, so they agree even while other threads record.
  std::array<std::uint64_t, kBuckets> counts{};
  Summary s;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    counts[i] = buckets_[i].load(std::memory_order_relaxed);
    s.count += counts[i];
  }
  if (s.count == 0) return s;
  const auto at = [&](double q) {
    // The smallest value with at least q of the samples at or below it.
    const auto rank =
        std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(q * s.count)));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
      seen += counts[i];
      if (seen >= rank) return middle_us(i) / 1000.0;
    }
    return middle_us(kBuckets - 1) / 1000.0;
  };
  s.p50_ms = at(0.5);
  s.p90_ms = at(0.9);
  s.p99_ms = at(0.99);
  return s;
}

}  // namespace tamberlind::core
