// Emulation commands and permission types.
#include "cdp/context.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace tamberlind::cdp {
namespace {

// Maps a permission name as callers give it to the type name returned for it.
struct PermissionName {
  std::string_view name;
  std::string_view type;
};

// Names must stay unique, while types may repeat: the four sensor names share one. The array
// length is written out, so it has to change with the rows.
constexpr std::array<PermissionName, 17> kPermissions{{
    {"geolocation", "geolocation"},
    {"notifications", "notifications"},
    {"midi", "midi"},
    {"midi-sysex", "midiSysex"},
    {"camera", "videoCapture"},
    {"microphone", "audioCapture"},
    {"clipboard-read", "clipboardReadWrite"},
    {"clipboard-write", "clipboardSanitizedWrite"},
    {"idle-detection", "idleDetection"},
    {"local-fonts", "localFonts"},
    {"storage-access", "storageAccess"},
    {"payment-handler", "paymentHandler"},
    {"background-sync", "backgroundSync"},
    {"accelerometer", "sensors"},
    {"gyroscope", "sensors"},
    {"magnetometer", "sensors"},
    {"ambient-light-sensor", "sensors"},
}};

// Out of line: GCC 12 misreports the string built from a long literal when this is inlined.
[[gnu::noinline]] void add(std::vector<Connection::Command>& commands, std::string_view method,
                           Json params) {
  commands.emplace_back(std::string(method), std::move(params));
}

}  // namespace

// Assigning by key means that of two entries with exactly the same name the later one wins. Names
// differing only in case stay separate here; ContextSetup::headers settles those between its two
// lists.
Json headers_object(const std::vector<std::pair<std::string, std::string>>& headers) {
  Json object = Json::object();
  for (const auto& [name, value] : headers) object[name] = value;
  return object;
}

std::string_view color_scheme_name(ColorScheme scheme) {
  switch (scheme) {
    case ColorScheme::Light:
      return "light";
    case ColorScheme::Dark:
      return "dark";
    case ColorScheme::NoPreference:
      return "no-preference";
  }
  // Reached only by a value outside the enumerators; it keeps the function from running off its
  // end.
  return "light";
}

// A false result does not promise commands: with only a viewport set, calls(false) still returns
// an empty list.
bool Emulation::is_empty() const {
  return !geolocation && !device_scale_factor && !user_agent && !locale && !timezone_id &&
         !viewport && !color_scheme && !media;
}

Json Emulation::media_params() const {
  // The command replaces the whole media emulation: what is not named here is not emulated.
  Json features = Json::array();
  if (color_scheme) {
    features.push_back(Json{{"name", "prefers-color-scheme"},
                            {"value", std::string(color_scheme_name(*color_scheme))}});
  }
  return Json{{"media", media.value_or("")}, {"features", std::move(features)}};
}

std::vector<Connection::Command> Emulation::calls(bool with_metrics) const {
  std::vector<Connection::Command> commands;
  if (user_agent) {
    Json params{{"userAgent", *user_agent}};
    // The language travels with the user agent override only if a user agent is set; a locale
    // alone yields just the locale command below.
    if (locale) params["acceptLanguage"] = *locale;
    add(commands, "Emulation.setUserAgentOverride", std::move(params));
  }
  if (locale) add(commands, "Emulation.setLocaleOverride", Json{{"locale", *locale}});
  if (timezone_id) {
    add(commands, "Emulation.setTimezoneOverride", Json{{"timezoneId", *timezone_id}});
  }
  if (geolocation) {
    Json params{{"latitude", geolocation->latitude},
                {"longitude", geolocation->longitude},
                {"accuracy", geolocation->accuracy}};
    add(commands, "Emulation.setGeolocationOverride", std::move(params));
  }
  // Colour scheme and media type go out in one command, because a second one would replace what
  // the first had set.
  if (color_scheme || media) add(commands, "Emulation.setEmulatedMedia", media_params());
  if (with_metrics && (viewport || device_scale_factor)) {
    // A missing part is sent as 0, which this command takes as no override. A scale factor of 2
    // without a viewport gives width 0, height 0 and deviceScaleFactor 2.
    Json params{{"width", viewport ? viewport->first : 0u},
                {"height", viewport ? viewport->second : 0u},
                {"deviceScaleFactor", device_scale_factor.value_or(0.0)},
                {"mobile", false}};
    add(commands, "Emulation.setDeviceMetricsOverride", std::move(params));
  }
  return commands;
}

std::string_view resource_type_name(ResourceType type) {
  switch (type) {
    case ResourceType::Image:
      return "Image";
    case ResourceType::Font:
      return "Font";
    case ResourceType::Media:
      return "Media";
    case ResourceType::Stylesheet:
      return "Stylesheet";
    case ResourceType::Script:
      return "Script";
  }
  return "Image";
}

std::vector<std::pair<std::string, std::string>> ContextSetup::headers() const {
  const auto lower = [](std::string s) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which plain char can hold for non-ASCII bytes.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::vector<std::pair<std::string, std::string>> merged;
  for (const auto& [name, value] : extra_headers) {
    // Header names are compared without regard to case, so a page's "accept-language" displaces an
    // extra "Accept-Language" instead of both being sent. Surviving extra headers come first, then
    // the page's own in their order.
    const bool overridden =
        std::any_of(page_headers.begin(), page_headers.end(),
                    [&](const auto& h) { return lower(h.first) == lower(name); });
    if (!overridden) merged.emplace_back(name, value);
  }
  merged.insert(merged.end(), page_headers.begin(), page_headers.end());
  return merged;
}

std::optional<Json> ContextSetup::fetch_params() const {
  Json patterns = Json::array();
  const bool credentials = proxy_credentials || server_credentials;
  // The single "*" pattern already covers the blocked types and any route patterns, so they are
  // not listed separately in this case.
  if (credentials || (route_sender && !route_patterns)) {
    // Credentials, and interception of every request, need every request.
    patterns.push_back(Json{{"urlPattern", "*"}, {"requestStage", "Request"}});
  } else {
    if (route_sender) {
      // The dereference is valid here: with route_sender set, the condition above has already
      // taken the case where route_patterns is empty.
      for (const std::string& pattern : *route_patterns) {
        patterns.push_back(Json{{"urlPattern", pattern}, {"requestStage", "Request"}});
      }
    }
    // Adds one pattern per blocked type beside the routed ones: one route pattern with Image and
    // Font blocked makes three.
    for (ResourceType type : blocked_types) {
      patterns.push_back(Json{{"urlPattern", "*"},
                              {"resourceType", std::string(resource_type_name(type))},
                              {"requestStage", "Request"}});
    }
    // Nothing needs intercepting, so session_commands leaves out Fetch.enable altogether.
    if (patterns.empty()) return std::nullopt;
  }
  return Json{{"patterns", std::move(patterns)}, {"handleAuthRequests", credentials}};
}

std::vector<Connection::Command> ContextSetup::session_commands(bool is_page) const {
  std::vector<Connection::Command> commands;
  // This assigns the whole list, so it has to come before anything is added. Only pages get the
  // metrics override, through the flag passed on.
  if (emulation) commands = emulation->calls(is_page);
  // Before the scripts, so that the wrappers among them find their bindings.
  for (const std::string& name : bindings)
    add(commands, "Runtime.addBinding", Json{{"name", name}});
  for (const std::string& script : scripts) {
    add(commands, "Page.addScriptToEvaluateOnNewDocument", Json{{"source", script}});
  }
  if (auto params = fetch_params()) add(commands, "Fetch.enable", std::move(*params));
  const auto all_headers = headers();
  // The domain is enabled once, ahead of both commands that use it, and not at all when there are
  // neither blocked URLs nor headers.
  if (!blocked_urls.empty() || !all_headers.empty()) {
    add(commands, "Network.enable", Json::object());
  }
  if (!blocked_urls.empty()) add(commands, "Network.setBlockedURLs", Json{{"urls", blocked_urls}});
  if (!all_headers.empty()) {
    add(commands, "Network.setExtraHTTPHeaders", Json{{"headers", headers_object(all_headers)}});
  }
  return commands;
}

// Translates the names in order, one type per name. Repeats are kept, so "accelerometer" and
// "gyroscope" together yield "sensors" twice.
Result<std::vector<std::string>> permission_types(const std::vector<std::string>& names) {
  std::vector<std::string> types;
  types.reserve(names.size());
  for (const std::string& name : names) {
    const PermissionName* found = nullptr;
    for (const auto& p : kPermissions) {
      if (p.name == name) found = &p;
    }
    // One unknown name fails the whole request, and the types collected so far are discarded.
    if (!found) return std::unexpected(Error::other("unknown permission `" + name + "`"));
    types.emplace_back(found->type);
  }
  return types;
}

}  // namespace tamberlind::cdp
