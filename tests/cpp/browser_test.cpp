// Browser control against real Chromium (the headless shell by default, one case on full
// Chromium), plus a scripted stand-in browser where the order of commands must be seen exactly.
#include "cdp/browser.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include "chromium.hpp"
#include "proc_stat.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <thread>
#include <utility>

#include "runtime/log.hpp"

namespace tamberlind::cdp {
namespace {

using namespace std::chrono_literals;
using runtime::block_on;
using BrowserPtr = std::shared_ptr<CdpBrowser>;

constexpr Duration kWait = 10s;

using testing::chromium_path;

LaunchOptions options_for(std::string executable) {
  LaunchOptions options;
  options.executable = std::move(executable);
  options.no_sandbox = true;  // the tests run as root
  return options;
}

BrowserPtr launch_or_die(LaunchOptions options) {
  auto browser = block_on(CdpBrowser::launch(std::move(options)));
  if (!browser) throw std::runtime_error("launch: " + browser.error().to_string());
  return std::move(*browser);
}

// Polls `done` for up to `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

bool process_gone(std::uint32_t pid) {
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Live (not zombie) processes of a process group. Killed members linger as zombies until
// whoever inherited them reaps them, which may take a while; they hold no resources.
int live_in_group(std::uint32_t pgid) {
  int live = 0;
  for (const auto& p : testing::proc_stats()) {
    if (p.pgrp == static_cast<long>(pgid) && p.state != 'Z') ++live;
  }
  return live;
}

// Whether every process of the group has ended within a few seconds.
bool group_gone(std::uint32_t pgid) {
  for (int i = 0; i < 300; ++i) {
    if (live_in_group(pgid) == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A page in a fresh context, with its prepared session. The context goes with the handle, so a
// test that stops at a failed assertion leaves nothing behind in the shared browser; a browser
// that is gone or closed already is left alone.
struct PageHandle {
  PageHandle(const BrowserPtr& b, std::string c, std::string t, std::string s)
      : browser(b), context(std::move(c)), target(std::move(t)), session(std::move(s)) {}
  PageHandle(const PageHandle&) = delete;
  PageHandle& operator=(const PageHandle&) = delete;
  ~PageHandle() {
    const BrowserPtr b = browser.lock();
    if (b && !context.empty() && !b->connection_dead()) (void)block_on(b->dispose_context(context));
  }
  // Disposes the context now; the browser's answer.
  Result<runtime::Unit> dispose() {
    return block_on(browser.lock()->dispose_context(std::exchange(context, "")));
  }

  std::weak_ptr<CdpBrowser> browser;  // never keeps a browser alive that a test drops
  std::string context;
  std::string target;
  std::string session;
};

PageHandle new_page(const BrowserPtr& browser) {
  auto context = block_on(browser->create_context(std::nullopt));
  if (!context) throw std::runtime_error("context: " + context.error().to_string());
  auto target = block_on(browser->create_page(*context, kWait));
  if (!target) throw std::runtime_error("page: " + target.error().to_string());
  auto session = block_on(browser->wait_for_session(*target, kWait));
  if (!session) throw std::runtime_error("session: " + session.error().to_string());
  return PageHandle(browser, *context, *target, *session);
}

// Evaluates `expression` in the page and gives its value.
Result<Json> evaluate(const BrowserPtr& browser, const std::string& session,
                      const std::string& expression) {
  Json params{{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}};
  auto r = block_on(browser->call("Runtime.evaluate", std::move(params), session, kWait));
  if (!r) return std::unexpected(std::move(r).error());
  if (r->contains("exceptionDetails")) return std::unexpected(Error::other(r->dump()));
  return (*r)["result"].value("value", Json());
}

class BrowserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared_ = launch_or_die(options_for(chromium_path())); }
  static void TearDownTestSuite() {
    block_on(shared_->close());
    shared_.reset();
  }
  static BrowserPtr shared_;
};
BrowserPtr BrowserTest::shared_;

TEST_F(BrowserTest, ReadyBrowserHasAnIdentityAndAPrivateProfile) {
  EXPECT_TRUE(std::regex_match(shared_->id(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                                         "[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_GT(shared_->pid(), 0u);
  EXPECT_FALSE(shared_->connection_dead());
  struct stat st {};
  ASSERT_EQ(::stat(shared_->profile_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto version = block_on(shared_->call("Browser.getVersion", Json::object(), std::nullopt, kWait));
  ASSERT_TRUE(version);
  EXPECT_TRUE((*version)["userAgent"].is_string());
}

TEST_F(BrowserTest, PageSessionIsPreparedAndRecorded) {
  PageHandle page = new_page(shared_);
  // Prepared already: a second wait answers without waiting at all.
  auto again = block_on(shared_->wait_for_session(page.target, Duration(1)));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, page.session);
  EXPECT_EQ(shared_->session_for_target(page.target), page.session);
  EXPECT_EQ(shared_->context_of_session(page.session), page.context);
  EXPECT_EQ(shared_->sessions_in_context(page.context), std::vector<std::string>{page.session});
  // The page was resumed and its runtime works.
  auto two = evaluate(shared_, page.session, "1 + 1");
  ASSERT_TRUE(two) << two.error().to_string();
  EXPECT_EQ(*two, 2);
  ASSERT_TRUE(page.dispose());
}

TEST_F(BrowserTest, LifecycleEventsFlowOnAPreparedSession) {
  PageHandle page = new_page(shared_);
  auto events = shared_->connection().subscribe_unbounded();
  Json nav{{"url", "data:text/html,<title>t</title>"}};
  ASSERT_TRUE(block_on(shared_->call("Page.navigate", std::move(nav), page.session, kWait)));
  // Page.setLifecycleEventsEnabled and Page.enable took effect on this session.
  bool saw_load = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!saw_load && std::chrono::steady_clock::now() < deadline) {
    auto ev = block_on(runtime::with_timeout(events.recv(), 1s));
    if (!ev || !*ev) continue;
    const CdpEvent& e = **ev;
    saw_load = e.session == page.session && e.method == "Page.lifecycleEvent" &&
               e.params.value("name", "") == "load";
  }
  EXPECT_TRUE(saw_load);
  ASSERT_TRUE(page.dispose());
}

TEST_F(BrowserTest, WaitForAnUnknownTargetTimesOutAndLeavesNoEntry) {
  auto r = block_on(shared_->wait_for_session("NO-SUCH-TARGET", 300ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
  EXPECT_EQ(r.error().to_string(), "timed out waiting for attachToTarget after 300ms");
  EXPECT_FALSE(shared_->knows_target("NO-SUCH-TARGET"));

  // Two waits on one unknown target: the entry stays while one still waits, and goes when the
  // last one is cancelled.
  auto waits = [](BrowserPtr b) -> runtime::Task<> {
    (void)co_await b->wait_for_session("NEVER-APPEARS", 60s);
  };
  runtime::TaskHandle cancelled = runtime::spawn_abortable("long wait", waits(shared_));
  ASSERT_TRUE(eventually([&] { return shared_->knows_target("NEVER-APPEARS"); }));
  EXPECT_FALSE(block_on(shared_->wait_for_session("NEVER-APPEARS", 300ms)));
  EXPECT_TRUE(shared_->knows_target("NEVER-APPEARS"));
  cancelled.abort();
  EXPECT_TRUE(eventually([&] { return !shared_->knows_target("NEVER-APPEARS"); }));
}

TEST_F(BrowserTest, DialogsAreAnswered) {
  runtime::CaptureSink logs;
  PageHandle page = new_page(shared_);
  // A dismissed confirmation answers false; an unanswered one would hang the evaluation.
  auto confirmed = evaluate(shared_, page.session, "confirm('sure?')");
  ASSERT_TRUE(confirmed) << confirmed.error().to_string();
  EXPECT_EQ(*confirmed, false);
  auto alerted = evaluate(shared_, page.session, "alert('hi'), 'after alert'");
  ASSERT_TRUE(alerted) << alerted.error().to_string();
  EXPECT_EQ(*alerted, "after alert");

  // A beforeunload prompt (it needs a user gesture first) is accepted, so navigation goes on.
  ASSERT_TRUE(
      evaluate(shared_, page.session,
               "window.onbeforeunload = e => { e.preventDefault(); e.returnValue = 'x'; }; 1"));
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    Json click{{"type", type}, {"x", 5}, {"y", 5}, {"button", "left"}, {"clickCount", 1}};
    ASSERT_TRUE(
        block_on(shared_->call("Input.dispatchMouseEvent", std::move(click), page.session, kWait)));
  }
  Json nav{{"url", "data:text/html,<title>next</title>"}};
  ASSERT_TRUE(block_on(shared_->call("Page.navigate", std::move(nav), page.session, kWait)));
  EXPECT_TRUE(eventually([&] {
    auto t = evaluate(shared_, page.session, "document.title");
    return t && *t == "next";
  }));

  auto answered = logs.with_message("answering dialog");
  ASSERT_EQ(answered.size(), 3u);
  EXPECT_EQ(answered[0].field("message"), "sure?");
  EXPECT_EQ(answered[0].field("accept"), "false");
  EXPECT_EQ(answered[1].field("accept"), "false");
  EXPECT_EQ(answered[2].field("accept"), "true");
  ASSERT_TRUE(page.dispose());
}

TEST_F(BrowserTest, AWorkerIsResumedAndNeverGetsASession) {
  PageHandle page = new_page(shared_);
  auto answer = evaluate(shared_, page.session, R"(new Promise(resolve => {
      const src = URL.createObjectURL(new Blob(['postMessage(6 * 7)']));
      new Worker(src).onmessage = e => resolve(e.data);
    }))");
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(*answer, 42);
  EXPECT_EQ(shared_->sessions_in_context(page.context), std::vector<std::string>{page.session});
  ASSERT_TRUE(page.dispose());
}

TEST(BrowserLifecycleTest, KilledFromOutsideIsNoticedQuickly) {
  BrowserPtr browser = launch_or_die(options_for(chromium_path()));
  const std::uint32_t pid = browser->pid();
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  const auto start = std::chrono::steady_clock::now();
  Result<Json> r = Json();
  while (r && std::chrono::steady_clock::now() - start < kWait) {
    r = block_on(browser->call("Browser.getVersion", Json::object(), std::nullopt, kWait));
    if (r) std::this_thread::sleep_for(10ms);
  }
  const auto noticed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  // The first call after the death may race the pipe's end and fail with the connection's text;
  // from then on every call names the browser's pid.
  auto later = block_on(browser->call("Browser.getVersion", Json::object(), std::nullopt, kWait));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().to_string(), "browser process exited (pid " + std::to_string(pid) + ")");
  EXPECT_TRUE(browser->connection_dead());
  // The watcher looks every 200 ms; the bound is only the suite's patience, so that a loaded
  // machine cannot fail it, while a death that is never noticed still does.
  EXPECT_LT(noticed, kWait);
}

TEST(BrowserLifecycleTest, CloseOrDropLeavesNoProcessAndNoProfile) {
  for (const bool close_first : {true, false}) {
    BrowserPtr browser = launch_or_die(options_for(chromium_path()));
    PageHandle page = new_page(browser);  // a renderer is running too
    const std::uint32_t pid = browser->pid();
    const std::filesystem::path profile = browser->profile_dir();
    ASSERT_TRUE(std::filesystem::exists(profile));
    // A subscriber outlives the browser: its stream must end, which means the reader task (and
    // with it the event loop, on the same stream) ran out instead of keeping the browser's
    // tables alive.
    auto events = browser->connection().subscribe_unbounded();
    if (close_first) block_on(browser->close());
    browser.reset();
    bool ended = false;
    for (int i = 0; i < 1000 && !ended; ++i) {
      auto ev = block_on(runtime::with_timeout(events.recv(), 5s));
      ASSERT_TRUE(ev) << "the event stream did not end";
      ended = !*ev;
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(process_gone(pid)) << "close_first=" << close_first;
    // Nothing of the browser's process group survives it.
    EXPECT_TRUE(group_gone(pid)) << "close_first=" << close_first;
    EXPECT_FALSE(std::filesystem::exists(profile)) << "close_first=" << close_first;
  }
}

TEST(BrowserLifecycleTest, FullChromiumBecomesReadyAndServesAPage) {
  const char* full = "/usr/lib/chromium/chromium";
  if (!std::filesystem::exists(full)) GTEST_SKIP() << "full chromium is not installed";
  BrowserPtr browser = launch_or_die(options_for(full));
  PageHandle page = new_page(browser);
  auto v = evaluate(browser, page.session, "navigator.userAgent");
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_NE(v->get<std::string>().find("Chrome"), std::string::npos);
  block_on(browser->close());
}

// Entries of a directory, by name.
std::set<std::string> entries_of(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// This process's profiles in `dir`.
std::set<std::string> own_profiles_in(const std::filesystem::path& dir) {
  const std::string prefix = "tamberlind-" + std::to_string(::getpid()) + "-";
  std::set<std::string> found;
  for (const std::string& name : entries_of(dir)) {
    if (name.starts_with(prefix)) found.insert(name);
  }
  return found;
}

TEST(BrowserLifecycleTest, FullChromiumLeavesNothingInTheTemporaryDirectory) {
  const char* full = "/usr/lib/chromium/chromium";
  if (!std::filesystem::exists(full)) GTEST_SKIP() << "full chromium is not installed";
  // The program's temporary directory is its own (private_tmp.cpp): nothing else writes there.
  // Below it, one whose path is too long for the socket the browser keeps in a profile there.
  const std::filesystem::path tmp = std::filesystem::temp_directory_path();
  const std::filesystem::path deep = tmp / std::string(60, 'd');
  std::filesystem::create_directory(deep);
  for (const std::filesystem::path& dir : {tmp, deep}) {
    ASSERT_EQ(::setenv("TMPDIR", dir.c_str(), 1), 0);
    const std::set<std::string> before = entries_of(dir);
    for (const bool kill_it : {false, true}) {
      BrowserPtr browser = launch_or_die(options_for(full));
      PageHandle page = new_page(browser);
      auto v = evaluate(browser, page.session, "document.readyState");
      ASSERT_TRUE(v) << v.error().to_string();
      const std::uint32_t pid = browser->pid();
      if (kill_it) {
        ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
      } else {
        block_on(browser->close());
      }
      browser.reset();
      EXPECT_TRUE(group_gone(pid)) << "kill=" << kill_it;
      EXPECT_EQ(entries_of(dir), before) << dir << " kill=" << kill_it;
      EXPECT_EQ(own_profiles_in("/tmp"), std::set<std::string>()) << dir << " kill=" << kill_it;
    }
  }
  ASSERT_EQ(::setenv("TMPDIR", tmp.c_str(), 1), 0);
  std::filesystem::remove(deep);
}

TEST(BrowserLifecycleTest, ALaunchThatNeverAnswersFailsWithLaunch) {
  // /bin/true exits at once without speaking the protocol.
  auto r = block_on(CdpBrowser::launch(options_for("/bin/true")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Launch);
  // It is waited for, so the error gives its exit status (it wrote nothing to quote).
  EXPECT_EQ(r.error().to_string(),
            "failed to launch chrome: chromium exited at start (exit status: 0)");
}

// The stand-in browser records every command it receives, so the order is exact.
TEST(SessionPreparationTest, APageSessionReceivesThePreparationInOrder) {
  std::string dir = (std::filesystem::temp_directory_path() / "session-record-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const TempDir owner{std::filesystem::path(dir)};
  const auto record = owner.path() / "record.txt";
  LaunchOptions options = options_for(TAMBERLIND_FAKE_CHROME);
  options.args = {"--fake-chrome-mode=cdp", "--fake-chrome-record=" + record.string()};
  BrowserPtr browser = launch_or_die(std::move(options));
  PageHandle page = new_page(browser);
  browser.reset();

  std::vector<std::string> on_session;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    Json cmd = Json::parse(line);
    if (cmd.value("sessionId", "") == page.session) on_session.push_back(cmd["method"]);
  }
  const std::vector<std::string> expected = {"Target.setAutoAttach",
                                             "Page.enable",
                                             "Runtime.enable",
                                             "Network.enable",
                                             "Page.setLifecycleEventsEnabled",
                                             "Runtime.runIfWaitingForDebugger"};
  EXPECT_EQ(on_session, expected);
}

}  // namespace
}  // namespace tamberlind::cdp
