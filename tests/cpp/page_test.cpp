// The page driver against real Chromium (the headless shell by default): commands, batches,
// evaluation, isolated worlds and navigation. Pages come from data: URLs or from a small HTTP
// server in the test whose answers can be held back, so loading stages can be told apart.
#include "cdp/page.hpp"
#include "cdp/base64.hpp"
#include "cdp/storage.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "page_fixture.hpp"

namespace tamberlind::cdp {
namespace {

using namespace std::chrono_literals;
using namespace test_support;
using runtime::Unit;

// Runs a task on the runtime without waiting for it.
template <class T>
std::future<T> start(runtime::Task<T> task) {
  return asio::co_spawn(runtime::new_strand(), std::move(task), asio::use_future);
}

// A task on the runtime that the test cancels, as a caller's own time-out would.
template <class T>
class Cancellable {
 public:
  explicit Cancellable(runtime::Task<T> task)
      : done_(asio::co_spawn(strand_, std::move(task),
                             asio::bind_cancellation_slot(signal_.slot(), asio::use_future))) {}
  // Cancels the task on its own strand and waits until it has ended.
  bool cancel() {
    asio::post(strand_, [this] { signal_.emit(asio::cancellation_type::terminal); });
    return done_.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }

 private:
  asio::strand<asio::io_context::executor_type> strand_ = runtime::new_strand();
  asio::cancellation_signal signal_;
  std::future<T> done_;
};

class PageTest : public PageSuite {
 protected:
  Result<Unit> go(const std::string& url, WaitUntil wait_until, Duration timeout = kWait) {
    return block_on(page_->goto_url(url, wait_until, timeout));
  }
  std::string ready_state() {
    auto state = block_on(page_->evaluate("document.readyState", kWait));
    return state && state->is_string() ? state->get<std::string>() : "?";
  }
};

TEST(JsErrorTest, BuildsTheMessageFromTheExceptionDetails) {
  struct Case {
    const char* answer;
    const char* message;  // nullptr: no error
  };
  const Case cases[] = {
      {R"({"result":{"type":"number","value":1}})", nullptr},
      {R"({"exceptionDetails":"not an object"})", nullptr},
      {R"({"exceptionDetails":{"text":"Uncaught","exception":{"description":"Error: boom\n  at x"}}})",
       "Error: boom\n  at x"},
      {R"({"exceptionDetails":{"text":"Uncaught","exception":{"type":"string","value":"boom"}}})",
       "Uncaught \"boom\""},
      {R"({"exceptionDetails":{"exception":{"value":{"b":[1,2],"a":null}}}})",
       "Uncaught {\"a\":null,\"b\":[1,2]}"},
      {R"({"exceptionDetails":{"text":7,"exception":{"description":3,"value":42}}})",
       "Uncaught 42"},
      {R"j({"exceptionDetails":{"text":"Uncaught (in promise)"}})j", "Uncaught (in promise) null"},
  };
  for (const Case& c : cases) {
    auto error = js_error(Json::parse(c.answer));
    if (!c.message) {
      EXPECT_FALSE(error) << c.answer;
      continue;
    }
    ASSERT_TRUE(error) << c.answer;
    EXPECT_EQ(error->kind(), ErrorKind::EvaluateThrew);
    EXPECT_EQ(error->to_string(), std::string("evaluate threw: ") + c.message) << c.answer;
  }
}

TEST_F(PageTest, EvaluateReturnsValuesAndReportsThrows) {
  struct Case {
    const char* expression;
    Json value;
  };
  const Case values[] = {
      {"1 + 1", 2},
      {"undefined", nullptr},
      {"Promise.resolve(5)", 5},
      {"({a: [1, 'x']})", Json::parse(R"({"a":[1,"x"]})")},
  };
  for (const Case& c : values) {
    auto r = block_on(page_->evaluate(c.expression, kWait));
    ASSERT_TRUE(r) << c.expression << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.value) << c.expression;
  }

  auto thrown = block_on(page_->evaluate("throw new Error('boom')", kWait));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().kind(), ErrorKind::EvaluateThrew);
  EXPECT_TRUE(thrown.error().to_string().starts_with("evaluate threw: Error: boom"))
      << thrown.error().to_string();

  auto thrown_string = block_on(page_->evaluate("throw 'boom'", kWait));
  ASSERT_FALSE(thrown_string);
  EXPECT_EQ(thrown_string.error().to_string(), "evaluate threw: Uncaught \"boom\"");

  auto rejected = block_on(page_->evaluate("Promise.reject(new Error('later'))", kWait));
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(rejected.error().to_string().starts_with("evaluate threw: Error: later"))
      << rejected.error().to_string();
}

TEST_F(PageTest, EvalInGivesTheRemoteObject) {
  auto by_reference = block_on(page_->eval_in(page_->main_scope(), "({a: 1})", false, kWait));
  ASSERT_TRUE(by_reference) << by_reference.error().to_string();
  EXPECT_EQ(by_reference->value("type", ""), "object");
  EXPECT_TRUE((*by_reference)["objectId"].is_string());
  EXPECT_FALSE(by_reference->contains("value"));

  auto by_value = block_on(page_->eval_in(page_->main_scope(), "({a: 1})", true, kWait));
  ASSERT_TRUE(by_value) << by_value.error().to_string();
  EXPECT_EQ((*by_value)["value"], Json::parse(R"({"a":1})"));
}

TEST_F(PageTest, TitleAndContent) {
  auto empty = block_on(page_->title(kWait));
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ(*empty, "");

  ASSERT_TRUE(go("data:text/html,<title>Greeting</title><p id=x>hello there</p>", WaitUntil::Load));
  auto title = block_on(page_->title(kWait));
  ASSERT_TRUE(title) << title.error().to_string();
  EXPECT_EQ(*title, "Greeting");
  auto content = block_on(page_->content(kWait));
  ASSERT_TRUE(content) << content.error().to_string();
  EXPECT_TRUE(content->starts_with("<html>")) << *content;
  EXPECT_NE(content->find("<p id=\"x\">hello there</p>"), std::string::npos) << *content;
}

TEST_F(PageTest, AnIsolatedWorldLastsAsLongAsItsDocument) {
  const Scope main = page_->main_scope();
  EXPECT_FALSE(main.context);
  EXPECT_FALSE(main.frame);
  EXPECT_EQ(main.session, page_->session_id());

  auto first = block_on(page_->world(page_->session_id(), page_->target_id(), 3, 4, kWait));
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(first->context);
  EXPECT_EQ(first->frame, page_->target_id());
  EXPECT_EQ(first->session, page_->session_id());
  EXPECT_EQ(first->offset_x, 3);
  EXPECT_EQ(first->offset_y, 4);

  // The world is the engine's own: the page's globals are not visible in it, nor its in the page.
  ASSERT_TRUE(block_on(page_->evaluate("window.pageMark = 1", kWait)));
  auto in_world =
      block_on(page_->eval_in(*first, "window.worldMark = 2; typeof window.pageMark", true, kWait));
  ASSERT_TRUE(in_world) << in_world.error().to_string();
  EXPECT_EQ((*in_world)["value"], "undefined");
  auto in_page = block_on(page_->evaluate("typeof window.worldMark", kWait));
  ASSERT_TRUE(in_page);
  EXPECT_EQ(*in_page, "undefined");

  // The same world for the same document, at whatever offsets are asked for.
  auto second = block_on(page_->world(page_->session_id(), page_->target_id(), 0, 0, kWait));
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->context, first->context);
  EXPECT_EQ(second->offset_x, 0);
  auto kept = block_on(page_->eval_in(*second, "window.worldMark", true, kWait));
  ASSERT_TRUE(kept) << kept.error().to_string();
  EXPECT_EQ((*kept)["value"], 2);

  // A new document, in the same renderer, has a world of its own; the old scope now fails
  // rather than run anywhere else.
  ASSERT_TRUE(go("data:text/html,<p>next</p>", WaitUntil::Load));
  auto stale = block_on(page_->eval_in(*first, "1", true, kWait));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), ErrorKind::Cdp);
  auto next = block_on(page_->world(page_->session_id(), page_->target_id(), 0, 0, kWait));
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_NE(next->context, first->context);
  auto fresh = block_on(
      page_->eval_in(*next, "[typeof window.worldMark, document.body.innerText]", true, kWait));
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  EXPECT_EQ((*fresh)["value"], Json::parse(R"(["undefined","next"])"));
}

TEST_F(PageTest, WorldOfAnUnknownFrameFailsWithTheBrowsersError) {
  auto missing = block_on(page_->world(page_->session_id(), "NO-SUCH-FRAME", 0, 0, kWait));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Cdp);
  EXPECT_EQ(missing.error().text(), "Page.createIsolatedWorld");
}

TEST_F(PageTest, PipelineKeepsInputOrderAndPerCommandErrors) {
  std::vector<Connection::Command> commands;
  commands.emplace_back("Runtime.evaluate", Json{{"expression", "1 + 1"}});
  commands.emplace_back("No.suchMethod", Json::object());
  commands.emplace_back("Runtime.evaluate", Json{{"expression", "'third'"}});
  auto results = block_on(page_->pipeline(std::move(commands), kWait));
  ASSERT_EQ(results.size(), 3u);
  ASSERT_TRUE(results[0]) << results[0].error().to_string();
  EXPECT_EQ((*results[0])["result"]["value"], 2);
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error().kind(), ErrorKind::Cdp);
  EXPECT_EQ(results[1].error().text(), "No.suchMethod");
  ASSERT_TRUE(results[2]) << results[2].error().to_string();
  EXPECT_EQ((*results[2])["result"]["value"], "third");
}

TEST_F(PageTest, GotoWaitsForTheRequestedStage) {
  struct Case {
    const char* path;
    WaitUntil wait_until;
    bool completes;
    const char* state_after;  // the document's readyState once goto returned; nullptr: any
  };
  const Case cases[] = {
      {"/page", WaitUntil::Commit, true, nullptr},
      {"/page", WaitUntil::DomContentLoaded, true, nullptr},
      {"/page", WaitUntil::Load, true, "complete"},
      {"/page", WaitUntil::NetworkIdle, true, "complete"},
      // The image never arrives: the document is parsed, but never loaded, and never idle.
      {"/stalled-image", WaitUntil::Commit, true, nullptr},
      {"/stalled-image", WaitUntil::DomContentLoaded, true, "interactive"},
      {"/stalled-image", WaitUntil::Load, false, nullptr},
      // Loaded, but the network never goes quiet: only the lifecycle event may end that wait.
      {"/busy", WaitUntil::Load, true, "complete"},
      {"/busy", WaitUntil::NetworkIdle, false, nullptr},
      // The body never ends: the document commits and stays "loading".
      {"/partial", WaitUntil::Commit, true, nullptr},
      {"/partial", WaitUntil::DomContentLoaded, false, nullptr},
  };
  int row = 0;
  for (const Case& c : cases) {
    const std::string url = server_->url(std::string(c.path) + "?row=" + std::to_string(row++));
    const std::string label = url + " " + std::string(wait_until_name(c.wait_until));
    const auto started = std::chrono::steady_clock::now();
    // Only the waits that must time out get a short limit; the others get the suite's patience.
    auto r = go(url, c.wait_until, c.completes ? kWait : kFail);
    if (c.completes) {
      ASSERT_TRUE(r) << label << ": " << r.error().to_string();
      if (c.state_after) {
        EXPECT_EQ(ready_state(), c.state_after) << label;
      }
    } else {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error().kind(), ErrorKind::Timeout) << label;
      EXPECT_EQ(r.error().to_string(), "timed out waiting for navigation to " + url + " (" +
                                           std::string(wait_until_name(c.wait_until)) +
                                           ") after 2000ms");
      EXPECT_GE(std::chrono::steady_clock::now() - started, kFail) << label;
    }
  }
}

TEST_F(PageTest, FragmentNavigationReturnsAtOnceForEveryStage) {
  // The page never finishes loading, so any wait for a load stage would time out.
  const std::string url = server_->url("/stalled-image?fragment");
  ASSERT_TRUE(go(url, WaitUntil::DomContentLoaded));
  for (WaitUntil w :
       {WaitUntil::Commit, WaitUntil::DomContentLoaded, WaitUntil::Load, WaitUntil::NetworkIdle}) {
    const std::string target = url + "#part-" + std::string(wait_until_name(w));
    auto r = go(target, w, kWait);
    ASSERT_TRUE(r) << target << ": " << r.error().to_string();
    auto hash = block_on(page_->evaluate("location.hash", kWait));
    ASSERT_TRUE(hash);
    EXPECT_EQ(*hash, "#part-" + std::string(wait_until_name(w)));
  }
}

TEST_F(PageTest, GotoReportsRefusedAndFailedNavigations) {
  auto unresolvable = go("http://nonexistent.invalid/", WaitUntil::Load);
  ASSERT_FALSE(unresolvable);
  EXPECT_EQ(unresolvable.error().kind(), ErrorKind::Cdp);
  EXPECT_EQ(unresolvable.error().text(), "Page.navigate");
  const std::string text = unresolvable.error().to_string();
  EXPECT_TRUE(text.starts_with("cdp command Page.navigate failed: net::ERR_")) << text;
  EXPECT_TRUE(text.ends_with(" at http://nonexistent.invalid/")) << text;

  auto refused = go("not a url", WaitUntil::Load);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Cdp);
  EXPECT_EQ(refused.error().to_string(),
            "cdp command Page.navigate failed: Cannot navigate to invalid URL: not a url");
}

TEST_F(PageTest, ANavigationThatNeverCommitsFailsOnItsCommand) {
  // Chromium answers Page.navigate only once the response arrives, so a server that never
  // answers is timed out on the command itself, within the navigation's limit.
  const std::string url = server_->url("/stall?silent");
  const auto started = std::chrono::steady_clock::now();
  auto r = go(url, WaitUntil::Load, kFail);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
  EXPECT_EQ(r.error().to_string(), "timed out waiting for Page.navigate after 2000ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, kWait);
}

TEST_F(PageTest, ARendererCrashEndsTheWait) {
  const std::string url = server_->url("/stalled-image?crash");
  auto waiting = start(page_->goto_url(url, WaitUntil::Load, 20s));
  ASSERT_TRUE(server_->wait_for_request("/stall?crash", 10s));
  // The renderer dies before it can answer.
  (void)block_on(page_->call("Page.crash", Json::object(), 1s));
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::TargetCrashed);
  EXPECT_EQ(r.error().to_string(), "target crashed: during navigation to " + url);
}

// Kills its own browser, so it does not use the shared one.
TEST(PageDeadBrowserTest, AKilledBrowserEndsTheWaitAndEveryLaterCommand) {
  TestServer server;
  BrowserPtr browser = launch_or_die();
  auto page = open_page(browser);

  const std::string url = server.url("/stalled-image?kill");
  auto waiting = start(page->goto_url(url, WaitUntil::Load, 60s));
  ASSERT_TRUE(server.wait_for_request("/stall?kill", 10s));
  auto world = block_on(page->world(page->session_id(), page->target_id(), 0, 0, kWait));
  ASSERT_TRUE(world) << world.error().to_string();
  const auto killed_at = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(static_cast<pid_t>(browser->pid()), SIGKILL), 0);
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  // Well before the 60 s deadline: the end of the connection is the signal, not the time.
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 30s);
  const std::string exited = "browser process exited (pid " + std::to_string(browser->pid()) + ")";
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::BrowserExited);
  EXPECT_EQ(r.error().to_string(), exited);

  auto call = block_on(page->call("Browser.getVersion", Json::object(), kWait));
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().to_string(), exited);
  auto evaluated = block_on(page->evaluate("1", kWait));
  ASSERT_FALSE(evaluated);
  EXPECT_EQ(evaluated.error().to_string(), exited);
  std::vector<Connection::Command> commands;
  commands.emplace_back("Runtime.evaluate", Json{{"expression", "1"}});
  commands.emplace_back("Runtime.evaluate", Json{{"expression", "2"}});
  auto batch = block_on(page->pipeline(std::move(commands), kWait));
  ASSERT_EQ(batch.size(), 2u);
  for (const auto& entry : batch) {
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().to_string(), exited);
  }
  auto navigation = block_on(page->goto_url(url, WaitUntil::Load, kWait));
  ASSERT_FALSE(navigation);
  EXPECT_EQ(navigation.error().to_string(), exited);

  // A known world needs no command; a new one does.
  auto remembered = block_on(page->world(page->session_id(), page->target_id(), 0, 0, kWait));
  ASSERT_TRUE(remembered) << remembered.error().to_string();
  EXPECT_EQ(remembered->context, world->context);
  auto other = block_on(page->world(page->session_id(), "OTHER-FRAME", 0, 0, kWait));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(), exited);
}

TEST(Base64Test, DecodesStandardPaddedTextAndNamesWhatIsWrong) {
  struct Valid {
    std::string_view text;
    std::string_view bytes;
  };
  using namespace std::string_view_literals;
  const Valid valid[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"AP8A", "\x00\xff\x00"sv},
      // Every letter of the alphabet once, in order: the bytes 0x00, 0x10, 0x83, ... count up
      // the six-bit values 0..63.
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
       "\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51\x55\x97\x61\x96\x9b\x71"
       "\xd7\x9f\x82\x18\xa3\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf\xc3\x1c\xb3\xd3\x5d\xb7\xe3\x9e"
       "\xbb\xf3\xdf\xbf"sv},
  };
  for (const Valid& c : valid) {
    auto decoded = decode_base64(c.text);
    ASSERT_TRUE(decoded) << c.text << ": " << decoded.error();
    EXPECT_EQ(*decoded, c.bytes) << c.text;
  }

  struct Invalid {
    std::string_view text;
    std::string_view mentions;  // a part the message must contain
  };
  const Invalid invalid[] = {
      {"Zm9*", "0x2a at index 3"},
      {"Zm9vYm-y", "0x2d at index 6"},  // the URL-safe alphabet is not ours
      {"Zm9v\nYmFy", "length 9"},
      {"Zm9\nYmFy", "0x0a at index 3"},
      {"Zg", "length 2"},  // padding left out
      {"Zg=", "length 3"},
      {"Zm9vY", "length 5"},
      {"Zg==Zm9v", "index 2"},  // padding in the middle of the text
      {"Zm=v", "index 2"},      // padding in the middle of a group
      {"Z===", "index 1"},
      {"====", "index 0"},
  };
  for (const Invalid& c : invalid) {
    auto decoded = decode_base64(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_NE(decoded.error().find(c.mentions), std::string::npos)
        << c.text << ": " << decoded.error();
  }
}

// Width and height from a PNG's IHDR chunk, after checking the signature.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  if (png.size() < 24 || !png.starts_with(kSignature) || png.substr(12, 4) != "IHDR") {
    throw std::runtime_error("not a PNG");
  }
  auto u32 = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
      value = value << 8 | static_cast<unsigned char>(png[at + i]);
    return value;
  };
  return {u32(16), u32(20)};
}

TEST_F(PageTest, FullPageScreenshotCoversTheContentAndTheViewportOnlyItself) {
  ASSERT_TRUE(block_on(page_->set_viewport(640, 480, kWait)));
  // Wider and taller than the viewport.
  ASSERT_TRUE(
      go("data:text/html,<body style='margin:0'><div style='width:900px;height:2500px;"
         "background:linear-gradient(red,blue)'></div></body>",
         WaitUntil::Load));
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  auto full = block_on(page_->screenshot(true, kWait));
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(png_size(*full), Size(900, 2500));
  // Capturing beyond the viewport leaves the viewport as it was.
  auto view = block_on(page_->screenshot(false, kWait));
  ASSERT_TRUE(view) << view.error().to_string();
  EXPECT_EQ(png_size(*view), Size(640, 480));
  auto inner = block_on(page_->evaluate("[innerWidth, innerHeight]", kWait));
  ASSERT_TRUE(inner);
  EXPECT_EQ(*inner, Json::parse("[640,480]"));
}

TEST_F(PageTest, SetViewportResizesAndDropsAnEarlierScaleFactor) {
  Json doubled{{"width", 300}, {"height", 200}, {"deviceScaleFactor", 2}, {"mobile", false}};
  ASSERT_TRUE(block_on(page_->call("Emulation.setDeviceMetricsOverride", doubled, kWait)));
  auto ratio = block_on(page_->evaluate("devicePixelRatio", kWait));
  ASSERT_TRUE(ratio);
  ASSERT_EQ(*ratio, 2);

  for (auto [width, height] : {std::pair(1024u, 300u), std::pair(800u, 600u)}) {
    ASSERT_TRUE(block_on(page_->set_viewport(width, height, kWait)));
    auto inner = block_on(page_->evaluate("[innerWidth, innerHeight, devicePixelRatio]", kWait));
    ASSERT_TRUE(inner) << inner.error().to_string();
    EXPECT_EQ(*inner, Json::array({width, height, 1})) << width << "x" << height;
    // The screenshot follows, in device pixels at the default factor.
    auto shot = block_on(page_->screenshot(false, kWait));
    ASSERT_TRUE(shot) << shot.error().to_string();
    EXPECT_EQ(png_size(*shot), std::pair(width, height));
  }

  // The browser's refusal comes back as the command's error.
  auto refused = block_on(page_->set_viewport(20'000'000, 600, kWait));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Cdp);
  EXPECT_EQ(refused.error().text(), "Emulation.setDeviceMetricsOverride");
}

TEST_F(PageTest, SessionsThatAttachLaterAreGivenTheirContextsSetup) {
  auto context = block_on(browser_->create_context(std::nullopt));
  ASSERT_TRUE(context) << context.error().to_string();
  ContextGuard context_owner(browser_, *context);
  Emulation emulation;
  emulation.user_agent = "tamberlind-test/1";
  emulation.locale = "de-DE";
  emulation.timezone_id = "Asia/Tokyo";
  emulation.viewport = std::pair<std::uint32_t, std::uint32_t>(400, 300);
  emulation.color_scheme = ColorScheme::Dark;
  browser_->set_emulation(*context, emulation);
  browser_->add_script(*context, "window.seeded = (window.seeded || 0) + 1");

  // A page that attaches now (as a popup would) is prepared with the record.
  auto target = block_on(browser_->create_page(*context, kWait));
  ASSERT_TRUE(target) << target.error().to_string();
  auto session = block_on(browser_->wait_for_session(*target, kWait));
  ASSERT_TRUE(session) << session.error().to_string();
  CdpPage popup(browser_, *context, *target, *session);
  const std::string inner = "/emulated-frame";
  server_->put(inner, "<p>frame</p>");
  server_->put("/emulated", "<iframe src='" + server_->url_on("localhost", inner) + "'></iframe>");
  ASSERT_TRUE(block_on(popup.goto_url(server_->url("/emulated"), WaitUntil::Load, kWait)));
  auto seen = block_on(popup.evaluate(
      "[navigator.userAgent, navigator.language, Intl.DateTimeFormat().resolvedOptions().timeZone,"
      " innerWidth, innerHeight, matchMedia('(prefers-color-scheme: dark)').matches, seeded]",
      kWait));
  ASSERT_TRUE(seen) << seen.error().to_string();
  EXPECT_EQ(*seen, Json::parse(R"(["tamberlind-test/1","de-DE","Asia/Tokyo",400,300,true,1])"));
  // A frame of another site is a session of its own: it gets the record, and its page's metrics.
  auto framed = block_on(popup.evaluate_on(
      Selector({"iframe"}, "p"), "() => [navigator.userAgent, navigator.language, window.seeded]",
      std::nullopt, kWait));
  ASSERT_TRUE(framed) << framed.error().to_string();
  EXPECT_EQ(*framed, Json::parse(R"(["tamberlind-test/1","de-DE",1])"));

  // Pages of other contexts are left alone, and disposing the context drops its record.
  auto other = block_on(page_->evaluate("innerWidth", kWait));
  ASSERT_TRUE(other);
  EXPECT_NE(*other, 400);
  ASSERT_TRUE(browser_->setup_for_context(*context));
  ASSERT_TRUE(context_owner.dispose());
  EXPECT_FALSE(browser_->setup_for_context(*context));
}

TEST_F(PageTest, TheStorageRestoreScriptWritesEachOriginsItemsOncePerTab) {
  // Two origins of the test server (127.0.0.1 and localhost), one of them listed twice.
  const std::string a = server_->url("");
  const std::string b = server_->url_on("localhost", "");
  StorageState state;
  for (const auto& [origin, entries] :
       std::vector<std::pair<std::string, std::vector<StorageItem>>>{
           {b, {{"k", "old"}}},
           {a, {{"x", "1"}, {"y", "\"quoted\" </script> \\ ✓"}}},
           {"http://unvisited.test", {}},
           {b, {{"k", "new"}}},
       }) {
    OriginStorage o;
    o.origin = origin;
    o.local_storage = entries;
    state.origins.push_back(std::move(o));
  }
  auto script = state.restore_script();
  ASSERT_TRUE(script);
  ASSERT_TRUE(block_on(
      page_->call("Page.addScriptToEvaluateOnNewDocument", Json{{"source", *script}}, kWait)));
  server_->put("/storage", "<p>storage</p>");
  const auto items = [&] {
    auto v = block_on(page_->evaluate("Object.fromEntries(Object.entries(localStorage))", kWait));
    return v ? *v : Json(v.error().to_string());
  };

  ASSERT_TRUE(go(a + "/storage", WaitUntil::Load));
  EXPECT_EQ(items(), (Json{{"x", "1"}, {"y", "\"quoted\" </script> \\ ✓"}}));
  // What the page changes afterwards is kept when the tab loads the origin again.
  ASSERT_TRUE(block_on(page_->evaluate("localStorage.setItem('x', 'changed'); 0", kWait)));
  ASSERT_TRUE(go(a + "/storage?again", WaitUntil::Load));
  EXPECT_EQ(items(), (Json{{"x", "changed"}, {"y", "\"quoted\" </script> \\ ✓"}}));
  // The later entry of an origin listed twice wins.
  ASSERT_TRUE(go(b + "/storage", WaitUntil::Load));
  EXPECT_EQ(items(), (Json{{"k", "new"}}));
}

TEST(PageLogTest, ArgumentsAndExceptionsBecomeText) {
  const std::pair<const char*, const char*> args[] = {
      {R"({"type":"string","value":"a"})", "a"},
      {R"({"type":"number","value":1})", "1"},
      {R"({"type":"object","value":null,"subtype":"null"})", "null"},
      {R"({"type":"object","value":{"x":1}})", R"({"x":1})"},
      {R"({"type":"number","unserializableValue":"NaN","description":"NaN"})", "NaN"},
      {R"({"type":"object","className":"Object","description":"Object"})", "Object"},
      {R"({"type":"undefined"})", "undefined"},
      {R"({"nothing":1})", ""},
  };
  for (const auto& [arg, text] : args) EXPECT_EQ(arg_text(Json::parse(arg)), text) << arg;

  struct Case {
    const char* details;
    const char* name;
    const char* message;
    const char* stack;
  };
  const Case errors[] = {
      {R"({"exception":{"subtype":"error","description":"TypeError: bad\r\n    at x.js:1"}})",
       "TypeError", "bad", "TypeError: bad\r\n    at x.js:1"},
      {R"({"exception":{"type":"string","value":"oops"}})", "", "oops", "oops"},
      {R"({"exception":{"subtype":"error","description":"Custom\n at y"}})", "Custom", "",
       "Custom\n at y"},
      {R"({"text":"Uncaught SyntaxError"})", "", "Uncaught SyntaxError", "Uncaught SyntaxError"},
      {R"({})", "", "Uncaught", "Uncaught"},
  };
  for (const Case& c : errors) {
    const PageError e = page_error(Json::parse(c.details));
    EXPECT_EQ(e.name, c.name) << c.details;
    EXPECT_EQ(e.message, c.message) << c.details;
    EXPECT_EQ(e.stack, c.stack) << c.details;
  }
}

TEST_F(PageTest, TheCollectorFollowsThePageItsPopupsAndItsDownloads) {
  auto folder = std::filesystem::temp_directory_path() / ("tamberlind-test-" + page_->context_id());
  TempDir folder_owner(folder);  // removed however the test ends
  Json behavior{{"behavior", "allowAndName"},
                {"browserContextId", page_->context_id()},
                {"downloadPath", folder.string()},
                {"eventsEnabled", true}};
  ASSERT_TRUE(block_on(
      browser_->call("Browser.setDownloadBehavior", std::move(behavior), std::nullopt, kWait)));
  LogCollector collector = page_->collect_logs(folder);
  server_->put("/logs", "<a id=file href='/download?1'>file</a>");
  ASSERT_TRUE(go(server_->url("/logs"), WaitUntil::Load));

  ASSERT_TRUE(block_on(
      page_->evaluate("console.log('a', 1, {x: 1}, undefined); console.error(NaN)", kWait)));
  // The collector reads events on its own task, so it may still be behind the evaluate's reply.
  ASSERT_TRUE(eventually([&] { return collector.log->console_messages().size() == 2; }));
  auto stream = collector.log->subscribe();  // sees only what comes next
  ASSERT_TRUE(block_on(page_->evaluate(
      "setTimeout(() => { throw new TypeError('bad') }); setTimeout(() => { throw 'oops' });"
      "const w = window.open(''); w.console.warn('from the popup'); 0",
      kWait)));
  ASSERT_TRUE(eventually([&] {
    return collector.log->page_errors().size() == 2 &&
           collector.log->console_messages().size() == 3;
  }));
  std::vector<std::string> seen;
  for (const auto& m : collector.log->console_messages()) seen.push_back(m.type + ":" + m.text);
  EXPECT_EQ(seen, (std::vector<std::string>{"log:a 1 Object undefined", "error:NaN",
                                            "warning:from the popup"}));
  // Each keeps its arguments as described (an object by its id, without the preview), its
  // session and where it was called, for a reader that asks for the objects' values later.
  const auto kept = collector.log->console_messages();
  ASSERT_EQ(kept[0].args.size(), 4u);
  EXPECT_EQ(kept[0].args[1], (Json{{"description", "1"}, {"type", "number"}, {"value", 1}}));
  EXPECT_EQ(kept[0].args[2]["description"], "Object");
  EXPECT_TRUE(kept[0].args[2].contains("objectId"));
  EXPECT_FALSE(kept[0].args[2].contains("preview"));
  EXPECT_EQ(kept[0].session, page_->session_id());
  EXPECT_NE(kept[2].session, page_->session_id());  // the popup's
  EXPECT_TRUE(kept[0].location.contains("lineNumber"));
  const auto errors = collector.log->page_errors();
  EXPECT_EQ(errors[0].name, "TypeError");
  EXPECT_EQ(errors[0].message, "bad");
  EXPECT_EQ(errors[0].stack.rfind("TypeError: bad", 0), 0u);
  EXPECT_EQ(errors[1].message, "oops");
  std::size_t streamed = 0;
  while (auto entry = stream.try_recv()) ++streamed;
  EXPECT_EQ(streamed, 3u);  // the two errors and the popup's warning

  // Only the newest 1000 of each kind are kept.
  ASSERT_TRUE(
      block_on(page_->evaluate("for (let i = 0; i < 1001; ++i) console.log('n' + i)", kWait)));
  ASSERT_TRUE(eventually([&] {
    auto kept = collector.log->console_messages();
    return kept.size() == PageLog::kKept && kept.back().text == "n1000";
  }));
  // 1004 messages in all: the three earlier ones and n0 are gone.
  EXPECT_EQ(collector.log->console_messages().front().text, "n1");

  // A download of this page arrives as a file in the folder, under its guid.
  ASSERT_TRUE(block_on(page_->evaluate("document.getElementById('file').click()", kWait)));
  auto download = block_on(collector.downloads->next(kWait));
  ASSERT_TRUE(download && *download && **download);
  const Download& file = ***download;
  EXPECT_EQ(file.url, server_->url("/download?1"));
  EXPECT_EQ(file.suggested_filename, "report.txt");
  EXPECT_EQ(file.path.parent_path(), folder);
  std::ifstream in(file.path);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(body, "payload?1");

  // Stopping the collector ends the downloads.
  collector.stop();
  auto ended = block_on(collector.downloads->next(kWait));
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);
}

TEST_F(PageTest, AfterARendererSwapTheEnginesWorldIsNeverAnotherFrames) {
  // The engine's world in the first document has a low context id. The second document is of
  // another site, so it loads in a new renderer, whose context ids start again and go to its
  // twelve frames' page worlds. Every window counts the clicks on its own button.
  const std::string button =
      "<button id=go onclick='window.clicks = (window.clicks || 0) + 1'>go</button>";
  server_->put("/swap-first", "<p id=x>first</p>");
  server_->put("/swap-frame", "<p id=x>frame</p>" + button);
  std::string main_document = "<p id=x>main</p>" + button;
  for (int i = 0; i < 12; ++i) {
    main_document += "<iframe src='/swap-frame?" + std::to_string(i) + "'></iframe>";
  }
  server_->put("/swap", main_document);

  ASSERT_TRUE(go(server_->url("/swap-first"), WaitUntil::Load));
  auto first = block_on(page_->text_content(Selector("#x"), kWait));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, "first");

  ASSERT_TRUE(go(server_->url_on("localhost", "/swap"), WaitUntil::Load));
  auto text = block_on(page_->text_content(Selector("#x"), kWait));
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text, "main");
  auto clicked = block_on(page_->click(Selector("#go"), kWait));
  ASSERT_TRUE(clicked) << clicked.error().to_string();
  // One click, on the main document's button; the engine's marks stay in its own worlds.
  auto seen = block_on(page_->evaluate(
      "[window, ...Array.from(frames)].map(w => [w.clicks || 0, '__tamberlindTarget' in w])",
      kWait));
  ASSERT_TRUE(seen) << seen.error().to_string();
  Json expected = Json::array({Json::array({1, false})});
  for (int i = 0; i < 12; ++i) expected.push_back(Json::array({0, false}));
  EXPECT_EQ(*seen, expected);
}

TEST_F(PageTest, AFrameThatMovesBetweenProcessesIsReadInItsNewDocument) {
  // The frame starts in a process of its own (another site), moves into its parent's process
  // (the parent's site), and out again; each document has its own text.
  server_->put("/mover", "<p id=x>main</p><p id=y>main</p><p id=z>main</p><iframe id=f src='" +
                             server_->url_on("localhost", "/mover-a") + "'></iframe>");
  server_->put("/mover-a", "<p id=x>frame a</p>");
  server_->put("/mover-b", "<p id=y>frame b</p>");
  server_->put("/mover-c", "<p id=z>frame c</p>");
  ASSERT_TRUE(go(server_->url("/mover"), WaitUntil::Load));
  struct Step {
    std::string url;  // where the frame goes first; empty: it stays
    const char* id;
    const char* text;
  };
  const Step steps[] = {
      {"", "#x", "frame a"},
      {server_->url("/mover-b"), "#y", "frame b"},
      {server_->url_on("localhost", "/mover-c"), "#z", "frame c"},
  };
  for (const Step& step : steps) {
    if (!step.url.empty()) {
      ASSERT_TRUE(block_on(
          page_->evaluate("document.getElementById('f').src = " + Json(step.url).dump(), kWait)));
    }
    auto text = block_on(page_->text_content(Selector({"iframe#f"}, step.id), kWait));
    ASSERT_TRUE(text) << step.text << ": " << text.error().to_string();
    EXPECT_EQ(*text, step.text);
  }
}

TEST_F(PageTest, GotoFollowsAClientSideRedirectForEveryStage) {
  // The first document sends the frame on before it can finish: its script waits for /stall.
  server_->put("/hop",
               "<script>location.replace('/hop-target' + location.search)</script>"
               "<script src='/stall'></script>");
  server_->put("/hop-target", "<title>arrived</title><p>arrived</p>");
  struct Case {
    WaitUntil wait_until;
    std::vector<std::string> states;  // the new document's readyState once goto returned
  };
  const Case cases[] = {
      {WaitUntil::Commit, {}},  // returns once the first document is accepted
      {WaitUntil::DomContentLoaded, {"interactive", "complete"}},
      {WaitUntil::Load, {"complete"}},
      {WaitUntil::NetworkIdle, {"complete"}},
  };
  const auto location = [&] {
    auto where = block_on(page_->evaluate("location.pathname + location.search", kWait));
    return where ? *where : Json(where.error().to_string());
  };
  for (const Case& c : cases) {
    const std::string query = "?" + std::string(wait_until_name(c.wait_until));
    auto r = go(server_->url("/hop" + query), c.wait_until);
    ASSERT_TRUE(r) << query << ": " << r.error().to_string();
    if (c.states.empty()) {
      // The redirect goes on after the goto; it lands before the next case navigates, which
      // it would otherwise race.
      EXPECT_TRUE(eventually([&] { return location() == "/hop-target" + query; })) << query;
      continue;
    }
    auto where = block_on(page_->evaluate("location.pathname + location.search", kWait));
    ASSERT_TRUE(where) << where.error().to_string();
    EXPECT_EQ(*where, "/hop-target" + query);
    const std::string state = ready_state();
    EXPECT_NE(std::ranges::find(c.states, state), c.states.end()) << query << ": " << state;
  }
}

TEST_F(PageTest, AGotoAfterACancelledGotoToTheSameUrlTakesOverItsNavigation) {
  // Chromium drops a navigation to the URL that a navigation from the page's first, empty
  // document is still loading. Each round takes a new page, whose first navigation is held at
  // the server while its caller gives up.
  for (int round = 0; round < 5; ++round) {
    auto target = block_on(browser_->create_page(page_->context_id(), kWait));
    ASSERT_TRUE(target) << target.error().to_string();
    auto session = block_on(browser_->wait_for_session(*target, kWait));
    ASSERT_TRUE(session) << session.error().to_string();
    CdpPage page(browser_, page_->context_id(), *target, *session);
    const std::string path = "/gate?round=" + std::to_string(round);
    const std::string url = server_->url(path);

    auto gate = server_->shut_gate();
    Cancellable<Result<Unit>> first(page.goto_url(url, WaitUntil::Load, kWait));
    ASSERT_TRUE(server_->wait_for_request(path, 10s));
    ASSERT_TRUE(first.cancel());
    auto second = start(page.goto_url(url, WaitUntil::Load, kWait));
    // The browser handles a session's commands in order, and answers this one itself (the
    // renderer is busy switching documents): its answer comes after the navigation above was
    // taken up.
    ASSERT_TRUE(block_on(page.call("Page.getNavigationHistory", Json::object(), kWait)));
    server_->open_gate();
    auto r = second.get();
    ASSERT_TRUE(r) << "round " << round << ": " << r.error().to_string();
    auto text = block_on(page.evaluate("document.getElementById('x').textContent", kWait));
    ASSERT_TRUE(text) << text.error().to_string();
    EXPECT_EQ(*text, "through the gate");
  }
}

TEST_F(PageTest, ACrashedPageFailsItsCallsInFlightAndEveryLaterOneAtOnce) {
  server_->put("/crash-target", "<button id=go>go</button>");
  const std::string url = server_->url("/crash-target");
  ASSERT_TRUE(go(url, WaitUntil::Load));
  auto in_flight = start(page_->evaluate("window.started = true; new Promise(() => {})", kWait));
  ASSERT_TRUE(eventually([&] {
    auto started = block_on(page_->evaluate("window.started === true", kWait));
    return started && *started == true;
  }));

  // Page.crash is never answered either: the renderer is gone.
  auto crash = block_on(page_->call("Page.crash", Json::object(), kWait));
  ASSERT_FALSE(crash);
  EXPECT_EQ(crash.error().to_string(), "target crashed: no answer to Page.crash");
  auto evaluated = in_flight.get();
  ASSERT_FALSE(evaluated);
  EXPECT_EQ(evaluated.error().to_string(), "target crashed: no answer to Runtime.evaluate");

  auto later = block_on(page_->evaluate("1", kWait));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind(), ErrorKind::TargetCrashed);
  auto clicked = block_on(page_->click(Selector("#go"), kWait));
  ASSERT_FALSE(clicked);
  EXPECT_EQ(clicked.error().kind(), ErrorKind::TargetCrashed) << clicked.error().to_string();
  std::vector<Connection::Command> commands;
  commands.emplace_back("Runtime.evaluate", Json{{"expression", "1"}});
  commands.emplace_back("Page.reload", Json::object());
  for (const auto& entry : block_on(page_->pipeline(std::move(commands), kWait))) {
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().kind(), ErrorKind::TargetCrashed);
  }
  auto navigation = go(url, WaitUntil::Load);
  ASSERT_FALSE(navigation);
  EXPECT_EQ(navigation.error().to_string(), "target crashed: during navigation to " + url);

  // Only that page's session is failed.
  auto other = open_page(browser_);
  ContextGuard other_owner(browser_, other->context_id());
  auto answered = block_on(other->evaluate("1 + 1", kWait));
  EXPECT_TRUE(answered && *answered == 2);
  EXPECT_TRUE(other_owner.dispose());
}

}  // namespace
}  // namespace tamberlind::cdp
