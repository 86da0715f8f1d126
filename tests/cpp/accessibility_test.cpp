// The selector engine's roles and accessible names against Chromium's own accessibility tree.
//
// For each fixture page in tests/pages/aria, every element of every frame (shadow trees
// included) is given to the engine's "aria" mode, and the answer is compared with the node
// Chromium's accessibility tree holds for the same DOM node (matched by backend node id). An
// element takes part when either side gives it a role: the engine any role (explicit or
// implicit), Chromium one of the roles the engine can give implicitly or the one the element's
// own role attribute names. Names are compared where both sides agree on a role. Every
// disagreement fails the test unless it is one of the deliberate choices listed below.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cdp/page.hpp"
#include "cdp/selector.hpp"
#include "page_fixture.hpp"

namespace tamberlind::cdp {
namespace {

using namespace test_support;

// Runs in an isolated world of one frame: marks every element with a key (data-ax) and asks the
// engine for its role, name and whether it is rendered. A shadow tree gets an engine of its own
// whose `document` is the shadow root, so that the engine's selector finds the elements inside.
constexpr std::string_view kEngineView = R"JS((src, prefix) => {
  const out = [];
  let n = 0;
  const visit = (scope, engine) => {
    for (const el of scope.querySelectorAll('*')) {
      const key = prefix + n++;
      el.setAttribute('data-ax', key);
      const r = engine('[data-ax="' + key + '"]', 'aria');
      out.push({ key, id: el.id, tag: el.localName, explicit: el.hasAttribute('role'),
                 role: r.rendered ? r.role : null, name: r.name });
      if (el.shadowRoot) {
        visit(el.shadowRoot, new Function('document', 'return (' + src + ')')(el.shadowRoot));
      }
    }
  };
  visit(document, (0, eval)('(' + src + ')'));
  return out;
})JS";

// The roles the engine gives without a role attribute. Chromium's other roles (generic,
// paragraph, StaticText, ...) stand for "no role" here, unless the element asked for one.
const std::set<std::string> kVocabulary = {
    "article",  "banner",        "button",      "cell",       "checkbox",  "columnheader",
    "combobox", "complementary", "contentinfo", "dialog",     "figure",    "form",
    "group",    "heading",       "img",         "gridcell",   "link",      "list",
    "listbox",  "listitem",      "main",        "navigation", "option",    "progressbar",
    "radio",    "region",        "row",         "rowheader",  "searchbox", "separator",
    "slider",   "spinbutton",    "table",       "textbox",
};

// Where the engine knowingly answers otherwise than Chromium: each choice with the differences
// it makes on the fixtures, as the test reports them.
const std::vector<std::vector<std::string>> kDeliberate = {
    // text-transform is presentation: a name keeps the document's letters, as text= and label=
    // do, and a name test ignores case unless asked to be exact.
    {R"(widgets.html #btn-caps <button>: name engine="Shout" chromium="SHOUT")"},
    // An unlabelled file input's only name in Chromium is its button's caption, which is the
    // browser's and in the browser's language: nothing a test can rely on.
    {R"(forms.html #upload-bare <input>: name engine="" chromium="Choose File")"},
    // A title makes a section a region in Chromium too, which then leaves the region unnamed;
    // the title that made it a region names it, so role=region[name="Notes"] finds it.
    {R"(landmarks.html #sec-title <section>: name engine="Notes" chromium="")"},
    // A figure is named by its figcaption, as HTML's accessibility mapping says and as a user
    // reading the page expects; this Chromium leaves figures unnamed.
    {R"(landmarks.html #fig <figure>: name engine="Sales by year" chromium="")"},
    // Every <table> is a table: Chromium guesses from headers, borders and colours that a table
    // without them only lays out its cells, and exposes neither table, rows nor cells; someone
    // who asks for role=cell means the table they see.
    {"names.html #layout-table <table>: role engine=table chromium=-",
     "names.html #layout-row <tr>: role engine=row chromium=-",
     "names.html #layout-cell <td>: role engine=cell chromium=-"},
};

// Chromium's internal names for roles it exposes under an ARIA name.
const std::map<std::string, std::string> kChromiumNames = {
    {"image", "img"},
    {"DisclosureTriangle", "button"},
    {"MenuListOption", "option"},
    {"presentation", ""},
    {"none", ""},
};

std::string collapse_spaces(std::string_view s) {
  std::string out;
  bool space = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xa0) {
      blank = true;  // NO-BREAK SPACE, which the engine's normalisation also folds
      ++i;
    }
    if (blank) {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += static_cast<char>(c);
  }
  return out;
}

struct AxNode {
  std::string role;  // after mapping; empty: no role
  std::string name;
};

struct Tally {
  int elements = 0, roles_agree = 0, names_compared = 0, names_agree = 0;
  std::vector<std::string> differences;  // "where: role engine=.. chromium=.." etc.
};

class AccessibilityTest : public PageSuite {
 protected:
  Json call(const std::string& method, Json params = Json::object()) {
    auto r = block_on(page_->call(method, std::move(params), kWait));
    if (!r) ADD_FAILURE() << method << ": " << r.error().to_string();
    return r ? std::move(*r) : Json();
  }

  void load_fixture(const std::string& name) {
    std::ifstream in(std::string(TAMBERLIND_TEST_PAGES) + "/aria/" + name);
    ASSERT_TRUE(in) << "no fixture " << name;
    std::stringstream text;
    text << in.rdbuf();
    const std::string path = "/aria/" + name;
    server_->put(path, text.str());
    auto loaded = block_on(page_->goto_url(server_->url(path), WaitUntil::Load, kWait));
    ASSERT_TRUE(loaded) << loaded.error().to_string();
  }

  static void frames_of(const Json& tree, std::vector<std::string>& out) {
    out.push_back(tree["frame"]["id"].get<std::string>());
    if (tree.contains("childFrames")) {
      for (const auto& child : tree["childFrames"]) frames_of(child, out);
    }
  }

  // The data-ax key of every marked element by backend node id; the ids of the parts of the
  // browser's own controls (user-agent shadow trees), which no page script sees, go to `inner`.
  static void keys_of(const Json& node, std::map<std::int64_t, std::string>& out,
                      std::set<std::int64_t>& inner, bool in_control) {
    const auto id = node["backendNodeId"].get<std::int64_t>();
    if (in_control) inner.insert(id);
    if (node.contains("attributes")) {
      const auto& attributes = node["attributes"];
      for (std::size_t i = 0; i + 1 < attributes.size(); i += 2) {
        if (attributes[i] == "data-ax") out[id] = attributes[i + 1];
      }
    }
    if (node.contains("children")) {
      for (const auto& child : node["children"]) keys_of(child, out, inner, in_control);
    }
    if (node.contains("shadowRoots")) {
      for (const auto& root : node["shadowRoots"]) {
        keys_of(root, out, inner, in_control || root.value("shadowRootType", "") == "user-agent");
      }
    }
    if (node.contains("contentDocument")) keys_of(node["contentDocument"], out, inner, false);
  }

  Tally compare(const std::string& fixture) {
    Tally tally;
    load_fixture(fixture);
    if (::testing::Test::HasFatalFailure()) return tally;

    std::vector<std::string> frames;
    frames_of(call("Page.getFrameTree")["frameTree"], frames);

    const std::string src = Json(std::string(selector_engine_script())).dump();
    std::map<std::string, Json> engine;  // by key
    for (std::size_t f = 0; f < frames.size(); ++f) {
      auto world = block_on(page_->world(page_->session_id(), frames[f], 0, 0, kWait));
      if (!world) {
        ADD_FAILURE() << "world of frame " << f << ": " << world.error().to_string();
        continue;
      }
      const std::string prefix = Json(std::to_string(f) + ".").dump();
      auto seen = block_on(page_->eval_in(
          *world, "(" + std::string(kEngineView) + ")(" + src + ", " + prefix + ")", true, kWait));
      if (!seen) {
        ADD_FAILURE() << "engine in frame " << f << ": " << seen.error().to_string();
        continue;
      }
      for (auto& element : (*seen)["value"]) engine[element["key"].get<std::string>()] = element;
    }

    std::map<std::int64_t, std::string> keys;
    std::set<std::int64_t> inner;
    keys_of(call("DOM.getDocument", Json{{"depth", -1}, {"pierce", true}})["root"], keys, inner,
            false);

    std::map<std::string, AxNode> chromium;  // by key
    for (const auto& frame : frames) {
      auto tree =
          block_on(page_->call("Accessibility.getFullAXTree", Json{{"frameId", frame}}, kWait));
      if (!tree) continue;  // a frame that is not rendered has no tree
      for (const auto& node : (*tree)["nodes"]) {
        if (!node.contains("backendDOMNodeId") || node.value("ignored", false)) continue;
        AxNode ax;
        const std::string role = node.contains("role") ? node["role"].value("value", "") : "";
        auto renamed = kChromiumNames.find(role);
        ax.role = renamed != kChromiumNames.end() ? renamed->second : role;
        if (node.contains("name")) ax.name = collapse_spaces(node["name"].value("value", ""));
        const auto id = node["backendDOMNodeId"].get<std::int64_t>();
        auto key = keys.find(id);
        if (key == keys.end()) {
          // Every element was marked: only documents and pseudo-elements have no key.
          EXPECT_TRUE(inner.contains(id) || !kVocabulary.contains(ax.role))
              << "the engine never saw a " << ax.role << " (node " << id << ")";
          continue;
        }
        chromium.try_emplace(key->second, std::move(ax));
      }
    }

    for (const auto& [key, element] : engine) {
      const std::string engine_role =
          element["role"].is_string() ? element["role"].get<std::string>() : "";
      const std::string mine =
          engine_role == "presentation" || engine_role == "none" ? "" : engine_role;
      const bool explicit_role = element["explicit"].get<bool>();
      std::string theirs;
      std::string their_name;
      if (auto it = chromium.find(key); it != chromium.end()) {
        theirs = it->second.role;
        their_name = it->second.name;
        if (!kVocabulary.contains(theirs) && !(explicit_role && theirs == engine_role)) theirs = "";
      }
      if (mine.empty() && theirs.empty()) continue;
      const std::string id = element["id"].get<std::string>();
      const std::string tag = element["tag"].get<std::string>();
      const std::string where =
          fixture + " " + (id.empty() ? "<" + tag + "> " + key : "#" + id + " <" + tag + ">");
      ++tally.elements;
      if (mine == theirs) {
        ++tally.roles_agree;
      } else {
        tally.differences.push_back(where + ": role engine=" + (mine.empty() ? "-" : mine) +
                                    " chromium=" + (theirs.empty() ? "-" : theirs));
      }
      if (!mine.empty() && mine == theirs) {
        ++tally.names_compared;
        const std::string my_name = element["name"].get<std::string>();
        if (my_name == their_name) {
          ++tally.names_agree;
        } else {
          tally.differences.push_back(where + ": name engine=" + Json(my_name).dump() +
                                      " chromium=" + Json(their_name).dump());
        }
      }
    }
    return tally;
  }
};

TEST_F(AccessibilityTest, RolesAndNamesAgreeWithChromium) {
  Tally total;
  for (const char* fixture :
       {"forms.html", "landmarks.html", "tables.html", "widgets.html", "hidden.html", "shadow.html",
        "modal.html", "patterns.html", "names.html"}) {
    SCOPED_TRACE(fixture);
    Tally t = compare(fixture);
    EXPECT_GT(t.elements, 0) << "nothing compared";
    total.elements += t.elements;
    total.roles_agree += t.roles_agree;
    total.names_compared += t.names_compared;
    total.names_agree += t.names_agree;
    for (auto& d : t.differences) total.differences.push_back(std::move(d));
  }
  std::printf("roles agree for %d of %d elements; names for %d of %d\n", total.roles_agree,
              total.elements, total.names_agree, total.names_compared);

  std::set<std::string> deliberate;
  for (const auto& choice : kDeliberate) deliberate.insert(choice.begin(), choice.end());
  std::string unexpected;
  for (const auto& d : total.differences) {
    if (!deliberate.erase(d)) unexpected += "\n  " + d;
  }
  EXPECT_TRUE(unexpected.empty()) << "differences from Chromium that are not deliberate:"
                                  << unexpected;
  // A choice that no longer shows is stale: the engine or Chromium changed, and the list with it.
  for (const auto& stale : deliberate) ADD_FAILURE() << "deliberate choice not seen: " << stale;
}

}  // namespace
}  // namespace tamberlind::cdp
