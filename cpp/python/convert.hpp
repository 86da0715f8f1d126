// Values between Python and the engine: JSON both ways (through Python's own `json`, so the rules
// users know hold), and the option records read from JSON-shaped arguments.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "cdp/browser.hpp"
#include "cdp/storage.hpp"
#include "python/py.hpp"

namespace tamberlind::python {

using cdp::Json;

// `json.dumps(value)` read by the engine's JSON reader. A `json` failure propagates unchanged; a
// reader failure (NaN and the infinities, which `json` writes but JSON lacks) is a ValueError
// with the reader's message.
std::optional<Json> to_json(const State& st, PyObject* value);

// What `json.loads` makes of the value's compact text: objects come back with their keys sorted.
Ref from_json(const State& st, const Json& value);

struct GeolocationOptions {
  GeolocationOptions() = default;
  double latitude = 0;
  double longitude = 0;
  double accuracy = 0;
};

struct Size {
  Size() = default;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The storage-state format, from a JSON value or from a file's text (which may also hold a key
// twice: "duplicate field `{key}`"). Failures are the reader's message.
std::expected<cdp::StorageState, std::string> storage_state_from(const Json& value);
std::expected<cdp::StorageState, std::string> storage_state_from_text(const std::string& text);

// Reads an option record from a Python value (an object by field name, or an array by field
// order). On failure sets ValueError("{name}: {reader message}") (or the `to_json` failure).
std::optional<cdp::Proxy> read_proxy(const State& st, PyObject* value, const char* name);
std::optional<GeolocationOptions> read_geolocation(const State& st, PyObject* value,
                                                   const char* name);
std::optional<Size> read_size(const State& st, PyObject* value, const char* name);

// The same readers on JSON values, for tests and other callers: the reader message on failure.
std::expected<cdp::Proxy, std::string> proxy_from(const Json& value);
std::expected<GeolocationOptions, std::string> geolocation_from(const Json& value);
std::expected<Size, std::string> size_from(const Json& value);

}  // namespace tamberlind::python
