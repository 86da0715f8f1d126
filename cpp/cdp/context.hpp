// What a browser context pretends to be: the emulation record and the commands it becomes, the
// permission names a context can be granted, and the per-context setup every session of the
// context is prepared with.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cdp/connection.hpp"
#include "cdp/intercept.hpp"
#include "runtime/channel.hpp"

namespace tamberlind::cdp {

struct Geolocation {
  Geolocation(double lat, double lon, double acc) : latitude(lat), longitude(lon), accuracy(acc) {}
  double latitude;   // degrees
  double longitude;  // degrees
  double accuracy;   // metres
};

// Declared in this order; stored as 0, 1, 2.
enum class ColorScheme : std::uint8_t { Light, Dark, NoPreference };
std::string_view color_scheme_name(ColorScheme scheme);

struct Emulation {
  Emulation() = default;  // not an aggregate: see the GCC 12 caveat in runtime/executor.hpp

  std::optional<Geolocation> geolocation;
  std::optional<double> device_scale_factor;
  std::optional<std::string> user_agent;
  std::optional<std::string> locale;  // a language tag
  std::optional<std::string> timezone_id;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> viewport;  // CSS pixels
  std::optional<ColorScheme> color_scheme;
  std::optional<std::string> media;  // the CSS media type: "print" or "screen"

  bool is_empty() const;
  // The commands that apply the record, in a fixed order. Frames share their page's metrics, so
  // `with_metrics` is false for them.
  std::vector<Connection::Command> calls(bool with_metrics) const;
  // Emulation.setEmulatedMedia parameters for the media type and color scheme.
  Json media_params() const;
};

// The browser's permission types for permission names, in order (duplicates kept); the first
// unknown name fails the whole list with "unknown permission `{name}`".
Result<std::vector<std::string>> permission_types(const std::vector<std::string>& names);

// The setup of one browser context: replayed on every session of the context that attaches
// later (popups, out-of-process frames), so they look like the leased page.
// Resource types a context can refuse to load, declared in this order; the text is the
// browser's name for the type.
enum class ResourceType : std::uint8_t { Image, Font, Media, Stylesheet, Script };
std::string_view resource_type_name(ResourceType type);

// Header names and values as the Network domain takes them (a later duplicate name wins).
Json headers_object(const std::vector<std::pair<std::string, std::string>>& headers);

struct ContextSetup {
  ContextSetup() = default;
  std::optional<Emulation> emulation;
  std::vector<std::string> scripts;  // run at the start of every new document, in order
  // Where the context's paused requests go while interception is on.
  std::optional<runtime::Sender<InterceptedRequest>> route_sender;
  // The URL patterns (Fetch's: `*` any run, `?` one character) whose requests interception
  // pauses; none: every request. Requests no pattern matches never stop in the browser.
  std::optional<std::vector<std::string>> route_patterns;
  // Dialogs wait for the caller to answer them instead of being answered at once.
  bool dialogs_to_caller = false;
  std::vector<std::string> blocked_urls;
  std::vector<ResourceType> blocked_types;
  std::vector<std::pair<std::string, std::string>> extra_headers;  // name, value
  // Headers set on the page after it was leased: over `extra_headers`, name by name.
  std::vector<std::pair<std::string, std::string>> page_headers;
  // Names of the page-side functions that call back into the engine (Runtime.addBinding); each
  // has its wrapper among `scripts`.
  std::vector<std::string> bindings;
  std::optional<std::pair<std::string, std::string>> proxy_credentials;  // user, password
  // What the context answers a server's HTTP authentication with (user, password).
  std::optional<std::pair<std::string, std::string>> server_credentials;
  // Request ids, each with the side that asked (proxy or server), given the credentials once.
  std::set<std::string> answered_challenges;

  // The headers every request carries: `extra_headers`, then `page_headers` over them (names
  // compared without case).
  std::vector<std::pair<std::string, std::string>> headers() const;

  // Fetch.enable parameters, or nothing when the context needs no Fetch domain.
  std::optional<Json> fetch_params() const;

  // What a session of the context is prepared with: the emulation (device metrics for pages
  // only: frames take their page's), the bindings, then the scripts.
  std::vector<Connection::Command> session_commands(bool is_page) const;
};

}  // namespace tamberlind::cdp
