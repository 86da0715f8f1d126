"""Page: construction, navigation, evaluation, screenshots, the viewport and closing."""

from __future__ import annotations

import asyncio
import datetime
import math
import re
import struct
import urllib.parse

import pytest

import tamberlind._errors as errors
from conftest import until
from tamberlind._native import Page

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png_size(data: bytes) -> tuple[int, int]:
    assert data.startswith(PNG_SIGNATURE)
    return struct.unpack(">II", data[16:24])


async def test_a_lease_makes_one_page_of_the_class_called(engine):
    class Mine(Page):
        def __init__(self, lease):
            super().__init__(lease)
            self.extra = "kept"

    lease = await engine.new_page()
    page = Mine(lease)
    try:
        assert type(page) is Mine
        assert page.extra == "kept"
        with pytest.raises(ValueError, match="^this lease already has a page$"):
            Page(lease)
        with pytest.raises(TypeError, match="lease"):
            Page("not a lease")
        with pytest.raises(TypeError):
            Page()
        assert await page.evaluate("1 + 1") == 2
    finally:
        await page.close()


async def test_goto_title_and_content(page, server):
    assert await page.goto(f"{server}/basic.html") is None
    assert await page.title() == "Basic page"
    html = await page.content()
    assert html.startswith("<!DOCTYPE html><html>") and '<p id="greeting">Hi there</p>' in html
    for wait_until in ("load", "domcontentloaded", "networkidle", "commit"):
        await page.goto(f"{server}/basic.html", wait_until=wait_until)
    assert await page.evaluate("location.pathname") == "/basic.html"


@pytest.mark.parametrize(
    ("given", "shown"),
    [
        ("LOAD", '"LOAD"'),
        ('lo"ad', '"lo\\"ad"'),
        ("a\\b\n", '"a\\\\b\\n"'),
        ("", '""'),
    ],
)
async def test_goto_refuses_other_readiness_names(page, given, shown):
    with pytest.raises(ValueError) as info:
        page.goto("about:blank", wait_until=given)
    assert str(info.value) == (
        "wait_until must be load, domcontentloaded, networkidle or commit, not " + shown
    )


@pytest.mark.parametrize(
    ("args", "expected"),
    [
        (("1 + 2",), 3),
        (("  1 + 2 ;; ",), 3),  # not a function: sent as given
        (("x => x * 2", 21), 42),
        (("() => 5",), 5),
        (("(a) => a === undefined",), True),  # called without an argument
        (("1 + 2", 7), 3),  # wrapped because of the argument; not a function, so its value
        (("function (x) { return x.length }", [1, 2, 3]), 3),
        (("async x => x + 1", 1), 2),
        (("  y  =>  y.a ;  ; ", {"a": "b"}), "b"),
        (("ÿx => ÿx", 4), 4),  # identifiers may use letters beyond ASCII
        (("Promise.resolve(9)",), 9),
        (("undefined",), None),
        (("window.x", None), None),
        (("var z = 4; z * 2",), 8),  # statements work when nothing is wrapped
    ],
)
async def test_evaluate(page, args, expected):
    assert await page.evaluate(*args) == expected


NAN = float("nan")
UTC = datetime.timezone.utc

# What the page gives back beyond JSON: (expression, expected), the expected value compared
# with `same`.
RESULTS = [
    ("NaN", NAN),
    ("-Infinity", -math.inf),
    ("-0", -0.0),
    ("undefined", None),
    ("123456789012345678901234567890n", 123456789012345678901234567890),
    ("new Date(Date.UTC(2020, 0, 2, 3, 4, 5, 6))",
     datetime.datetime(2020, 1, 2, 3, 4, 5, 6000, tzinfo=UTC)),
    ("/a+b/gim", re.compile("a+b", re.IGNORECASE | re.MULTILINE)),
    ("[undefined, NaN, -0, Infinity]", [None, NAN, -0.0, math.inf]),
    ("({a: undefined, b: [1n]})", {"a": None, "b": [1]}),
    ("new Float64Array([1.5, NaN])", [1.5, NAN]),
    ("new Map([[1, 2]])", {}),
    ("new URL('https://a.test/x?y=1')", urllib.parse.urlparse("https://a.test/x?y=1")),
    ("window", "ref: <Window>"),
    ("document.documentElement", "ref: <Node>"),
    ("Symbol('s')", None),
    ("Promise.resolve(new Date(0))", datetime.datetime(1970, 1, 1, tzinfo=UTC)),
    ("() => [NaN]", [NAN]),  # a function's value too
    ("var n = NaN; n", NAN),  # and a statement list's, where the protocol carries it
    ("1; 2n", 2),
]


def same(a, b) -> bool:
    """Equality that tells NaN from NaN as equal and -0.0 from 0.0 as different."""
    if isinstance(a, float) and isinstance(b, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


@pytest.mark.parametrize(("expression", "expected"), RESULTS, ids=[e for e, _ in RESULTS])
async def test_evaluate_gives_values_json_lacks(page, expression, expected):
    assert same(await page.evaluate(expression), expected)


async def test_evaluate_gives_errors_cycles_and_shared_values(page):
    error = await page.evaluate("new TypeError('bad')")
    assert isinstance(error, errors.Error)
    assert (error.name, error.message) == ("TypeError", "bad") and "TypeError: bad" in error.stack
    looped = await page.evaluate("(() => { const o = {a: 1}; o.self = o; return o })()")
    assert looped["self"] is looped and looped["a"] == 1
    shared = await page.evaluate("(() => { const s = {k: 1}; return [s, s] })()")
    assert shared[0] is shared[1]


# Arguments beyond JSON: (value, what the page makes of it as [type tag, String(value)]).
ARGUMENTS = [
    (NAN, ["[object Number]", "NaN"]),
    (-0.0, ["[object Number]", "0"]),
    (math.inf, ["[object Number]", "Infinity"]),
    (2**70, ["[object Number]", "1.1805916207174113e+21"]),
    (datetime.datetime(2020, 1, 2, 3, 4, 5, tzinfo=UTC),
     ["[object Date]", "2020-01-02T03:04:05.000Z"]),
    (datetime.datetime(2020, 1, 2, 3, 4, 5), ["[object Date]", "2020-01-02T03:04:05.000Z"]),
    (re.compile("a+b", re.IGNORECASE | re.DOTALL), ["[object RegExp]", "/a+b/is"]),
    (b"abc", ["[object Uint8Array]", "97,98,99"]),
    ((1, None), ["[object Array]", "1,"]),
    ({"__proto__": 5}, ["[object Object]", "[object Object]"]),
]


@pytest.mark.parametrize(("value", "seen"), ARGUMENTS, ids=[repr(v) for v, _ in ARGUMENTS])
async def test_evaluate_carries_arguments_json_lacks(page, value, seen):
    read = "a => [Object.prototype.toString.call(a), a instanceof Date ? a.toISOString() : String(a)]"
    assert await page.evaluate(read, value) == seen
    # And back, as the page has it (bytes come back as the page's array of numbers).
    back = await page.evaluate("a => a", value)
    expected = {bytes: [97, 98, 99], tuple: [1, None], int: float(2**70)}.get(type(value), value)
    if isinstance(value, datetime.datetime):
        expected = value.replace(tzinfo=UTC)
    assert same(back, expected)


async def test_evaluate_carries_cycles_and_shared_arguments_and_refuses_the_rest(page):
    looped: dict = {"a": 1}
    looped["self"] = looped
    shared = {"k": 1}
    assert await page.evaluate("([o, s]) => [o.self === o, s[0] === s[1]]",
                               [looped, [shared, shared]]) == [True, True]
    for value, message in [({1, 2}, "a set cannot be carried"),
                           ({(1, 2): "a", "n": math.nan}, "keys carried to the page must be str")]:
        with pytest.raises(errors.Error, match=message) as info:
            await page.evaluate("a => a", value)
        assert isinstance(info.value, TypeError)


async def test_locator_evaluate_and_wait_for_function_carry_values(page):
    await page.set_content("<p id=p data-n=3>x</p>")
    when = datetime.datetime(2021, 5, 6, tzinfo=UTC)
    assert await page.locator("#p").evaluate(
        "(el, [d, n]) => [el.dataset.n, d.getUTCFullYear(), Number.isNaN(n), new Date(0)]",
        [when, NAN]) == ["3", 2021, True, datetime.datetime(1970, 1, 1, tzinfo=UTC)]
    assert await page.wait_for_function("d => d.getUTCMonth() === 4", when) is True


async def test_evaluate_failures_are_mapped(page):
    with pytest.raises(errors.Error, match="^evaluate threw: TypeError: bad arg"):
        await page.evaluate("x => { throw new TypeError('bad ' + x) }", "arg")
    with pytest.raises(errors.Error, match="^evaluate threw: SyntaxError: "):
        await page.evaluate("this is not javascript")
    with pytest.raises(TypeError, match="expression"):
        page.evaluate(42)


async def test_navigation_time_limit_raises_timeout_error(page, server):
    # The engine's navigation limit (30 s) at full length, once.
    with pytest.raises(errors.TimeoutError) as info:
        await page.goto(f"{server}/hang")
    assert isinstance(info.value, TimeoutError)
    assert str(info.value).startswith("timed out waiting for")


async def test_goto_after_a_cancelled_goto_to_the_same_url_succeeds(engine, server):
    # Chromium drops a navigation to the URL that one from a new page's first, empty document is
    # still loading: the later goto must take that navigation over. A new page for each round.
    for round_ in range(2):
        page = Page(await engine.new_page())
        try:
            url = f"{server}/slow?ms=3000&round={round_}"
            with pytest.raises(TimeoutError):
                await asyncio.wait_for(page.goto(url), 2)
            await page.goto(url)
            assert await page.title() == "Slow"
        finally:
            await page.close()


async def test_a_crashed_page_fails_its_calls_at_once(page, server):
    await page.goto(f"{server}/basic.html")
    in_flight = asyncio.ensure_future(page.evaluate("window.started = true; new Promise(() => {})"))
    await until(lambda: page.evaluate("window.started === true"), "the evaluation to start")
    with pytest.raises(errors.Error):
        await page.goto("chrome://crash")
    # The call in flight fails once the renderer is gone, and every later one at once.
    for call in (in_flight, page.evaluate("1"), page.click("h1")):
        with pytest.raises(errors.Error, match="^target crashed: ") as info:
            await call
        assert not isinstance(info.value, TimeoutError)


async def test_a_closed_page_answers_page_closed(engine):
    page = Page(await engine.new_page())
    assert await page.close() is None
    for operation in (page.title(), page.content(), page.evaluate("1"), page.goto("about:blank"),
                      page.screenshot(), page.set_viewport_size([10, 10])):
        with pytest.raises(errors.Error, match="^page closed$"):
            await operation
    assert await page.close() is None


async def test_close_waits_for_operations_in_flight(page, gates):
    # An evaluation that ends only when the test lets the server answer it.
    gate = gates.new()
    slow = asyncio.ensure_future(page.evaluate("url => fetch(url).then(r => r.text())",
                                               gates.url(gate)))
    await gates.wait_arrived(gate)
    closing = asyncio.ensure_future(page.close())
    # Once close holds or waits for the page, calls made later find it closed.
    await until(lambda: _refused(page._logs), "close to take its turn")
    assert not slow.done() and not closing.done()
    gates.release(gate)
    await closing
    # The evaluation ended first, with its answer: close did not cut it off.
    assert slow.done() and slow.result() == f"released {gate}"


def _refused(call) -> bool:
    """Whether `call()` raises "page closed"."""
    try:
        call()
    except errors.Error as e:
        assert str(e) == "page closed"
        return True
    return False


async def test_screenshot_writes_the_file_and_returns_its_bytes(page, server, tmp_path):
    await page.set_viewport_size({"width": 640, "height": 480})
    await page.goto(f"{server}/tall.html")
    viewport = await page.screenshot()
    assert png_size(viewport) == (640, 480)

    target = tmp_path / "out" / "deeper" / "shot.png"
    full = await page.screenshot(path=str(target), full_page=True)
    assert target.read_bytes() == full
    width, height = png_size(full)
    assert height == 3000 and width >= 600

    # A path-like object works too, and the file is replaced.
    again = await page.screenshot(path=target)
    assert target.read_bytes() == again
    assert png_size(again) == (640, 480)


async def test_screenshot_file_failures_are_os_errors(page, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(NotADirectoryError):
        await page.screenshot(path=str(blocker / "shot.png"))
    with pytest.raises(IsADirectoryError):
        await page.screenshot(path=str(tmp_path))
    with pytest.raises(TypeError, match="full_page"):
        page.screenshot(full_page=1)


@pytest.mark.parametrize("size", [[800, 600], (800, 600), {"width": 800, "height": 600, "x": 1}])
async def test_set_viewport_size_forms(page, size):
    await page.set_viewport_size(size)
    assert await page.evaluate("[innerWidth, innerHeight]") == [800, 600]


@pytest.mark.parametrize(
    ("size", "message"),
    [
        ([800], "viewport_size: invalid length 1, expected struct Size with 2 elements"),
        ({"width": 800}, "viewport_size: missing field `height`"),
        ({"width": 1.5, "height": 2}, "viewport_size: field `width`: invalid type: floating point `1.5`, expected u32"),
        ([-1, 2], "viewport_size: field `width`: invalid value: integer `-1`, expected u32"),
        ([2**32, 2], "viewport_size: field `width`: invalid value: integer `4294967296`, expected u32"),
        ("800x600", 'viewport_size: invalid type: string "800x600", expected struct Size'),
        (None, "viewport_size: invalid type: null, expected struct Size"),
    ],
)
async def test_set_viewport_size_refusals(page, size, message):
    with pytest.raises(ValueError) as info:
        page.set_viewport_size(size)
    assert str(info.value) == message


async def test_lone_surrogates_arrive_as_replacement_characters(page):
    # A JavaScript string may hold half of a surrogate pair; it reaches Python as U+FFFD rather
    # than losing the answer that carried it.
    assert await page.evaluate("'\\u{1F600}'.slice(0, 1)") == "\ufffd"
    assert await page.evaluate("['a' + '\\u{1F600}'.slice(1), '\\u{1F600}']") == ["a\ufffd", "\U0001F600"]
    await page.evaluate("document.title = 'x' + '\\u{1F600}'.slice(0, 1)")
    assert await page.title() == "x\ufffd"
