// Emulation records as commands, permission names as the browser's permission types, and
// storage states in their saved and browser forms.
#include "cdp/context.hpp"
#include "cdp/intercept.hpp"
#include "cdp/storage.hpp"

#include <gtest/gtest.h>

namespace tamberlind::cdp {
namespace {

// "method params" per command, for comparing whole lists at once.
std::vector<std::string> lines(const std::vector<Connection::Command>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) out.push_back(c.method + " " + c.params.dump());
  return out;
}

TEST(EmulationTest, CommandsComeInTheirFixedOrderAndOnlyForFieldsThatAreSet) {
  Emulation full;
  full.geolocation.emplace(51.5, -0.1, 0.0);
  full.device_scale_factor = 2.0;
  full.user_agent = "UA/1";
  full.locale = "de-DE";
  full.timezone_id = "Europe/Berlin";
  full.viewport = std::pair<std::uint32_t, std::uint32_t>(800, 600);
  full.color_scheme = ColorScheme::Dark;
  const std::vector<std::string> all = {
      R"(Emulation.setUserAgentOverride {"acceptLanguage":"de-DE","userAgent":"UA/1"})",
      R"(Emulation.setLocaleOverride {"locale":"de-DE"})",
      R"(Emulation.setTimezoneOverride {"timezoneId":"Europe/Berlin"})",
      R"(Emulation.setGeolocationOverride {"accuracy":0.0,"latitude":51.5,"longitude":-0.1})",
      R"(Emulation.setEmulatedMedia {"features":[{"name":"prefers-color-scheme","value":"dark"}]})",
      R"(Emulation.setDeviceMetricsOverride {"deviceScaleFactor":2.0,"height":600,"mobile":false,"width":800})",
  };
  EXPECT_EQ(lines(full.calls(true)), all);
  // Frames take their page's metrics.
  EXPECT_EQ(lines(full.calls(false)), std::vector<std::string>(all.begin(), all.end() - 1));

  Emulation locale_only;
  locale_only.locale = "fr";
  EXPECT_EQ(lines(locale_only.calls(true)),
            std::vector<std::string>{R"(Emulation.setLocaleOverride {"locale":"fr"})"});

  Emulation scale_only;
  scale_only.device_scale_factor = 2.0;
  EXPECT_EQ(
      lines(scale_only.calls(true)),
      std::vector<std::string>{
          R"(Emulation.setDeviceMetricsOverride {"deviceScaleFactor":2.0,"height":0,"mobile":false,"width":0})"});
  EXPECT_TRUE(scale_only.calls(false).empty());

  Emulation light;
  light.color_scheme = ColorScheme::NoPreference;
  EXPECT_EQ(
      lines(light.calls(true))[0],
      R"(Emulation.setEmulatedMedia {"features":[{"name":"prefers-color-scheme","value":"no-preference"}]})");

  EXPECT_TRUE(Emulation().is_empty());
  EXPECT_TRUE(Emulation().calls(true).empty());
  EXPECT_FALSE(scale_only.is_empty());
}

TEST(PermissionTest, NamesBecomeTypesInOrderAndAnUnknownNameFailsAll) {
  auto types = permission_types({"camera", "gyroscope", "accelerometer", "clipboard-write"});
  ASSERT_TRUE(types);
  EXPECT_EQ(*types, (std::vector<std::string>{"videoCapture", "sensors", "sensors",
                                              "clipboardSanitizedWrite"}));
  EXPECT_EQ(permission_types({})->size(), 0u);
  auto unknown = permission_types({"geolocation", "Camera"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ErrorKind::Other);
  EXPECT_EQ(unknown.error().to_string(), "unknown permission `Camera`");
}

TEST(StorageStateTest, CookiesMapToAndFromTheBrowsersRecords) {
  struct Case {
    const char* entry;     // a Storage.getCookies entry
    const char* captured;  // the saved form of the cookie read from it; nullptr: skipped
    const char* sent;      // what restoring it sends back
  };
  const Case cases[] = {
      {R"({"name":"a","value":"1","domain":"x.test","path":"/","expires":-1,"session":true,
           "httpOnly":true,"secure":false,"sameSite":"Strict"})",
       R"({"domain":"x.test","expires":-1.0,"httpOnly":true,"name":"a","path":"/","sameSite":"Strict","secure":false,"value":"1"})",
       R"({"domain":"x.test","httpOnly":true,"name":"a","path":"/","sameSite":"Strict","secure":false,"value":"1"})"},
      // No sameSite from the browser reads as Lax; a partition without the ancestor bit restores
      // with the bit false.
      {R"({"name":"b","value":"2","domain":"x.test","path":"/p","expires":1900000000.5,
           "session":false,"partitionKey":{"topLevelSite":"https://top.test"}})",
       R"({"domain":"x.test","expires":1900000000.5,"httpOnly":false,"name":"b","partitionKey":"https://top.test","path":"/p","sameSite":"Lax","secure":false,"value":"2"})",
       R"({"domain":"x.test","expires":1900000000.5,"httpOnly":false,"name":"b","partitionKey":{"hasCrossSiteAncestor":false,"topLevelSite":"https://top.test"},"path":"/p","sameSite":"Lax","secure":false,"value":"2"})"},
      {R"({"name":"c","value":"3","domain":"x.test","path":"/","expires":"soon",
           "partitionKey":{"topLevelSite":"https://t.test","hasCrossSiteAncestor":true}})",
       R"({"_crHasCrossSiteAncestor":true,"domain":"x.test","expires":-1.0,"httpOnly":false,"name":"c","partitionKey":"https://t.test","path":"/","sameSite":"Lax","secure":false,"value":"3"})",
       R"({"domain":"x.test","httpOnly":false,"name":"c","partitionKey":{"hasCrossSiteAncestor":true,"topLevelSite":"https://t.test"},"path":"/","sameSite":"Lax","secure":false,"value":"3"})"},
      {R"({"name":"d","value":"4","path":"/"})", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto cookie = Cookie::from_cdp(Json::parse(c.entry));
    if (!c.captured) {
      EXPECT_FALSE(cookie) << c.entry;
      continue;
    }
    ASSERT_TRUE(cookie) << c.entry;
    StorageState state;
    state.cookies.push_back(*cookie);
    EXPECT_EQ(state.to_json()["cookies"][0].dump(), c.captured);
    EXPECT_EQ(cookie->to_cdp().dump(), c.sent);
  }
}

TEST(StorageStateTest, TheRestoreScriptCarriesEachOriginsItemsOnce) {
  StorageState state;
  EXPECT_FALSE(state.restore_script());
  OriginStorage empty;
  empty.origin = "https://empty.test";
  state.origins.push_back(empty);
  EXPECT_FALSE(state.restore_script());  // no items anywhere: no script

  OriginStorage b;
  b.origin = "https://b.test";
  b.local_storage.emplace_back("k", "old");
  OriginStorage a;
  a.origin = "https://a.test";
  a.local_storage.emplace_back("x", "1");
  a.local_storage.emplace_back("y", "\"quoted\"");
  OriginStorage b_again;
  b_again.origin = "https://b.test";
  b_again.local_storage.emplace_back("k", "new");
  state.origins = {b, a, b_again};
  auto script = state.restore_script();
  ASSERT_TRUE(script);
  EXPECT_EQ(*script,
            "(() => { const items = "
            R"({"https://a.test":[["x","1"],["y","\"quoted\""]],"https://b.test":[["k","new"]]})"
            "[location.origin]; if (!items) return; try { if "
            "(sessionStorage.getItem('__tamberlind_restored')) return; for (const [k, v] of "
            "items) localStorage.setItem(k, v); sessionStorage.setItem('__tamberlind_restored', "
            "'1'); } catch {} })()");
}

TEST(InterceptTest, FetchParametersFollowTheSetup) {
  ContextSetup setup;
  EXPECT_FALSE(setup.fetch_params());
  setup.blocked_types = {ResourceType::Image, ResourceType::Font};
  EXPECT_EQ(setup.fetch_params()->dump(),
            R"({"handleAuthRequests":false,"patterns":[)"
            R"({"requestStage":"Request","resourceType":"Image","urlPattern":"*"},)"
            R"({"requestStage":"Request","resourceType":"Font","urlPattern":"*"}]})");
  setup.proxy_credentials = std::pair<std::string, std::string>("u", "p");
  EXPECT_EQ(
      setup.fetch_params()->dump(),
      R"({"handleAuthRequests":true,"patterns":[{"requestStage":"Request","urlPattern":"*"}]})");
  setup.blocked_urls = {"*.png"};
  auto commands = setup.session_commands(true);
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0].method, "Fetch.enable");
  EXPECT_EQ(commands[1].method, "Network.enable");
  EXPECT_EQ(commands[2].method + " " + commands[2].params.dump(),
            R"(Network.setBlockedURLs {"urls":["*.png"]})");
}

TEST(InterceptTest, PausedRequestsAndAnswerParts) {
  EXPECT_EQ(*error_reason("failed"), "Failed");
  EXPECT_EQ(*error_reason("blockedbyclient"), "BlockedByClient");
  auto unknown = error_reason("BlockedByClient");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "unknown abort error code `BlockedByClient`");

  const std::pair<std::string, std::string> encoded[] = {{"", ""},
                                                         {"h", "aA=="},
                                                         {"hi", "aGk="},
                                                         {"hi!", "aGkh"},
                                                         {std::string("\xff\x00\x80", 3), "/wCA"},
                                                         {std::string("\x00", 1), "AA=="}};
  for (const auto& [bytes, text] : encoded) EXPECT_EQ(encode_base64(bytes), text);
  EXPECT_EQ(header_list({{"b", "1"}, {"A", "2"}}).dump(),
            R"([{"name":"b","value":"1"},{"name":"A","value":"2"}])");
}

}  // namespace
}  // namespace tamberlind::cdp
