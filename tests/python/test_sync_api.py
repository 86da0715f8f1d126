"""The blocking API: the asynchronous classes' methods without await, from plain code and threads,
with plain-function callbacks, refused inside a running event loop."""

from __future__ import annotations

import asyncio
import json
import threading
from pathlib import Path

import pytest

import tamberlind
from tamberlind import sync_api
from tamberlind.sync_api import Engine, Page

QUICKSTART = Path(__file__).resolve().parents[2] / "examples" / "quickstart_page.html"
SECTIONS = "() => [...document.querySelectorAll('h2')].map(h => h.textContent)"


def _eventually(check, patience: float = 30.0) -> bool:
    """Whether ``check()`` comes true within ``patience`` seconds."""
    pause = threading.Event()
    for _ in range(int(patience / 0.05)):
        if check():
            return True
        pause.wait(0.05)
    return check()


@pytest.fixture(scope="module")
def blocking_engine():
    with Engine.launch(max_browsers=1) as engine:
        yield engine


def test_drives_the_quickstart_page_as_the_async_api_does(blocking_engine):
    with blocking_engine.new_page() as page:
        assert isinstance(page, Page)
        page.goto(QUICKSTART.as_uri())
        seen = (page.title(), page.evaluate(SECTIONS), page.locator("h2").count())
        png = page.screenshot(full_page=True)
        # Entering gives the same page back.
        with page as same:
            assert same is page
    assert seen == ("tamberlind quickstart",
                    ["1. Lease", "2. Navigate", "3. Read", "4. Capture"], 4)
    assert png.startswith(b"\x89PNG\r\n\x1a\n")
    with pytest.raises(tamberlind.Error):
        page.title()  # closed with its block

    async def the_async_way():
        from tamberlind.async_api import Engine as AsyncEngine

        async with await AsyncEngine.launch(max_browsers=1) as engine:
            async with await engine.new_page() as p:
                await p.goto(QUICKSTART.as_uri())
                return (await p.title(), await p.evaluate(SECTIONS), await p.locator("h2").count())

    assert asyncio.run(the_async_way()) == seen


def test_assertions_block_until_they_hold(blocking_engine):
    with blocking_engine.new_page() as page:
        page.goto("data:text/html,<p id=s>Loading</p>"
                  "<script>setTimeout(() => s.textContent = 'Done', 300)</script>")
        sync_api.expect(page.locator("#s")).to_have_text("Done", timeout=30_000)
        sync_api.expect(page.locator("#s")).not_to_have_text("Loading")
        # The default time limit is the asynchronous expect's.
        sync_api.expect.set_options(timeout=200)
        try:
            assert tamberlind.expect.timeout == 200
            with pytest.raises(AssertionError, match=r"Locator expected to have text 'Gone'"):
                sync_api.expect(page.locator("#s")).to_have_text("Gone")
        finally:
            sync_api.expect.set_options(timeout=5000)


def test_time_outs_and_errors_raise_as_they_do_asynchronously(blocking_engine):
    with blocking_engine.new_page() as page:
        page.goto("data:text/html,<p>nothing to click</p>")
        with pytest.raises(tamberlind.TimeoutError, match="timeout after 200ms"):
            page.click("#missing", timeout=200)
        with pytest.raises(tamberlind.Error, match="boom"):
            page.evaluate("() => { throw new Error('boom') }")


def test_threads_share_one_engine(blocking_engine, server):
    results: dict[int, str] = {}
    failures: list[BaseException] = []

    def worker(n: int) -> None:
        try:
            with blocking_engine.new_page() as page:
                page.goto(f"{server}/basic.html?n={n}")
                page.evaluate(f"document.title = 'page {n}'")
                results[n] = page.title()
        except BaseException as e:  # noqa: BLE001 - reported by the test below
            failures.append(e)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not failures
    assert results == {n: f"page {n}" for n in range(4)}


def test_callbacks_are_plain_functions_given_blocking_objects(blocking_engine, server):
    handled: list[str] = []
    console: list[str] = []

    def handler(route, request):
        assert isinstance(route, sync_api.Route) and isinstance(request, sync_api.Request)
        handled.append(request.method)
        # A blocking call from inside the handler: it runs on a worker thread, not the loop.
        route.fulfill(json={"answer": 42})

    with blocking_engine.new_page() as page:
        page.goto(f"{server}/basic.html")
        page.route("**/api/*", handler)
        page.on("console", lambda message: console.append(message.text))
        with page.expect_response("**/api/answer") as info:
            body = page.evaluate(
                "async () => { const r = await fetch('/api/answer', {method: 'POST'});"
                " const b = await r.json(); console.log('got ' + b.answer); return b; }")
        response = info.value
        assert isinstance(response, sync_api.Response)
        assert (response.status, json.loads(response.text())) == (200, {"answer": 42})
        assert body == {"answer": 42}
        assert handled == ["POST"]
        assert _eventually(lambda: console == ["got 42"]), console


def test_map_runs_plain_jobs_and_breaking_out_releases_their_pages(blocking_engine, server):
    def job(page, n):
        if n == 3:
            raise ValueError("three")
        page.goto(f"{server}/basic.html?n={n}")
        return page.evaluate(f"{n} * 2")

    results = {r.item: r for r in blocking_engine.map(job, range(6), concurrency=2)}
    assert {n: r.value for n, r in results.items() if r.ok} == {0: 0, 1: 2, 2: 4, 4: 8, 5: 10}
    assert isinstance(results[3].error, ValueError)

    for _ in blocking_engine.map(job, range(20), concurrency=2):
        break
    # The running jobs are cancelled and their pages closed (a job's thread may still be in a
    # call, which then fails).
    assert _eventually(lambda: sum(b.leases for b in blocking_engine.stats().browsers) == 0)


async def test_refused_inside_a_running_event_loop(blocking_engine):
    with pytest.raises(RuntimeError, match="use tamberlind.async_api"):
        Engine.launch()
    with pytest.raises(RuntimeError, match="use tamberlind.async_api"):
        blocking_engine.new_page()


def test_a_context_with_pages_and_its_events_without_await(blocking_engine, server):
    with blocking_engine.new_context(**sync_api.devices["iPhone 13"]) as context:
        assert isinstance(context, sync_api.BrowserContext)
        opened: list = []
        context.on("page", opened.append)  # a plain function, given the blocking page
        first, second = context.new_page(), context.new_page()
        # Listeners run on worker threads: the second may still be on its way.
        assert _eventually(lambda: len(opened) == 2)
        assert all(isinstance(p, Page) for p in opened)
        assert first.context is context and context.pages == [first, second]
        first.goto(f"{server}/basic.html")
        with context.expect_page() as info:
            first.evaluate("void window.open('about:blank')")
        assert info.value.context is context and len(context.pages) == 3
        assert first.request.get(f"{server}/status?code=201").status == 201
    assert first.is_closed() and second.is_closed()
