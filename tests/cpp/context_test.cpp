// Emulation records as commands, permission names as the browser's permission types, storage
// states in their saved and browser forms, and the answers to paused requests.
#include "cdp/context.hpp"
#include "cdp/intercept.hpp"
#include "cdp/storage.hpp"

#include <gtest/gtest.h>

#include "scripted_peer.hpp"

namespace tamberlind::cdp {
namespace {

using namespace std::chrono_literals;

// "method params" per command, for comparing whole lists at once.
std::vector<std::string> lines(const std::vector<Connection::Command>& commands) {
  // The dump is compact and lists object members sorted by name, so expected texts must be written
  // with their keys in byte order, whatever order the code set them in.
  std::vector<std::string> out;
  for (const auto& c : commands) out.push_back(c.method + " " + c.params.dump());
  return out;
}

// The first record sets all the fields so that one comparison pins the whole order; the smaller
// records after it show what each field sends on its own.
TEST(EmulationTest, CommandsComeInTheirFixedOrderAndOnlyForFieldsThatAreSet) {
  Emulation full;
  full.geolocation.emplace(51.5, -0.1, 0.0);
  full.device_scale_factor = 2.0;
  full.user_agent = "UA/1";
  full.locale = "de-DE";
  full.timezone_id = "Europe/Berlin";
  full.viewport = std::pair<std::uint32_t, std::uint32_t>(800, 600);
  full.color_scheme = ColorScheme::Dark;
  // The locale shows up twice here: as acceptLanguage inside the user agent command and as a
  // command of its own. The metrics command has to stay last in this list, because the check for
  // calls(false) drops the final entry to get its expectation.
  const std::vector<std::string> all = {
      R"(Emulation.setUserAgentOverride {"acceptLanguage":"de-DE","userAgent":"UA/1"})",
      R"(Emulation.setLocaleOverride {"locale":"de-DE"})",
      R"(Emulation.setTimezoneOverride {"timezoneId":"Europe/Berlin"})",
      R"(Emulation.setGeolocationOverride {"accuracy":0.0,"latitude":51.5,"longitude":-0.1})",
      R"(Emulation.setEmulatedMedia {"features":[{"name":"prefers-color-scheme","value":"dark"}],"media":""})",
      R"(Emulation.setDeviceMetricsOverride {"deviceScaleFactor":2.0,"height":600,"mobile":false,"width":800})",
  };
  EXPECT_EQ(lines(full.calls(true)), all);
  // Frames take their page's metrics.
  EXPECT_EQ(lines(full.calls(false)), std::vector<std::string>(all.begin(), all.end() - 1));

  // With no user agent set, the locale sends only its own command. It does not bring a user agent
  // override along just to carry acceptLanguage.
  Emulation locale_only;
  locale_only.locale = "fr";
  EXPECT_EQ(lines(locale_only.calls(true)),
            std::vector<std::string>{R"(Emulation.setLocaleOverride {"locale":"fr"})"});

  // A scale without a viewport still needs the metrics command, and width and height then go out
  // as 0. For calls(false) the same record yields no command at all.
  Emulation scale_only;
  scale_only.device_scale_factor = 2.0;
  EXPECT_EQ(
      lines(scale_only.calls(true)),
      std::vector<std::string>{
          R"(Emulation.setDeviceMetricsOverride {"deviceScaleFactor":2.0,"height":0,"mobile":false,"width":0})"});
  EXPECT_TRUE(scale_only.calls(false).empty());

  // NoPreference is a value that gets sent, unlike a color_scheme that was never set, which sends
  // nothing.
  Emulation light;
  light.color_scheme = ColorScheme::NoPreference;
  EXPECT_EQ(
      lines(light.calls(true))[0],
      R"(Emulation.setEmulatedMedia {"features":[{"name":"prefers-color-scheme","value":"no-preference"}],"media":""})");

  // The media type alone, and with a scheme: one command carries both.
  Emulation print;
  print.media = "print";
  EXPECT_EQ(
      lines(print.calls(false)),
      std::vector<std::string>{R"(Emulation.setEmulatedMedia {"features":[],"media":"print"})"});

  EXPECT_TRUE(Emulation().is_empty());
  EXPECT_TRUE(Emulation().calls(true).empty());
  // A record counts as non-empty as soon as a field is set, even this one, whose calls(false) is
  // empty. The two checks are therefore not interchangeable.
  EXPECT_FALSE(scale_only.is_empty());
}

TEST(ContextSetupTest, PageHeadersOverrideTheContextsByNameWhateverTheCase) {
  ContextSetup setup;
  setup.extra_headers = {{"X-One", "context"}, {"X-Two", "context"}};
  setup.page_headers = {{"x-two", "page"}, {"X-Three", "page"}};
  // The context's X-Two is gone and the page's entry stands with its own spelling, x-two. Names
  // are compared without case, but the winner is not rewritten.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"X-One", "context"}, {"x-two", "page"}, {"X-Three", "page"}};
  EXPECT_EQ(setup.headers(), expected);
  // The headers command comes last in the session's list. Its object is sorted by bytes, capitals
  // before small letters, so x-two ends up after X-Three although headers() returns it before.
  EXPECT_EQ(
      lines(setup.session_commands(true)).back(),
      R"(Network.setExtraHTTPHeaders {"headers":{"X-One":"context","X-Three":"page","x-two":"page"}})");
}

TEST(ContextSetupTest, BindingsComeBeforeTheScriptsThatWrapThem) {
  ContextSetup setup;
  setup.scripts = {"first()", "wrap()"};
  setup.bindings = {"hello"};
  // Comparing the whole list also shows that the scripts keep the order they were given, and that
  // a setup with only bindings and scripts sends no Fetch or Network command.
  EXPECT_EQ(lines(setup.session_commands(false)),
            (std::vector<std::string>{
                R"(Runtime.addBinding {"name":"hello"})",
                R"x(Page.addScriptToEvaluateOnNewDocument {"source":"first()"})x",
                R"x(Page.addScriptToEvaluateOnNewDocument {"source":"wrap()"})x",
            }));
}

TEST(PermissionTest, NamesBecomeTypesInOrderAndAnUnknownNameFailsAll) {
  // The result has one type per name, in the same order: gyroscope and accelerometer both map to
  // sensors, and the repeat is kept, so four names give four types.
  auto types = permission_types({"camera", "gyroscope", "accelerometer", "clipboard-write"});
  ASSERT_TRUE(types);
  EXPECT_EQ(*types, (std::vector<std::string>{"videoCapture", "sensors", "sensors",
                                              "clipboardSanitizedWrite"}));
  // An empty list of names is a success with no types, not an error.
  EXPECT_EQ(permission_types({})->size(), 0u);
  // Names are matched with their case, so Camera is unknown although camera is valid. The good
  // name before it does not lead to a partial list; the call returns only the error, which names
  // the culprit.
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
  // An expiry of -1, or one that is not a number, is saved as -1.0 and left out when the cookie is
  // sent back; a real one keeps its fraction, as in 1900000000.5. The ancestor bit gets a saved
  // member of its own only when it is true. The last entry has no domain, so no cookie is made
  // from it.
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
    // The command record is built from the same Cookie object as the saved form, not by reading
    // the saved JSON back.
    EXPECT_EQ(cookie->to_cdp().dump(), c.sent);
  }
}

// What the script does in a page is tested against the browser (page_test); here, only when
// there is none.
TEST(StorageStateTest, NoRestoreScriptWithoutItems) {
  StorageState state;
  EXPECT_FALSE(state.restore_script());
  // An origin that is listed but holds no items must count the same as having no origins, so the
  // check is on items and not on the length of the list.
  OriginStorage empty;
  empty.origin = "https://empty.test";
  state.origins.push_back(empty);
  EXPECT_FALSE(state.restore_script());  // no items anywhere: no script
}

TEST(InterceptTest, FetchParametersFollowTheSetup) {
  ContextSetup setup;
  // A setup that neither blocks types nor holds credentials has no fetch parameters.
  EXPECT_FALSE(setup.fetch_params());
  setup.blocked_types = {ResourceType::Image, ResourceType::Font};
  EXPECT_EQ(setup.fetch_params()->dump(),
            R"({"handleAuthRequests":false,"patterns":[)"
            R"({"requestStage":"Request","resourceType":"Image","urlPattern":"*"},)"
            R"({"requestStage":"Request","resourceType":"Font","urlPattern":"*"}]})");
  // Credentials for a proxy or for servers alike need every request, with its challenges.
  constexpr std::string_view kEveryRequestWithChallenges =
      R"({"handleAuthRequests":true,"patterns":[{"requestStage":"Request","urlPattern":"*"}]})";
  // The copy keeps the server credentials out of `setup`, so the proxy check below proves that
  // either kind is enough by itself.
  ContextSetup servers = setup;
  servers.server_credentials = std::pair<std::string, std::string>("u", "p");
  // The blocked types are still set, but their two patterns have given way to a single one without
  // a resourceType, which pauses images and fonts along with everything else.
  EXPECT_EQ(servers.fetch_params()->dump(), kEveryRequestWithChallenges);
  setup.proxy_credentials = std::pair<std::string, std::string>("u", "p");
  EXPECT_EQ(setup.fetch_params()->dump(), kEveryRequestWithChallenges);
  setup.blocked_urls = {"*.png"};
  auto commands = setup.session_commands(true);
  // `setup` still holds the proxy credentials and the blocked types, which is where Fetch.enable
  // comes from. The size is asserted first because the lines below index into the list.
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0].method, "Fetch.enable");
  EXPECT_EQ(commands[1].method, "Network.enable");
  EXPECT_EQ(commands[2].method + " " + commands[2].params.dump(),
            R"(Network.setBlockedURLs {"urls":["*.png"]})");
  // Extra headers share the one Network.enable; a later duplicate name wins.
  setup.extra_headers = {{"X-A", "1"}, {"X-B", "2"}, {"X-A", "3"}};
  commands = setup.session_commands(false);
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[1].method, "Network.enable");
  EXPECT_EQ(commands[3].method + " " + commands[3].params.dump(),
            R"(Network.setExtraHTTPHeaders {"headers":{"X-A":"3","X-B":"2"}})");
}

TEST(InterceptTest, PausedRequestsAndAnswerParts) {
  // Callers use lower-case error names and get the protocol's spelling back. The protocol's own
  // spelling is not accepted as input, as the failing lookup shows.
  EXPECT_EQ(*error_reason("failed"), "Failed");
  EXPECT_EQ(*error_reason("blockedbyclient"), "BlockedByClient");
  auto unknown = error_reason("BlockedByClient");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "unknown abort error code `BlockedByClient`");

  // Lengths of 0, 1, 2 and 3 bytes cover no output, two padding signs, one and none. Strings
  // holding a NUL are built with an explicit length, since a plain literal would end at it; bytes
  // from 0x80 up would expose sign extension of char.
  const std::pair<std::string, std::string> encoded[] = {{"", ""},
                                                         {"h", "aA=="},
                                                         {"hi", "aGk="},
                                                         {"hi!", "aGkh"},
                                                         {std::string("\xff\x00\x80", 3), "/wCA"},
                                                         {std::string("\x00", 1), "AA=="}};
  for (const auto& [bytes, text] : encoded) EXPECT_EQ(encode_base64(bytes), text);
  // Unlike the object in setExtraHTTPHeaders, this is a list, so it keeps the given order and the
  // case of each name.
  EXPECT_EQ(header_list({{"b", "1"}, {"A", "2"}}).dump(),
            R"([{"name":"b","value":"1"},{"name":"A","value":"2"}])");
}

TEST(InterceptTest, HeadersTheBrowserWouldRefuseAreNamed) {
  struct Case {
    std::string name;
    std::string value;
    const char* fault;  // nullptr: accepted
  };
  // A name must be a non-empty HTTP token, while a value may be empty and may hold tabs, non-ASCII
  // bytes and even the control byte 0x01; just CR, LF and NUL are refused. In the message a NUL in
  // a name is escaped, but é is shown as it is.
  const Case cases[] = {
      {"X-Test", "a b\tc", nullptr},
      {"!#$%&'*+-.^_`|~09azAZ", "", nullptr},
      {"X", "caf\xc3\xa9\x01", nullptr},
      {"", "", R"(header name "" is not an HTTP token)"},
      {"a b", "1", R"(header name "a b" is not an HTTP token)"},
      {"a:b", "1", R"(header name "a:b" is not an HTTP token)"},
      {std::string("a\0b", 3), "c", R"(header name "a\u0000b" is not an HTTP token)"},
      {"caf\xc3\xa9", "1", R"(header name "café" is not an HTTP token)"},
      {"X", "a\r\nInjected: 1", R"(value of header "X" holds CR, LF or NUL)"},
      {"X", "a\n", R"(value of header "X" holds CR, LF or NUL)"},
      {"X", std::string("a\0", 2), R"(value of header "X" holds CR, LF or NUL)"},
  };
  for (const auto& c : cases) {
    auto fault = header_fault(c.name, c.value);
    if (c.fault == nullptr) {
      // Dereferencing the optional here is sound because the streamed message is evaluated only
      // when the expectation fails, which means that a fault is present.
      EXPECT_FALSE(fault) << c.name << ": " << *fault;
    } else {
      EXPECT_EQ(fault.value_or("accepted"), c.fault) << c.name;
    }
  }
}

TEST(InterceptTest, EveryStatusGetsAReasonPhrase) {
  EXPECT_EQ(reason_phrase(200), "OK");
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(511), "Network Authentication Required");
  // A status without a phrase of its own falls back to one for its class: 299 gives the 2xx
  // phrase, 460 the 4xx one and 599 the 5xx one.
  EXPECT_EQ(reason_phrase(299), "Successful");
  EXPECT_EQ(reason_phrase(460), "Client Error");
  EXPECT_EQ(reason_phrase(599), "Server Error");
  for (std::uint16_t status = 100; status < 600; ++status) {
    EXPECT_FALSE(reason_phrase(status).empty()) << status;
  }
}

// Answers one request paused on session "S" through a scripted browser.
class AnswerTest : public ::testing::Test {
 protected:
  // Builds the request from a minimal pause event. The id "R" and session "S" are what the tests
  // expect to see again in the commands sent for it.
  InterceptedRequest paused() {
    const Json params{{"requestId", "R"}, {"request", {{"url", "http://a.test/"}}}};
    return *InterceptedRequest::from_paused(params, peer.connection(), "S");
  }

  // The next command as "method params", checking its session; answers it with `reply` (a
  // "result" or "error" member) unless that is empty.
  std::string next(const std::string& reply, std::chrono::milliseconds wait = 5s) {
    auto text = peer.read_command(wait);
    // Silence is returned as a word rather than reported as a failure, so a test can also expect
    // that no command comes, usually with a shorter wait.
    if (!text) return "nothing";
    const Json command = Json::parse(*text);
    EXPECT_EQ(command.value("sessionId", ""), "S");
    if (!reply.empty()) {
      // The reply repeats the command's own id, since that is how a DevTools client matches an
      // answer to the call waiting for it.
      peer.send(R"({"id":)" + std::to_string(command.at("id").get<int>()) + "," + reply + "}");
    }
    return command.at("method").get<std::string>() + " " + command.at("params").dump();
  }

  testing::ScriptedPeer peer;
};

// Runs the answer in the background, because the test thread has to play the browser through
// next() while the answer waits for its reply.
template <class Answer>
std::future<Result<runtime::Unit>> answer(InterceptedRequest request, Answer a) {
  // The lambda captures nothing and takes the request and the callable as parameters. Parameters
  // are moved into the coroutine's frame and live until it ends, whereas captures would die with
  // the temporary lambda while the coroutine still used them.
  return runtime::start_future([](InterceptedRequest r, Answer f) -> Task<Result<runtime::Unit>> {
    co_return co_await f(r);
  }(std::move(request), std::move(a)));
}

TEST_F(AnswerTest, ARefusedAnswerFailsTheRequestAndReportsTheRefusal) {
  Fulfill made;
  made.status = 460;
  auto done = answer(paused(), [made](InterceptedRequest& r) { return r.fulfill(made); });
  EXPECT_EQ(
      next(R"("error":{"code":-32000,"message":"Invalid http status code or phrase"})"),
      R"(Fetch.fulfillRequest {"body":"","requestId":"R","responseCode":460,"responseHeaders":[],"responsePhrase":"Client Error"})");
  // The refused fulfil is followed by a failRequest, so that the page's request does not stay
  // paused. This second command succeeds, yet the result below still carries the first refusal.
  EXPECT_EQ(next(R"("result":{})"),
            R"(Fetch.failRequest {"errorReason":"Failed","requestId":"R"})");
  auto result = done.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "cdp command Fetch.fulfillRequest failed: Invalid http status code or phrase");
  // Answered once and failed once: nothing continues it afterwards.
  EXPECT_EQ(next("", 1s), "nothing");
}

TEST_F(AnswerTest, ARefusedAbortIsOnlyReported) {
  auto done = answer(paused(), [](InterceptedRequest& r) { return r.abort("failed"); });
  // The error has no code member, only a message, and must still come back as a Cdp error. An
  // abort is itself a failRequest, so its refusal does not trigger another one.
  EXPECT_EQ(next(R"("error":{"message":"Invalid InterceptionId."})"),
            R"(Fetch.failRequest {"errorReason":"Failed","requestId":"R"})");
  auto result = done.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Cdp);
  EXPECT_EQ(next("", 1s), "nothing");
}

TEST_F(AnswerTest, ABadHeaderSendsNothingAndLeavesTheRequestUnanswered) {
  Overrides changed;
  changed.headers = Headers{{"X", "a\r\nInjected: 1"}};
  // One request object is used throughout and passed by reference to both refused answers, so the
  // final answer shows what state they left it in.
  auto request = paused();
  auto result =
      runtime::block_on([](InterceptedRequest& r, Overrides o) -> Task<Result<runtime::Unit>> {
        co_return co_await r.continue_with(std::move(o));
      }(request, changed));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), R"(value of header "X" holds CR, LF or NUL)");
  Fulfill bad;
  // An empty header name is refused by fulfill just as the bad value is by continue_with.
  bad.headers = {{"", ""}};
  result = runtime::block_on([](InterceptedRequest& r, Fulfill f) -> Task<Result<runtime::Unit>> {
    co_return co_await r.fulfill(std::move(f));
  }(request, bad));
  ASSERT_FALSE(result);
  // Still the caller's to answer.
  auto done = answer(std::move(request), [](InterceptedRequest& r) { return r.continue_with({}); });
  // This is the first command the peer reads, which proves that neither refused answer sent
  // anything. Empty overrides add no members, leaving just the request id.
  EXPECT_EQ(next(R"("result":{})"), R"(Fetch.continueRequest {"requestId":"R"})");
  EXPECT_TRUE(done.get());
}

}  // namespace
}  // namespace tamberlind::cdp
