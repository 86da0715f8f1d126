// Element waits and actions against real Chromium: polling until an element is ready, the last
// reason in time-outs, clicks at stable points through same- and cross-process iframes, filling,
// reading text and boxes, and calling a function with an element.
#include <gtest/gtest.h>

#include <signal.h>
#include <chrono>
#include <cstdint>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "cdp/page.hpp"
#include "page_fixture.hpp"

namespace tamberlind::cdp {
namespace {

using namespace std::chrono_literals;
using namespace test_support;
using runtime::Unit;

// Records every click on the page: the target's id and the point in the frame's viewport.
constexpr std::string_view kClickLog =
    "<script>window.clicks = []; addEventListener('click', e => clicks.push("
    "{id: e.target.id, x: e.clientX, y: e.clientY}), true);</script>";

// Counts the DOM look-ups made in the engine's world of the page's current document. Nothing but
// the selector engine runs in that world, so a count above zero shows that a wait is polling.
class LookupCounter {
 public:
  explicit LookupCounter(const CdpPage& page) : page_(page) {
    auto world = block_on(page.world(page.session_id(), page.target_id(), 0, 0, kWait));
    if (!world) throw std::runtime_error("world: " + world.error().to_string());
    world_ = std::move(*world);
    auto installed = block_on(page.eval_in(
        world_,
        "globalThis.lookups = 0; for (const proto of [Document.prototype, Element.prototype])"
        " for (const name of ['querySelector', 'querySelectorAll']) { const original ="
        " proto[name]; proto[name] = function (...args) { ++globalThis.lookups;"
        " return original.apply(this, args); }; }",
        true, kWait));
    if (!installed) throw std::runtime_error("counter: " + installed.error().to_string());
  }

  // Whether the engine has looked anything up, within the suite's patience.
  bool polled() const {
    return eventually([&] {
      auto n = block_on(page_.eval_in(world_, "globalThis.lookups", true, kWait));
      return n && n->value("value", 0) > 0;
    });
  }

 private:
  const CdpPage& page_;
  Scope world_;
};

class ElementTest : public PageSuite {
 protected:
  // Serves `html` at a fresh path and loads it.
  void load(std::string_view html, std::string_view host = "127.0.0.1") {
    const std::string path = "/doc" + std::to_string(++documents_);
    server_->put(path, std::string(html));
    auto loaded = block_on(page_->goto_url(server_->url_on(host, path), WaitUntil::Load, kWait));
    ASSERT_TRUE(loaded) << loaded.error().to_string();
  }
  // A path serving `html`, for iframes.
  std::string serve(std::string_view html) {
    const std::string path = "/doc" + std::to_string(++documents_);
    server_->put(path, std::string(html));
    return path;
  }
  Json eval(const std::string& expression) {
    auto v = block_on(page_->evaluate(expression, kWait));
    if (!v) ADD_FAILURE() << expression << ": " << v.error().to_string();
    return v ? std::move(*v) : Json();
  }
  // The display text of a failure, or "ok".
  template <class T>
  static std::string outcome(const Result<T>& r) {
    return r ? "ok" : r.error().to_string();
  }

  int documents_ = 0;
};

TEST_F(ElementTest, TimeOutsNameTheSelectorAndTheLastReason) {
  load("<button id=b>Save</button><p id=hidden style='display:none'>x</p>");
  struct Case {
    Selector selector;
    WaitMode mode;
    Duration timeout;
    std::string expected;
  };
  const Case cases[] = {
      {"#b", WaitMode::Visible, 0ms,
       "element #b not actionable: timeout after 0ms (last: never checked)"},
      {"#nothing", WaitMode::Attached, kFail,
       "element #nothing not actionable: timeout after 2000ms (last: no element matches selector)"},
      // A misspelt role is a valid selector that never matches.
      {"role=buton", WaitMode::Visible, kFail,
       "element role=buton not actionable: timeout after 2000ms (last: no element matches "
       "selector)"},
      {"#hidden", WaitMode::Visible, kFail,
       "element #hidden not actionable: timeout after 2000ms (last: hidden)"},
      {Selector({"iframe#f"}, "#x"), WaitMode::Attached, kFail,
       "element iframe#f >> #x not actionable: timeout after 2000ms (last: no iframe matches "
       "iframe#f)"},
  };
  for (const Case& c : cases) {
    auto r = block_on(page_->wait_element(c.selector, c.mode, c.timeout));
    ASSERT_FALSE(r) << c.selector.display();
    EXPECT_EQ(r.error().kind(), ErrorKind::NotActionable);
    EXPECT_EQ(r.error().to_string(), c.expected);
  }
}

TEST_F(ElementTest, SelectorTextReachesTheEngineIntact) {
  // Quotes, backslashes and markup in a selector survive the trip into the page's script.
  load(R"(<meta charset=utf-8><p>a "b"</p><p>back\slash</p><p>&lt;/script&gt; ✓</p>)");
  struct Case {
    const char* selector;
    const char* text;
  };
  const Case cases[] = {
      {R"(text="a \"b\"")", R"(a "b")"},
      {R"(text="back\\slash")", R"(back\slash)"},
      {"text=</script> ✓", "</script> ✓"},
      {R"(p >> text="A \"B\""i)", R"(a "b")"},
  };
  for (const Case& c : cases) {
    auto text = block_on(page_->text_content(c.selector, kWait));
    ASSERT_TRUE(text) << c.selector << ": " << text.error().to_string();
    EXPECT_EQ(*text, std::optional<std::string>(c.text)) << c.selector;
  }
}

TEST_F(ElementTest, InvalidSelectorsEndTheWaitAtOnce) {
  load("<iframe id=f srcdoc='<p>x</p>'></iframe>");
  // With a long limit, a time-out would name its last reason; these fail on the first poll.
  struct Case {
    Selector selector;
    std::string prefix;
  };
  const Case cases[] = {
      {"role=button[name=Save]",
       "element role=button[name=Save] not actionable: invalid selector: "},
      {"css=p[", "element css=p[ not actionable: invalid selector: "},
      {Selector({"iframe["}, "p"), "element iframe[ not actionable: invalid frame selector: "},
  };
  for (const Case& c : cases) {
    auto r = block_on(page_->wait_element(c.selector, WaitMode::Attached, kWait));
    ASSERT_FALSE(r) << c.selector.display();
    EXPECT_EQ(r.error().kind(), ErrorKind::NotActionable);
    EXPECT_EQ(r.error().to_string().rfind(c.prefix, 0), 0u) << r.error().to_string();
    EXPECT_EQ(r.error().to_string().find("evaluate threw"), std::string::npos);
  }
}

TEST_F(ElementTest, AnElementThatAppearsLaterIsFound) {
  load(
      "<script>setTimeout(() => document.body.insertAdjacentHTML('beforeend',"
      " '<p id=late>here</p>'), 300)</script>");
  auto found = block_on(page_->wait_for_selector("#late", kWait));
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(*found, (Json{{"ok", true}, {"text", "here"}}));
}

TEST_F(ElementTest, AWaitSurvivesANavigationAndFindsTheElementInTheNewDocument) {
  load("<p>first</p>");
  const std::string next = serve("<p id=there>second</p>");
  LookupCounter lookups(*page_);
  auto waiting = runtime::start_future(page_->text_content("#there", kWait));
  ASSERT_TRUE(lookups.polled());
  ASSERT_EQ(waiting.wait_for(0s), std::future_status::timeout);  // searched, and still waiting
  auto navigated = block_on(page_->goto_url(server_->url(next), WaitUntil::Load, kWait));
  ASSERT_TRUE(navigated) << navigated.error().to_string();
  auto text = waiting.get();
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text, std::optional<std::string>("second"));
}

TEST_F(ElementTest, ClickHitsTheCentreOnceItStopsMoving) {
  load(std::string(kClickLog) +
       "<button id=b style='position:absolute; left:100px; top:50px; width:80px;"
       " height:40px'>Go</button>"
       "<button id=m style='position:absolute; left:0; top:200px; width:60px;"
       " height:30px; animation: slide 60s linear'>Move</button>"
       // An animation moves it by the clock, however seldom a starved page runs its timers.
       "<style>@keyframes slide {to {left: 6000px}}</style>");
  ASSERT_TRUE(block_on(page_->click("#b", kWait)));
  EXPECT_EQ(eval("clicks"), (Json::parse(R"([{"id":"b","x":140,"y":70}])")));

  auto moving = block_on(page_->click("#m", kFail));
  ASSERT_FALSE(moving);
  EXPECT_EQ(moving.error().to_string(),
            "element #m not actionable: timeout after 2000ms (last: still moving)");
  eval("m.style.animationPlayState = 'paused'");
  ASSERT_TRUE(block_on(page_->click("#m", kWait)));
  EXPECT_EQ(eval("clicks.length"), 2);
  EXPECT_EQ(eval("clicks[1].id"), "m");
}

TEST_F(ElementTest, AClickWaitsInThePageUntilTheElementKeepsStill) {
  // The button slides for 300 ms after `start()`, then stops; the click must land after that,
  // at the final centre.
  load(std::string(kClickLog) +
       "<button id=m style='position:absolute; left:0; top:100px; width:60px; height:30px'>M"
       "</button><button id=spin style='position:absolute; left:0; top:200px; width:60px;"
       " height:30px; animation: slide 1s linear infinite'>S</button>"
       "<style>@keyframes slide { to { transform: translateX(300px) } }</style>"
       "<script>window.start = () => { const t0 = performance.now(); const step = () => {"
       " const t = performance.now() - t0; m.style.left = Math.min(t, 300) + 'px';"
       " if (t < 300) requestAnimationFrame(step); else window.stoppedAt = performance.now(); };"
       " step(); };"
       " addEventListener('click', () => window.clickedAt = performance.now(), true);</script>");
  eval("start()");
  ASSERT_TRUE(block_on(page_->click("#m", kWait)));
  EXPECT_EQ(eval("clicks"), (Json::parse(R"([{"id":"m","x":330,"y":115}])")));
  EXPECT_EQ(eval("clickedAt >= stoppedAt"), true);

  // A CSS animation that never ends keeps the element moving.
  auto spinning = block_on(page_->click("#spin", kFail));
  ASSERT_FALSE(spinning);
  EXPECT_EQ(spinning.error().to_string(),
            "element #spin not actionable: timeout after 2000ms (last: still moving)");
  EXPECT_EQ(eval("clicks.length"), 1);
}

TEST_F(ElementTest, APageThatRendersNoFramesStillClicksAndFills) {
  load(std::string(kClickLog) + "<button id=b>Go</button><input id=t>");
  // A minimised window's page is hidden: it runs no animation frames at all.
  auto window = block_on(page_->browser()->call(
      "Browser.getWindowForTarget", Json{{"targetId", page_->target_id()}}, std::nullopt, kWait));
  ASSERT_TRUE(window) << window.error().to_string();
  auto minimised = block_on(page_->browser()->call(
      "Browser.setWindowBounds",
      Json{{"windowId", (*window)["windowId"]}, {"bounds", Json{{"windowState", "minimized"}}}},
      std::nullopt, kWait));
  ASSERT_TRUE(minimised) << minimised.error().to_string();
  ASSERT_EQ(eval("document.visibilityState"), "hidden");
  eval("window.painted = 0; requestAnimationFrame(() => painted++)");

  ASSERT_TRUE(block_on(page_->click("#b", kWait)));
  ASSERT_TRUE(block_on(page_->fill("#t", "typed", kWait)));
  EXPECT_EQ(eval("clicks.map(c => c.id)"), (Json::parse(R"(["b"])")));
  EXPECT_EQ(eval("t.value"), "typed");
  EXPECT_EQ(eval("painted"), 0);
}

TEST_F(ElementTest, ClicksReachButtonsInsideFramesAtTheFramesOffset) {
  // A bordered, padded iframe: the button's page position is its frame position plus the
  // frame's content-box corner.
  const std::string inner =
      serve(std::string(kClickLog) +
            "<style>body{margin:0}</style><button id=b style='position:"
            "absolute; left:10px; top:20px; width:40px; height:20px'>In</button>");
  const std::string frame =
      "<style>body{margin:0}</style><iframe id=f style='position:absolute; left:30px; top:40px;"
      " border:3px solid; padding:5px; width:200px; height:100px' src='";
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    load(frame + server_->url_on(host, inner) + "'></iframe><div id=d>not a frame</div>");
    if (std::string_view(host) == "localhost") {
      // Another site: the frame is a target of its own, with its own session.
      std::optional<std::string> session;
      for (int i = 0; i < 100 && !session; ++i) {
        for (const auto& s : browser_->sessions_in_context(page_->context_id())) {
          if (s != page_->session_id()) session = s;
        }
        if (!session) std::this_thread::sleep_for(20ms);
      }
      ASSERT_TRUE(session) << "the cross-site frame got no session of its own";
    }
    const Selector button({"iframe#f"}, "#b");
    auto box = block_on(page_->bounding_box(button, kWait));
    ASSERT_TRUE(box) << box.error().to_string();
    EXPECT_EQ(*box, (Json{{"x", 48.0}, {"y", 68.0}, {"width", 40.0}, {"height", 20.0}}));

    ASSERT_TRUE(block_on(page_->click(button, kWait)));
    auto clicks =
        block_on(page_->evaluate_on(Selector({"iframe#f"}, "body"),
                                    "() => JSON.stringify(window.clicks)", std::nullopt, kWait));
    ASSERT_TRUE(clicks) << clicks.error().to_string();
    EXPECT_EQ(*clicks, R"([{"id":"b","x":30,"y":30}])");

    auto not_frame = block_on(page_->click(Selector({"div#d"}, "#b"), kFail));
    ASSERT_FALSE(not_frame);
    EXPECT_EQ(not_frame.error().to_string(),
              "element div#d >> #b not actionable: timeout after 2000ms (last: div#d is not an "
              "iframe, or has not loaded)");

    eval(
        "document.body.insertAdjacentHTML('beforeend', '<div id=overlay style=\"position:"
        "absolute; left:0; top:0; width:400px; height:300px\"></div>')");
    auto covered = block_on(page_->click(button, kFail));
    ASSERT_FALSE(covered);
    EXPECT_EQ(covered.error().to_string(),
              "element iframe#f >> #b not actionable: timeout after 2000ms (last: obscured by "
              "<div#overlay> over iframe#f)");
  }
}

TEST_F(ElementTest, FillTypesIntoTextFieldsAndRefusesOthers) {
  load(
      "<input id=t value=old><textarea id=a>old</textarea><div id=e contenteditable>old</div>"
      "<input id=c type=checkbox><input id=r readonly value=fixed>"
      "<script>window.events = []; for (const n of ['input', 'change'])"
      " addEventListener(n, e => events.push(n + ':' + e.target.id), true);</script>");
  for (const char* id : {"#t", "#a"}) {
    auto filled = block_on(page_->fill(id, "new ✓", kWait));
    ASSERT_TRUE(filled) << id << ": " << filled.error().to_string();
    EXPECT_EQ(eval(std::string("document.querySelector('") + id + "').value"), "new ✓");
  }
  ASSERT_TRUE(block_on(page_->fill("#e", "typed", kWait)));
  EXPECT_EQ(eval("e.textContent"), "typed");
  EXPECT_EQ(eval("events.includes('input:t') && events.includes('change:t')"), true);

  struct Case {
    const char* selector;
    const char* reason;
  };
  const Case refused[] = {
      {"#c", "not an <input>, <textarea> or contenteditable element"},
      {"#r", "element is read-only"},
  };
  for (const Case& c : refused) {
    auto r = block_on(page_->fill(c.selector, "x", kWait));
    ASSERT_FALSE(r) << c.selector;
    EXPECT_EQ(r.error().to_string(),
              std::string("element ") + c.selector + " not actionable: " + c.reason);
  }
  EXPECT_EQ(eval("r.value"), "fixed");
}

TEST_F(ElementTest, FillFocusesTheFieldWithoutAPointer) {
  // Typing needs no pointer: a field under a transparent overlay or in an endless animation is
  // filled without a click, and a disabled one is waited for.
  load(std::string(kClickLog) +
       "<input id=under style='position:absolute; left:0; top:0'><div style='position:absolute;"
       " left:0; top:0; width:300px; height:60px'></div><input id=spin style='position:absolute;"
       " top:100px; animation: slide 1s linear infinite'><input id=off disabled>"
       "<style>@keyframes slide { to { transform: translateX(300px) } }</style>");
  for (const char* id : {"#under", "#spin"}) {
    auto filled = block_on(page_->fill(id, "typed", kWait));
    ASSERT_TRUE(filled) << id << ": " << filled.error().to_string();
    EXPECT_EQ(eval(std::string("document.querySelector('") + id + "').value"), "typed");
  }
  EXPECT_EQ(eval("clicks.length"), 0);
  auto disabled = block_on(page_->fill("#off", "x", kFail));
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().to_string(),
            "element #off not actionable: timeout after 2000ms (last: disabled)");
}

TEST_F(ElementTest, ConcurrentActionsOnOnePageEachLandWhole) {
  // Each button counts its own clicks; each field keeps what was typed into it. They lie far
  // apart, so every action scrolls the page to its element.
  std::string html =
      "<style>button, input {display:block; margin:4px 4px 1500px}</style>"
      "<script>window.counts = {};</script>";
  for (int i = 0; i < 5; ++i) {
    const std::string n = std::to_string(i);
    html += "<button id=b" + n + " onclick='counts[this.id] = (counts[this.id] || 0) + 1'>" + n +
            "</button><input id=f" + n + " value=old" + n + ">";
  }
  load(html);
  std::vector<std::future<Result<Unit>>> running;
  for (int i = 0; i < 5; ++i) {
    running.push_back(runtime::start_future(page_->click("#b" + std::to_string(i), kWait)));
  }
  for (auto& r : running) {
    auto done = r.get();
    EXPECT_TRUE(done) << done.error().to_string();
  }
  EXPECT_EQ(eval("counts"), (Json{{"b0", 1}, {"b1", 1}, {"b2", 1}, {"b3", 1}, {"b4", 1}}));

  running.clear();
  for (int i = 0; i < 5; ++i) {
    const std::string n = std::to_string(i);
    running.push_back(runtime::start_future(page_->fill("#f" + n, "value " + n, kWait)));
    // A click at the same time must not steal the focus a fill is typing into.
    running.push_back(runtime::start_future(page_->click("#b" + n, kWait)));
  }
  for (auto& r : running) {
    auto done = r.get();
    EXPECT_TRUE(done) << done.error().to_string();
  }
  EXPECT_EQ(eval("[0, 1, 2, 3, 4].map(i => document.querySelector('#f' + i).value)"),
            (Json{"value 0", "value 1", "value 2", "value 3", "value 4"}));
  EXPECT_EQ(eval("counts"), (Json{{"b0", 2}, {"b1", 2}, {"b2", 2}, {"b3", 2}, {"b4", 2}}));
}

TEST_F(ElementTest, ClicksWaitForThePagesInputLockAndPlainWaitsDoNot) {
  load("<button id=b onclick='window.clicked = true'>Go</button>");
  auto held = block_on(page_->input_lock()->lock());
  ASSERT_TRUE(block_on(page_->wait_for_selector("#b", kWait)));
  auto blocked = block_on(page_->click("#b", 2s));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().to_string(),
            "element #b not actionable: timeout after 2000ms (last: another action is sending "
            "input to the page)");
  auto waiting = runtime::start_future(page_->click("#b", kWait));
  held.unlock();
  auto clicked = waiting.get();
  ASSERT_TRUE(clicked) << clicked.error().to_string();
  EXPECT_EQ(eval("window.clicked"), true);
}

TEST_F(ElementTest, AClickWaitingBelowTheFoldDoesNotScrollAnotherClickAway) {
  // The low button is covered, so its click scrolls down to it on every poll; meanwhile each
  // click on the top button scrolls back up and must land on it.
  load(
      "<style>button{display:block}</style>"
      "<button id=top onclick='window.top_clicks = (window.top_clicks || 0) + 1'>top</button>"
      "<div style='height:3000px'></div>"
      "<button id=low onclick='window.low_clicked = true'>low</button>"
      "<div id=cover style='position:absolute; top:3000px; left:0; width:300px; height:200px'>"
      "</div>");
  auto waiting = runtime::start_future(page_->click("#low", kWait));
  for (int i = 0; i < 20; ++i) {
    auto clicked = block_on(page_->click("#top", kWait));
    ASSERT_TRUE(clicked) << clicked.error().to_string();
  }
  EXPECT_EQ(eval("window.top_clicks"), 20);
  eval("cover.remove()");
  auto low = waiting.get();
  ASSERT_TRUE(low) << low.error().to_string();
  EXPECT_EQ(eval("window.low_clicked"), true);
}

TEST_F(ElementTest, TextAndBoxesOfElements) {
  load(
      "<style>body{margin:0}</style><p id=p style='position:absolute; left:5px; top:7px;"
      " width:50px; height:10px; margin:0'>some <b>text</b></p>"
      "<p id=v style='visibility:hidden'>secret</p>");
  auto text = block_on(page_->text_content("#p", kWait));
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text, std::optional<std::string>("some text"));
  // Attached is enough for text; a hidden element still has it.
  auto hidden_text = block_on(page_->text_content("#v", kWait));
  ASSERT_TRUE(hidden_text);
  EXPECT_EQ(*hidden_text, std::optional<std::string>("secret"));

  auto box = block_on(page_->bounding_box("#p", kWait));
  ASSERT_TRUE(box) << box.error().to_string();
  EXPECT_EQ(*box, (Json{{"x", 5.0}, {"y", 7.0}, {"width", 50.0}, {"height", 10.0}}));
  // Not visible: nothing, on the first poll rather than after the limit.
  auto none = block_on(page_->bounding_box("#v", kWait));
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_EQ(*none, std::nullopt);
}

TEST_F(ElementTest, EvaluateOnCallsTheFunctionWithTheElementInThePagesWorld) {
  load("<p id=p data-n=4>x</p><script>window.pageGlobal = 'visible'</script>");
  struct Case {
    const char* function;
    std::optional<Json> arg;
    Json expected;
  };
  const Case cases[] = {
      {"(el, k) => Number(el.dataset.n) * k", Json(10), Json(40)},
      {"function () { return this.id }", std::nullopt, Json("p")},
      {"el => window.pageGlobal", std::nullopt, Json("visible")},
      {"async el => { await new Promise(r => setTimeout(r, 20)); return [el.tagName] }",
       std::nullopt, Json::parse(R"(["P"])")},
      {"() => undefined", std::nullopt, Json()},
  };
  for (const Case& c : cases) {
    auto r = block_on(page_->evaluate_on("#p", c.function, c.arg, kWait));
    ASSERT_TRUE(r) << c.function << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.expected) << c.function;
  }
  auto thrown =
      block_on(page_->evaluate_on("#p", "() => { throw new Error('nope') }", std::nullopt, kWait));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().kind(), ErrorKind::EvaluateThrew);
  EXPECT_NE(thrown.error().to_string().find("nope"), std::string::npos);
  auto missing = block_on(page_->evaluate_on("#gone", "el => 1", std::nullopt, kFail));
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().to_string(),
      "element #gone not actionable: timeout after 2000ms (last: no element matches selector)");
}

// The width and height in a PNG's header.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
  const auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(png.at(at + i));
    return v;
  };
  return {be32(16), be32(20)};
}

TEST_F(ElementTest, ElementScreenshotsShowTheElementWhereverItIs) {
  load(
      "<style>body{margin:0} div{position:absolute; width:120px; height:30px}</style>"
      "<div id=top style='top:10px; background:rgb(200,0,0)'></div>"
      "<div id=below style='top:3000px; background:rgb(200,0,0)'></div>"
      "<div id=blue style='top:60px; background:rgb(0,0,200)'></div>"
      "<div id=grow style='top:100px; background:green; animation: grow 60s linear'></div>"
      // An animation grows it by the clock, however seldom a starved page runs its timers.
      "<style>@keyframes grow {from {width: 10px} to {width: 6010px}}</style>");
  auto top = block_on(page_->element_screenshot("#top", kWait));
  ASSERT_TRUE(top) << top.error().to_string();
  EXPECT_EQ(png_size(*top), (std::pair<std::uint32_t, std::uint32_t>(120, 30)));
  // Scrolled into view and clipped in document coordinates: the same pixels as the element at
  // the top, and not those of another colour.
  auto below = block_on(page_->element_screenshot("#below", kWait));
  ASSERT_TRUE(below) << below.error().to_string();
  EXPECT_EQ(*below, *top);
  auto blue = block_on(page_->element_screenshot("#blue", kWait));
  ASSERT_TRUE(blue) << blue.error().to_string();
  EXPECT_NE(*blue, *top);

  auto growing = block_on(page_->element_screenshot("#grow", kFail));
  ASSERT_FALSE(growing);
  EXPECT_EQ(growing.error().to_string(),
            "element #grow not actionable: timeout after 2000ms (last: still moving)");
}

TEST(ElementDeadBrowserTest, AWaitEndsWhenTheBrowserIsGone) {
  auto browser = launch_or_die();
  auto page = open_page(browser);
  LookupCounter lookups(*page);
  auto waiting = runtime::start_future(page->wait_for_selector("#never", kWait));
  ASSERT_TRUE(lookups.polled());
  ASSERT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  ASSERT_EQ(::kill(static_cast<pid_t>(browser->pid()), SIGKILL), 0);
  auto r = waiting.get();
  ASSERT_FALSE(r);
  // A poll in flight fails with the closed connection, a later one with the exited browser.
  EXPECT_TRUE(r.error().kind() == ErrorKind::BrowserExited ||
              r.error().kind() == ErrorKind::DevTools)
      << r.error().to_string();
  block_on(browser->close());
}

}  // namespace
}  // namespace tamberlind::cdp
