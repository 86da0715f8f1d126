// Cookies to and from the browser's records, the saved form, and the localStorage restore script.
#include "cdp/storage.hpp"

#include "cdp/json_fields.hpp"

namespace tamberlind::cdp {
namespace {

// A missing member and one that is not a boolean both read as false.
bool flag_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

Json Cookie::to_cdp() const {
  Json out{{"name", name},          {"value", value},   {"domain", domain},     {"path", path},
           {"httpOnly", http_only}, {"secure", secure}, {"sameSite", same_site}};
  // A session cookie has no expiry to send.
  if (expires >= 0) out["expires"] = expires;
  // The browser's form nests the site and the ancestor bit in one object, while `to_json` writes
  // them as two flat members. An unknown bit is sent as false.
  if (partition_key) {
    out["partitionKey"] = Json{{"topLevelSite", *partition_key},
                               {"hasCrossSiteAncestor", has_cross_site_ancestor.value_or(false)}};
  }
  return out;
}

std::optional<Cookie> Cookie::from_cdp(const Json& entry) {
  const std::string* name = string_member(entry, "name");
  const std::string* value = string_member(entry, "value");
  const std::string* domain = string_member(entry, "domain");
  const std::string* path = string_member(entry, "path");
  // These four identify and fill a cookie, so an entry lacking one is dropped whole; the fields
  // below fall back to defaults instead.
  if (!name || !value || !domain || !path) return std::nullopt;
  Cookie c;
  c.name = *name;
  c.value = *value;
  c.domain = *domain;
  c.path = *path;
  // The session flag outranks any expiry in the entry: `expires` then keeps its default of -1,
  // which `to_cdp` leaves out.
  if (!flag_member(entry, "session")) {
    auto it = entry.find("expires");
    if (it != entry.end() && it->is_number()) c.expires = it->get<double>();
  }
  c.http_only = flag_member(entry, "httpOnly");
  c.secure = flag_member(entry, "secure");
  const std::string* same_site = string_member(entry, "sameSite");
  // `to_cdp` always sends this field, so a missing value is filled in here.
  c.same_site = same_site ? *same_site : "Lax";
  if (auto it = entry.find("partitionKey"); it != entry.end()) {
    // Two shapes are accepted: an object with the site and the ancestor bit, or a plain string
    // holding the site alone. The string form leaves the bit unset.
    if (it->is_object()) {
      if (const std::string* site = string_member(*it, "topLevelSite")) c.partition_key = *site;
      if (auto a = it->find("hasCrossSiteAncestor"); a != it->end() && a->is_boolean()) {
        c.has_cross_site_ancestor = a->get<bool>();
      }
    } else if (it->is_string()) {
      c.partition_key = it->get<std::string>();
    }
  }
  return c;
}

Json StorageState::to_json() const {
  Json cookie_list = Json::array();
  for (const Cookie& c : cookies) {
    // Unlike `to_cdp`, this writes `expires` even for a session cookie, as -1.
    Json out{{"name", c.name},     {"value", c.value},       {"domain", c.domain},
             {"path", c.path},     {"expires", c.expires},   {"httpOnly", c.http_only},
             {"secure", c.secure}, {"sameSite", c.same_site}};
    if (c.partition_key) out["partitionKey"] = *c.partition_key;
    // Written only when known, so the saved form keeps unset distinct from false.
    if (c.has_cross_site_ancestor) out["_crHasCrossSiteAncestor"] = *c.has_cross_site_ancestor;
    cookie_list.push_back(std::move(out));
  }
  Json origin_list = Json::array();
  for (const OriginStorage& o : origins) {
    Json items = Json::array();
    for (const StorageItem& item : o.local_storage) {
      items.push_back(Json{{"name", item.name}, {"value", item.value}});
    }
    origin_list.push_back(Json{{"origin", o.origin}, {"localStorage", std::move(items)}});
  }
  return Json{{"cookies", std::move(cookie_list)}, {"origins", std::move(origin_list)}};
}

// The script picks the list for the page's own origin and does nothing on other origins. It sets
// its sessionStorage marker after the last item, so if a write throws, the marker stays unset and
// the next load tries again; the error itself is swallowed.
std::optional<std::string> StorageState::restore_script() const {
  // Keyed by origin (sorted, the later entry for an origin winning), each a list of [name, value].
  Json by_origin = Json::object();
  for (const OriginStorage& o : origins) {
    // Skipped before the assignment below, so an empty entry does not wipe out items that an
    // earlier entry gave for the same origin. Two entries with items are not merged: the later
    // list replaces the earlier one.
    if (o.local_storage.empty()) continue;
    Json items = Json::array();
    for (const StorageItem& item : o.local_storage) {
      // Pairs match the script's `[k, v]` loop: one item theme with value dark becomes
      // [["theme","dark"]].
      items.push_back(Json::array({item.name, item.value}));
    }
    by_origin[o.origin] = std::move(items);
  }
  if (by_origin.empty()) return std::nullopt;
  // Written once per tab session and origin, so later navigations and reloads in the same tab do
  // not overwrite what the page changed since.
  return "(() => { const items = " +
         by_origin.dump(-1, ' ', false, Json::error_handler_t::replace) +
         "[location.origin]; if (!items) return; try { if "
         "(sessionStorage.getItem('__tamberlind_restored')) return; for (const [k, v] of items) "
         "localStorage.setItem(k, v); sessionStorage.setItem('__tamberlind_restored', '1'); } "
         "catch {} })()";
}

}  // namespace tamberlind::cdp
