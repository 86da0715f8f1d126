// The in-page selector engine against real Chromium: grammar and matching, roles and accessible
// names, and the action modes. Each test writes a small fixture into a blank page and evaluates
// the engine there, the way the page driver does on every poll.
#include "cdp/page.hpp"

#include <gtest/gtest.h>

#include "chromium.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

namespace tamberlind::cdp {
namespace {

using namespace std::chrono_literals;
using runtime::block_on;
using BrowserPtr = std::shared_ptr<CdpBrowser>;

// Upper bound for each wait on the browser: creating a page, attaching its session and running one
// evaluation.
constexpr Duration kWait = 10s;

using testing::chromium_path;

// The macro expands to a string literal holding the path, which is why it can be joined to the
// error text at compile time.
std::string read_engine() {
  std::ifstream in(TAMBERLIND_SELECTOR_ENGINE_JS);
  if (!in) throw std::runtime_error("cannot read " TAMBERLIND_SELECTOR_ENGINE_JS);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A dumped JSON string also works as a JavaScript string literal, with quotes, backslashes and
// newlines escaped. That lets HTML, selectors and even the engine source be spliced into an
// expression: text="Save" becomes "text=\"Save\"".
std::string js(const std::string& s) {
  return Json(s).dump();
}

// The browser and the engine source are shared by the whole suite, because launching is slow. Each
// test gets its own context and page, so DOM changes and page globals left by one test cannot
// reach the next.
class SelectorEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The source is read before the launch, so an unreadable engine file fails the suite before a
    // browser process exists.
    engine_ = new std::string(read_engine());
    LaunchOptions options;
    options.executable = chromium_path();
    options.no_sandbox = true;  // the tests run as root
    auto browser = block_on(CdpBrowser::launch(std::move(options)));
    if (!browser) throw std::runtime_error("launch: " + browser.error().to_string());
    browser_ = std::move(*browser);
  }
  static void TearDownTestSuite() {
    // The browser is closed while the shared pointer still holds it; only then is the reference
    // dropped.
    block_on(browser_->close());
    browser_.reset();
    delete engine_;
  }
  // Each step needs the id produced by the one before: context, then page target, then session. A
  // failed ASSERT ends SetUp early, and GoogleTest then skips the test body but still calls
  // TearDown.
  void SetUp() override {
    auto context = block_on(browser_->create_context(std::nullopt));
    ASSERT_TRUE(context) << context.error().to_string();
    auto target = block_on(browser_->create_page(*context, kWait));
    ASSERT_TRUE(target) << target.error().to_string();
    auto session = block_on(browser_->wait_for_session(*target, kWait));
    ASSERT_TRUE(session) << session.error().to_string();
    page_ = std::make_unique<CdpPage>(browser_, *context, *target, *session);
  }
  void TearDown() override {
    // page_ is null when SetUp stopped before its last line, and then there is no page to take a
    // context id from.
    if (page_) {
      EXPECT_TRUE(block_on(browser_->dispose_context(page_->context_id())));
    }
  }

  // Throws instead of returning an error, so a script that fails ends the test with its message.
  // The expression is cut to 200 characters because those built by call() contain the whole engine
  // source.
  Json eval(const std::string& expression) {
    auto r = block_on(page_->evaluate(expression, kWait));
    if (!r) throw std::runtime_error(expression.substr(0, 200) + ": " + r.error().to_string());
    return *r;
  }
  // The trailing 0 becomes the result of the evaluation, in place of the assigned HTML string.
  // Scripts inserted through innerHTML do not run, so a fixture may contain a script element as
  // plain content.
  void body(const std::string& html) { eval("document.body.innerHTML = " + js(html) + "; 0"); }
  // The engine source is a function expression. Parentheses around it allow it to be called on the
  // spot with the selector and the mode, so nothing has to be installed in the page first.
  std::string call(const std::string& sel, const std::string& mode) {
    return "(" + *engine_ + ")(" + js(sel) + ", " + js(mode) + ")";
  }
  // The engine's result record for a mode.
  Json run(const std::string& sel, const std::string& mode) { return eval(call(sel, mode)); }
  // Which element the selector finds: its id (or tag name when it has none), "none", or the
  // failure reason.
  std::string which(const std::string& sel) {
    // In "element" mode a match is the DOM node itself, while a failure is a record with a reason;
    // nodeType tells them apart. The node is reduced to a string inside the page, so no DOM object
    // has to be passed back.
    Json v = eval("(() => { const r = " + call(sel, "element") +
                  "; if (r && r.nodeType) return r.id || r.tagName.toLowerCase();"
                  " return r.reason === 'no element matches selector' ? 'none' : r.reason; })()");
    // A result that is not a string is dumped as JSON, so it appears in the failed comparison
    // instead of throwing.
    return v.is_string() ? v.get<std::string>() : v.dump();
  }
  // Reduces a result record to one comparable string: "ok" on success, otherwise the reason, or
  // "?" if the record carries none.
  std::string reason(const std::string& sel, const std::string& mode) {
    Json v = run(sel, mode);
    if (v.value("ok", false)) return "ok";
    return v.value("reason", std::string("?"));
  }

  static BrowserPtr browser_;
  static std::string* engine_;
  std::unique_ptr<CdpPage> page_;
};

BrowserPtr SelectorEngineTest::browser_;
std::string* SelectorEngineTest::engine_ = nullptr;

struct Case {
  std::string selector;
  std::string expected;  // id, "none", or a reason
};

// Uses EXPECT, so one wrong selector does not hide the rest of the table, and prints the selector
// because all cases share this source line.
void expect_cases(const std::vector<Case>& cases,
                  const std::function<std::string(const std::string&)>& find) {
  for (const auto& c : cases) EXPECT_EQ(find(c.selector), c.expected) << c.selector;
}

// ---- Grammar and matching --------------------------------------------------------------------

TEST_F(SelectorEngineTest, GrammarAndTextMatching) {
  body(R"(
    <button id="save" title="a >> b">Save changes</button>
    <div id="outer"><p id="hello">Hello</p></div>
    <div id="whole">Hello <b>world</b></div>
    <form id="f"><input id="send" type="submit" value="Send"></form>
    <div id="hi">Hi</div>
    <span id="quoted">'Foo'</span>
    <div id="sc">Label<script>var x = "Label";</script></div>
    <input id="ph" placeholder="  Your   name ">
    <div id="tid" data-testid="submit">T</div>
  )");
  // Unquoted text ignores case and may match a part; quoted text must equal the whole, case
  // included. So text="Save" misses "Save changes", while the i suffix in text="save"i goes back
  // to loose matching. testid= is stricter and respects case even without quotes. A >> inside a
  // quoted CSS value does not split the chain.
  std::vector<Case> cases = {
      {"button", "save"},
      {"css=button", "save"},
      {R"(css=[title="a >> b"])", "save"},
      {"[title='a >> b']", "save"},
      {"text=Save", "save"},
      {"text=save CHANGES", "save"},
      {R"(text="Save")", "none"},
      {R"(text="save"i)", "save"},
      {R"(text="Save changes")", "save"},
      {"text=Hello", "hello"},             // deepest match, not the div
      {R"(text="Hello world")", "whole"},  // whole normalised text
      {"text=Send", "send"},               // input buttons by value
      {"div >> text=Hi", "hi"},            // the chain's root itself can match
      {"text='Foo'", "quoted"},            // single quotes are literal text
      {"text=Label", "sc"},                // the script child is not searched
      {"placeholder=your name", "ph"},
      {R"(placeholder="Your name")", "ph"},
      {R"(placeholder="your name")", "none"},
      {"testid=submit", "tid"},
      {R"(testid="submit")", "tid"},
      {"testid=Submit", "none"},
      {"#f >> text=Send", "send"},
  };
  expect_cases(cases, [this](const std::string& s) { return which(s); });
}

TEST_F(SelectorEngineTest, NthHasTextAndChains) {
  body(R"(
    <ul class="l" id="l1"><li id="a">Alpha</li><li id="b">Bravo</li>
      <li id="c"><div class="l" id="inner"><span id="s">B inner</span></div>Charlie</li></ul>
    <ul class="l" id="l2"><li id="d">Delta <input type="button" value="go"></li></ul>
  )");
  // The li elements in document order are a, b, c, d, so nth=3 and nth=-1 both give d, and nth=-5
  // is out of range. Quoted has-text= respects case but still matches a part, unlike quoted text=:
  // "B" finds "Bravo", while "b" finds nothing.
  std::vector<Case> cases = {
      {"li >> nth=0", "a"},
      {"li >> nth=-1", "d"},
      {"li >> nth=3", "d"},
      {"li >> nth=99", "none"},
      {"li >> nth=-5", "none"},
      {"nth=0", "invalid selector: nth= needs a selector before it"},
      {"has-text=B", "invalid selector: has-text= needs a selector before it"},
      {"li >> nth=1.5", "invalid selector: nth= expects an integer, got 1.5"},
      {"li >> nth=x", "invalid selector: nth= expects an integer, got x"},
      {R"(li >> has-text="B")", "b"},  // exact: "Bravo" is the first to contain "B"
      {"li >> has-text=b", "b"},
      {R"(li >> has-text="go")", "d"},  // input buttons count in shown text
      {"li >> has-text=nothing", "none"},
      // `.l >> span` finds the span through both #l1 and #inner; it must appear once.
      {".l >> span >> nth=0", "s"},
      {".l >> span >> nth=1", "none"},
      {".l >> li >> nth=-1", "d"},
      {".l >> li >> nth=2", "c"},
      {"#l2 >> li", "d"},
      {R"(li >> has-text="b")", "none"},  // exact is case-sensitive
  };
  expect_cases(cases, [this](const std::string& s) { return which(s); });
  // A trailing `>>` leaves an empty CSS part, which the browser rejects.
  EXPECT_EQ(which("li >>").rfind("invalid selector: ", 0), 0u) << which("li >>");
}

// A selector that cannot be parsed will not improve with time, so its record is marked fatal. A
// missing element may still appear on a later poll, so its record has no such key.
TEST_F(SelectorEngineTest, InvalidSelectorsAreFatal) {
  body("<div id=x>x</div>");
  // The cases are broken CSS, a role name without quotes, one in single quotes, an unclosed quote
  // and a bad escape.
  for (std::string sel : {"div[", "role=button[name=Save]", "role=button[name='Save']",
                          R"(testid="bad)", R"(text="a\q")"}) {
    Json v = run(sel, "attached");
    // The default passed to value() is the opposite of what is expected, so a record that lacks
    // the key fails the check too.
    EXPECT_EQ(v.value("ok", true), false) << sel;
    EXPECT_EQ(v.value("fatal", false), true) << sel;
    EXPECT_EQ(v.value("reason", std::string()).rfind("invalid selector: ", 0), 0u)
        << sel << ": " << v.dump();
  }
  // The adjacent raw strings join into one message, which ends by echoing the part of the selector
  // after "role=".
  EXPECT_EQ(reason("role=button[name=Save]", "attached"),
            R"(invalid selector: expected role=button or role=button[name="Save"], got )"
            R"(button[name=Save])");
  // A missing element is not fatal.
  Json missing = run("#nope", "attached");
  // which() compares against this exact wording to report "none", so the two must change together.
  EXPECT_EQ(missing.value("reason", std::string()), "no element matches selector");
  EXPECT_FALSE(missing.contains("fatal"));
}

// ---- Roles and accessible names --------------------------------------------------------------

TEST_F(SelectorEngineTest, ImplicitRoles) {
  body(R"(
    <a id="link" href="#">l</a><a id="anchor">no href</a>
    <input id="sub" type="submit"><input id="img-in" type="image" alt="i">
    <input id="chk" type="checkbox"><input id="rad" type="radio"><input id="rng" type="range">
    <input id="num" type="number"><input id="srch" type="search"><input id="combo" list="dl">
    <input id="txt"><input id="pwd" type="password"><textarea id="ta"></textarea>
    <select id="sel"></select><select id="lb" size="3"><option id="opt">o</option></select>
    <h3 id="h">Head</h3><img id="pres" alt="" src="data:,"><img id="im" width="5" height="5">
    <nav id="nav">n</nav><hr id="hr"><progress id="pr"></progress><fieldset id="fs">f</fieldset>
    <summary id="sum">s</summary><div id="divb" role=" Button  tab">d</div>
    <table id="tbl"><tr id="tr"><th id="th">h</th><td id="td">c</td></tr></table>
  )");
  // A case without nth checks the first match in document order. Four elements have the button
  // role, so they are told apart by index: sub, img-in, sum, divb. The role attribute " Button
  // tab" on the last one counts as button, which shows that case and extra spaces are ignored.
  std::vector<Case> cases = {
      {"role=link", "link"},
      {"role=checkbox", "chk"},
      {"role=radio", "rad"},
      {"role=slider", "rng"},
      {"role=spinbutton", "num"},
      {"role=searchbox", "srch"},
      {"role=combobox", "combo"},
      {"role=textbox", "txt"},
      {"role=listbox", "lb"},
      {"role=heading", "h"},
      {"role=presentation", "pres"},
      {"role=img", "im"},
      {"role=option", "opt"},
      {"role=navigation", "nav"},
      {"role=separator", "hr"},
      {"role=progressbar", "pr"},
      {"role=group", "fs"},
      {"role=table", "tbl"},
      {"role=row", "tr"},
      {"role=columnheader", "th"},
      {"role=cell", "td"},
      {"role=tab", "none"},  // only the first role token counts
      {"role=BUTTON >> nth=0", "sub"},
      {"role=button >> nth=1", "img-in"},
      {"role=button >> nth=2", "sum"},
      {"role=button >> nth=3", "divb"},
      {"role=buton", "none"},
  };
  expect_cases(cases, [this](const std::string& s) { return which(s); });
  // The select without size is a combobox too; the anchor without href and the password field
  // have no role at all.
  EXPECT_EQ(which("role=combobox >> nth=1"), "sel");
  // The password field sits between #txt and #ta in the fixture. If it had the textbox role it
  // would take index 1, and #ta would move to index 2.
  EXPECT_EQ(which("role=textbox >> nth=1"), "ta");
  EXPECT_EQ(which("role=textbox >> nth=2"), "none");
}

TEST_F(SelectorEngineTest, HiddenElementsHaveNoRole) {
  body(R"(
    <div aria-hidden="true"><button id="ah">a</button></div>
    <button id="vh" style="visibility:hidden">v</button>
    <button id="dn" style="display:none">d</button>
    <button id="op" style="opacity:0">o</button>
  )");
  // #op comes last in the fixture, so finding it first proves that the other three were skipped.
  // An aria-hidden ancestor, visibility:hidden and display:none each remove the role; zero opacity
  // does not.
  EXPECT_EQ(which("role=button"), "op");
  EXPECT_EQ(which("role=button >> nth=1"), "none");
}

TEST_F(SelectorEngineTest, AccessibleNames) {
  body(R"(
    <button id="icon"><img alt="Save"></button>
    <input id="nosub" type="submit"><input id="noval" type="button">
    <h2 id="intro">Intro <span aria-hidden="true">#</span></h2>
    <span id="a">First</span>
    <button id="by" aria-labelledby="a b" aria-label="ignored">x</button>
    <label for="e">Email address</label><input id="e" placeholder="ph">
    <button id="al" aria-label="  Close   dialog ">X</button>
    <input id="ph" type="text" placeholder="Search here">
    <input id="tt" title="Tip">
    <button id="hid">Visible <span style="display:none">Gone</span></button>
  )");
  // Names ignore case unless the s suffix is given, the reverse of text=, where quotes alone make
  // case count. #by is labelled by "a b", but no element has the id b, so its name is just
  // "First", and its aria-label is not used. #nosub has no value and takes the name "Submit".
  std::vector<Case> cases = {
      {R"(role=button[name="save"])", "icon"},
      {R"(role=button[name="save"s])", "none"},
      {R"(role=button[name="Save"s])", "icon"},
      {R"(role=button[name="Submit"s])", "nosub"},
      {R"(role=button[name="x"])", "none"},  // #by's content is "x", but its name is "First"
      {R"(role=heading[name="Intro"s])", "intro"},
      {R"(role=button[name="First"s])", "by"},
      {R"(role=textbox[name="email address"])", "e"},  // the label wins over the placeholder
      {R"(role=textbox[name="ph"])", "none"},
      {R"(role=button[name="Close dialog"s])", "al"},
      {R"(role=textbox[name="Search here"s])", "ph"},
      {R"(role=textbox[name="Tip"s])", "tt"},
      {R"(role=button[name="Visible"s])", "hid"},
  };
  expect_cases(cases, [this](const std::string& s) { return which(s); });
  // The unnamed input button is still a button, found without a name.
  EXPECT_EQ(which("role=button >> nth=2"), "noval");
}

TEST_F(SelectorEngineTest, LabelEngine) {
  body(R"(
    <label for="e">Email address</label><input id="e">
    <div id="aria" aria-label="email">d</div>
    <label>Name <input id="wrapped"></label>
    <span id="lbl" style="display:none">Phone</span><input id="tel" aria-labelledby="lbl">
  )");
  // Quoted "Email" finds nothing: #e is labelled "Email address", which is longer, and #aria is
  // labelled "email", which differs in case. Without quotes both match, and #e comes first.
  std::vector<Case> cases = {
      {"label=Email", "e"},
      {R"(label="Email")", "none"},
      {R"(label="email")", "aria"},
      {R"(label="Email address")", "e"},
      {"label=name", "wrapped"},
      {"label=phone", "tel"},  // a hidden labelling element still counts
  };
  expect_cases(cases, [this](const std::string& s) { return which(s); });
  // Any element with a matching aria-label counts, not only form controls.
  EXPECT_EQ(which("body >> label=Email >> nth=1"), "aria");
}

// ---- Modes -----------------------------------------------------------------------------------

TEST_F(SelectorEngineTest, VisibilityModes) {
  body(R"(
    <span id="empty"></span>
    <div id="vh" style="visibility:hidden;width:20px;height:20px">vh</div>
    <div id="op" style="opacity:0;width:20px;height:20px">op</div>
    <div id="box" style="position:absolute;left:10px;top:20px;width:30px;height:40px">b</div>
  )");
  // An empty span has no size, so it is attached but not visible.
  EXPECT_EQ(run("#empty", "attached"), Json::parse(R"({"ok":true,"text":""})"));
  EXPECT_EQ(reason("#empty", "visible"), "hidden");
  // "rect" reports a missing box as null and still succeeds, while "box" below fails with "hidden"
  // for an element that is not visible.
  EXPECT_EQ(run("#empty", "rect"), Json::parse(R"({"ok":true,"box":null})"));
  // #vh has a 20 by 20 box, so its style alone makes it hidden, not a lack of size.
  EXPECT_EQ(reason("#vh", "visible"), "hidden");
  EXPECT_EQ(reason("#vh", "click"), "hidden");
  EXPECT_EQ(reason("#vh", "box"), "hidden");
  EXPECT_EQ(run("#op", "visible"), Json::parse(R"({"ok":true,"text":"op"})"));
  // Absolute positioning makes the expected coordinates independent of the body margin and the
  // other fixture elements.
  EXPECT_EQ(run("#box", "rect"),
            Json::parse(R"({"ok":true,"box":{"x":10,"y":20,"width":30,"height":40}})"));
  EXPECT_EQ(run("#box", "box"), Json::parse(R"({"ok":true,"x":10,"y":20,"width":30,"height":40})"));
  // The click point is the centre of the box: 10 + 30 / 2 = 25 and 20 + 40 / 2 = 40.
  EXPECT_EQ(run("#box", "click"), Json::parse(R"({"ok":true,"x":25,"y":40})"));
}

TEST_F(SelectorEngineTest, ClickChecks) {
  body(R"(
    <fieldset disabled><button id="fs">f</button></fieldset>
    <div aria-disabled="true"><span><button id="ad">a</button></span></div>
    <button id="under" style="position:absolute;left:0;top:100px">u</button>
    <div id="overlay" style="position:absolute;left:0;top:90px;width:300px;height:50px"></div>
    <button id="under2" style="position:absolute;left:0;top:200px">u2</button>
    <div style="position:absolute;left:0;top:190px;width:300px;height:50px"></div>
    <button id="inner" style="position:absolute;left:0;top:300px;padding:0;border:0">
      <span style="display:inline-block;width:60px;height:20px">in</span></button>
    <button id="far" style="position:absolute;left:0;top:3000px">far</button>
  )");
  // Neither button is disabled itself. The state comes from an ancestor: the fieldset here, and in
  // the next check an aria-disabled div two levels up.
  EXPECT_EQ(reason("#fs", "click"), "disabled");
  EXPECT_EQ(reason("#ad", "click"), "disabled");
  // The overlay spans 90 to 140 px from the top and the button starts at 100, so the overlay is
  // what lies at the click point. The reason names the covering element by tag, plus its id when
  // it has one.
  EXPECT_EQ(reason("#under", "click"), "obscured by <div#overlay>");
  EXPECT_EQ(reason("#under2", "click"), "obscured by <div>");
  // The hit test lands on the span inside the button. A descendant of the target does not count as
  // an obstacle.
  EXPECT_EQ(reason("#inner", "click"), "ok");
  // The click mode leaves the element it resolved in this page global. It is the button that the
  // selector matched, not the span under the click point.
  EXPECT_EQ(eval("__tamberlindTarget.id"), "inner");
  // An element off-screen is scrolled to the centre before the hit test.
  Json far = run("#far", "click");
  EXPECT_EQ(far.value("ok", false), true) << far.dump();
  // Shows that the page really moved: the button is 3000 px down, outside the initial view.
  EXPECT_GT(eval("window.scrollY").get<double>(), 0);
  EXPECT_EQ(eval("__tamberlindTarget.id"), "far");
}

// Follows the order used to fill a field: "click" checks the element and remembers it, "clear"
// prepares it for new text, and "changed" announces the edit. No mouse input is sent here; only
// the engine runs.
TEST_F(SelectorEngineTest, ClearAndChanged) {
  body(R"(
    <input id="txt" value="old"><input id="chk" type="checkbox">
    <input id="ro" readonly value="r"><textarea id="ta">t</textarea>
    <div id="ce" contenteditable="true">editable text</div>
  )");
  // No click yet: nothing to act on.
  EXPECT_EQ(reason("#txt", "clear"), "element was removed after the click");

  // ASSERT is used for the clicks because the checks after them act on the remembered element and
  // mean nothing without it.
  ASSERT_EQ(reason("#txt", "click"), "ok");
  // The listeners sit on the body and rely on bubbling, so one pair records events from every
  // field in the order they arrive.
  eval(
      "window.events = []; for (const t of ['input', 'change']) "
      "document.body.addEventListener(t, e => events.push(e.type + ':' + e.target.id)); 0");
  EXPECT_EQ(reason("#anything-else", "clear"), "ok");  // acts on the clicked element
  // Elements with an id are reachable as globals, hence the bare txt. Clearing empties the value
  // and leaves the field focused, but fires no event yet.
  EXPECT_EQ(eval("[txt.value, document.activeElement.id, events.length]"),
            Json::parse(R"(["", "txt", 0])"));
  // Only this mode fires the events, input first and then change.
  EXPECT_EQ(reason("#txt", "changed"), "ok");
  EXPECT_EQ(eval("events"), Json::parse(R"(["input:txt", "change:txt"])"));

  ASSERT_EQ(reason("#chk", "click"), "ok");
  // A click is fine on a checkbox, but there is no text to clear, so the refusal comes only at
  // this step.
  EXPECT_EQ(reason("#chk", "clear"), "not an <input>, <textarea> or contenteditable element");
  ASSERT_EQ(reason("#ro", "click"), "ok");
  EXPECT_EQ(reason("#ro", "clear"), "element is read-only");
  ASSERT_EQ(reason("#ta", "click"), "ok");
  EXPECT_EQ(reason("#ta", "clear"), "ok");
  EXPECT_EQ(eval("ta.value"), "");

  ASSERT_EQ(reason("#ce", "click"), "ok");
  EXPECT_EQ(reason("#ce", "clear"), "ok");
  // Editable content is selected, not deleted: the text is still there and the selection covers
  // all of it.
  EXPECT_EQ(eval("[ce.textContent, getSelection().toString()]"),
            Json::parse(R"(["editable text", "editable text"])"));
  // Inserting text replaces the selection, so the result is exactly "new", with nothing left of
  // the old content.
  eval("document.execCommand('insertText', false, 'new'); 0");
  EXPECT_EQ(eval("ce.textContent"), "new");

  // Once the clicked element is gone, a new match does not stand in for it.
  ASSERT_EQ(reason("#txt", "click"), "ok");
  // The replacement has the same id and would match #txt, but it is a different node from the one
  // that was clicked.
  eval("txt.remove(); document.body.insertAdjacentHTML('beforeend', '<input id=txt>'); 0");
  EXPECT_EQ(reason("#txt", "clear"), "element was removed after the click");
  EXPECT_EQ(reason("#txt", "changed"), "element was removed after the click");
}

// Not a timed test: prints the cost of one engine evaluation (script parse included) for a role
// selector on a page of 2,000 elements, measured in the page.
TEST_F(SelectorEngineTest, RoleSelectorCostOnLargePage) {
  // Each of the 1,000 rounds adds a div and a button, which makes the 2,000 elements; html, head
  // and body come on top.
  eval(R"((() => {
    let html = '';
    for (let i = 0; i < 1000; i++) html += '<div class="row"><button>Item ' + i + '</button></div>';
    document.body.innerHTML = html;
    return document.querySelectorAll('*').length;
  })())");
  // The source is passed as a string and evaluated inside the timed section, so parsing is part of
  // each sample. Item 999 is the last button, so a search cannot succeed early. The sort needs a
  // numeric comparator, as the default one compares as text and puts 10 before 9. Of the 21 sorted
  // samples, index 10 is the median, with ten on either side.
  Json ms = eval("(() => { const src = " + js(*engine_) + R"(;
    const sel = 'role=button[name="Item 999"s]';
    const times = [];
    let found = null;
    for (let i = 0; i < 21; i++) {
      const t0 = performance.now();
      found = (0, eval)('(' + src + ')')(sel, 'attached');
      times.push(performance.now() - t0);
    }
    times.sort((a, b) => a - b);
    return { median: times[10], text: found.text };
  })())");
  // This is the only check on the outcome. It confirms that the timed runs found the right button,
  // while the time itself is printed and never compared with a limit.
  EXPECT_EQ(ms["text"], "Item 999");
  std::printf("selector engine: role selector on 2,000 elements, median %.2f ms\n",
              ms["median"].get<double>());
}

}  // namespace
}  // namespace tamberlind::cdp
