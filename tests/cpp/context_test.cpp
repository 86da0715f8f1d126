// Emulation records as commands, and permission names as the browser's permission types.
#include "cdp/context.hpp"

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

}  // namespace
}  // namespace tamberlind::cdp
