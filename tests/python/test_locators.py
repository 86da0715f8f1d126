"""Locators and frame locators: lazy selector values built synchronously, acted on through the page."""

from __future__ import annotations

import asyncio

import pytest

import tamberlind._errors as errors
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


def test_builders_compose_selectors_without_touching_the_browser(page):
    items = page.locator("ul > li")
    cases = [
        (items, "ul > li"),
        (items.nth(-1), "ul > li >> nth=-1"),
        (items.last, "ul > li >> nth=-1"),
        (items.first, "ul > li >> nth=0"),
        (items.filter(), "ul > li"),
        (items.filter(has_text='say "hi"'), 'ul > li >> has-text="say \\"hi\\""i'),
        (items.locator("b").get_by_text("x", exact=True), 'ul > li >> b >> text="x"'),
        (page.get_by_role("button", name="Save"), 'role=button[name="Save"]'),
        (page.get_by_role("button", name="Save", exact=True), 'role=button[name="Save"s]'),
        (page.get_by_role("button", name=None, exact=None), "role=button"),
        (page.get_by_label("Name"), 'label="Name"i'),
        (page.get_by_placeholder("Your", exact=False), 'placeholder="Your"i'),
        (page.get_by_test_id("save"), 'testid="save"'),
        (page.frame_locator("#outer").frame_locator("#inner").locator("button"),
         "#outer >> #inner >> button"),
    ]
    for locator, display in cases:
        assert type(locator) is Locator
        expected = '<Locator selector="' + display.replace("\\", "\\\\").replace('"', '\\"') + '">'
        assert repr(locator) == expected
    outer = page.frame_locator("#outer")
    outer.frame_locator("#inner")
    assert type(outer) is FrameLocator
    assert repr(outer.locator("p")) == '<Locator selector="#outer >> p">'  # unchanged by nesting
    # Invalid selectors are found out by actions, never by builders.
    assert repr(page.locator("css=p[")) == '<Locator selector="css=p[">'


@pytest.mark.parametrize(
    ("build", "error"),
    [
        (lambda p: p.get_by_text("x", exact="yes"), TypeError),
        (lambda p: p.get_by_role("button", name=1), TypeError),
        (lambda p: p.locator("li").nth("1"), TypeError),
        (lambda p: p.locator("li").nth(2**31), OverflowError),
        (lambda p: p.locator("li").filter("x"), TypeError),
        (lambda p: p.frame_locator(None), TypeError),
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
    assert await page.locator("li").evaluate("(el, n) => el.id + n", 7) == "one7"

    await page.get_by_test_id("save").click()
    assert await page.evaluate("document.querySelector('button').dataset.clicks") == "1"
    await page.get_by_label("Name").fill("Ada")
    assert await page.get_by_placeholder("your name").evaluate("el => el.value") == "Ada"

    await page.evaluate(
        "setTimeout(() => document.body.insertAdjacentHTML('beforeend', '<p id=late>x</p>'), 300)"
    )
    assert await page.locator("#late").wait_for() is None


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
    with pytest.raises(ValueError):
        page.locator("#one").evaluate("el => el", float("nan"))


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


async def test_cancelling_a_locator_wait_frees_the_page(page):
    pending = asyncio.ensure_future(page.locator("#never").wait_for())
    await asyncio.sleep(0.2)
    pending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await pending
    await asyncio.wait_for(page.close(), timeout=5)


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
