"""Page element operations: click, fill and wait_for_selector, through the page slot."""

from __future__ import annotations

import asyncio

import pytest

import tamberlind._errors as errors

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


async def test_wait_for_selector_finds_an_element_that_appears_later(page):
    await page.evaluate(
        "setTimeout(() => document.body.insertAdjacentHTML('beforeend', '<p id=late>x</p>'), 300)"
    )
    assert await page.wait_for_selector("#late") is None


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


async def test_cancelling_a_pending_wait_leaves_the_page_usable(page):
    pending = asyncio.ensure_future(page.wait_for_selector("#never"))
    await asyncio.sleep(0.3)
    pending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await pending
    assert await page.evaluate("1 + 1") == 2
    # The abandoned wait holds nothing: close does not wait out its time limit.
    await asyncio.wait_for(page.close(), timeout=5)
