/*
 * Moves data between Python and JSON, and reads JSON into option and storage-state records.
 * to_json goes through text made by json_dumps, while from_json makes the Python objects directly.
 * The record readers share one scheme: fields finds the members, small typed readers check them
 * one by one, and the first error comes back as plain text rather than as a Python exception. The
 * read_ functions at the end join both halves and raise that text under the argument's name; they,
 * to_json and from_json need the interpreter lock.
 */
#include "python/convert.hpp"

#include <algorithm>

#include <array>
#include <cmath>
#include <limits>

namespace tamberlind::python {

// Nothing means a Python exception is set, whether by json_dumps, the UTF-8 conversion or the
// parser's refusal.
std::optional<Json> to_json(const State& st, PyObject* value) {
  Ref text(PyObject_CallFunctionObjArgs(st.json_dumps, value, nullptr));
  if (!text) return std::nullopt;
  Py_ssize_t size = 0;
  // data points into the text object, which owns the UTF-8 form, so text has to live until the
  // parse is done.
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (data == nullptr) return std::nullopt;
  try {
    return Json::parse(std::string_view(data, static_cast<std::size_t>(size)));
  } catch (const Json::exception& e) {
    value_error(e.what());
    return std::nullopt;
  }
}

namespace {
// Built directly: the objects `json.loads` makes of the value's compact text (keys in sorted
// order, 64-bit integers as int, other numbers as float), without the round trip through text.
// Bad UTF-8 is replaced, as the text's writer would, so a stray byte cannot fail a result.
Ref build(const Json& v) {
  // Returns a new reference, or an empty Ref with a Python exception set. Nested values are built
  // by recursion, so the call depth follows the depth of the JSON.
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return Ref::borrow(Py_None);
    case Json::value_t::boolean:
      return Ref::borrow(v.get<bool>() ? Py_True : Py_False);
    case Json::value_t::number_integer:
      return Ref(PyLong_FromLongLong(v.get<std::int64_t>()));
    case Json::value_t::number_unsigned:
      // The parser stores non-negative integers as unsigned, and values from 2^63 up fit only this
      // form.
      return Ref(PyLong_FromUnsignedLongLong(v.get<std::uint64_t>()));
    case Json::value_t::number_float:
      // JSON text has no NaN or infinity: its writer puts null there.
      if (!std::isfinite(v.get<double>())) return Ref::borrow(Py_None);
      return Ref(PyFloat_FromDouble(v.get<double>()));
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      return Ref(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
    }
    case Json::value_t::array: {
      Ref list(PyList_New(static_cast<Py_ssize_t>(v.size())));
      if (!list) return list;
      Py_ssize_t i = 0;
      for (const auto& item : v) {
        Ref element = build(item);
        // On failure the half-filled list is released with its Ref; slots not yet set are null,
        // which a list accepts when it is freed.
        if (!element) return element;
        PyList_SetItem(list.get(), i++, element.release());  // steals the reference
      }
      return list;
    }
    case Json::value_t::object: {
      Ref dict(PyDict_New());
      if (!dict) return dict;
      for (const auto& [key, item] : v.items()) {
        Ref k(PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "replace"));
        Ref element = build(item);
        // PyDict_SetItem takes its own references, unlike PyList_SetItem, so k and element keep
        // theirs and drop them each turn. Keys that become equal once bad bytes are replaced share
        // one entry, and the later value wins.
        if (!k || !element || PyDict_SetItem(dict.get(), k.get(), element.get()) < 0) return Ref();
      }
      return dict;
    }
    case Json::value_t::binary:
      break;
  }
  PyErr_SetString(PyExc_ValueError, "binary JSON values have no Python form");
  return Ref();
}
}  // namespace

Ref from_json(const State&, const Json& value) {
  return build(value);
}

// ---- option records ---------------------------------------------------------------------------

namespace {

// A JSON value as a reader message names it.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "string " + escaped_quote(v.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// A server of true gives: field server: invalid type: boolean true, expected a string, with server
// and true in backquotes.
std::string invalid_type(std::string_view field, const Json& v, std::string_view expected) {
  std::string out = "field `";
  out.append(field).append("`: invalid type: ").append(describe(v));
  out.append(", expected ").append(expected);
  return out;
}

// One record's fields, taken from an object by name or from an array by position. `optional`
// trailing fields may be left off an array.
template <std::size_t N>
std::expected<std::array<const Json*, N>, std::string> fields(
    const Json& v, const std::array<std::string_view, N>& names, std::string_view record,
    std::size_t optional_tail = 0) {
  // The pointers lead into v, so v must outlive the result. A null pointer means the field is
  // absent; a JSON null is a real value and gets a pointer, and the typed readers decide whether
  // to accept it.
  std::array<const Json*, N> out{};
  if (v.is_object()) {
    // Absent names stay null for the typed readers to report; keys outside names are ignored.
    for (std::size_t i = 0; i < N; ++i) {
      auto it = v.find(std::string(names[i]));
      out[i] = it == v.end() ? nullptr : &*it;
    }
    return out;
  }
  if (v.is_array()) {
    const std::size_t n = v.size();
    // With N 3 and an optional tail of 1, lengths 2 and 3 pass, while 4 is refused with 2 or 3
    // elements expected. The upper bound also keeps the loop below inside out.
    if (n > N || n < N - optional_tail) {
      std::string expected = std::to_string(N);
      if (optional_tail != 0) expected = std::to_string(N - optional_tail) + " or " + expected;
      return std::unexpected("invalid length " + std::to_string(n) + ", expected struct " +
                             std::string(record) + " with " + expected + " elements");
    }
    // Entries past n stay null, the same as a key missing from an object.
    for (std::size_t i = 0; i < n; ++i) out[i] = &v[i];
    return out;
  }
  return std::unexpected("invalid type: " + describe(v) + ", expected struct " +
                         std::string(record));
}

std::string missing(std::string_view field) {
  return "missing field `" + std::string(field) + "`";
}

// An explicit null counts as a wrong type here, not as a missing field.
std::expected<std::string, std::string> required_string(const Json* v, std::string_view field) {
  if (v == nullptr) return std::unexpected(missing(field));
  if (!v->is_string()) return std::unexpected(invalid_type(field, *v, "a string"));
  return v->get<std::string>();
}

// A missing field and an explicit null both give nothing, without an error.
std::expected<std::optional<std::string>, std::string> optional_string(const Json* v,
                                                                       std::string_view field) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(invalid_type(field, *v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

std::expected<double, std::string> number(const Json* v, std::string_view field) {
  if (v == nullptr) return std::unexpected(missing(field));
  if (!v->is_number()) return std::unexpected(invalid_type(field, *v, "f64"));
  return v->get<double>();
}

std::expected<std::uint32_t, std::string> whole(const Json* v, std::string_view field) {
  if (v == nullptr) return std::unexpected(missing(field));
  // 800 is returned, 4294967296 and -1 fall through to the invalid value text below, and 2.0 is an
  // invalid type because it is stored as a float. This relies on the parser storing non-negative
  // integers as unsigned.
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  } else if (!v->is_number_integer()) {
    return std::unexpected(invalid_type(field, *v, "u32"));
  }
  return std::unexpected("field `" + std::string(field) + "`: invalid value: " + describe(*v) +
                         ", expected u32");
}

}  // namespace

// The optional tail is 0, so the array form needs all four entries, with null for those left out;
// in the object form only server is required.
std::expected<cdp::Proxy, std::string> proxy_from(const Json& value) {
  static constexpr std::array<std::string_view, 4> kNames = {"server", "bypass", "username",
                                                             "password"};
  auto f = fields(value, kNames, "ProxyOptions");
  if (!f) return std::unexpected(std::move(f).error());
  auto server = required_string((*f)[0], kNames[0]);
  if (!server) return std::unexpected(std::move(server).error());
  cdp::Proxy proxy(std::move(*server));
  // Follows kNames from index 1 on, which the i + 1 below depends on.
  std::optional<std::string>* rest[] = {&proxy.bypass, &proxy.username, &proxy.password};
  for (std::size_t i = 0; i < 3; ++i) {
    auto s = optional_string((*f)[i + 1], kNames[i + 1]);
    if (!s) return std::unexpected(std::move(s).error());
    *rest[i] = std::move(*s);
  }
  return proxy;
}

std::expected<GeolocationOptions, std::string> geolocation_from(const Json& value) {
  static constexpr std::array<std::string_view, 3> kNames = {"latitude", "longitude", "accuracy"};
  auto f = fields(value, kNames, "GeolocationOptions", /*optional_tail=*/1);
  if (!f) return std::unexpected(std::move(f).error());
  GeolocationOptions g;
  auto lat = number((*f)[0], kNames[0]);
  if (!lat) return std::unexpected(std::move(lat).error());
  auto lon = number((*f)[1], kNames[1]);
  if (!lon) return std::unexpected(std::move(lon).error());
  g.latitude = *lat;
  g.longitude = *lon;
  // Left out means 0; an explicit null is refused like any other non-number.
  if ((*f)[2] != nullptr) {
    auto acc = number((*f)[2], kNames[2]);
    if (!acc) return std::unexpected(std::move(acc).error());
    g.accuracy = *acc;
  }
  return g;
}

std::expected<Size, std::string> size_from(const Json& value) {
  static constexpr std::array<std::string_view, 2> kNames = {"width", "height"};
  auto f = fields(value, kNames, "Size");
  if (!f) return std::unexpected(std::move(f).error());
  Size s;
  auto w = whole((*f)[0], kNames[0]);
  if (!w) return std::unexpected(std::move(w).error());
  auto h = whole((*f)[1], kNames[1]);
  if (!h) return std::unexpected(std::move(h).error());
  s.width = *w;
  s.height = *h;
  return s;
}

// ---- storage states ---------------------------------------------------------------------------

namespace {

template <class T>
using Read = std::expected<T, std::string>;

Read<bool> boolean(const Json* v, std::string_view field) {
  if (v == nullptr) return std::unexpected(missing(field));
  if (!v->is_boolean()) return std::unexpected(invalid_type(field, *v, "a boolean"));
  return v->get<bool>();
}

// A list of records; a missing list is empty when `optional`.
template <class T>
Read<std::vector<T>> list(const Json* v, std::string_view field, bool optional,
                          Read<T> (*item)(const Json&)) {
  std::vector<T> out;
  // Null is treated as missing only when optional is set; for a required list it goes on to the
  // array test and is reported as an invalid type.
  if (v == nullptr || (optional && v->is_null())) {
    if (optional) return out;
    return std::unexpected(missing(field));
  }
  if (!v->is_array()) return std::unexpected(invalid_type(field, *v, "a sequence"));
  for (const Json& entry : *v) {
    // The first bad entry ends the read and drops the records before it. Its error passes through
    // unchanged, without the entry's position in the list.
    auto record = item(entry);
    if (!record) return std::unexpected(std::move(record).error());
    out.push_back(std::move(*record));
  }
  return out;
}

Read<cdp::StorageItem> storage_item_from(const Json& value) {
  static constexpr std::array<std::string_view, 2> kNames = {"name", "value"};
  auto f = fields(value, kNames, "StorageItem");
  if (!f) return std::unexpected(std::move(f).error());
  auto name = required_string((*f)[0], kNames[0]);
  if (!name) return std::unexpected(std::move(name).error());
  auto text = required_string((*f)[1], kNames[1]);
  if (!text) return std::unexpected(std::move(text).error());
  return cdp::StorageItem(std::move(*name), std::move(*text));
}

// localStorage may be an empty list but not left out, unlike the two lists of the storage state.
Read<cdp::OriginStorage> origin_storage_from(const Json& value) {
  static constexpr std::array<std::string_view, 2> kNames = {"origin", "localStorage"};
  auto f = fields(value, kNames, "OriginStorage");
  if (!f) return std::unexpected(std::move(f).error());
  cdp::OriginStorage o;
  auto origin = required_string((*f)[0], kNames[0]);
  if (!origin) return std::unexpected(std::move(origin).error());
  o.origin = std::move(*origin);
  auto items = list((*f)[1], kNames[1], false, &storage_item_from);
  if (!items) return std::unexpected(std::move(items).error());
  o.local_storage = std::move(*items);
  return o;
}

// The order of kNames is the layout of the array form, and the indexes below follow it, so fields
// cannot be reordered without changing both. The last two may be left off, so arrays of 8 to 10
// entries are accepted.
Read<cdp::Cookie> cookie_from(const Json& value) {
  static constexpr std::array<std::string_view, 10> kNames = {
      "name",     "value",  "domain",   "path",         "expires",
      "httpOnly", "secure", "sameSite", "partitionKey", "_crHasCrossSiteAncestor"};
  auto f = fields(value, kNames, "Cookie", /*optional_tail=*/2);
  if (!f) return std::unexpected(std::move(f).error());
  cdp::Cookie c;
  std::string* texts[] = {&c.name, &c.value, &c.domain, &c.path};
  for (std::size_t i = 0; i < 4; ++i) {
    auto text = required_string((*f)[i], kNames[i]);
    if (!text) return std::unexpected(std::move(text).error());
    *texts[i] = std::move(*text);
  }
  auto expires = number((*f)[4], kNames[4]);
  if (!expires) return std::unexpected(std::move(expires).error());
  c.expires = *expires;
  auto http_only = boolean((*f)[5], kNames[5]);
  if (!http_only) return std::unexpected(std::move(http_only).error());
  c.http_only = *http_only;
  auto secure = boolean((*f)[6], kNames[6]);
  if (!secure) return std::unexpected(std::move(secure).error());
  c.secure = *secure;
  auto same_site = required_string((*f)[7], kNames[7]);
  if (!same_site) return std::unexpected(std::move(same_site).error());
  c.same_site = std::move(*same_site);
  auto partition = optional_string((*f)[8], kNames[8]);
  if (!partition) return std::unexpected(std::move(partition).error());
  c.partition_key = std::move(*partition);
  // Absent and null leave the member as Cookie starts it; only another value has to be a boolean.
  if (const Json* bit = (*f)[9]; bit != nullptr && !bit->is_null()) {
    auto ancestor = boolean(bit, kNames[9]);
    if (!ancestor) return std::unexpected(std::move(ancestor).error());
    c.has_cross_site_ancestor = *ancestor;
  }
  return c;
}

// Keys a storage-state record reads; one of them given twice in an object is refused.
bool storage_field(const std::string& key) {
  // Names from all storage records in one flat list, so a repeated name counts in whichever object
  // it occurs, even one that does not read it. A field added to a record has to be added here too,
  // or its repeats pass and the last value wins.
  static constexpr std::string_view kFields[] = {
      "cookies", "origins",     "name",   "value",    "domain",       "path",
      "expires", "httpOnly",    "secure", "sameSite", "partitionKey", "_crHasCrossSiteAncestor",
      "origin",  "localStorage"};
  for (std::string_view f : kFields) {
    if (f == key) return true;
  }
  return false;
}

}  // namespace

std::expected<cdp::StorageState, std::string> storage_state_from(const Json& value) {
  static constexpr std::array<std::string_view, 2> kNames = {"cookies", "origins"};
  // With a tail of 2 both lists may be left out, so {} and [] each give an empty state.
  auto f = fields(value, kNames, "StorageState", /*optional_tail=*/2);
  if (!f) return std::unexpected(std::move(f).error());
  cdp::StorageState state;
  auto cookies = list((*f)[0], kNames[0], true, &cookie_from);
  if (!cookies) return std::unexpected(std::move(cookies).error());
  state.cookies = std::move(*cookies);
  auto origins = list((*f)[1], kNames[1], true, &origin_storage_from);
  if (!origins) return std::unexpected(std::move(origins).error());
  state.origins = std::move(*origins);
  return state;
}

std::expected<cdp::StorageState, std::string> storage_state_from_text(const std::string& text) {
  // The parse keeps the last of two equal keys; the callback sees both and refuses the second.
  std::vector<std::vector<std::string>> open_objects;
  std::optional<std::string> duplicate;
  // open_objects is a stack with one list of keys per open object, so equal keys clash only within
  // the same object. In {"cookies": [{"name": "a"}, {"name": "b"}]} the first cookie's list is
  // dropped at its end and the second starts empty, while {"name": "a", "name": "b"} sets
  // duplicate to name.
  const auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (event == Json::parse_event_t::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == Json::parse_event_t::key && !open_objects.empty() && !duplicate) {
      const std::string key = parsed.get<std::string>();
      auto& seen = open_objects.back();
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
        // Repeats of keys that no storage record reads are let through. The first repeat found is
        // the one reported, because the outer test stops looking once duplicate is set.
        if (storage_field(key)) duplicate = key;
      } else {
        seen.push_back(key);
      }
    }
    // True keeps the parsed part; false would make the parser discard it.
    return true;
  };
  Json value;
  try {
    value = Json::parse(text, watch);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // Checked after the parse, so text that is also malformed reports the syntax error instead.
  if (duplicate) return std::unexpected("duplicate field `" + *duplicate + "`");
  return storage_state_from(value);
}

namespace {
// When to_json fails, its exception is already set and is left alone; a reader's text is raised
// here with the argument's name in front, as in size: missing field height. T follows from the
// reader passed in.
template <class T>
std::optional<T> read(const State& st, PyObject* value, const char* name,
                      std::expected<T, std::string> (*reader)(const Json&)) {
  auto json = to_json(st, value);
  if (!json) return std::nullopt;
  auto record = reader(*json);
  if (!record) {
    value_error(std::string(name) + ": " + record.error());
    return std::nullopt;
  }
  return std::move(*record);
}
}  // namespace

std::optional<cdp::Proxy> read_proxy(const State& st, PyObject* value, const char* name) {
  return read(st, value, name, &proxy_from);
}
std::optional<GeolocationOptions> read_geolocation(const State& st, PyObject* value,
                                                   const char* name) {
  return read(st, value, name, &geolocation_from);
}
// [800, 600] and {"width": 800, "height": 600} give the same record, since fields takes either
// form.
std::optional<Size> read_size(const State& st, PyObject* value, const char* name) {
  return read(st, value, name, &size_from);
}

}  // namespace tamberlind::python
