"""The module frame and the async bridge: classes, signatures, loops, cancellation, JSON values."""

from __future__ import annotations

import asyncio
import inspect
import logging
import math
import os
import sys
import threading

import pytest

import tamberlind._errors as errors
import tamberlind._native as native
from conftest import PATIENCE, until, waiting_for
from tamberlind import async_api
from tamberlind._native import Download, Engine, FrameLocator, Locator, Page, Route

CLASSES = [
    "Engine",
    "Lease",
    "Page",
    "Locator",
    "FrameLocator",
    "Route",
    "RouteStream",
    "LogStream",
    "ConsoleMessage",
    "Download",
    # Added after the first ten, at the end.
    "EventStream",
    "Keyboard",
    "Mouse",
    "DownloadStream",
]


def test_module_registers_its_classes_in_order():
    names = [k for k, v in vars(native).items() if isinstance(v, type)]
    assert names == CLASSES
    for name in CLASSES:
        assert getattr(native, name).__module__ == "tamberlind._native"


@pytest.mark.parametrize("name", [n for n in CLASSES if n != "Page"])
def test_only_page_can_be_constructed_or_subclassed(name):
    # Page's own construction from a lease, and its subclasses, are tested with a real page.
    cls = getattr(native, name)
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize(
    ("function", "signature"),
    [
        (Page, "(lease)"),
        (Page.goto, "(self, /, url, *, wait_until=None)"),
        (Page.title, "(self, /)"),
        (Page.content, "(self, /)"),
        (Page.click, "(self, /, selector)"),
        (Page.fill, "(self, /, selector, value)"),
        (Page.wait_for_selector, "(self, /, selector)"),
        (Page.evaluate, "(self, /, expression, arg=None)"),
        (Page.screenshot, "(self, /, *, path=None, full_page=None)"),
        (Page.set_viewport_size, "(self, /, viewport_size)"),
        (Page.close, "(self, /)"),
        (Page.storage_state, "(self, /, *, path=None)"),
        (Page.wait_for_download, "(self, /, *, timeout=None)"),
        (Page._logs, "(self, /)"),
        (Download.save_as, "(self, /, path)"),
        (Route.fulfill, "(self, /, *, status=None, headers=None, body=None)"),
        (Route.abort, "(self, /, error_code=None)"),
        (Page.get_by_role,
         "(self, /, role, *, checked=None, disabled=None, expanded=None, include_hidden=None, "
         "level=None, name=None, pressed=None, selected=None, exact=None)"),
        (Page.frame_locator, "(self, /, selector)"),
        (Locator.nth, "(self, /, index)"),
        (Locator.filter,
         "(self, /, *, has_text=None, has_not_text=None, has=None, has_not=None, visible=None)"),
        (Locator.screenshot, "(self, /, *, path=None)"),
        (Locator.evaluate, "(self, /, expression, arg=None)"),
        (FrameLocator.get_by_test_id, "(self, /, test_id)"),
        (Engine.launch,
         "(*, min_browsers=0, max_browsers=4, max_pages_per_browser=8, max_jobs_per_browser=100, "
         "max_browser_age=1800, idle_timeout=300, max_browser_rss_mb=None, "
         "tree_rss_ceiling_mb=8192, max_waiters=256, wait_when_full=False, acquire_timeout=30, "
         "action_timeout=10, navigation_timeout=30, executable_path=None, headless=True, "
         "args=None, no_sandbox=None, spare_pages=1)"),
        (Engine.close, "(self, /)"),
    ],
    ids=lambda v: getattr(v, "__qualname__", None) if callable(v) else None,
)
def test_text_signatures_reach_inspect(function, signature):
    assert str(inspect.signature(function)) == signature


# The options the README lists for `new_page`, in its order.
PAGE_OPTIONS = ["proxy", "user_agent", "locale", "timezone_id", "geolocation", "permissions",
                "viewport", "device_scale_factor", "color_scheme", "storage_state", "priority",
                "timeout", "blocked_resource_types", "blocked_urls", "extra_http_headers"]


def test_new_page_takes_the_documented_options():
    parameters = list(inspect.signature(Engine.new_page).parameters.values())
    assert [p.name for p in parameters[1:]] == PAGE_OPTIONS
    assert all(p.kind is p.KEYWORD_ONLY for p in parameters[1:])
    assert {p.name: p.default for p in parameters[1:] if p.default is not None} == {"priority": 1}
    # The typed options of the asyncio layer name the same ones.
    assert list(async_api.PageOptions.__annotations__) == PAGE_OPTIONS


def test_an_awaitable_needs_a_running_loop(engine):
    # Called outside any loop: the call itself raises, and no work starts.
    with pytest.raises(RuntimeError):
        engine.new_page()
    with pytest.raises(RuntimeError):
        Engine.launch()


async def test_results_keep_json_order_rules(page):
    value = await page.evaluate('({"b": 1, "a": 2, "c": {"z": [1, 2.5, null, true], "y": "é"}})')
    assert list(value) == ["a", "b", "c"]
    assert value == {"a": 2, "b": 1, "c": {"y": "é", "z": [1, 2.5, None, True]}}
    assert list(value["c"]) == ["y", "z"]


async def test_arguments_follow_json_rules(page):
    # Keys become strings as JSON writes them, also where JSON alone would not carry the value;
    # tuples become arrays.
    assert await page.evaluate("x => x", {1: (1, 2), None: True}) == {"1": [1, 2], "null": True}
    back, nan_there = await page.evaluate("x => [x, Number.isNaN(x.true)]", {True: float("nan")})
    assert nan_there and list(back) == ["true"] and math.isnan(back["true"])
    with pytest.raises(TypeError):
        page.evaluate("x => x", object())


async def test_results_reach_the_loop_of_each_caller(engine):
    # Two threads, each with its own loop, using one engine at the same time.
    results: dict[str, object] = {}

    async def work(tag: str) -> None:
        page = Page(await engine.new_page())
        try:
            loop = asyncio.get_running_loop()
            futures = [page.evaluate(f"x => x + '{tag}'", str(i)) for i in range(20)]
            assert all(f._future.get_loop() is loop for f in futures)
            results[tag] = await asyncio.gather(*futures)
        finally:
            await page.close()

    def run(tag: str) -> None:
        try:
            asyncio.run(work(tag))
        except BaseException as e:  # noqa: BLE001 - handed to the test thread
            results[tag] = e

    threads = [threading.Thread(target=run, args=(t,)) for t in ("a", "b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert results["a"] == [f"{i}a" for i in range(20)]
    assert results["b"] == [f"{i}b" for i in range(20)]


# Operations cancelled while in flight. Each starts on a page that holds the buttons below. Its
# entry starts it and gives the sign that it really is under way (the server saw its request, the
# page ran it, the engine reports the wait), its own time limit in seconds, and whether the page
# takes other work before it is closed.
BUTTONS = """document.body.innerHTML = `
  <button id=ok onclick="this.dataset.clicks = Number(this.dataset.clicks || 0) + 1">OK</button>
  <div style="position: relative"><button id=covered>Covered</button>
    <div id=overlay style="position: absolute; inset: 0"></div></div>
  <input id=off disabled>`"""


def _goto(page, gates, caplog):
    name = gates.new()  # never released while the test runs
    # Cancelling the call does not stop the navigation it started, and the browser holds other
    # commands to the page until that navigation ends: the page takes no other work here.
    return page.goto(gates.url(name)), gates.wait_arrived(name), 30, False


def _evaluate(page, gates, caplog):
    started = until(lambda: page.evaluate("window.started === true"), "the evaluation to start")
    return page.evaluate("window.started = true; new Promise(() => {})"), started, 10, True


def _element_wait(call, selector):
    def start(page, gates, caplog):
        waiting = waiting_for(caplog, "waiting for element", selector=selector)
        return call(page), waiting, 10, True

    return start


CANCELLED = {
    "goto": _goto,
    "evaluate": _evaluate,
    "wait_for_selector": _element_wait(lambda p: p.wait_for_selector("#never"), "#never"),
    "locator wait_for": _element_wait(lambda p: p.locator("#never").wait_for(), "#never"),
    # A click holds the page's input lock while it checks its point: cancelling must free that too.
    "click": _element_wait(lambda p: p.click("#covered"), "#covered"),
    # A fill holds it while it checks its field.
    "locator fill": _element_wait(lambda p: p.locator("#off").fill("x"), "#off"),
}


@pytest.mark.parametrize("operation", CANCELLED)
async def test_cancelling_an_operation_in_flight_releases_the_page(logged_page, gates, caplog,
                                                                   operation):
    page = logged_page
    await page.evaluate(BUTTONS)
    loop = asyncio.get_running_loop()
    began = loop.time()
    call, under_way, limit, usable = CANCELLED[operation](page, gates, caplog)
    pending = asyncio.ensure_future(call)
    await under_way
    assert not pending.done()
    pending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await pending
    if usable:
        # Nothing of it is left holding the page: its slot, nor the input lock of a click.
        await page.click("#ok")
        assert await page.evaluate("document.querySelector('#ok').dataset.clicks") == "1"
    # Nor does close wait for what was cancelled to run out its own time, which would end it
    # `limit` seconds after it began (less a margin for the loop's own delays).
    await asyncio.wait_for(page.close(), timeout=began + limit - 2 - loop.time())
    with pytest.raises(errors.Error, match="^page closed$"):
        await page.title()


NEVER = "new Promise(() => {})"

# Each way asyncio takes a coroutine, given a call that never ends: every one cancels it in the
# end, and the page must be usable after.
async def _as_task(call):
    task = asyncio.create_task(call)
    await asyncio.sleep(0.2)
    task.cancel()
    await task


async def _wait_for(call):
    await asyncio.wait_for(call, 0.2)


async def _timeout(call):
    async with asyncio.timeout(0.2):
        await call


async def _gather(call):
    await asyncio.wait_for(asyncio.gather(call), 0.2)


async def _shield(call):
    inner = asyncio.ensure_future(call)
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(asyncio.shield(inner), 0.2)
    assert not inner.done()  # the shield kept the call going
    inner.cancel()
    await inner


@pytest.mark.parametrize("way", [_as_task, _wait_for, _timeout, _gather, _shield],
                         ids=lambda f: f.__name__[1:])
async def test_calls_go_wherever_asyncio_takes_a_coroutine(page, way):
    assert await asyncio.create_task(page.evaluate("6 * 7")) == 42
    assert await asyncio.gather(page.evaluate("1"), page.locator("html").count()) == [1, 1]
    with pytest.raises((asyncio.CancelledError, asyncio.TimeoutError)):
        await way(page.evaluate(NEVER))
    # The cancelled call let go of the page.
    assert await asyncio.wait_for(page.evaluate("'still here'"), PATIENCE) == "still here"


def test_a_result_for_a_closed_loop_is_reported_as_unraisable(engine, gates, monkeypatch):
    seen = []
    done = threading.Event()

    def hook(args):
        seen.append(args)
        done.set()

    monkeypatch.setattr(sys, "unraisablehook", hook)

    async def start():
        page = Page(await engine.new_page())
        # Answers only once the gate opens, after the loop has closed.
        pending = page.evaluate("url => fetch(url).then(r => r.text())", gates.url(gate))
        pending._started = True  # never awaited on purpose: not a forgotten await
        return page, pending

    async def close(page):
        await page.close()

    gate = gates.new()
    loop = asyncio.new_event_loop()
    page, pending = loop.run_until_complete(start())
    loop.close()
    gates.release(gate)
    try:
        assert done.wait(PATIENCE), "the undeliverable result was not reported"
        assert isinstance(seen[0].exc_value, RuntimeError)
        assert not pending._future.done()
    finally:
        asyncio.run(close(page))


class NoReaderLoop(asyncio.SelectorEventLoop):
    """A loop that cannot watch descriptors, like loops built on completion ports."""

    def add_reader(self, fd, callback, *args):
        raise NotImplementedError


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def test_results_reach_loops_with_and_without_descriptor_watching(engine):
    async def use(expression: str):
        page = Page(await engine.new_page())
        try:
            return await page.evaluate(expression)
        finally:
            await page.close()

    loop = NoReaderLoop()
    try:
        assert loop.run_until_complete(use("[1 + 1, 'x']")) == [2, "x"]
    finally:
        loop.close()

    # Many short-lived loops, as asyncio.run makes them: each one's results arrive, and the
    # closed ones leave no descriptor behind.
    asyncio.run(use("0"))
    before = open_descriptors()
    for n in range(30):
        assert asyncio.run(use(f"{n} * 2")) == n * 2
    assert open_descriptors() <= before + 1


async def test_engine_errors_map_to_the_exception_classes(page):
    with pytest.raises(errors.Error, match="^evaluate threw: Error: boom") as info:
        await page.evaluate("(() => { throw new Error('boom') })()")
    assert not isinstance(info.value, errors.TimeoutError)


async def test_engine_events_reach_python_logging(engine, caplog):
    caplog.set_level(logging.DEBUG, logger="tamberlind")
    page = Page(await engine.new_page())  # follows the new level
    try:
        await page.evaluate("1")
        await until(lambda: any(r.name.startswith("tamberlind.cdp") for r in caplog.records),
                    "an engine event")
    finally:
        await page.close()
    names = {r.name for r in caplog.records}
    assert any(n.startswith("tamberlind.cdp") for n in names), names


async def _record(caplog, match):
    """The first log record that `match` accepts, once it has arrived."""
    found = await until(lambda: [r for r in caplog.records if match(r)], "a matching record")
    return found[0]


def _cdp_event(method):
    """Matches the debug record of one DevTools event received."""
    return lambda r: r.name == "tamberlind.cdp.connection" and getattr(r, "method", None) == method


@pytest.mark.parametrize("read_by", ["launch", "new_page"])
async def test_the_level_is_read_at_launch_and_at_new_page_only(engine, caplog, read_by):
    caplog.set_level(logging.WARNING, logger="tamberlind")
    page = Page(await engine.new_page())  # the engine reads WARNING
    try:
        caplog.set_level(logging.DEBUG, logger="tamberlind")
        # Logging would take debug events now, but the engine has not read the level again.
        await page.evaluate("console.log('unheard')")
        if read_by == "launch":
            other = await Engine.launch()
            await other.close()
        else:
            await Page(await engine.new_page()).close()
        await page.evaluate("setTimeout(() => { throw new Error('heard') })")
        heard = await _record(caplog, _cdp_event("Runtime.exceptionThrown"))
        # A page's events are logged in the order they arrive: the earlier one would be there.
        unheard = _cdp_event("Runtime.consoleAPICalled")
        assert not [r for r in caplog.records if unheard(r) and r.session == heard.session]
    finally:
        await page.close()
    assert heard.levelno == logging.DEBUG
    assert heard.getMessage() == f"cdp event method=Runtime.exceptionThrown session={heard.session}"
    assert heard.session


async def test_event_fields_are_in_the_message_and_in_extra(caplog):
    caplog.set_level(logging.DEBUG, logger="tamberlind")
    executable = os.environ["TAMBERLIND_CHROMIUM"]
    engine = await Engine.launch(executable_path=executable)
    try:
        page = Page(await engine.new_page())
        await page.evaluate("alert('hi')")  # answered by the engine, which logs it
        await page.close()
    finally:
        await engine.close()

    def starts(text):
        return lambda r: r.getMessage().startswith(text)

    launching = await _record(caplog, starts("launching chromium executable="))
    assert (launching.name, launching.levelno) == ("tamberlind.cdp.launch", logging.INFO)
    assert launching.executable == executable
    assert launching.getMessage() == f"launching chromium executable={executable}"
    ready = await _record(caplog, starts("browser ready "))
    assert ready.getMessage() == f"browser ready browser_id={ready.browser_id} pid={ready.pid}"
    granted = await _record(caplog, starts("lease granted "))
    assert (granted.name, granted.levelno) == ("tamberlind.core.pool", logging.INFO)
    assert granted.browser == ready.browser_id and granted.context
    assert granted.getMessage() == (
        f"lease granted browser={granted.browser} context={granted.context}")
    # A field named like an attribute of every record is passed under a name of its own.
    dialog = await _record(caplog, starts("answering dialog "))
    assert dialog.getMessage() == "answering dialog message=hi accept=false"
    assert (dialog.tamberlind_message, dialog.accept) == ("hi", "false")
