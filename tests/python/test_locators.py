"""Locators and frame locators: lazy selector values built synchronously, acted on through the page."""

from __future__ import annotations

import re

import pytest

import tamberlind._errors as errors
from conftest import waiting_for
from tamberlind._native import FrameLocator, Locator

from test_page import png_size

DOCUMENT = """
document.body.style.margin = '0';
document.body.innerHTML = `
  <ul><li id=one>first</li><li id=two>second "item"</li><li id=empty></li></ul>
  <label>Name <input id=name placeholder="Your name"></label>
  <button data-testid=save onclick="this.dataset.clicks = 1">Save</button>
  <p id=hidden style="visibility:hidden">secret</p>
  <iframe id=outer style="position:absolute; left:100px; top:200px; border:0; width:300px; height:200px"
          srcdoc="<body style='margin:0'><iframe id=inner style='position:absolute; left:10px; top:20px; border:0'
                  srcdoc=&quot;<body style='margin:0'><button id=deep style='position:absolute; left:1px; top:2px'>Deep</button>&quot;></iframe>"></iframe>`;
"""


def test_every_role_option_reaches_the_selector(page):
    built = page.get_by_role("heading", checked=True, disabled=False, expanded=True,
                             include_hidden=True, level=2, pressed=False, selected=True,
                             name="x", exact=True)
    assert repr(built) == (
        '<Locator selector="role=heading[checked=true][disabled=false][expanded=true]'
        '[include-hidden=true][pressed=false][selected=true][level=2][name=\\"x\\"s]">')
    # Python's flags that JavaScript has; the source goes over as written.
    assert repr(page.get_by_text(re.compile(r"a\d", re.I | re.S | re.M | re.X))) == (
        r'<Locator selector="text=\"a\\\\d\"/ims">')


def test_builders_touch_no_browser(page):
    items = page.locator("ul > li")
    built = [items, items.nth(-1), items.last, items.first, items.filter(), items.filter(has_text="x"),
             items.locator("b").get_by_text("x", exact=True), page.get_by_role("button", name="Save"),
             page.get_by_label("Name"), page.get_by_placeholder("Your"), page.get_by_test_id("save"),
             page.frame_locator("#outer").frame_locator("#inner").locator("button")]
    assert all(type(locator) is Locator for locator in built)
    assert type(page.frame_locator("#outer").frame_locator("#inner")) is FrameLocator
    assert repr(items) == '<Locator selector="ul > li">'
    # Invalid selectors are found out by actions, never by builders.
    assert repr(page.locator("css=p[")) == '<Locator selector="css=p[">'


# Elements that tell the builders' options apart: of two candidates, the looser match comes first.
CANDIDATES = """
document.body.innerHTML = `
  <ul><li id=a>alpha</li><li id=b>say "hi" there</li><li id=c>Done <b id=xy>xy</b> <b id=x>x</b></li></ul>
  <button id=saveall>Save all</button><button id=save>Save</button>
  <label>Full name <input id=full placeholder="Your full name"></label>
  <label>Name <input id=name placeholder="Your name"></label>
  <div data-testid=save-2 id=t2>T</div><div data-testid=save id=t1>T</div>
  <img id=fox alt="A red fox" title="Fox photo" src="data:,"><p id=ghost style="display:none">ghost</p>
  <iframe id=outer srcdoc="<iframe id=inner srcdoc=&quot;<button id=deep>Deep</button>&quot;></iframe>"></iframe>`;
"""

# (how the locator is built, the ids of every element it matches)
BUILT = [
    (lambda p: p.locator("ul > li"), ["a", "b", "c"]),
    (lambda p: p.locator("ul > li").nth(1), ["b"]),
    (lambda p: p.locator("ul > li").nth(-1), ["c"]),
    (lambda p: p.locator("ul > li").last, ["c"]),
    (lambda p: p.locator("ul > li").last.first, ["c"]),
    (lambda p: p.locator("ul > li").filter(), ["a", "b", "c"]),
    (lambda p: p.locator("ul > li").filter(has_text='SAY "HI"'), ["b"]),  # quotes kept, any case
    (lambda p: p.locator("ul > li").filter(has_text="done").locator("b"), ["xy", "x"]),
    (lambda p: p.locator("li").locator("b").get_by_text("X"), ["xy", "x"]),
    (lambda p: p.locator("li").locator("b").get_by_text("x", exact=True), ["x"]),
    (lambda p: p.get_by_role("button"), ["saveall", "save"]),
    (lambda p: p.get_by_role("button", name="save"), ["saveall", "save"]),
    (lambda p: p.get_by_role("button", name="Save", exact=True), ["save"]),
    (lambda p: p.get_by_role("button", name=None, exact=None), ["saveall", "save"]),
    (lambda p: p.get_by_label("name"), ["full", "name"]),
    (lambda p: p.get_by_label("Name", exact=True), ["name"]),
    (lambda p: p.get_by_placeholder("your"), ["full", "name"]),
    (lambda p: p.get_by_placeholder("Your name", exact=True), ["name"]),
    (lambda p: p.get_by_test_id("save"), ["t1"]),
    (lambda p: p.locator("li", has_text="HI"), ["b"]),
    (lambda p: p.locator("li", has_not_text=re.compile("^(alpha|done)", re.I)), ["b"]),
    (lambda p: p.locator("li", has=p.locator("b")), ["c"]),
    (lambda p: p.locator("li", has_not=p.locator("b"), has_text="a"), ["a", "b"]),
    (lambda p: p.locator("ul").locator(p.locator("#x")), ["x"]),
    (lambda p: p.locator("ul > li").filter(has_text=re.compile(r"^say")), ["b"]),
    (lambda p: p.locator("ul > li").filter(has_not_text="DONE"), ["a", "b"]),
    (lambda p: p.locator("ul > li").filter(has=p.get_by_text("xy")), ["c"]),
    (lambda p: p.locator("ul > li").filter(has_not=p.locator("b")), ["a", "b"]),
    (lambda p: p.locator("p, img").filter(visible=False), ["ghost"]),
    (lambda p: p.locator("p, img").filter(visible=True), ["fox"]),
    (lambda p: p.get_by_test_id("save").or_(p.locator("#a")), ["a", "t1"]),
    (lambda p: p.get_by_role("button").and_(p.get_by_text("Save all")), ["saveall"]),
    (lambda p: p.get_by_role("button", name=re.compile("^save$", re.I)), ["save"]),
    (lambda p: p.get_by_role("button", name="save", disabled=False, pressed=False,
                             include_hidden=True), ["saveall", "save"]),
    (lambda p: p.get_by_text(re.compile(r"say .hi.")), ["b"]),
    (lambda p: p.get_by_text(re.compile(r"^X$", re.IGNORECASE)), ["x"]),
    (lambda p: p.get_by_label(re.compile("^full", re.I)), ["full"]),
    (lambda p: p.get_by_placeholder(re.compile("r name$")), ["name"]),
    (lambda p: p.get_by_title("fox"), ["fox"]),
    (lambda p: p.get_by_title(re.compile("^Fox")), ["fox"]),
    (lambda p: p.get_by_title("fox", exact=True), []),
    (lambda p: p.get_by_alt_text("A red fox", exact=True), ["fox"]),
    (lambda p: p.get_by_alt_text(re.compile("FOX$", re.I)), ["fox"]),
    (lambda p: p.frame_locator("#outer").frame_locator("#inner").locator("button"), ["deep"]),
    (lambda p: p.frame_locator("#outer").frame_locator("#inner").locator("//body/*"), ["deep"]),
    (lambda p: p.locator('"Save"'), ["save"]),  # quoted: exact text
    (lambda p: p.locator("li >> xpath=./b[2]"), ["x"]),
    (lambda p: p.frame_locator("#outer").frame_locator("#inner").get_by_role("button", name="deep"),
     ["deep"]),
]


async def test_built_locators_find_the_elements_their_options_name(page):
    await page.evaluate(CANDIDATES)
    found = [await build(page).evaluate_all("els => els.map(e => e.id)") for build, _ in BUILT]
    assert found == [expected for _, expected in BUILT]


@pytest.mark.parametrize(
    ("build", "error"),
    [
        (lambda p: p.get_by_text("x", exact="yes"), TypeError),
        (lambda p: p.get_by_role("button", name=1), TypeError),
        (lambda p: p.locator("li").nth("1"), TypeError),
        (lambda p: p.locator("li").nth(2**31), OverflowError),
        (lambda p: p.locator("li").filter("x"), TypeError),
        (lambda p: p.frame_locator(None), TypeError),
        (lambda p: p.get_by_text(3), TypeError),
        (lambda p: p.get_by_role("heading", level="2"), TypeError),
        (lambda p: p.get_by_role("button", pressed="yes"), TypeError),
        (lambda p: p.locator("li").filter(visible="yes"), TypeError),
        (lambda p: p.locator("li").filter(has="b"), TypeError),
        (lambda p: p.locator("li").or_("b"), TypeError),
        # `has=` and the combinations search the frame of the locator they refine.
        (lambda p: p.frame_locator("#outer").locator("li", has=p.locator("b")), ValueError),
        (lambda p: p.locator("li").and_(p.frame_locator("#outer").locator("li")), ValueError),
    ],
)
def test_builders_raise_only_binding_errors(page, build, error):
    with pytest.raises(error):
        build(page)


async def test_actions_find_their_element_when_they_run(page):
    before = page.locator("#two")  # made before the document exists
    await page.evaluate(DOCUMENT)
    assert await before.text_content() == 'second "item"'
    assert await page.locator("#empty").text_content() == ""
    assert await page.locator("li").filter(has_text="SECOND").evaluate("el => el.id") == "two"
    assert await page.locator("li").first.evaluate("(el, n) => el.id + n", 7) == "one7"

    await page.get_by_test_id("save").click()
    assert await page.evaluate("document.querySelector('button').dataset.clicks") == "1"
    await page.get_by_label("Name").fill("Ada")
    assert await page.get_by_placeholder("your name").evaluate("el => el.value") == "Ada"
    await page.locator("label").fill("Bo")  # a label stands for its field
    assert await page.locator("label").input_value() == "Bo"

    await page.evaluate(
        "setTimeout(() => document.body.insertAdjacentHTML('beforeend', '<p id=late>x</p>'), 300)"
    )
    assert await page.locator("#late").wait_for() is None
    assert await page.evaluate("document.querySelector('#late')?.getBoundingClientRect().height") > 0


async def test_boxes_are_in_viewport_coordinates_and_none_when_hidden(page):
    await page.evaluate(DOCUMENT)
    assert await page.locator("#hidden").bounding_box() is None
    deep = page.frame_locator("#outer").frame_locator("#inner").locator("#deep")
    box = await deep.bounding_box()
    assert list(box) == ["height", "width", "x", "y"]
    assert all(isinstance(v, float) for v in box.values())
    assert (box["x"], box["y"]) == (111.0, 222.0)
    await deep.click()
    assert await deep.evaluate("el => document.activeElement === el") is True


async def test_screenshot_of_an_element(page, tmp_path):
    await page.evaluate(DOCUMENT)
    target = tmp_path / "shots" / "button.png"
    shot = await page.get_by_test_id("save").screenshot(path=target)
    assert target.read_bytes() == shot
    box = await page.get_by_test_id("save").bounding_box()
    assert png_size(shot) == (round(box["width"]), round(box["height"]))


async def test_failures_of_actions(page):
    await page.evaluate(DOCUMENT)
    with pytest.raises(errors.Error, match="^element css=p\\[ not actionable: invalid selector: "):
        await page.locator("css=p[").click()
    with pytest.raises(errors.Error, match="^evaluate threw: ReferenceError: el is not defined"):
        await page.locator("#one").evaluate("el.id")  # not a function
    with pytest.raises(errors.Error, match="a set cannot be carried to the page"):
        page.locator("#one").evaluate("el => el", {1, 2})  # refused at the call


async def test_locators_outlive_their_page_but_cannot_act(engine):
    from tamberlind._native import Page

    page = Page(await engine.new_page())
    locator = page.locator("p")
    await page.close()
    nested = locator.locator("b")  # building still works
    for action in (nested.click(), nested.fill("x"), nested.wait_for(), nested.text_content(),
                   nested.bounding_box(), nested.screenshot(), nested.evaluate("e => 1")):
        with pytest.raises(errors.Error, match="^page closed$"):
            await action


async def test_a_locator_made_before_a_navigation_acts_on_the_new_document(page, server):
    field = page.locator("#text")
    framed = page.frame_locator("#f").locator("#greeting")
    with_frame = f"""document.body.insertAdjacentHTML('beforeend',
        '<iframe id=f src="{server.replace('127.0.0.1', 'localhost')}/basic.html"></iframe>')"""
    await page.goto(f"{server}/inputs.html")
    await page.evaluate(with_frame)
    await field.fill("in the first document")
    assert await field.evaluate("el => el.value") == "in the first document"
    await framed.evaluate("el => el.textContent = 'in the first frame'")
    assert await framed.text_content() == "in the first frame"

    await page.goto(f"{server}/inputs.html?second")
    await page.evaluate(with_frame)
    # The new document's own field and frame.
    assert await field.evaluate("el => el.value") == "old"
    assert await framed.text_content() == "Hi there"
    await field.fill("in the second document")
    assert await page.evaluate("[location.search, document.getElementById('text').value]") == [
        "?second", "in the second document"]
    assert await page.evaluate("seen.text.at(-1)") == "change"


# ---- the selector engine, installed once per isolated world -----------------------------------

WORLD_CHANGES = {
    "navigation": lambda page, server: page.goto(f"{server}/basic.html?again"),
    # Another site: the page moves to a new renderer process.
    "renderer swap": lambda page, server: page.goto(
        server.replace("127.0.0.1", "localhost") + "/basic.html"),
    "document.open": lambda page, server: page.evaluate(
        "document.open(); document.write('<h1>Hello</h1><p>rewritten</p>'); document.close()"),
}


@pytest.mark.parametrize("change", WORLD_CHANGES.values(), ids=WORLD_CHANGES.keys())
async def test_a_new_world_gets_the_engine_back_within_the_call(page, server, change):
    await page.goto(f"{server}/basic.html")
    assert await page.locator("h1").text_content() == "Hello"  # the world has the engine now
    await change(page, server)
    assert await page.locator("h1").text_content() == "Hello"
    await page.locator("h1").click()
    assert await page.locator("p").count() == 1


async def test_a_locator_read_sends_its_selector_not_the_engine(logged_page, server, caplog):
    page = logged_page
    await page.goto(f"{server}/basic.html")
    await page.locator("#greeting").text_content()
    caplog.clear()
    assert await page.locator("#greeting").text_content() == "Hi there"
    # The engine's records reach Python's logging on their own path: wait for the command's.
    await waiting_for(caplog, "cdp command", method="Runtime.evaluate")
    sent = [int(r.bytes) for r in caplog.records
            if r.getMessage().startswith("cdp command") and r.method == "Runtime.evaluate"]
    assert sent and max(sent) < 600, sent


# ---- strict mode ------------------------------------------------------------------------------

# Twelve items whose loose texts overlap ("Item 1" is in "Item 10"), two fields, two buttons.
MANY = """
document.body.innerHTML = `<ul>${Array.from({length: 12}, (_, i) =>
  `<li>Item ${i}</li>`).join('')}</ul>
  <input class=f value=one><input class=f value=two>
  <button data-testid=go>Go</button><button id=stop>Stop</button>
  <iframe id=f srcdoc="<p>a</p><p>b</p>"></iframe>`;
"""

STRICT_LIST = """strict mode violation: locator("li") resolved to 12 elements:
    1) <li>Item 0</li> aka get_by_text("Item 0")
    2) <li>Item 1</li> aka get_by_text("Item 1", exact=True)
    3) <li>Item 2</li> aka get_by_text("Item 2")
    4) <li>Item 3</li> aka get_by_text("Item 3")
    5) <li>Item 4</li> aka get_by_text("Item 4")
    6) <li>Item 5</li> aka get_by_text("Item 5")
    7) <li>Item 6</li> aka get_by_text("Item 6")
    8) <li>Item 7</li> aka get_by_text("Item 7")
    9) <li>Item 8</li> aka get_by_text("Item 8")
    10) <li>Item 9</li> aka get_by_text("Item 9")
    ...and 2 more"""

# Every operation on one element, with arguments that would otherwise succeed.
ONE_ELEMENT = {
    "click": lambda l: l.click(), "dblclick": lambda l: l.dblclick(),
    "hover": lambda l: l.hover(), "tap": lambda l: l.tap(), "focus": lambda l: l.focus(),
    "fill": lambda l: l.fill("x"), "type": lambda l: l.type("x"), "press": lambda l: l.press("a"),
    "check": lambda l: l.check(), "select_option": lambda l: l.select_option("a"),
    "dispatch_event": lambda l: l.dispatch_event("click"),
    "text_content": lambda l: l.text_content(), "inner_text": lambda l: l.inner_text(),
    "input_value": lambda l: l.input_value(), "get_attribute": lambda l: l.get_attribute("id"),
    "is_visible": lambda l: l.is_visible(), "is_checked": lambda l: l.is_checked(),
    "bounding_box": lambda l: l.bounding_box(), "screenshot": lambda l: l.screenshot(),
    "evaluate": lambda l: l.evaluate("e => e.id"), "wait_for": lambda l: l.wait_for(),
    "wait_for_detached": lambda l: l.wait_for(state="detached"),
}


async def test_strict_mode_refuses_an_ambiguous_locator_at_once(page):
    await page.evaluate(MANY)
    with pytest.raises(errors.Error) as info:
        await page.locator("li").click(timeout=60_000)  # fails on the first look, not the limit
    assert str(info.value) == STRICT_LIST
    fields = page.locator(".f")
    for name, operation in ONE_ELEMENT.items():
        with pytest.raises(errors.Error, match="^strict mode violation: locator") as info:
            await operation(fields)
        assert str(info.value).startswith(
            'strict mode violation: locator(".f") resolved to 2 elements:\n'
            '    1) <input class="f" value="one">\n    2) <input class="f" value="two">'), name
    # The locator is named as it was built, frames included; suggestions are the simplest
    # locator that finds the element alone.
    with pytest.raises(errors.Error) as info:
        await page.get_by_role("button").filter(has_text=re.compile("o", re.I)).text_content()
    assert str(info.value).splitlines() == [
        'strict mode violation: get_by_role("button").filter(has_text=re.compile("o", '
        're.IGNORECASE)) resolved to 2 elements:',
        '    1) <button data-testid="go">Go</button> aka get_by_test_id("go")',
        '    2) <button id="stop">Stop</button> aka get_by_role("button", name="Stop")']
    with pytest.raises(errors.Error, match=r'^strict mode violation: frame_locator\("#f"\)'
                                           r'\.locator\("p"\) resolved to 2 elements'):
        await page.frame_locator("#f").locator("p").inner_text()


async def test_without_strict_mode_the_first_match_is_taken(page):
    await page.evaluate(MANY)
    items = page.locator("li")
    # Lists, counts and picked matches are no violation.
    assert await items.count() == 12
    assert len(await items.all()) == 12
    assert (await items.all_text_contents())[:2] == ["Item 0", "Item 1"]
    assert await items.first.text_content() == "Item 0"
    assert await items.last.text_content() == "Item 11"
    assert await items.nth(3).text_content() == "Item 3"
    assert await items.evaluate_all("els => els.length") == 12
    # The page's selector-first methods act on the first match.
    assert await page.text_content("li") == "Item 0"
    assert await page.input_value(".f") == "one"
    assert await page.is_visible("li") is True
    await page.fill(".f", "first")
    await page.click(".f")
    await page.wait_for_selector("li")
    assert await fields_values(page) == ["first", "two"]


async def fields_values(page):
    return await page.locator(".f").evaluate_all("els => els.map(e => e.value)")


async def test_a_locator_knows_its_page_its_frame_and_its_name(page):
    await page.evaluate(DOCUMENT)
    assert page.locator("li").page is page and page.locator("li").first.page is page
    frame = page.locator("#outer").content_frame
    assert type(frame) is FrameLocator
    assert await frame.locator("#inner").content_frame.get_by_role("button").text_content() == "Deep"
    assert await frame.owner.get_attribute("id") == "outer"
    # Frame selectors are any selectors the engine reads.
    assert await page.frame_locator("iframe >> nth=0").locator("#inner").count() == 1
    with pytest.raises(errors.Error, match='^strict mode violation: locator\\("li"\\)'
                                           '\\.describe\\("the items"\\) resolved to 3'):
        await page.locator("li").describe("the items").text_content()


async def test_highlight_boxes_every_match_without_taking_clicks(page):
    await page.evaluate(DOCUMENT)
    await page.locator("li").highlight()
    await page.get_by_test_id("save").highlight()  # replaces the last boxes
    boxes = await page.evaluate("""() => {
        const hosts = document.querySelectorAll('#__tamberlind_highlight');
        return [hosts.length, getComputedStyle(hosts[0]).pointerEvents];
    }""")
    assert boxes == [1, "none"]
    await page.get_by_test_id("save").click()
    assert await page.evaluate("document.querySelector('button').dataset.clicks") == "1"
