/*
 * Turns a snapshot of the pool's statistics into nested Python dicts and lists, so the caller must
 * hold the GIL. Small makers turn each C++ value into an owned `Ref`, and `dict` gathers those
 * under their keys, from the innermost dicts out to the one `stats_dict` returns. A null `Ref`
 * means a Python call failed, while a value that is merely absent becomes `None`. Most makers'
 * results are not checked where they are made: `dict` refuses a null value and returns null
 * itself, so a failure deep inside reaches the caller as a null result.
 */
#include "python/engine_stats.hpp"

#include <chrono>
#include <initializer_list>
#include <utility>

namespace tamberlind::python {
namespace {

Ref number(std::uint64_t n) {
  return Ref(PyLong_FromUnsignedLongLong(n));
}

Ref real(double x) {
  return Ref(PyFloat_FromDouble(x));
}

// The cast to a floating-point count of seconds keeps the fraction: 1500 ms gives 1.5.
Ref seconds(runtime::Duration d) {
  return real(std::chrono::duration<double>(d).count());
}

template <class T, class F>
Ref optional(const std::optional<T>& value, F make) {
  return value ? make(*value) : Ref::borrow(Py_None);
}

// A dict of the given entries; null when any value is null or a step fails.
Ref dict(std::initializer_list<std::pair<const char*, Ref*>> entries) {
  Ref d(PyDict_New());
  if (!d) return d;
  for (const auto& [key, value] : entries) {
    // Entries point at the caller's `Ref`s, which must stay alive until this returns; the dict
    // takes its own reference to each value.
    if (!*value || PyDict_SetItemString(d.get(), key, value->get()) < 0) return Ref();
  }
  return d;
}

Ref latency(const core::LatencyHistogram::Summary& s) {
  Ref count = number(s.count);
  Ref p50 = optional(s.p50_ms, real);
  Ref p90 = optional(s.p90_ms, real);
  Ref p99 = optional(s.p99_ms, real);
  return dict({{"count", &count}, {"p50", &p50}, {"p90", &p90}, {"p99", &p99}});
}

Ref browser(const core::BrowserStats& b) {
  constexpr double kMiB = 1024.0 * 1024.0;
  Ref pid = optional(b.pid, number);
  Ref state = py_text(b.state);
  Ref age = seconds(b.age);
  Ref leases = number(b.leases);
  Ref jobs = number(b.jobs);
  // Bytes become fractional MiB, so 1,572,864 bytes reads as 1.5; an empty reading stays `None`
  // rather than 0.
  Ref rss = optional(b.rss_bytes,
                     [&](std::uint64_t bytes) { return real(static_cast<double>(bytes) / kMiB); });
  return dict({{"pid", &pid},
               {"state", &state},
               {"age_s", &age},
               {"leases", &leases},
               {"jobs", &jobs},
               {"rss_mib", &rss}});
}

}  // namespace

Ref stats_dict(const core::PoolStats& s) {
  Ref browsers(PyList_New(0));
  if (!browsers) return Ref();
  for (const core::BrowserStats& b : s.browsers) {
    Ref item = browser(b);
    // The list takes its own reference, so `item` can let go of its one at the end of each pass.
    // One failure drops the whole list, never returning a partial one.
    if (!item || PyList_Append(browsers.get(), item.get()) < 0) return Ref();
  }
  using core::RecycleReason;
  // The reason's numeric value is the index into `recycled`, so the enum's order and the array's
  // must agree. A new reason also needs its own entry in the dict below to be reported.
  const auto recycled_by = [&](RecycleReason r) {
    return number(s.recycled[static_cast<std::size_t>(r)]);
  };
  Ref jobs = recycled_by(RecycleReason::Jobs);
  Ref age = recycled_by(RecycleReason::Age);
  Ref idle = recycled_by(RecycleReason::Idle);
  Ref memory = recycled_by(RecycleReason::Memory);
  Ref recycled = dict({{"jobs", &jobs}, {"age", &age}, {"idle", &idle}, {"memory", &memory}});

  Ref granted = number(s.leases_granted);
  Ref timeouts = number(s.acquire_timeouts);
  Ref full = number(s.queue_full);
  Ref launched = number(s.browsers_launched);
  Ref died = number(s.browsers_died);
  Ref wait = latency(s.lease_wait);
  Ref duration = latency(s.lease_duration);
  Ref totals = dict({{"leases_granted", &granted},
                     {"acquire_timeouts", &timeouts},
                     {"queue_full", &full},
                     {"browsers_launched", &launched},
                     {"browsers_died", &died},
                     {"recycled", &recycled},
                     {"lease_wait_ms", &wait},
                     {"lease_duration_ms", &duration}});

  Ref spares = number(s.spare_pages);
  Ref waiting = number(s.waiting);
  Ref oldest = seconds(s.oldest_wait);
  Ref granting = number(s.granting);
  return dict({{"browsers", &browsers},
               {"spare_pages", &spares},
               {"waiting", &waiting},
               {"oldest_wait_s", &oldest},
               {"granting", &granting},
               {"totals", &totals}});
}

}  // namespace tamberlind::python
