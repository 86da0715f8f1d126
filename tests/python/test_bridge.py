"""The module frame and the async bridge: classes, signatures, loops, cancellation, JSON values."""

from __future__ import annotations

import asyncio
import inspect
import logging
import os
import sys
import threading

import pytest

import tamberlind._errors as errors
import tamberlind._native as native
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
]


def test_module_registers_the_ten_classes_in_order():
    names = [k for k, v in vars(native).items() if isinstance(v, type)]
    assert names == CLASSES
    for name in CLASSES:
        assert getattr(native, name).__module__ == "tamberlind._native"


@pytest.mark.parametrize("name", [n for n in CLASSES if n != "Page"])
def test_only_page_can_be_constructed(name):
    with pytest.raises(TypeError):
        getattr(native, name)()


def test_only_page_can_be_subclassed():
    class Mine(Page):
        pass

    assert issubclass(Mine, Page)
    with pytest.raises(TypeError):
        type("Sub", (Engine,), {})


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
        (Page.get_by_role, "(self, /, role, *, name=None, exact=None)"),
        (Page.frame_locator, "(self, /, selector)"),
        (Locator.nth, "(self, /, index)"),
        (Locator.filter, "(self, /, *, has_text=None)"),
        (Locator.screenshot, "(self, /, *, path=None)"),
        (Locator.evaluate, "(self, /, expression, arg=None)"),
        (FrameLocator.get_by_test_id, "(self, /, test_id)"),
        (Engine.launch, "(*, max_browsers=None, executable_path=None, headless=None)"),
        (Engine.close, "(self, /)"),
    ],
    ids=lambda v: getattr(v, "__qualname__", None) if callable(v) else None,
)
def test_text_signatures_reach_inspect(function, signature):
    assert str(inspect.signature(function)) == signature


def test_docstrings():
    assert Engine.__doc__ == "The engine: a pool of Chrome processes that pages are leased from."
    assert Page.__doc__ == (
        "A browser tab in a fresh context. Subclassed by `tamberlind.async_api.Page`."
    )
    assert Engine.new_page.__doc__ == (
        "A fresh browser context; every option applies to this page only."
    )
    assert str(inspect.signature(Engine.new_page)) == (
        "(self, /, *, proxy=None, user_agent=None, locale=None, timezone_id=None, "
        "geolocation=None, permissions=None, viewport=None, device_scale_factor=None, "
        "color_scheme=None, storage_state=None)"
    )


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
    # Keys become strings, tuples arrays; NaN is refused by the reader alone.
    assert await page.evaluate("x => x", {1: (1, 2), None: True}) == {"1": [1, 2], "null": True}
    with pytest.raises(ValueError) as info:
        page.evaluate("x => x", [1, float("nan")])
    assert str(info.value).startswith("[json.exception.parse_error")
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
            assert all(f.get_loop() is loop for f in futures)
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


async def test_cancelling_a_call_releases_the_page(page, server):
    # The navigation never ends on its own; cancelling it must give the page slot back, so that
    # close (which waits for operations in flight) does not wait for the 30 s time limit.
    pending = asyncio.ensure_future(page.goto(f"{server}/hang"))
    await asyncio.sleep(0.5)
    pending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await pending
    await asyncio.wait_for(page.close(), timeout=10)
    with pytest.raises(errors.Error, match="^page closed$"):
        await page.title()


def test_a_result_for_a_closed_loop_is_reported_as_unraisable(engine, monkeypatch):
    seen = []
    done = threading.Event()

    def hook(args):
        seen.append(args)
        done.set()

    monkeypatch.setattr(sys, "unraisablehook", hook)

    async def start():
        page = Page(await engine.new_page())
        return page, page.evaluate("new Promise(r => setTimeout(() => r(1), 300))")

    async def close(page):
        await page.close()

    loop = asyncio.new_event_loop()
    page, pending = loop.run_until_complete(start())
    loop.close()
    try:
        assert done.wait(10), "the undeliverable result was not reported"
        assert isinstance(seen[0].exc_value, RuntimeError)
        assert not pending.done()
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
    with pytest.raises(errors.Error) as info:
        await page.evaluate("(() => { throw new Error('boom') })()")
    assert "boom" in str(info.value)
    assert not isinstance(info.value, errors.TimeoutError)


async def test_engine_events_reach_python_logging(engine, caplog):
    caplog.set_level(logging.DEBUG, logger="tamberlind")
    page = Page(await engine.new_page())  # follows the new level
    try:
        await page.evaluate("1")
        for _ in range(50):
            if any(r.name.startswith("tamberlind.") for r in caplog.records):
                break
            await asyncio.sleep(0.05)
    finally:
        await page.close()
    names = {r.name for r in caplog.records}
    assert any(n.startswith("tamberlind.cdp") for n in names), names
