"""What a locator tells: texts, HTML, attributes, values, states, counts and every match, in the
page and in an out-of-process iframe; Page's selector-first forms of the same reads."""

from __future__ import annotations

import pytest

import tamberlind._errors as errors
from tamberlind._native import Locator


@pytest.fixture
async def reads(page, server):
    """A page on tests/pages/reads.html, whose iframe (another site: its own process) has
    loaded."""
    await page.goto(f"{server}/reads.html")
    frame = page.frame_locator("#frame")
    await frame.locator("#para").wait_for()
    return page


READS = [
    ("#box", lambda l: l.inner_text(), "Hello bold"),
    ("#box", lambda l: l.inner_html(),
     'Hello <b>bold</b> <span style="display:none">secret</span>'),
    ("#box", lambda l: l.text_content(), "Hello bold secret"),
    ("#box", lambda l: l.get_attribute("title"), "A box"),
    ("#box", lambda l: l.get_attribute("lang"), None),
    ("#name", lambda l: l.input_value(), "Ada"),
    ("#notes", lambda l: l.input_value(), "Some notes"),
    ("#pick", lambda l: l.input_value(), "b"),
    ("#shape", lambda l: l.get_attribute("width"), "10"),
    ("#gone", lambda l: l.inner_text(), "hidden paragraph"),  # not rendered: its text content
]


@pytest.mark.parametrize(("selector", "read", "expected"), READS,
                         ids=[f"{s} {i}" for i, (s, _, _) in enumerate(READS)])
async def test_element_reads(reads, selector, read, expected):
    assert await read(reads.locator(selector)) == expected


@pytest.mark.parametrize(
    ("selector", "read", "reason"),
    [
        ("#box", lambda l: l.input_value(), "not an <input>, <textarea> or <select> element"),
        ("#shape", lambda l: l.inner_text(), "not an HTML element"),
        ("#box", lambda l: l.is_editable(), "not an <input>, <textarea>, <select> or contenteditable element"),
        ("#nothing", lambda l: l.is_enabled(), "no element matches selector"),
    ],
)
async def test_reads_that_do_not_apply_fail_at_once(reads, selector, read, reason):
    with pytest.raises(errors.Error) as info:
        await read(reads.locator(selector))
    assert str(info.value) == f"element {selector} not actionable: {reason}"


# (selector, visible, enabled, checked or None when not checkable, editable or None)
STATES = [
    ("#save", True, True, None, None),
    ("#off", True, False, None, None),
    ("#name", True, True, None, True),
    ("#fixed", True, True, None, False),
    ("#yes", True, True, True, True),
    ("#no", True, True, False, True),
    ("#gone", False, True, None, None),
    ("li >> nth=2", False, True, None, None),  # visibility: hidden
]


@pytest.mark.parametrize(("selector", "visible", "enabled", "checked", "editable"), STATES,
                         ids=[s[0] for s in STATES])
async def test_states_answer_from_one_look(reads, selector, visible, enabled, checked, editable):
    item = reads.locator(selector)
    assert await item.is_visible() is visible
    assert await item.is_hidden() is (not visible)
    assert await item.is_enabled() is enabled
    assert await item.is_disabled() is (not enabled)
    if checked is not None:
        assert await item.is_checked() is checked
    if editable is not None:
        assert await item.is_editable() is editable


async def test_visibility_of_nothing_is_hidden_at_once(reads, engine):
    # No waiting: this answers within the engine's first look, far from any time limit.
    assert await reads.locator("#nothing").is_visible(timeout=2000) is False
    assert await reads.is_hidden("#nothing") is True


COUNTS = [
    ("li", 3),
    ("li.item >> text=t", 2),
    ("role=button", 2),
    ("role=button[name=\"Save\"]", 1),
    ("text=Save", 1),
    ('text="one"', 1),
    ("#nothing", 0),
]


@pytest.mark.parametrize(("selector", "expected"), COUNTS, ids=[c[0] for c in COUNTS])
async def test_count(reads, selector, expected):
    assert await reads.locator(selector).count() == expected


async def test_texts_of_every_match_and_a_locator_for_each(reads):
    items = reads.locator("li")
    assert await items.all_text_contents() == ["one", "two", "three"]
    assert await items.all_inner_texts() == ["one", "two", ""]
    each = await items.all()
    assert all(isinstance(i, Locator) for i in each)
    assert [repr(i) for i in each] == [f'<Locator selector="li >> nth={n}">' for n in range(3)]
    assert [await i.text_content() for i in each] == ["one", "two", "three"]
    assert await reads.locator("#nothing").all() == []
    assert await reads.locator("#nothing").all_text_contents() == []


async def test_reads_in_an_out_of_process_frame(reads):
    frame = reads.frame_locator("#frame")
    assert await frame.get_by_role("button").count() == 3
    assert await frame.locator("text=a").count() == 3  # Alpha, Beta and the paragraph
    assert await frame.get_by_role("button").all_inner_texts() == ["Alpha", "Beta", "G"]
    assert await frame.locator("#para").inner_text() == "Frame text"
    assert await frame.locator("#para").get_attribute("title") == "In a frame"
    assert await frame.locator("#field").input_value() == "frame value"
    assert await frame.locator("#para").is_visible() is True
    assert await frame.locator("#nothing").is_visible() is False


PAGE_READS = [
    ("inner_text", ("#box",), "Hello bold"),
    ("inner_html", ("#save",), "Save"),
    ("text_content", ("#save",), "Save"),
    ("get_attribute", ("#box", "title"), "A box"),
    ("input_value", ("#name",), "Ada"),
    ("is_visible", ("#gone",), False),
    ("is_hidden", ("#gone",), True),
    ("is_enabled", ("#off",), False),
    ("is_disabled", ("#off",), True),
    ("is_checked", ("#yes",), True),
    ("is_editable", ("#fixed",), False),
]


@pytest.mark.parametrize(("method", "args", "expected"), PAGE_READS, ids=[r[0] for r in PAGE_READS])
async def test_page_reads_with_a_selector_first(reads, method, args, expected):
    assert await getattr(reads, method)(*args) == expected


async def test_reads_wait_for_an_element_that_comes_later(reads):
    await reads.evaluate("""setTimeout(() => document.body.insertAdjacentHTML('beforeend',
        '<p id=late data-x=1>Late</p>'), 200)""")
    assert await reads.locator("#late").get_attribute("data-x") == "1"
