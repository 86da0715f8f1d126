"""Element actions past click and fill: click options, hover, checkboxes, selects, file inputs,
drags, focus, events, scrolling; Page's selector-first forms; per-call time limits."""

from __future__ import annotations

import asyncio
import base64
import contextlib
import random
import subprocess
import sys
import time

import pytest

import tamberlind._errors as errors
from conftest import until


@pytest.fixture
async def actions(page, server):
    """A page on tests/pages/actions.html, which notes the events it sees in `window.events`."""
    await page.goto(f"{server}/actions.html")
    return page


async def events(page, type_=None):
    """The events noted since the last call (of one type, when given)."""
    seen = await page.evaluate("window.events.splice(0)")
    return [e for e in seen if type_ is None or e["type"] == type_]


# ---- clicks -----------------------------------------------------------------------------------

CLICKS = [
    pytest.param(lambda t: t.click(button="right"),
                 [("mousedown", 2, 1), ("contextmenu", 2, 0), ("mouseup", 2, 1),
                  ("auxclick", 2, 1)], id="right"),
    pytest.param(lambda t: t.dblclick(),
                 [("mousedown", 0, 1), ("mouseup", 0, 1), ("click", 0, 1), ("mousedown", 0, 2),
                  ("mouseup", 0, 2), ("click", 0, 2), ("dblclick", 0, 2)], id="dblclick"),
    pytest.param(lambda t: t.click(click_count=3),
                 [("mousedown", 0, 1), ("mouseup", 0, 1), ("click", 0, 1), ("mousedown", 0, 2),
                  ("mouseup", 0, 2), ("click", 0, 2), ("dblclick", 0, 2), ("mousedown", 0, 3),
                  ("mouseup", 0, 3), ("click", 0, 3)], id="triple"),
    pytest.param(lambda t: t.click(delay=50),
                 [("mousedown", 0, 1), ("mouseup", 0, 1), ("click", 0, 1)], id="delay"),
]


@pytest.mark.parametrize(("click", "expected"), CLICKS)
async def test_clicks_reach_the_element_with_their_button_and_count(actions, click, expected):
    await click(actions.locator("#target"))
    seen = await events(actions)
    assert [(e["type"], e["button"], e["detail"]) for e in seen] == expected
    assert all(e["id"] == "target" for e in seen)


async def test_modifiers_are_seen_on_the_click(actions):
    await actions.locator("#target").click(modifiers=["Shift", "ControlOrMeta"])
    click = (await events(actions, "click"))[0]
    assert (click["shift"], click["ctrl"], click["alt"], click["meta"]) == (True, True, False, False)
    # Held for that click only.
    await actions.locator("#target").click()
    click = (await events(actions, "click"))[0]
    assert (click["shift"], click["ctrl"]) == (False, False)


async def test_position_clicks_that_point_of_the_element(page):
    await page.evaluate("""document.body.innerHTML =
        '<div id=pad style="position:absolute; left:50px; top:60px; width:100px; height:80px"></div>';
        window.at = null;
        document.querySelector('#pad').onclick = (e) => { window.at = [e.offsetX, e.offsetY]; };""")
    await page.locator("#pad").click(position={"x": 10, "y": 70})
    assert await page.evaluate("window.at") == [10, 70]


async def test_force_clicks_what_the_checks_would_wait_for(page):
    await page.evaluate("""document.body.innerHTML =
        '<button id=b style="position:absolute; left:10px; top:10px">Under</button>' +
        '<div id=veil style="position:absolute; left:0; top:0; width:300px; height:100px"></div>';
        window.hits = [];
        for (const id of ['b', 'veil']) document.getElementById(id).onclick = () => hits.push(id);""")
    with pytest.raises(errors.Error, match="obscured by <div#veil>"):
        await page.locator("#b").click(timeout=300)
    # Forced, the events go to the button's point: the veil on top takes them.
    await page.locator("#b").click(force=True)
    assert await page.evaluate("window.hits") == ["veil"]


async def test_hover_opens_a_css_hover_menu_whose_item_is_then_clicked(actions):
    item = actions.locator("#menu-item")
    assert not await item.is_visible()
    await actions.locator("#menu").hover()
    assert await item.is_visible()
    await item.click()
    assert await events(actions, "menu") == [{"type": "menu"}]


async def test_a_click_after_a_hover_lands_on_the_element_the_mouse_uncovered(actions):
    # Leaving the menu closes it and moves everything below it up: the click must land where
    # the checkbox is once the mouse is there, not where it was while the menu was open.
    await actions.locator("#menu").hover()
    await actions.locator("#agree").click()
    assert await actions.locator("#agree").is_checked()


# ---- checkboxes -------------------------------------------------------------------------------

CHECKS = [
    pytest.param("#agree", [("check", True), ("check", True), ("uncheck", False),
                            ("uncheck", False)], id="checkbox"),
    pytest.param("#large", [("check", True), ("check", True)], id="radio"),
    pytest.param("#aria", [("check", True), ("uncheck", False)], id="role checkbox"),
    pytest.param("#agree", [("set_checked", True), ("set_checked", False)], id="set_checked"),
    # A label stands for its control, as a user's click on it would.
    pytest.param("label:has-text('Agree')", [("check", True), ("check", True),
                                             ("uncheck", False)], id="wrapping label"),
    pytest.param("#named-label", [("check", True), ("uncheck", False)], id="label naming it"),
]


@pytest.mark.parametrize(("selector", "steps"), CHECKS)
async def test_check_and_uncheck_reach_the_wanted_state(actions, selector, steps):
    target = actions.locator(selector)
    await target.evaluate("el => { el.onmousedown = () => note({type: 'press'}); }")
    presses = 0
    for method, state in steps:
        was = await target.is_checked()
        if method == "set_checked":
            await target.set_checked(state)
        else:
            await getattr(target, method)()
        assert await target.is_checked() is state
        presses += was is not state
    # A box already in the wanted state is not clicked.
    assert len(await events(actions, "press")) == presses


@pytest.mark.parametrize(
    ("selector", "call", "reason"),
    [
        ("#stuck", lambda t: t.check(), "the click did not change its checked state"),
        ("#small", lambda t: t.uncheck(), "a radio button cannot be unchecked"),
        ("#target", lambda t: t.check(), "not a checkbox or radio button"),
        ("#target", lambda t: t.is_checked(), "not a checkbox or radio button"),
    ],
    ids=["click changes nothing", "radio", "not checkable", "is_checked"],
)
async def test_check_failures_name_the_reason(actions, selector, call, reason):
    await actions.locator("#small").check()
    with pytest.raises(errors.Error) as info:
        await call(actions.locator(selector))
    assert str(info.value) == f"element {selector} not actionable: {reason}"


async def test_checking_through_a_label_changes_its_control(actions):
    await actions.check("label >> text=Large")  # the page's form, which takes the first match
    assert await actions.locator("#large").is_checked()
    await actions.get_by_text("Named").check()
    assert await actions.locator("#named").is_checked()
    with pytest.raises(errors.Error, match="a radio button cannot be unchecked"):
        await actions.locator("label", has_text="Large").uncheck()


# ---- selects ----------------------------------------------------------------------------------

SELECTS = [
    pytest.param("#single", {"value": "g"}, ["g"], id="value"),
    pytest.param("#single", {"label": "Blue"}, ["b"], id="label"),
    pytest.param("#single", {"index": 0}, ["r"], id="index"),
    pytest.param("#multi", {"value": ["r", "b"]}, ["r", "b"], id="several values"),
    pytest.param("#multi", {"value": "g", "label": "Red", "index": 2}, ["r", "g", "b"],
                 id="value, label and index together"),
    pytest.param("#multi", {"value": []}, [], id="none"),
]


@pytest.mark.parametrize(("selector", "options", "selected"), SELECTS)
async def test_select_option_selects_and_tells_the_page(actions, selector, options, selected):
    await actions.evaluate("document.querySelector('#multi option').selected = true")
    assert await actions.locator(selector).select_option(**options) == selected
    assert await actions.locator(selector).evaluate(
        "s => Array.from(s.selectedOptions).map(o => o.value)") == selected
    seen = await events(actions)
    assert [(e["type"], e["values"]) for e in seen] == [("input", selected), ("change", selected)]


@pytest.mark.parametrize(
    ("selector", "options", "reason"),
    [
        ("#single", {"value": "purple"}, 'timeout after 300ms (last: no option with value "purple")'),
        ("#single", {"index": 7}, "timeout after 300ms (last: no option with index 7)"),
        ("#single", {"value": ["r", "g"]}, "the <select> takes one option, not 2"),
        ("#q", {"value": "r"}, "not a <select> element"),
    ],
    ids=["unknown value", "unknown index", "several for a single select", "not a select"],
)
async def test_select_option_failures(actions, selector, options, reason):
    with pytest.raises(errors.Error) as info:
        await actions.locator(selector).select_option(**options, timeout=300)
    assert str(info.value) == f"element {selector} not actionable: {reason}"


async def test_select_option_waits_for_an_option_that_comes_later(actions):
    pending = asyncio.ensure_future(actions.locator("#single").select_option("late"))
    await actions.evaluate("""setTimeout(() => document.querySelector('#single')
        .insertAdjacentHTML('beforeend', '<option value=late>Late</option>'), 200)""")
    assert await pending == ["late"]


# ---- file inputs ------------------------------------------------------------------------------

SUBMIT = """async () => {
  const form = new FormData(document.querySelector('#upload'));
  return (await fetch('/upload', { method: 'POST', body: form })).json();
}"""


def _received(parts, field):
    return [(p["filename"], p["type"], base64.b64decode(p["base64"]))
            for p in parts if p["field"] == field]


async def test_set_input_files_sends_the_bytes_to_the_server(actions, tmp_path):
    data = bytes(range(256)) * 3
    path = tmp_path / "table.bin"
    path.write_bytes(data)
    await actions.locator("#file").set_input_files(str(path))
    await actions.locator("#files").set_input_files([
        {"name": "a.txt", "mime_type": "text/plain", "buffer": b"first\x00\xff"},
        path,
    ])
    parts = await actions.evaluate(SUBMIT)
    assert _received(parts, "file") == [("table.bin", "application/octet-stream", data)]
    assert _received(parts, "files") == [("a.txt", "text/plain", b"first\x00\xff"),
                                         ("table.bin", "application/octet-stream", data)]
    seen = await events(actions)
    assert [(e["type"], e["id"], e["names"]) for e in seen] == [
        ("input", "file", ["table.bin"]), ("change", "file", ["table.bin"]),
        ("input", "files", ["a.txt", "table.bin"]), ("change", "files", ["a.txt", "table.bin"])]


async def test_an_empty_list_clears_the_input(actions):
    await actions.set_input_files("#file", {"name": "x.csv", "buffer": b"a,b"})
    assert await actions.locator("#file").evaluate("i => i.files[0].type") == "text/csv"
    await actions.locator("#file").set_input_files([])
    assert await actions.locator("#file").evaluate("i => i.files.length") == 0


@pytest.mark.parametrize(
    ("selector", "files", "reason"),
    [
        ("#q", [{"name": "a", "buffer": b""}], "not an <input type=file> element"),
        ("#file", [{"name": "a", "buffer": b""}, {"name": "b", "buffer": b""}],
         "the file input takes one file, not 2"),
    ],
)
async def test_set_input_files_refuses_what_the_input_cannot_take(actions, selector, files, reason):
    with pytest.raises(errors.Error) as info:
        await actions.locator(selector).set_input_files(files)
    assert str(info.value) == f"element {selector} not actionable: {reason}"


async def test_set_input_files_raises_for_a_missing_file_at_the_call(page, tmp_path):
    with pytest.raises(FileNotFoundError):
        page.locator("#file").set_input_files(tmp_path / "missing.txt")
    with pytest.raises(TypeError, match="buffer"):
        page.locator("#file").set_input_files({"name": "a", "buffer": "text"})


@pytest.fixture
async def api_actions(engine, server):
    """actions.html in a page of the asyncio API, which has the events."""
    from tamberlind.async_api import Page

    page = Page(await engine.new_page())
    await page.goto(f"{server}/actions.html")
    yield page
    await page.close()


async def test_a_file_chooser_takes_files_for_the_input_that_opened_it(api_actions, tmp_path):
    actions = api_actions
    path = tmp_path / "notes.txt"
    path.write_bytes(b"several\nlines")
    async with actions.expect_file_chooser() as info:
        await actions.locator("#files").click()
    chooser = await info.value
    assert chooser.is_multiple() and chooser.page is actions
    await chooser.set_files([path, {"name": "b.bin", "mime_type": "application/x-b",
                                    "buffer": b"\x00\x01"}])
    async with actions.expect_file_chooser() as info:
        await actions.locator("#file").click()
    single = await info.value
    assert not single.is_multiple()
    with pytest.raises(errors.Error, match="takes one file, not 2"):
        await single.set_files([path, path])
    await single.set_files(str(path))  # a path: the browser reads it itself
    assert [(e["type"], e["id"], e["names"]) for e in await events(actions)] == [
        ("input", "files", ["notes.txt", "b.bin"]), ("change", "files", ["notes.txt", "b.bin"]),
        ("input", "file", ["notes.txt"]), ("change", "file", ["notes.txt"])]
    parts = await actions.evaluate(SUBMIT)
    assert _received(parts, "files") == [("notes.txt", "text/plain", b"several\nlines"),
                                         ("b.bin", "application/x-b", b"\x00\x01")]


async def test_a_chooser_listener_sees_every_chooser_until_removed(api_actions):
    actions = api_actions
    seen = []
    actions.on("filechooser", seen.append)
    async with actions.expect_file_chooser(timeout=5000):
        await actions.locator("#file").click()
    assert len(seen) == 1
    actions.remove_listener("filechooser", seen.append)
    with pytest.raises(errors.TimeoutError, match="waiting for event 'filechooser'"):
        async with actions.expect_file_chooser(timeout=300):
            pass


async def test_tap_touches_the_element_of_a_page_with_touch(actions):
    await actions.evaluate("""for (const t of ['touchstart', 'touchend', 'pointerdown', 'click'])
        target.addEventListener(t, (e) => note({type: 'seen', event: t + ' ' + (e.pointerType || '')}))""")
    with pytest.raises(errors.Error, match="the page has no touch: open it with has_touch=True"):
        await actions.locator("#target").tap(timeout=60_000)  # at once, not at the limit
    # What a page opened with touch has (the contexts' has_touch).
    await actions._send("Emulation.setTouchEmulationEnabled", {"enabled": True, "maxTouchPoints": 1})
    await actions.locator("#target").tap()
    await actions.tap("#target")
    seen = [e["event"] for e in await events(actions, "seen")]
    assert seen == ["pointerdown touch", "touchstart ", "touchend ", "click touch"] * 2


async def test_type_is_press_sequentially(actions):
    await actions.locator("#q").type("ab", delay=5)
    await actions.type("#q", "c")
    assert await actions.locator("#q").input_value() == "abc"


# ---- drag, focus, events, scrolling -----------------------------------------------------------


DRAGS = [
    ("locator", lambda p: p.locator("#one").drag_to(p.locator("#three"))),
    ("page", lambda p: p.drag_and_drop("#one", "#three")),
]


@pytest.mark.parametrize(("name", "drag"), DRAGS, ids=[n for n, _ in DRAGS])
async def test_drag_reorders_a_list_with_html_drag_events(engine, server, name, drag):
    from tamberlind.async_api import Page

    actions = Page(await engine.new_page())
    try:
        await actions.goto(f"{server}/actions.html")
        await drag(actions)
        assert await actions.locator("#list li").all_text_contents() == ["two", "three", "one"]
        assert await events(actions, "drop") == [{"type": "drop", "data": "one"}]
    finally:
        await actions.close()


async def _cancel_soon(page):
    task = asyncio.ensure_future(page.locator("#one").drag_to(page.locator("#nowhere"), timeout=10_000))
    await asyncio.sleep(0.5)  # the button is down and the target is being waited for
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def _time_out(page):
    with pytest.raises(errors.TimeoutError):
        await page.locator("#one").drag_to(page.locator("#nowhere"), timeout=500)


@pytest.mark.parametrize("cut_short", [_cancel_soon, _time_out], ids=["cancelled", "timed-out"])
async def test_a_drag_cut_short_lets_the_button_go(actions, cut_short):
    await cut_short(actions)
    await actions.evaluate("""window.buttons = []; addEventListener("mousemove",
        e => window.buttons.push(e.buttons))""")

    async def buttons_up():  # the undo of a cancelled drag runs on its own
        await actions.mouse.move(5, 5)
        await actions.mouse.move(6, 6)
        seen = await actions.evaluate("window.buttons.splice(0)")
        return seen and seen[-1] == 0

    await until(buttons_up, "the mouse button to be let go")
    # The page is still fully usable for drags.
    await actions.locator("#one").drag_to(actions.locator("#three"))
    assert await actions.locator("#list li").all_text_contents() == ["two", "three", "one"]


# Notes which keys are down and the buttons every mouse move reports.
HOLDING_PAGE = """<ul id=list><li draggable=true id=one>one</li><li draggable=true id=two>two</li></ul>
<button id=b style="width:100px; height:40px">b</button> <input id=field>
<script>
  window.held = new Set(); window.buttons = [];
  addEventListener('keydown', e => held.add(e.code), true);
  addEventListener('keyup', e => held.delete(e.code), true);
  addEventListener('mousemove', e => buttons.push(e.buttons), true);
  const list = document.getElementById('list');
  list.addEventListener('dragstart', e => e.dataTransfer.setData('text/plain', e.target.id));
  list.addEventListener('dragover', e => e.preventDefault());
  list.addEventListener('drop', e => e.preventDefault());
</script>"""

# Actions that hold a button or keys down between two of their steps; delays in ms.
HOLDING_ACTIONS = [
    lambda p, r: p.locator("#one").drag_to(p.locator("#two")),
    lambda p, r: p.locator("#b").click(delay=r.uniform(10, 120)),
    lambda p, r: p.mouse.click(300, 300, delay=r.uniform(10, 120), click_count=2),
    lambda p, r: p.locator("#field").press("Shift+KeyA", delay=r.uniform(10, 120)),
    lambda p, r: p.keyboard.press("Alt+Shift+KeyX", delay=r.uniform(10, 120)),
]


@contextlib.contextmanager
def busy_cores(count: int):
    """Processes that keep `count` cores busy, so that the cuts land at odd moments."""
    spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]
    try:
        yield
    finally:
        for spinner in spinners:
            spinner.kill()
            spinner.wait()


async def test_input_cut_short_anywhere_is_let_go_before_any_other_input(page):
    await page.set_content(HOLDING_PAGE)
    chance = random.Random(20261215)
    with busy_cores(2):
        for i in range(200):
            action = HOLDING_ACTIONS[i % len(HOLDING_ACTIONS)]
            task = asyncio.ensure_future(action(page, chance))
            await asyncio.sleep(chance.uniform(0, 0.15))
            task.cancel()
            with contextlib.suppress(asyncio.CancelledError):  # it may have ended first
                await task
    # Whatever an action left held was let go before this input could reach the page.
    await page.mouse.move(3, 3)
    await page.mouse.move(4, 4)
    assert await page.evaluate("[[...held], buttons.slice(-2)]") == [[], [0, 0]]
    # The engine's own idea of what is held agrees: no modifier is left on.
    await page.locator("#field").fill("")
    await page.locator("#field").press("KeyC")
    assert await page.locator("#field").input_value() == "c"
    await page.locator("#one").drag_to(page.locator("#two"))


async def test_drag_to_needs_a_locator_of_the_same_page(page, engine):
    from tamberlind._native import Page

    other = Page(await engine.new_page())
    try:
        with pytest.raises(ValueError, match="same page"):
            page.locator("#a").drag_to(other.locator("#b"))
        with pytest.raises(TypeError, match="Locator"):
            page.locator("#a").drag_to("#b")
    finally:
        await other.close()


async def test_focus_blur_and_clear(actions):
    field = actions.locator("#q")
    await field.fill("text")
    await field.focus()
    assert await actions.evaluate("document.activeElement.id") == "q"
    await field.blur()
    assert await actions.evaluate("document.activeElement === document.body")
    await field.clear()
    assert await field.input_value() == ""


async def test_dispatch_event_makes_the_event_of_its_type(actions):
    await actions.evaluate("""window.got = [];
        for (const t of ['click', 'keydown', 'custom']) {
          document.querySelector('#keys').addEventListener(t, (e) => got.push(
            [e.type, e.constructor.name, e.bubbles, e.detail ?? null, e.key ?? null]));
        }""")
    await actions.locator("#keys").dispatch_event("click", {"detail": 5})
    await actions.dispatch_event("#keys", "keydown", {"key": "q", "bubbles": False})
    await actions.locator("#keys").dispatch_event("custom")
    assert await actions.evaluate("window.got") == [
        ["click", "MouseEvent", True, 5, None],
        ["keydown", "KeyboardEvent", False, 0, "q"],
        ["custom", "Event", True, None, None],
    ]


async def test_scroll_into_view_if_needed(page, server):
    await page.goto(f"{server}/tall.html")
    await page.evaluate("""document.body.insertAdjacentHTML('beforeend',
        '<p id=end style="margin:0">End</p>')""")
    assert await page.evaluate("window.scrollY") == 0
    await page.locator("#end").scroll_into_view_if_needed()
    box = await page.locator("#end").bounding_box()
    height = await page.evaluate("window.innerHeight")
    assert await page.evaluate("window.scrollY") > 0 and 0 <= box["y"] < height


# ---- Page's selector-first forms --------------------------------------------------------------

PAGE_FORMS = [
    ("dblclick", ("#target",), "dblclick"),
    ("hover", ("#menu",), None),
    ("check", ("#agree",), None),
    ("press", ("#keys", "x"), "keydown"),
    ("select_option", ("#single", "b"), "change"),
    ("dispatch_event", ("#target", "click"), "click"),
    ("focus", ("#keys",), None),
]


@pytest.mark.parametrize(("method", "args", "event"), PAGE_FORMS, ids=[m for m, _, _ in PAGE_FORMS])
async def test_page_forms_act_as_the_locators_do(actions, method, args, event):
    await getattr(actions, method)(*args)
    if event:
        assert await events(actions, event)
    # Bound once: the page's form takes the selector, then the locator's own parameters.
    import inspect

    page_params = list(inspect.signature(getattr(type(actions), method)).parameters)
    locator_params = list(inspect.signature(getattr(type(actions.locator("x")), method)).parameters)
    assert page_params == ["self", "selector"] + locator_params[1:]


# ---- time limits ------------------------------------------------------------------------------

LIMITED = [
    ("click", lambda p: p.locator("#gone").click(timeout=200)),
    ("fill", lambda p: p.locator("#gone").fill("x", timeout=200)),
    ("wait_for", lambda p: p.locator("#gone").wait_for(timeout=200)),
    ("hover", lambda p: p.hover("#gone", timeout=200)),
    ("check", lambda p: p.check("#gone", timeout=200)),
    ("select_option", lambda p: p.locator("#single").select_option("x", timeout=200)),
    ("inner_text", lambda p: p.inner_text("#gone", timeout=200)),
    ("text_content", lambda p: p.locator("#gone").text_content(timeout=200)),
]


@pytest.mark.parametrize(("name", "call"), LIMITED, ids=[n for n, _ in LIMITED])
async def test_timeout_limits_the_wait_of_one_call(actions, name, call):
    start = time.monotonic()
    with pytest.raises(errors.TimeoutError) as info:
        await call(actions)
    elapsed = time.monotonic() - start
    assert " not actionable: timeout after 200ms (last: " in str(info.value)
    # Well before the engine's own 10 s.
    assert 0.2 <= elapsed < 5


async def test_timeout_zero_means_no_limit(page):
    pending = asyncio.ensure_future(page.locator("#late").click(timeout=0))
    await page.evaluate("""setTimeout(() => document.body.insertAdjacentHTML('beforeend',
        '<button id=late>Late</button>'), 300)""")
    assert await pending is None


@pytest.mark.parametrize(
    ("timeout", "error"), [(-1, ValueError), (float("nan"), ValueError), ("1", TypeError),
                           (True, TypeError)])
async def test_bad_timeouts_raise_from_the_call(page, timeout, error):
    with pytest.raises(error, match="timeout"):
        page.locator("#a").click(timeout=timeout)


@pytest.mark.parametrize(
    ("call", "error", "match"),
    [
        (lambda p: p.locator("#a").click(button="side"), ValueError, "button"),
        (lambda p: p.locator("#a").click(modifiers=["Hyper"]), ValueError, "modifiers"),
        (lambda p: p.locator("#a").click(modifiers="Shift"), TypeError, "modifiers"),
        (lambda p: p.locator("#a").click(position=(1, 2)), TypeError, "position"),
        (lambda p: p.locator("#a").click(click_count=0), ValueError, "click_count"),
        (lambda p: p.locator("#a").select_option(index="1"), TypeError, "index"),
        (lambda p: p.locator("#a").set_checked(), TypeError, "checked"),
        (lambda p: p.check(), TypeError, "selector"),
    ],
)
async def test_bad_action_arguments_raise_from_the_call(page, call, error, match):
    with pytest.raises(error, match=match):
        call(page)
