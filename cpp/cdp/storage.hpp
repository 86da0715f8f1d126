// Storage states: a context's cookies and the localStorage of the page's origin, in the form
// saved to files, with the mapping to and from the browser's cookie records and the script that
// puts localStorage back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cdp/connection.hpp"

namespace tamberlind::cdp {

struct Cookie {
  Cookie() = default;  // not an aggregate: see the GCC 12 caveat in runtime/executor.hpp

  std::string name;
  std::string value;
  std::string domain;
  std::string path;
  double expires = -1;  // seconds since the epoch; -1 for a session cookie
  bool http_only = false;
  bool secure = false;
  std::string same_site;                        // as the browser spells it
  std::optional<std::string> partition_key;     // the top-level site of a partitioned cookie
  std::optional<bool> has_cross_site_ancestor;  // the partition's cross-site-ancestor bit

  // The browser's cookie parameters for Storage.setCookies.
  Json to_cdp() const;
  // One entry of a Storage.getCookies answer; nothing when a name, value, domain or path is
  // missing.
  static std::optional<Cookie> from_cdp(const Json& entry);
};

struct StorageItem {
  StorageItem(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  std::string name;
  std::string value;
};

struct OriginStorage {
  OriginStorage() = default;
  std::string origin;  // scheme, host and port, no trailing slash
  std::vector<StorageItem> local_storage;
};

struct StorageState {
  StorageState() = default;
  std::vector<Cookie> cookies;
  std::vector<OriginStorage> origins;

  // The saved form: objects with the record's field names, keys sorted.
  Json to_json() const;
  // The script that writes each origin's items into localStorage once per tab session; nothing
  // when no origin has items.
  std::optional<std::string> restore_script() const;
};

// The script whose value is the page's origin and its localStorage items, or null when storage
// cannot be read.
inline constexpr std::string_view kLocalStorageScript =
    "(() => { try { const localStorage_ = Object.keys(localStorage).map(name => ({ name, value: "
    "localStorage.getItem(name) })); return { origin: location.origin, localStorage: "
    "localStorage_ }; } catch { return null; } })()";

}  // namespace tamberlind::cdp
