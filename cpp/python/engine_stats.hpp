// The pool's statistics as Python values: `Engine._stats()`, which `tamberlind.async_api` turns
// into frozen objects.
#pragma once

#include "core/stats.hpp"
#include "python/py.hpp"

namespace tamberlind::python {

// The snapshot as plain dicts and lists (the shape of `EngineStats.as_dict()`), or null with an
// exception set.
Ref stats_dict(const core::PoolStats& stats);

}  // namespace tamberlind::python
