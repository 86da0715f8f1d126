"""Page element operations: click, fill and wait_for_selector, through the page slot."""

from __future__ import annotations

import asyncio

import pytest

import tamberlind._errors as errors
from conftest import waiting_for
from tamberlind._native import Page

FORM = """
document.body.innerHTML = `
  <button id=go onclick="this.dataset.clicks = Number(this.dataset.clicks || 0) + 1">Go</button>
  <input id=name value=old>
  <input id=agree type=checkbox>`;
"""


async def test_click_and_fill_act_on_the_element(page):
    await page.evaluate(FORM)
    assert await page.click("#go") is None
    await page.click("text=Go")
    assert await page.evaluate("document.querySelector('#go').dataset.clicks") == "2"
    assert await page.fill("#name", "Zoë \"quoted\"") is None
    assert await page.evaluate("document.querySelector('#name').value") == 'Zoë "quoted"'


# Whether the element is in the document and takes up room.
SHOWN = """sel => { const el = document.querySelector(sel);
                    return !!el && el.getBoundingClientRect().height > 0 }"""


async def test_wait_for_selector_finds_an_element_that_appears_later(logged_page, caplog):
    page = logged_page
    pending = asyncio.ensure_future(page.wait_for_selector("#late"))
    await waiting_for(caplog, "waiting for element", selector="#late")
    await page.evaluate(
        "setTimeout(() => document.body.insertAdjacentHTML('beforeend', '<p id=late>x</p>'), 300)"
    )
    assert await pending is None
    # It returned because the element came, not before.
    assert await page.evaluate(SHOWN, "#late")


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda p: p.click("role=button[name=Go]"), "element role=button[name=Go] not actionable: invalid selector: "),
        (lambda p: p.fill("#agree", "x"), "element #agree not actionable: not an <input>, <textarea> or contenteditable element"),
        (lambda p: p.wait_for_selector("css=p["), "element css=p[ not actionable: invalid selector: "),
    ],
    ids=["click", "fill", "wait_for_selector"],
)
async def test_failures_that_end_a_wait_early_raise_the_general_error(page, call, message):
    await page.evaluate(FORM)
    with pytest.raises(errors.Error) as info:
        await call(page)
    assert not isinstance(info.value, errors.TimeoutError)
    assert str(info.value).startswith(message)


@pytest.mark.parametrize(
    ("method", "args", "needle"),
    [
        ("click", (), "selector"),
        ("click", (1,), "selector"),
        ("fill", ("#a",), "value"),
        ("fill", ("#a", None), "value"),
        ("wait_for_selector", (b"#a",), "selector"),
    ],
)
async def test_binding_failures_raise_from_the_call(page, method, args, needle):
    with pytest.raises(TypeError, match=needle):
        getattr(page, method)(*args)


async def test_concurrent_actions_on_one_page_each_land_whole(page):
    await page.evaluate(
        """document.body.innerHTML = [0, 1, 2, 3, 4].map(i =>
             `<button id=b${i} onclick="this.dataset.clicks = Number(this.dataset.clicks || 0) + 1">
                ${i}</button><input id=f${i} value=old>`).join("<br>")"""
    )
    await asyncio.gather(*(page.click(f"#b{i}") for i in range(5)))
    clicks = "[0, 1, 2, 3, 4].map(i => document.querySelector('#b' + i).dataset.clicks)"
    assert await page.evaluate(clicks) == ["1"] * 5

    await asyncio.gather(
        *(page.fill(f"#f{i}", f"value {i}") for i in range(5)),
        *(page.click(f"#b{i}") for i in range(5)),
    )
    values = "[0, 1, 2, 3, 4].map(i => document.querySelector('#f' + i).value)"
    assert await page.evaluate(values) == [f"value {i}" for i in range(5)]
    assert await page.evaluate(clicks) == ["2"] * 5


# (field id, value filled, value the browser then holds). Text and number fields are typed into;
# the others take the value as the browser parses it.
FILLED = [
    ("text", "new", "new"),
    ("number", "42", "42"),
    ("date", "2024-02-29", "2024-02-29"),
    ("date", "", ""),
    ("time", "13:45:30", "13:45:30"),
    ("datetime-local", "2024-02-29T13:45", "2024-02-29T13:45"),
    ("datetime-local", "2024-02-29 13:45", "2024-02-29T13:45"),
    ("month", "2024-02", "2024-02"),
    ("week", "2024-W09", "2024-W09"),
    ("color", "#FF8800", "#ff8800"),
    ("range", "30", "30"),
    ("range", "2.5e1", "25"),
    ("range", "150", "100"),  # clamped to the default maximum
]


@pytest.mark.parametrize(("field", "value", "held"), FILLED)
async def test_fill_sets_each_input_type_and_signals_the_change(page, server, field, value, held):
    await page.goto(f"{server}/inputs.html")
    await page.fill(f"#{field}", value)
    assert await page.evaluate(f"document.getElementById('{field}').value") == held
    seen = await page.evaluate(f"seen['{field}']")
    if field in ("text", "number"):
        # A typed field also sees the input events of the typing itself.
        assert seen[-2:] == ["input", "change"], seen
    else:
        # Set without a click, which would move a range's thumb or open a picker first.
        assert seen == ["input", "change"]


MALFORMED = [
    ("date", "xyz"),
    ("date", "2023-02-29"),
    ("time", "25:00"),
    ("datetime-local", "2024-02-29"),
    ("month", "2024-13"),
    ("week", "2024-W60"),
    ("color", "red"),
    ("color", ""),
    ("range", "abc"),
    ("range", ""),
]


@pytest.mark.parametrize(("field", "value"), MALFORMED)
async def test_fill_refuses_a_malformed_value(page, server, field, value):
    await page.goto(f"{server}/inputs.html")
    before = await page.evaluate(f"document.getElementById('{field}').value")
    with pytest.raises(errors.Error) as info:
        await page.fill(f"#{field}", value)
    assert not isinstance(info.value, errors.TimeoutError)
    assert str(info.value) == (
        f'element #{field} not actionable: Malformed value "{value}" for input of type "{field}"'
    )
    # Refused before anything changed.
    assert await page.evaluate(f"document.getElementById('{field}').value") == before
    assert await page.evaluate(f"seen['{field}'] ?? null") is None


NEVER_READY = """document.body.innerHTML = `
  <button id=hidden style="display:none">Hidden</button>
  <button id=off disabled>Off</button>
  <button id=under>Under</button>
  <div id=overlay style="position:fixed; inset:0"></div>`;"""

# (the action, the selector as the message shows it, the last reason it was not ready).
NEVER_READY_CASES = [
    (lambda p: p.click("#hidden"), "#hidden", "hidden"),
    (lambda p: p.click("text=Off"), "text=Off", "disabled"),
    (lambda p: p.get_by_role("button", name="Under").click(), 'role=button[name="Under"]',
     "obscured by <div#overlay>"),
    (lambda p: p.fill("#missing", "x"), "#missing", "no element matches selector"),
    (lambda p: p.locator("#hidden").wait_for(), "#hidden", "hidden"),
]


async def test_an_element_never_ready_fails_after_10_s_naming_the_last_reason(engine):
    # The engine's element time limit at full length, once: each case on a page of its own, all at
    # the same time.
    pages = [Page(await engine.new_page()) for _ in NEVER_READY_CASES]
    try:
        for page in pages:
            await page.evaluate(NEVER_READY)
        loop = asyncio.get_running_loop()
        start = loop.time()
        outcomes = await asyncio.gather(
            *(act(page) for page, (act, _, _) in zip(pages, NEVER_READY_CASES)),
            return_exceptions=True)
        waited = loop.time() - start
    finally:
        for page in pages:
            await page.close()
    for outcome, (_, selector, reason) in zip(outcomes, NEVER_READY_CASES):
        assert type(outcome) is errors.TimeoutError, outcome
        assert str(outcome) == (
            f"element {selector} not actionable: timeout after 10000ms (last: {reason})")
    assert waited >= 10
