"""The keyboard and the mouse: page.keyboard, page.mouse, and keys sent to an element."""

from __future__ import annotations

import pytest

from conftest import until
from tamberlind._native import Keyboard, Mouse


@pytest.fixture
async def actions(page, server):
    """A page on tests/pages/actions.html, which notes the events it sees in `window.events`."""
    await page.goto(f"{server}/actions.html")
    return page


async def events(page, type_=None):
    """The events noted since the last call (of one type, when given)."""
    seen = await page.evaluate("window.events.splice(0)")
    return [e for e in seen if type_ is None or e["type"] == type_]


# What a key (or combination) dispatches: (key, code, keyCode, shift, ctrl).
KEY_EVENTS = [
    ("a", ("a", "KeyA", 65, False, False)),
    ("A", ("A", "KeyA", 65, False, False)),
    ("KeyA", ("a", "KeyA", 65, False, False)),
    ("Shift+a", ("A", "KeyA", 65, True, False)),
    ("!", ("!", "Digit1", 49, False, False)),
    ("Enter", ("Enter", "Enter", 13, False, False)),
    ("ArrowLeft", ("ArrowLeft", "ArrowLeft", 37, False, False)),
    ("Control+ArrowLeft", ("ArrowLeft", "ArrowLeft", 37, False, True)),
    ("ControlOrMeta+a", ("a", "KeyA", 65, False, True)),
    ("Shift++", ("+", "Equal", 187, True, False)),
    ("F5", ("F5", "F5", 116, False, False)),
    (" ", (" ", "Space", 32, False, False)),
]


@pytest.mark.parametrize(("key", "expected"), KEY_EVENTS, ids=[k for k, _ in KEY_EVENTS])
async def test_keys_dispatch_their_key_code_and_modifiers(actions, key, expected):
    await actions.locator("#keys").press(key)
    downs = await events(actions, "keydown")
    main = downs[-1]
    assert (main["key"], main["code"], main["keyCode"], main["shift"], main["ctrl"]) == expected
    # The modifiers went down first, each seeing itself held.
    for modifier in downs[:-1]:
        assert modifier["key"] in ("Shift", "Control")
        assert modifier["shift"] or modifier["ctrl"]


# Keys pressed in order, and what each keydown reports: (key, code, location, repeat, shift).
HELD_AND_PLACED = [
    (("down", "Shift"), ("Shift", "ShiftLeft", 1, False, True)),
    (("press", "a"), ("A", "KeyA", 0, False, True)),  # a held Shift types the shifted side
    (("press", "Digit1"), ("!", "Digit1", 0, False, True)),
    (("up", "Shift"), None),
    (("press", "ShiftRight"), ("Shift", "ShiftRight", 2, False, True)),
    (("press", "ControlLeft"), ("Control", "ControlLeft", 1, False, False)),
    (("press", "AltRight"), ("Alt", "AltRight", 2, False, False)),
    (("press", "NumpadEnter"), ("Enter", "NumpadEnter", 3, False, False)),
    (("press", "Numpad7"), ("7", "Numpad7", 3, False, False)),
    (("down", "b"), ("b", "KeyB", 0, False, False)),
    (("down", "b"), ("b", "KeyB", 0, True, False)),  # held: the browser's auto-repeat
    (("up", "b"), None),
    (("down", "b"), ("b", "KeyB", 0, False, False)),
    (("up", "b"), None),
]


async def test_key_location_shift_and_repeat(page):
    await page.evaluate("""window.downs = [];
        document.addEventListener('keydown', (e) =>
            downs.push([e.key, e.code, e.location, e.repeat, e.shiftKey]))""")
    for (method, key), _ in HELD_AND_PLACED:
        await getattr(page.keyboard, method)(key)
    got = [tuple(d) for d in await page.evaluate("downs")]
    assert got == [want for _, want in HELD_AND_PLACED if want is not None]


async def _editor_text(page):
    return await page.evaluate("window.editorText")


async def _field_value(page):
    return await page.evaluate("document.querySelector('#q').value")


# Key sequences in a text field and in an editor that listens to keydown only: each step is
# (method, argument) on the keyboard, after the element is focused with `press_sequentially`.
TYPING = [
    pytest.param("#q", "hello", [("press", "Control+A"), ("type", "bye")], "bye",
                 id="field: select all and replace"),
    pytest.param("#q", "abcd", [("press", "Shift+ArrowLeft"), ("press", "Shift+ArrowLeft"),
                                ("type", "X")], "abX", id="field: shift+arrow selects"),
    pytest.param("#q", "ab", [("press", "ArrowLeft"), ("press", "Backspace"), ("type", "é€")],
                 "é€b", id="field: caret, backspace, characters no key types"),
    pytest.param("#editor", "abc", [("press", "Backspace"), ("press", "Enter"), ("type", "d")],
                 "ab\nd", id="editor: backspace and enter"),
    pytest.param("#editor", "old", [("press", "Control+a"), ("type", "New!")], "New!",
                 id="editor: select all and replace"),
    pytest.param("#editor", "x", [("down", "Shift"), ("press", "a"), ("press", "Digit2"),
                                  ("up", "Shift"), ("press", "b")], "xA@b",
                 id="editor: a held shift"),
]


@pytest.mark.parametrize(("selector", "typed", "steps", "expected"), TYPING)
async def test_key_sequences_edit_as_a_user_would(actions, selector, typed, steps, expected):
    await actions.locator(selector).press_sequentially(typed)
    for method, argument in steps:
        await getattr(actions.keyboard, method)(argument)
    read = _editor_text if selector == "#editor" else _field_value
    assert await read(actions) == expected


async def test_enter_submits_the_form(actions):
    await actions.locator("#q").fill("query")
    await actions.press("#q", "Enter")
    assert await events(actions, "submit") == [{"type": "submit", "value": "query"}]


async def test_insert_text_makes_one_input_event_and_no_key_events(actions):
    await actions.locator("#keys").focus()
    await actions.keyboard.insert_text("héllo")
    seen = await events(actions)
    assert [e["type"] for e in seen] == ["input"]
    assert seen[0]["inputType"] == "insertText" and seen[0]["data"] == "héllo"


async def test_typing_with_a_delay_keeps_the_keys_in_order(actions):
    await actions.locator("#keys").press_sequentially("abc", delay=20)
    assert await actions.evaluate("document.querySelector('#keys').value") == "abc"
    assert [e["key"] for e in await events(actions, "keydown")] == ["a", "b", "c"]


@pytest.mark.parametrize(
    ("call", "error", "match"),
    [
        (lambda p: p.keyboard.press("Nope"), ValueError, 'unknown key: "Nope"'),
        (lambda p: p.keyboard.press("A+B"), ValueError, 'not a modifier key: "A"'),
        (lambda p: p.keyboard.down("Control+A"), ValueError, "unknown key"),
        (lambda p: p.keyboard.press("a", delay=-1), ValueError, "delay"),
        (lambda p: p.locator("#q").press(1), TypeError, "key"),
        (lambda p: p.mouse.click(1, 2, button="side"), ValueError, "button"),
        (lambda p: p.mouse.move(1, "2"), TypeError, "y"),
        (lambda p: p.mouse.move(1, 2, steps=0), ValueError, "steps"),
        (lambda p: p.mouse.click(float("nan"), 2), ValueError, "finite"),
    ],
)
async def test_bad_input_arguments_raise_from_the_call(page, call, error, match):
    with pytest.raises(error, match=match):
        call(page)


async def test_each_access_gives_a_device_of_the_same_page(page):
    assert isinstance(page.keyboard, Keyboard) and isinstance(page.mouse, Mouse)
    for cls in (Keyboard, Mouse):
        with pytest.raises(TypeError):
            cls()


# ---- the mouse ------------------------------------------------------------------------------


async def _centre(page, selector):
    box = await page.locator(selector).bounding_box()
    return box["x"] + box["width"] / 2, box["y"] + box["height"] / 2


MOUSE_CLICKS = [
    pytest.param({}, [("mousedown", 0, 1), ("mouseup", 0, 1), ("click", 0, 1)], id="left"),
    # On Linux the context menu opens as the button goes down.
    pytest.param({"button": "right"},
                 [("mousedown", 2, 1), ("contextmenu", 2, 0), ("mouseup", 2, 1),
                  ("auxclick", 2, 1)], id="right"),
    pytest.param({"button": "middle"},
                 [("mousedown", 1, 1), ("mouseup", 1, 1), ("auxclick", 1, 1)], id="middle"),
    pytest.param({"click_count": 2},
                 [("mousedown", 0, 1), ("mouseup", 0, 1), ("click", 0, 1),
                  ("mousedown", 0, 2), ("mouseup", 0, 2), ("click", 0, 2), ("dblclick", 0, 2)],
                 id="double"),
]


@pytest.mark.parametrize(("options", "expected"), MOUSE_CLICKS)
async def test_mouse_clicks_carry_their_button_and_count(actions, options, expected):
    x, y = await _centre(actions, "#target")
    await actions.mouse.click(x, y, **options)
    seen = await events(actions)
    assert [(e["type"], e["button"], e["detail"]) for e in seen] == expected


async def test_mouse_down_move_up_and_a_held_modifier(actions):
    x, y = await _centre(actions, "#target")
    await actions.mouse.move(0, 0)
    await actions.mouse.move(x, y, steps=4)
    await actions.keyboard.down("Alt")
    await actions.mouse.down()
    await actions.mouse.up()
    await actions.keyboard.up("Alt")
    seen = await events(actions)
    assert [(e["type"], e["alt"]) for e in seen] == [
        ("mousedown", True), ("mouseup", True), ("click", True)]


async def test_mouse_wheel_scrolls_the_page(page, server):
    await page.goto(f"{server}/tall.html")
    await page.mouse.move(50, 50)
    await page.mouse.wheel(0, 400)
    # The browser may animate the scroll: it comes to rest at the wheel's distance.
    await until(lambda: page.evaluate("window.scrollY === 400"), "the page to scroll by 400")


async def test_every_mouse_step_reaches_the_page(page):
    await page.goto("data:text/html,<body style='margin:0;height:600px'><script>"
                    "window.moves = []; addEventListener('mousemove',"
                    " e => moves.push([e.clientX, e.clientY]))</script>")
    await page.mouse.move(0, 0)
    await page.evaluate("moves.length = 0")
    await page.mouse.move(100, 50, steps=5)
    # Each step dispatched and acknowledged before the next: none is merged with another.
    assert await page.evaluate("moves") == [[20, 10], [40, 20], [60, 30], [80, 40], [100, 50]]
