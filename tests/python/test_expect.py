"""expect(): assertions that poll the page until they hold, their negations, their failure
messages, and what one poll costs."""

from __future__ import annotations

import logging
import re
import time

import pytest

import tamberlind
from conftest import until
from tamberlind import expect
from tamberlind.async_api import Page

PATIENCE_MS = 30_000


@pytest.fixture
async def apage(engine, server):
    p = Page(await engine.new_page())
    await p.goto(f"{server}/expect.html")
    yield p
    await p.close()


def loc(selector):
    return lambda p: p.locator(selector)


def add_item(text):
    return ("document.querySelector('#list').append("
            f"Object.assign(document.createElement('li'), {{textContent: '{text}'}}))")


# (the change the page makes a little later, what is asserted, the assertion, its arguments):
# each assertion holds only after the change.
DELAYED = [
    ("status.textContent = '  Done \\n '", loc("#status"), "to_have_text", ("Done",), {}),
    ("status.textContent = 'All done now'", loc("#status"), "to_contain_text",
     (re.compile("DONE"),), {"ignore_case": True}),
    (add_item("two"), loc("#list li"), "to_have_text", (["one", re.compile("^tw")],), {}),
    ("document.querySelector('#later').hidden = false", loc("#later"), "to_be_visible", (), {}),
    ("status.style.display = 'none'", loc("#status"), "to_be_hidden", (), {}),
    ("go.disabled = false", loc("#go"), "to_be_enabled", (), {}),
    ("name.disabled = true", loc("#name"), "to_be_disabled", (), {}),
    ("agree.checked = true", loc("#agree"), "to_be_checked", (), {}),
    ("field.readOnly = false", loc("#field"), "to_be_editable", (), {}),
    ("name.focus()", loc("#name"), "to_be_focused", (), {}),
    ("status.remove()", loc("#status"), "to_be_attached", (), {"attached": False}),
    ("name.value = 'Ada'", loc("#name"), "to_have_value", ("Ada",), {}),
    ("for (const o of pick.options) o.selected = true", loc("#pick"), "to_have_values",
     (["a", "b"],), {}),
    ("go.setAttribute('data-state', 'ready')", loc("#go"), "to_have_attribute",
     ("data-state", "ready"), {}),
    ("box.className = 'busy now'", loc("#box"), "to_have_class", (re.compile(r"\bbusy\b"),), {}),
    (add_item("two"), loc("#list li"), "to_have_count", (2,), {}),
    ("box.style.color = 'rgb(255, 0, 0)'", loc("#box"), "to_have_css",
     ("color", "rgb(255, 0, 0)"), {}),
    ("box.id = 'renamed'", lambda p: p.get_by_text("box", exact=True), "to_have_id",
     ("renamed",), {}),
    (add_item("two"), loc("#list li"), "to_contain_text", (["ne", re.compile("^t")],), {}),
    ("far.style.top = '10px'", loc("#far"), "to_be_in_viewport", (), {}),
    ("far.style.top = 'calc(100vh - 8px)'", loc("#far"), "to_be_in_viewport", (),
     {"ratio": 0.1}),
    ("status.textContent = ' '", loc("#status"), "to_be_empty", (), {}),
    ("go.setAttribute('aria-label', 'Start')", loc("#go"), "to_have_accessible_name",
     ("start",), {"ignore_case": True}),
    ("go.title = 'Begins the run'", loc("#go"), "to_have_accessible_description",
     (re.compile("^Begins"),), {}),
    ("box.setAttribute('role', 'alert')", loc("#box"), "to_have_role", ("alert",), {}),
    ("box.custom = {a: [1]}", loc("#box"), "to_have_js_property", ("custom", {"a": [1]}), {}),
    ("box.className = 'busy now idle'", loc("#box"), "to_contain_class", ("idle busy",), {}),
    ("document.title = 'After'", lambda p: p, "to_have_title", ("After",), {}),
    ("history.pushState({}, '', '?step=2')", lambda p: p, "to_have_url",
     (re.compile(r"/expect\.html\?step=2$"),), {}),
]


@pytest.mark.parametrize(("change", "subject", "method", "args", "kwargs"), DELAYED,
                         ids=[f"{c[2]}-{i}" for i, c in enumerate(DELAYED)])
async def test_an_assertion_holds_once_the_page_catches_up(apage, change, subject, method, args,
                                                           kwargs):
    target = subject(apage)
    # Not so yet: the negation holds at once, in both spellings.
    await getattr(expect(target).not_, method)(*args, **kwargs, timeout=PATIENCE_MS)
    await getattr(expect(target), "not_" + method)(*args, **kwargs, timeout=PATIENCE_MS)
    # The change sees the fixture's elements by id: status, name, go, agree, field, pick, box.
    await apage.evaluate(
        f"later(({{status, name, go, agree, field, pick, box, far}}) => {{ {change} }})")
    await getattr(expect(target), method)(*args, **kwargs, timeout=PATIENCE_MS)


# (the assertion, the report's first lines, the expectation as the call log gives it)
FAILING = [
    (lambda p: expect(p.locator("#status")).to_have_text("Done", timeout=300),
     ["Locator expected to have text 'Done'", "Actual value: 'Loading'"],
     'expect(<Locator selector="#status">).to_have_text(\'Done\') with timeout 300ms'),
    (lambda p: expect(p.locator("#status")).not_to_contain_text("load", ignore_case=True,
                                                                 timeout=300),
     ["Locator expected not to contain text 'load'", "Actual value: 'Loading'"],
     'expect(<Locator selector="#status">).not_to_contain_text(\'load\') with timeout 300ms'),
    (lambda p: expect(p.locator("#missing")).to_be_visible(timeout=300),
     ["Locator expected to be visible", "Actual value: False"],
     'expect(<Locator selector="#missing">).to_be_visible() with timeout 300ms'),
    (lambda p: expect(p.locator("#go")).to_have_attribute("data-state", "ready", timeout=300),
     ["Locator expected to have attribute 'data-state', 'ready'", "Actual value: None"],
     "expect(<Locator selector=\"#go\">).to_have_attribute('data-state', 'ready') "
     "with timeout 300ms"),
    (lambda p: expect(p.locator("#go")).to_have_role("link", timeout=300),
     ["Locator expected to have role 'link'", "Actual value: 'button'"],
     "expect(<Locator selector=\"#go\">).to_have_role('link') with timeout 300ms"),
    (lambda p: expect(p.locator("#status")).to_be_empty(timeout=300),
     ["Locator expected to be empty", "Actual value: 'Loading'"],
     'expect(<Locator selector="#status">).to_be_empty() with timeout 300ms'),
    (lambda p: expect(p.locator("#far")).to_be_in_viewport(timeout=300),
     ["Locator expected to be in viewport", "Actual value: 0"],
     'expect(<Locator selector="#far">).to_be_in_viewport() with timeout 300ms'),
    (lambda p: expect(p.locator("#go")).not_to_have_accessible_name("Go", timeout=300),
     ["Locator expected not to have accessible name 'Go'", "Actual value: 'Go'"],
     "expect(<Locator selector=\"#go\">).not_to_have_accessible_name('Go') "
     "with timeout 300ms"),
    (lambda p: expect(p.locator("#box")).to_contain_class(["idle", "busy"], timeout=300),
     ["Locator expected to contain class ['idle', 'busy']", "Actual value: 'idle'"],
     "expect(<Locator selector=\"#box\">).to_contain_class(['idle', 'busy']) "
     "with timeout 300ms"),
    (lambda p: expect(p.locator("#box")).to_have_js_property("tagName", "P", timeout=300),
     ["Locator expected to have js property 'tagName', 'P'", "Actual value: 'DIV'"],
     "expect(<Locator selector=\"#box\">).to_have_js_property('tagName', 'P') "
     "with timeout 300ms"),
    (lambda p: expect(p.locator("#go")).to_have_accessible_description("Starts", timeout=300),
     ["Locator expected to have accessible description 'Starts'", "Actual value: ''"],
     "expect(<Locator selector=\"#go\">).to_have_accessible_description('Starts') "
     "with timeout 300ms"),
    (lambda p: expect(p.locator("li")).to_contain_text(["o", "two"], timeout=300),
     ["Locator expected to contain text ['o', 'two']", "Actual value: 'one'"],
     "expect(<Locator selector=\"li\">).to_contain_text(['o', 'two']) with timeout 300ms"),
    (lambda p: expect(p, "the title should change").to_have_title(re.compile("^After"),
                                                                  timeout=300),
     ["the title should change", "Page expected to have title re.compile('^After')",
      "Actual value: 'Before'"],
     "expect(page).to_have_title(re.compile('^After')) with timeout 300ms"),
]


@pytest.mark.parametrize(("assertion", "first", "call"), FAILING,
                         ids=["text", "not-contain", "visible", "attribute", "role", "empty",
                              "viewport", "accessible-name", "class-list", "js-property",
                              "accessible-description", "text-list", "title"])
async def test_a_failed_assertion_says_what_it_waited_for_and_saw(apage, assertion, first, call):
    began = time.monotonic()
    with pytest.raises(AssertionError) as info:
        await assertion(apage)
    waited = time.monotonic() - began
    lines = str(info.value).splitlines()
    assert lines[:len(first)] == first, lines
    assert lines[len(first):len(first) + 2] == ["Call log:", f"  - {call}"], lines
    assert re.fullmatch(r"  - gave up after \d+ ms, (\d+) polls", lines[-1]), lines
    # The polls in between, runs of equal values counted together, add up to the total.
    total = int(re.fullmatch(r".* (\d+) polls", lines[-1]).group(1))
    runs = [re.fullmatch(r"  - (?:poll|(\d+) polls): .*", line) for line in lines[len(first) + 2:-1]]
    assert all(runs) and sum(int(r.group(1) or 1) for r in runs) == total, lines
    assert 0.3 <= waited < 5


async def test_the_default_time_limit_is_set_once(apage):
    expect.set_options(timeout=200)
    try:
        began = time.monotonic()
        with pytest.raises(AssertionError, match=r"gave up after \d+ ms"):
            await expect(apage.locator("#status")).to_have_text("Done")
        assert time.monotonic() - began < 5
    finally:
        expect.set_options(timeout=5000)
    with pytest.raises(ValueError):
        expect.set_options(timeout=-1)
    with pytest.raises(TypeError, match="Locator or a Page"):
        expect("#status")


async def test_each_poll_is_one_round_trip(engine, server, caplog):
    caplog.set_level(logging.DEBUG, logger="tamberlind")
    page = Page(await engine.new_page())  # the engine reads the log level as a page is made
    try:
        await page.goto(f"{server}/expect.html")
        status = page.locator("#status")
        await status.all_text_contents()  # the page's utility world is made by the first read
        caplog.clear()
        with pytest.raises(AssertionError) as info:
            await expect(status).to_have_text("Done", timeout=1500)
        polls = int(re.search(r"gave up after \d+ ms, (\d+) polls", str(info.value)).group(1))
        session = page._session_id()

        def sent_records():
            return [r for r in list(caplog.records)
                    if r.getMessage().startswith("cdp command")
                    and getattr(r, "session", None) == session]

        # The engine's records reach Python's logging on their own path: wait for each poll's.
        await until(lambda: len(sent_records()) >= polls, "a record of every poll's command")
        sent = sent_records()
        assert polls >= 3
        # One command per poll; a last read cut off by the deadline is not counted as a poll,
        # though it may have been sent.
        assert polls <= len(sent) <= polls + 1, [r.method for r in sent]
    finally:
        await page.close()


def test_expect_is_exported_where_users_look():
    from tamberlind import async_api

    assert async_api.expect is tamberlind.expect


async def test_an_ambiguous_locator_fails_an_assertion_at_once(apage):
    await apage.evaluate(add_item("two"))
    items = apage.locator("#list li")
    for assertion in (expect(items).to_be_visible(timeout=PATIENCE_MS),
                      expect(items).not_to_have_attribute("id", "x", timeout=PATIENCE_MS),
                      expect(items).to_have_text("one", timeout=PATIENCE_MS)):
        with pytest.raises(AssertionError) as info:
            await assertion
        # The whole violation, matches listed, which only the first poll's error carries.
        assert ('<strict mode violation: locator("#list li") resolved to 2 elements:\n'
                '    1) <li>one</li> aka get_by_text("one")\n') in str(info.value)
    # A list of texts is one per match: no violation.
    await expect(items).to_have_text(["one", "two"])
