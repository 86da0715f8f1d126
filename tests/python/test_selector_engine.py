"""The in-page selector engine in real Chromium: how selectors are read and matched, roles and
accessible names, and what each mode reports.

The engine is evaluated from its source file, afresh on every call, the way the page driver
evaluates it on every poll. Each test writes a small fixture into a blank page and runs a whole
table of cases against it in one round trip, reporting every mismatch together.
"""

from __future__ import annotations

from pathlib import Path

import pytest

ENGINE_JS = (
    Path(__file__).resolve().parents[2] / "cpp" / "cdp" / "js" / "selector_engine.js"
).read_text()

# Runs the engine once per (selector, mode) pair, in order, awaiting the modes that answer once
# the element kept still. An element (mode "element") cannot cross as a value, so it comes back
# as {"element": its id, or its tag name when it has none}. The tables here are about what a
# selector finds first, so the engine takes the first of several matches, as the page's
# selector-first methods have it; strictness has tests of its own.
RUN_ALL = f"""async (calls) => {{
  const out = [];
  for (const [sel, mode] of calls) {{
    const r = await ({ENGINE_JS})(sel, mode, undefined, true);
    out.push(r && r.nodeType ? {{ element: r.id || r.tagName.toLowerCase() }} : r);
  }}
  return out;
}}"""

MISSING = "no element matches selector"


async def set_body(page, html: str) -> None:
    await page.evaluate("(html) => { document.body.innerHTML = html; }", html)


async def run_all(page, calls: list[tuple[str, str]]) -> list:
    return await page.evaluate(RUN_ALL, [list(c) for c in calls])


async def run(page, selector: str, mode: str) -> dict:
    return (await run_all(page, [(selector, mode)]))[0]


def reason_of(record) -> str:
    """The outcome in one word: "ok", the element found, "none" for no match, or the reason."""
    if "element" in record:
        return record["element"]
    if record.get("ok"):
        return "ok"
    return "none" if record["reason"] == MISSING else record["reason"]


def assert_cases(cases, got) -> None:
    wrong = [
        f"{', '.join(map(repr, case[:-1]))}: expected {case[-1]!r}, got {g!r}"
        for case, g in zip(cases, got, strict=True)
        if g != case[-1]
    ]
    assert not wrong, "\n".join(wrong)


# ---- Finding elements ------------------------------------------------------------------------
# Each table: a fixture and (selector, what the selector finds: an id, or a tag name when the
# element has no id, "none" when nothing matches, or the failure reason).

GRAMMAR = """
  <button id="save" title="a >> b">Save changes</button>
  <div id="outer"><p id="hello">Hello</p></div>
  <div id="whole">Hello <b>world</b></div>
  <form id="f"><input id="send" type="submit" value="Send"></form>
  <div id="hi">Hi</div>
  <span id="quoted">'Foo'</span>
  <span id="esc">a "b &gt;&gt; c</span>
  <div id="sc">Label<script>var x = "Label";</script></div>
  <input id="ph" placeholder="  Your   name ">
  <div id="tid" data-testid="submit">T</div>
  <ul><li id="shown">Echo<script>var s = "Foxtrot";</script></li></ul>
"""
GRAMMAR_CASES = [
    ("button", "save"),
    ("css=button", "save"),
    ('css=[title="a >> b"]', "save"),  # `>>` inside quotes does not split
    ("[title='a >> b']", "save"),
    (r'text="a \"b >> c"', "esc"),  # an escaped quote does not end the quoted stretch
    ("text=Save", "save"),  # case-insensitive substring
    ("text=save CHANGES", "save"),
    ('text="Save"', "none"),  # quoted is exact
    ('text="save"i', "save"),
    ('text="Save changes"', "save"),
    ("text=Hello", "hello"),  # the deepest match, not the div around it
    ("text=Hello >> nth=1", "whole"),  # ... which is no match at all
    ('text="Hello world"', "whole"),  # the whole normalised text when no child matches alone
    ("text=Send", "send"),  # input buttons by value
    ("div >> text=Hi", "hi"),  # the chain's root itself can match
    ("text='Foo'", "quoted"),  # single quotes are literal text
    ("text=Label", "sc"),  # the script child is not searched
    ("placeholder=your name", "ph"),
    ('placeholder="Your name"', "ph"),
    ('placeholder="your name"', "none"),
    ("testid=submit", "tid"),
    ('testid="submit"', "tid"),
    ("testid=Submit", "none"),
    ("#f >> text=Send", "send"),
    ("li >> has-text=echo", "shown"),
    ("li >> has-text=Foxtrot", "none"),  # script text is not shown text
]

CHAINS = """
  <ul class="l" id="l1"><li id="a">Alpha</li><li id="b">Bravo</li>
    <li id="c"><div class="l" id="inner"><span id="s">B inner</span></div>Charlie</li></ul>
  <ul class="l" id="l2"><li id="d">Delta <input type="button" value="go"></li></ul>
"""
CHAINS_CASES = [
    ("li >> nth=0", "a"),
    ("li >> nth=-1", "d"),
    ("li >> nth=3", "d"),
    ("li >> nth=99", "none"),
    ("li >> nth=-5", "none"),
    ("nth=0", "invalid selector: nth= needs a selector before it"),
    ("has-text=B", "invalid selector: has-text= needs a selector before it"),
    ("li >> nth=1.5", "invalid selector: nth= expects an integer, got 1.5"),
    ("li >> nth=x", "invalid selector: nth= expects an integer, got x"),
    ('li >> has-text="B"', "b"),  # exact: "Bravo" is the first to contain "B"
    ('li >> has-text="b"', "none"),  # exact is case-sensitive
    ("li >> has-text=b", "b"),
    ('li >> has-text="go"', "d"),  # input buttons count in shown text
    ("li >> has-text=nothing", "none"),
    # `.l >> span` reaches the span through both #l1 and #inner; it must appear once.
    (".l >> span >> nth=0", "s"),
    (".l >> span >> nth=1", "none"),
    (".l >> li >> nth=-1", "d"),
    (".l >> li >> nth=2", "c"),  # results in document order, not per root
    ("#l2 >> li", "d"),
]

ROLES = """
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
  <select id="closed"><option id="copt">c</option></select>
"""
ROLES_CASES = [
    ("role=link", "link"),
    ("role=link >> nth=1", "none"),  # an anchor without href has no role
    ("role=checkbox", "chk"),
    ("role=radio", "rad"),
    ("role=slider", "rng"),
    ("role=spinbutton", "num"),
    ("role=searchbox", "srch"),
    ("role=combobox", "combo"),  # a text input with a list
    ("role=combobox >> nth=1", "sel"),  # a select without size
    ("role=textbox", "txt"),
    # A password field is a text box, as Chromium exposes it to assistive technology.
    ("role=textbox >> nth=1", "pwd"),
    ("role=textbox >> nth=2", "ta"),
    ("role=listbox", "lb"),
    ("role=heading", "h"),
    ("role=presentation", "pres"),
    ("role=img", "im"),
    ("role=option", "opt"),
    ("role=option >> nth=1", "copt"),  # an option of a closed select counts as its select does
    ("role=navigation", "nav"),
    ("role=separator", "hr"),
    ("role=progressbar", "pr"),
    ("role=group", "fs"),
    ("role=table", "tbl"),
    ("role=row", "tr"),
    # A header cell in a row of data cells heads that row, as Chromium exposes it.
    ("role=rowheader", "th"),
    ("role=columnheader", "none"),
    ("role=cell", "td"),
    ("role=tab", "none"),  # only the first role token counts
    ("role=BUTTON >> nth=0", "sub"),
    ("role=button >> nth=1", "img-in"),
    ("role=button >> nth=2", "sum"),
    ("role=button >> nth=3", "divb"),
    ("role=buton", "none"),
]

HIDDEN = """
  <div aria-hidden="true"><button id="ah">a</button></div>
  <button id="vh" style="visibility:hidden">v</button>
  <button id="dn" style="display:none">d</button>
  <button id="op" style="opacity:0">o</button>
"""
HIDDEN_CASES = [
    ("role=button", "op"),  # opacity does not take a button out of the tree
    ("role=button >> nth=1", "none"),
    ("button", "ah"),  # a plain CSS search still sees them all
]

NAMES = """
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
  <label for="el"> </label><input id="el" placeholder="Empty label">
"""
NAMES_CASES = [
    ('role=button[name="save"]', "icon"),  # the name comes from the image's alt
    ('role=button[name="save"s]', "none"),
    ('role=button[name="Save"s]', "icon"),
    ('role=button[name="Submit"s]', "nosub"),
    ("role=button >> nth=2", "noval"),  # an unnamed input button is still a button
    ('role=button[name="x"]', "none"),  # #by's content is "x", but its name is "First"
    ('role=heading[name="Intro"s]', "intro"),
    ('role=button[name="First"s]', "by"),  # the missing id "b" adds nothing
    ('role=textbox[name="email address"]', "e"),  # the label wins over the placeholder
    ('role=textbox[name="ph"]', "none"),
    ('role=button[name="Close dialog"s]', "al"),
    ('role=textbox[name="Search here"s]', "ph"),
    ('role=textbox[name="Tip"s]', "tt"),
    ('role=button[name="Visible"s]', "hid"),
    ('role=textbox[name="Empty label"]', "none"),  # an empty label still names the input
]

LABELS = """
  <label for="e">Email address</label><input id="e">
  <div id="aria" aria-label="email">d</div>
  <label>Name <input id="wrapped"></label>
  <span id="lbl" style="display:none">Phone</span><input id="tel" aria-labelledby="lbl">
  <label for="days">Deliver in <select><option>1</option><option selected>3</option></select>
    days</label><input id="days" type="checkbox">
"""
LABELS_CASES = [
    ("label=Email", "e"),
    ('label="Email"', "none"),
    ('label="email"', "aria"),
    ('label="Email address"', "e"),
    ("body >> label=Email >> nth=1", "aria"),  # any element with an aria-label counts
    ("label=name", "wrapped"),
    ("label=phone", "tel"),  # a hidden labelling element still counts
    ('label="Deliver in 3 days"', "days"),  # an embedded select gives its chosen option
]


@pytest.mark.parametrize(
    ("html", "cases"),
    [
        pytest.param(GRAMMAR, GRAMMAR_CASES, id="grammar-and-text"),
        pytest.param(CHAINS, CHAINS_CASES, id="nth-has-text-and-chains"),
        pytest.param(ROLES, ROLES_CASES, id="implicit-roles"),
        pytest.param(HIDDEN, HIDDEN_CASES, id="hidden-elements-have-no-role"),
        pytest.param(NAMES, NAMES_CASES, id="accessible-names"),
        pytest.param(LABELS, LABELS_CASES, id="label-engine"),
    ],
)
async def test_selector_finds(page, html, cases):
    await set_body(page, html)
    got = await run_all(page, [(sel, "element") for sel, _ in cases])
    assert_cases(cases, [reason_of(r) for r in got])


# ---- Selector families: every match ----------------------------------------------------------
# Each table: a fixture and (selector, the ids of every match in document order).

ALL_IDS = f"""async (sels) => {{
  const out = [];
  for (const sel of sels) {{
    const r = await ({ENGINE_JS})(sel, 'elements');
    out.push(Array.isArray(r) ? r.slice(1).map((e) => e.id || e.tagName.toLowerCase()) : r);
  }}
  return out;
}}"""

FAMILY = """
  <h1 id="h">Fruit</h1>
  <ul id="list">
    <li id="a">Apples</li>
    <li id="b">Bananas <b id="ripe">ripe</b></li>
    <li id="c" style="display:none">Cherries</li>
    <li id="d"><span id="dd">apples and pears</span></li>
  </ul>
  <div id="box"><p id="p1">One</p><p id="p2" style="visibility:hidden">Two</p><p id="p3">One</p></div>
  <div id="host"></div>
"""
XPATH_CASES = [
    ("//h1", ["h"]),
    ("xpath=//li[2]", ["b"]),
    ("//li[contains(., 'Apples')]", ["a"]),  # XPath text tests are case-sensitive
    ("#ripe >> ..", ["b"]),
    ("#ripe >> xpath=../..", ["list"]),
    ("#list >> //b", ["ripe"]),  # below the document, // starts at the chain's element
    ("#box >> xpath=/p", ["p1", "p2", "p3"]),  # ... and / at its children
    ("#list >> xpath=/b", []),
    ("//li/text()", []),  # only elements count
    ("//*[@id='nowhere']", []),
]
CSS_EXTENSION_CASES = [
    ('li:has-text("apples")', ["a", "d"]),  # any case, anywhere inside
    ("li:has-text(ripe)", ["b"]),
    ('#list :has-text("ripe")', ["b", "ripe"]),
    ('li:text("apples")', ["a"]),  # the smallest element with the text: d's is its span
    (':text("apples")', ["a", "dd"]),
    ('li:text-is("Apples")', ["a"]),
    ('li:text-is("apples")', []),  # whole text, case-sensitive
    ("p:visible", ["p1", "p3"]),
    ("li:visible:has-text('a')", ["a", "b", "d"]),
    (":nth-match(li, 2)", ["b"]),
    (":nth-match(p:text-is('One'), 2)", ["p3"]),
    (":nth-match(li, 9)", []),
    ("ul > li:has-text('ripe') > b", ["ripe"]),
    ("div:has-text('one') p:visible", ["p1", "p3"]),
    ("#p1 + p, #p2 ~ p:visible", ["p2", "p3"]),
    ("li:not(#a):has-text('apples')", ["d"]),  # plain CSS around an extension stays CSS
]
VISIBLE_CASES = [
    ("li >> visible=true", ["a", "b", "d"]),
    ("li >> visible=false", ["c"]),
    ("#box p >> visible=false", ["p2"]),
    ("p >> visible=true >> nth=1", ["p3"]),
]
REGEX_CASES = [
    ("text=/^ban/i", ["b"]),
    ("text=/^ban/", []),
    ('text="^Ban\\\\w+"/', ["b"]),  # the builders' form: quoted source, slash, flags
    ('text="apples$"/i', ["a"]),
    ("li >> has-text=/ripe$/", ["b"]),
    ('li >> has-not-text="APPLES"/i', ["b", "c"]),
    ("#box >> text=/^one$/i", ["p1", "p3"]),
]
FILTER_CASES = [
    ('li >> has="b"', ["b"]),
    ('li >> has-not="span"', ["a", "b", "c"]),
    ('li >> has="text=\\"ripe\\""', ["b"]),
    ('li >> and="#b, #c"', ["b", "c"]),
    ('h1 >> or="#p1"', ["h", "p1"]),
    ('#p3 >> or="h1" >> or="#a"', ["h", "a", "p3"]),  # document order, whatever the chain's
    ('li >> has-text="a" >> and=":visible" >> nth=-1', ["d"]),
    ('li >> describe="the fruit"', ["a", "b", "c", "d"]),
]


@pytest.mark.parametrize(
    "cases",
    [
        pytest.param(XPATH_CASES, id="xpath"),
        pytest.param(CSS_EXTENSION_CASES, id="css-extensions"),
        pytest.param(VISIBLE_CASES, id="visible"),
        pytest.param(REGEX_CASES, id="patterns"),
        pytest.param(FILTER_CASES, id="has-and-or"),
    ],
)
async def test_selector_family_matches(page, cases):
    await set_body(page, FAMILY)
    got = await page.evaluate(ALL_IDS, [sel for sel, _ in cases])
    assert_cases(cases, got)


ROLE_STATES = """
  <button id="plain">Save</button>
  <button id="on" aria-pressed="true">Bold</button>
  <button id="half" aria-pressed="mixed">Italic</button>
  <button id="off" disabled>Send</button>
  <span id="aria-off" role="button" aria-disabled="true">Stop</span>
  <button id="menu" aria-expanded="false">Menu</button>
  <details open><summary id="sum">More</summary>x</details>
  <input id="yes" type="checkbox" checked><input id="no" type="checkbox">
  <input id="some" type="checkbox"><div id="sw" role="switch" aria-checked="true">Wifi</div>
  <h2 id="h2">Two</h2><div id="h5" role="heading" aria-level="5">Five</div>
  <select id="sel" multiple><option id="o1" selected>One</option><option id="o2">Two</option></select>
  <div role="tab" id="t1" aria-selected="true">Tab</div>
  <button id="gone" style="display:none">Hidden save</button>
  <div aria-hidden="true"><button id="ah">Save hidden</button></div>
"""
ROLE_STATE_CASES = [
    ("role=button[pressed=true]", ["on"]),
    ("role=button[pressed=mixed]", ["half"]),
    ("role=button[pressed=false]", ["plain", "off", "aria-off", "menu", "sum"]),
    ("role=button[disabled=true]", ["off", "aria-off"]),
    ('role=button[disabled=false][name="s"]', ["plain"]),
    ("role=button[expanded=false]", ["menu"]),
    ("role=button[expanded=true]", ["sum"]),
    ("role=checkbox[checked=true]", ["yes"]),
    ("role=checkbox[checked=false]", ["no"]),
    ("role=checkbox[checked=mixed]", ["some"]),
    ("role=switch[checked=true]", ["sw"]),
    ("role=heading[level=2]", ["h2"]),
    ("role=heading[level=5]", ["h5"]),
    ("role=option[selected=true]", ["o1"]),
    ("role=tab[selected=true]", ["t1"]),
    ('role=button[name="save"]', ["plain"]),
    ('role=button[name="save"][include-hidden=true]', ["plain", "gone", "ah"]),
    ("role=button[include-hidden=false][name=/^Save/]", ["plain"]),
    ('role=button[name="^(bold|italic)$"/i]', ["on", "half"]),
]


async def test_role_selector_states(page):
    # `some` is indeterminate: no attribute says so.
    await set_body(page, ROLE_STATES)
    await page.evaluate("document.getElementById('some').indeterminate = true")
    got = await page.evaluate(ALL_IDS, [sel for sel, _ in ROLE_STATE_CASES])
    assert_cases(ROLE_STATE_CASES, got)


INVALID = [
    "div[",
    "li >>",  # the empty CSS part a trailing `>>` leaves
    "role=button[name=Save]",
    "role=button[name='Save']",
    'testid="bad',
    r'text="a\q"',
    "xpath=//li[",
    "li >> visible=maybe",
    "role=heading[level=two]",
    "role=button[expanded=mixed]",  # only checked and pressed can be mixed
    "role=button[colour=true]",
    ":nth-match(li)",
    ":nth-match(li, 0)",
    "li:has-text(",
    "ul > :nth-match(li, 1)",
    "li >> has=li",  # a nested selector is a quoted string
    "text=/(/",
]


async def test_invalid_selectors_are_fatal(page):
    # An invalid part only fails once it is searched: `li >>` needs an li to search inside.
    await set_body(page, "<ul><li>x</li></ul>")
    got = await run_all(page, [(sel, "attached") for sel in INVALID])
    wrong = [
        f"{sel!r}: {r!r}"
        for sel, r in zip(INVALID, got, strict=True)
        if not (r["ok"] is False and r.get("fatal") is True)
        or not r["reason"].startswith("invalid selector: ")
    ]
    assert not wrong, "\n".join(wrong)
    assert got[2]["reason"] == "invalid selector: name must be a quoted string or a pattern, got Save"
    # A missing element is worth waiting for.
    assert await run(page, "#nope", "attached") == {"ok": False, "reason": MISSING}


# ---- Modes -----------------------------------------------------------------------------------

VISIBILITY = """
  <span id="empty"></span>
  <div id="vh" style="visibility:hidden;width:20px;height:20px">vh</div>
  <div id="op" style="opacity:0;width:20px;height:20px">op</div>
  <div id="box" style="position:absolute;left:10px;top:20px;width:30px;height:40px">b</div>
"""
VISIBILITY_CASES = [
    ("#empty", "attached", {"ok": True, "text": ""}),
    ("#empty", "visible", {"ok": False, "reason": "hidden"}),  # zero size
    ("#empty", "rect", {"ok": True, "box": None}),
    ("#vh", "visible", {"ok": False, "reason": "hidden"}),
    ("#vh", "click", {"ok": False, "reason": "hidden"}),
    ("#vh", "box", {"ok": False, "reason": "hidden"}),
    ("#vh", "rect", {"ok": True, "box": None}),
    ("#op", "visible", {"ok": True, "text": "op"}),
    ("#box", "rect", {"ok": True, "box": {"x": 10, "y": 20, "width": 30, "height": 40}}),
    ("#box", "box", {"ok": True, "x": 10, "y": 20, "width": 30, "height": 40}),
    ("#box", "click", {"ok": True, "x": 25, "y": 40}),
    ("#nope", "rect", {"ok": False, "reason": MISSING}),
]


async def test_visibility_modes(page):
    await set_body(page, VISIBILITY)
    got = await run_all(page, [case[:2] for case in VISIBILITY_CASES])
    assert_cases(VISIBILITY_CASES, got)


CLICKS = """
  <fieldset disabled><button id="fs">f</button></fieldset>
  <div aria-disabled="true"><span><button id="ad">a</button></span></div>
  <button id="under" style="position:absolute;left:0;top:100px">u</button>
  <div id="overlay" style="position:absolute;left:0;top:90px;width:300px;height:50px"></div>
  <button id="under2" style="position:absolute;left:0;top:200px">u2</button>
  <div style="position:absolute;left:0;top:190px;width:300px;height:50px"></div>
  <button id="inner" style="position:absolute;left:0;top:300px;padding:0;border:0">
    <span style="display:inline-block;width:60px;height:20px">in</span></button>
  <button id="pinned" style="position:fixed;left:0;top:5000px">pinned</button>
  <button id="far" style="position:absolute;left:0;top:3000px">far</button>
"""
CLICK_CASES = [
    ("#fs", "disabled"),  # through the disabled fieldset
    ("#ad", "disabled"),  # through an aria-disabled ancestor
    ("#under", "obscured by <div#overlay>"),
    ("#under2", "obscured by <div>"),
    ("#pinned", "centre is outside the viewport"),  # fixed: scrolling cannot bring it in
]


async def test_click_checks(page):
    await set_body(page, CLICKS)
    got = await run_all(page, [(sel, "click") for sel, _ in CLICK_CASES])
    assert_cases(CLICK_CASES, [reason_of(r) for r in got])
    assert await page.evaluate("globalThis.__tamberlindTarget === undefined")

    # The hit lands on the span inside the button, which counts as the button.
    assert reason_of(await run(page, "#inner", "click")) == "ok"
    assert await page.evaluate("__tamberlindTarget.id") == "inner"

    # An element below the fold is scrolled to the centre before the hit test.
    far = await run(page, "#far", "click")
    assert far["ok"] is True, far
    assert await page.evaluate("window.scrollY") > 0
    assert far["y"] == await page.evaluate("far.getBoundingClientRect().y + far.offsetHeight / 2")
    assert 0 < far["y"] < await page.evaluate("innerHeight")
    assert await page.evaluate("__tamberlindTarget.id") == "far"


FIELDS = """
  <input id="txt" value="old"><input id="chk" type="checkbox">
  <input id="ro" readonly value="r"><textarea id="ta">t</textarea>
  <input id="late" value="l">
  <div id="ce" contenteditable="true">editable text</div>
"""
# (field clicked, script run between click and fill, the fill step's answer)
FILL_CASES = [
    ("#chk", "", "not an <input>, <textarea> or contenteditable element"),
    ("#ro", "", "element is read-only"),
    ("#late", "late.disabled = true", "element did not take focus"),
    ("#ta", "", "ok"),
    ("#txt", "", "ok"),
]


async def test_fill_checks_the_clicked_element(page):
    await set_body(page, FIELDS)
    # No click yet: nothing to act on.
    assert reason_of(await run(page, "#txt", "fill")) == "element was removed after the click"

    got = []
    for sel, between, _ in FILL_CASES:
        assert reason_of(await run(page, sel, "click")) == "ok", sel
        if between:
            await page.evaluate(between)
        # The fill step ignores its selector and acts on the clicked element.
        got.append(reason_of(await run(page, "#anything-else", "fill")))
    assert_cases(FILL_CASES, got)
    assert await page.evaluate("[ro.value, ta.value, txt.value]") == ["r", "", ""]


async def test_fill_and_changed_on_a_text_field(page):
    await set_body(page, FIELDS)
    assert reason_of(await run(page, "#txt", "click")) == "ok"
    await page.evaluate(
        "window.events = []; for (const t of ['input', 'change'])"
        " document.body.addEventListener(t, e => events.push(e.type + ':' + e.target.id))"
    )
    assert reason_of(await run(page, "#txt", "fill")) == "ok"
    # Emptied and focused, quietly: the events come with "changed", after the typing.
    assert await page.evaluate("[txt.value, document.activeElement.id, events]") == ["", "txt", []]
    assert reason_of(await run(page, "#txt", "changed")) == "ok"
    assert await page.evaluate("events") == ["input:txt", "change:txt"]


async def test_fill_selects_contenteditable_text_for_replacing(page):
    await set_body(page, FIELDS)
    assert reason_of(await run(page, "#ce", "click")) == "ok"
    assert reason_of(await run(page, "#ce", "fill")) == "ok"
    assert await page.evaluate(
        "[ce.textContent, getSelection().toString(), document.activeElement.id]"
    ) == ["editable text", "editable text", "ce"]
    await page.evaluate("document.execCommand('insertText', false, 'new')")
    assert await page.evaluate("ce.textContent") == "new"


@pytest.mark.parametrize("mode", ["fill", "changed"])
async def test_a_new_match_does_not_stand_in_for_a_removed_target(page, mode):
    await set_body(page, FIELDS)
    assert reason_of(await run(page, "#txt", "click")) == "ok"
    await page.evaluate(
        "txt.remove(); document.body.insertAdjacentHTML('beforeend', '<input id=txt>')"
    )
    assert reason_of(await run(page, "#txt", mode)) == "element was removed after the click"
