/*
 * Pins down the exact text of selectors and engine calls, since the engine parses these strings
 * and a changed quote or suffix alters what matches. The builders in sel each yield one engine
 * part, then() joins parts with " >> ", and display() puts the frames in front for reading.
 * Expectations are literal strings, so a deliberate format change has to be made here too.
 */
#include "cdp/selector.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace tamberlind::cdp {
namespace {

TEST(SelectorTest, BuildersQuoteUserTextAsJson) {
  struct Case {
    std::string built;
    const char* expected;
  };
  // The exact flag is spelled differently per builder. Text-like parts add i when not exact and
  // nothing when exact, while role adds s to the name when exact and nothing otherwise. With no
  // name, role drops the bracket, so the flag has no effect.
  const Case cases[] = {
      {sel::text("Sign in", false), R"(text="Sign in"i)"},
      {sel::text("Sign in", true), R"(text="Sign in")"},
      // Quotes and backslashes are escaped, and ">>" inside the quotes stays one engine part.
      {sel::text(R"(a "b" >> c)", true), R"(text="a \"b\" >> c")"},
      {sel::text(R"(C:\dir)", false), R"(text="C:\\dir"i)"},
      {sel::text("line\nbreak\t", true), R"(text="line\nbreak\t")"},
      {sel::text("", false), R"(text=""i)"},
      {sel::text("caf\xc3\xa9", true), "text=\"caf\xc3\xa9\""},
      // Invalid UTF-8 is replaced rather than aborting the build of the selector.
      {sel::text("a\xff", true), "text=\"a\xef\xbf\xbd\""},
      {sel::label("Email", false), R"(label="Email"i)"},
      {sel::label("Email", true), R"(label="Email")"},
      {sel::placeholder("Search...", false), R"(placeholder="Search..."i)"},
      {sel::placeholder("Search...", true), R"(placeholder="Search...")"},
      {sel::has_text("Done"), R"(has-text="Done"i)"},
      {sel::has_text(R"(say "hi")"), R"(has-text="say \"hi\""i)"},
      {sel::matching("alt", "Logo", false), R"(alt="Logo"i)"},
      {sel::matching("title", "Logo", true), R"(title="Logo")"},
      {sel::role("button", std::nullopt, false), "role=button"},
      {sel::role("button", std::nullopt, true), "role=button"},
      {sel::role("button", "Save", true), R"(role=button[name="Save"s])"},
      {sel::role("button", "Save", false), R"(role=button[name="Save"])"},
      {sel::role("link", R"(x"] >> y)", false), R"(role=link[name="x\"] >> y"])"},
      {sel::test_id("x"), R"(testid="x")"},
      {sel::test_id(R"(a"b)"), R"(testid="a\"b")"},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the std::string
    // operand makes this compare contents, not pointers.
    EXPECT_EQ(c.built, c.expected);
  }
}

TEST(SelectorTest, ThenComposesLocatorChains) {
  const Selector list("ul");
  EXPECT_TRUE(list.frames.empty());

  const Selector link = list.then("nth=-1").then("a");
  EXPECT_EQ(link.selector, "ul >> nth=-1 >> a");
  EXPECT_EQ(list.selector, "ul") << "then must not change the selector it derives from";

  const Selector filtered = Selector("li").then(sel::has_text("Done")).then("nth=0");
  EXPECT_EQ(filtered.selector, R"(li >> has-text="Done"i >> nth=0)");

  // Frames are carried unchanged into derived selectors.
  const Selector framed({"iframe#a", "iframe#b"}, "form");
  const Selector button = framed.then(sel::role("button", "Save", true));
  EXPECT_EQ(button.frames, (std::vector<std::string>{"iframe#a", "iframe#b"}));
  EXPECT_EQ(button.selector, R"(form >> role=button[name="Save"s])");
}

// A locator is strict and its derived locators too; a selector that takes the first match says
// so to the engine, and only such a one does.
TEST(SelectorTest, StrictnessIsKeptAndToldToTheEngine) {
  // Strictness starts out true, as the plain Selector("li") below shows, so it has to be cleared
  // by hand here.
  Selector loose({"iframe#a"}, "li");
  loose.strict = false;
  EXPECT_FALSE(loose.then("b").strict);
  EXPECT_TRUE(Selector("li").then("b").strict);
  EXPECT_EQ(element_call(Selector("li"), "read"), engine_call("li", "read", "null"));
  // Being non-strict appears as an extra trailing true, which the strict call above lacks. The
  // iframe#a frame is absent from the call: only "li >> b" reaches the engine.
  EXPECT_EQ(element_call(loose.then("b"), "read", R"({"read":"innerText"})"),
            R"((globalThis.__tamberlindEngine||__tamberlindNoEngine)("li >> b", "read", )"
            R"({"read":"innerText"}, true))");
}

TEST(SelectorTest, DisplayPrefixesFrames) {
  EXPECT_EQ(Selector("button").display(), "button");
  EXPECT_EQ(Selector({"iframe#a"}, "button").display(), "iframe#a >> button");
  EXPECT_EQ(Selector({"iframe#a", "iframe#b"}, "button").display(),
            "iframe#a >> iframe#b >> button");
  EXPECT_EQ(Selector({"iframe#a"}, "ul").then("nth=-1").display(), "iframe#a >> ul >> nth=-1");
}

// What the engine call does with a selector's text is tested in a page (element_test).
TEST(SelectorTest, TheEmbeddedEngineIsTheScriptFile) {
  // Binary mode keeps line endings untranslated, so the comparison is byte for byte.
  std::ifstream file(TAMBERLIND_SELECTOR_ENGINE_JS, std::ios::binary);
  ASSERT_TRUE(file) << "cannot open " << TAMBERLIND_SELECTOR_ENGINE_JS;
  const std::string script{std::istreambuf_iterator<char>(file), {}};
  // Without this check, an empty file would match an empty embedded script and the test would
  // pass.
  ASSERT_FALSE(script.empty());
  EXPECT_EQ(selector_engine_script(), script) << "the built-in engine is out of date";
}

}  // namespace
}  // namespace tamberlind::cdp
