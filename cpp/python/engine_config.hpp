// The engine's settings from and to Python: `Engine.launch`'s keywords and `Engine.settings()`.
#pragma once

#include <cstdint>
#include <optional>

#include "core/config.hpp"
#include "python/py.hpp"

namespace tamberlind::python {

// A whole number (not a bool) of at least `min`; otherwise nothing, with TypeError or ValueError
// set naming `function`'s argument `name`.
std::optional<std::uint64_t> count_argument(PyObject* value, const char* function, const char* name,
                                            std::uint64_t min);
// A positive, finite number of seconds (int or float) that a duration can hold; the same errors.
std::optional<runtime::Duration> seconds_argument(PyObject* value, const char* function,
                                                  const char* name);

// The configuration `launch(**keywords)` asks for, or nothing with TypeError or ValueError set
// naming the first argument at fault.
std::optional<core::EngineConfig> read_engine_config(PyObject* const* args, Py_ssize_t nargs,
                                                     PyObject* kwnames);

// The settings as a dict of `launch`'s keyword names (seconds as floats, None for a rule that is
// off), or null with an exception set.
Ref engine_settings(const core::EngineConfig& config);

}  // namespace tamberlind::python
