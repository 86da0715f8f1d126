"""engine.map: every item once, in either order, with retries, cancellation and dead browsers."""

from __future__ import annotations

import asyncio
import os
import sys

import pytest

import tamberlind
from conftest import PATIENCE, until
from tamberlind.async_api import Engine, JobResult

ITEMS = 40


def _leases(engine) -> int:
    return sum(b.leases for b in engine.stats().browsers)


async def _all_pages_closed(engine) -> None:
    await until(lambda: _leases(engine) == 0 and engine.stats().waiting == 0,
                "every page to be closed")
    totals = engine.stats().totals
    assert totals.lease_duration_ms.count == totals.leases_granted


@pytest.fixture
async def pool():
    """An engine of two browsers of two pages: four pages at once."""
    async with await Engine.launch(max_browsers=2, max_pages_per_browser=2) as engine:
        yield engine


@pytest.mark.parametrize("ordered", [False, True], ids=["as finished", "ordered"])
async def test_map_gives_every_item_once_with_at_most_concurrency_jobs(pool, server, ordered):
    # Item 0 is held until every other item has finished: as they finish, it comes last; in
    # order, it comes first and the others wait for it. Items 1-3 wait until four jobs run.
    running = 0
    most = 0
    four = asyncio.Event()
    others_done = asyncio.Event()
    finished = 0

    async def job(page, n):
        nonlocal running, most, finished
        running += 1
        most = max(most, running)
        if running == 4:
            four.set()
        try:
            await page.goto(f"{server}/basic.html?n={n}")
            if n == 0:
                await others_done.wait()
            elif n < 4:
                await four.wait()
            value = await page.evaluate("[document.title, location.search]")
        finally:
            running -= 1
        finished += 1
        # In order, the others are held back until item 0 is reported, so their jobs' ends let
        # it go; as they finish, only their reports do (a result is reported once its page has
        # closed, which can take longer than item 0's last step).
        if ordered and finished == ITEMS - 1:
            others_done.set()
        return value

    results = []
    async for r in pool.map(job, range(ITEMS), concurrency=4, ordered=ordered):
        results.append(r)
        if len(results) == ITEMS - 1:
            others_done.set()
    assert all(isinstance(r, JobResult) and r.ok and r.attempts == 1 for r in results)
    assert [r.value for r in results if r.item == 5] == [["Basic page", "?n=5"]]
    items = [r.item for r in results]
    if ordered:
        assert items == list(range(ITEMS))
    else:
        assert sorted(items) == list(range(ITEMS)) and items[-1] == 0
    assert most == 4
    await _all_pages_closed(pool)


async def test_a_timeout_is_retried_on_a_new_page_and_other_errors_are_returned_at_once(
        server, gates):
    hang = gates.url(gates.new())
    tries: dict[int, int] = {}

    async def job(page, n):
        tries[n] = tries.get(n, 0) + 1
        if n == 3 and tries[n] == 1:
            await page.goto(hang)  # never answered: the 2 s navigation limit runs out
        if n == 4 and tries[n] == 1:
            await page.locator("#never").click(timeout=300)  # an element wait runs out
        if n == 5:
            raise ValueError(f"bad item {n}")
        await page.goto(f"{server}/basic.html?n={n}")
        return n * n

    async with await Engine.launch(max_browsers=1, navigation_timeout=2) as engine:
        results = {r.item: r async for r in engine.map(job, range(8), retries=1)}
        assert sorted(results) == list(range(8))
        for n in (3, 4):
            assert (results[n].ok, results[n].value, results[n].attempts) == (True, n * n, 2)
        bad = results[5]
        assert (bad.ok, bad.value, bad.attempts) == (False, None, 1)
        assert isinstance(bad.error, ValueError) and str(bad.error) == "bad item 5"
        assert tries[5] == 1
        assert all(results[n].ok and results[n].attempts == 1 for n in (0, 1, 2, 6, 7))

        # Without retries the time-out is the item's result.
        tries.clear()
        [late] = [r async for r in engine.map(job, [3], retries=0)]
        assert (late.ok, late.attempts) == (False, 1)
        assert isinstance(late.error, tamberlind.TimeoutError)
        await _all_pages_closed(engine)


async def test_a_browser_killed_mid_run_loses_no_item(pool, server):
    # From item 8 on, first attempts wait after their navigation until a browser has been
    # killed; the jobs on it then fail and run again elsewhere.
    killed = asyncio.Event()
    waiting = 0

    async def job(page, n):
        nonlocal waiting
        await page.goto(f"{server}/basic.html?n={n}")
        if n >= 8 and not killed.is_set():
            waiting += 1
            await killed.wait()
        return await page.evaluate("location.search")

    results = []
    async for r in pool.map(job, range(ITEMS), concurrency=4):
        results.append(r)
        if len(results) == 8:
            await until(lambda: waiting == 4, "four jobs to wait")
            victim = next(b for b in pool.stats().browsers if b.leases > 0)
            os.kill(victim.pid, 9)
            await until(lambda: any(b.state == "dead" for b in pool.stats().browsers),
                        "the browser to die")
            killed.set()
    assert sorted(r.item for r in results) == list(range(ITEMS))
    assert all(r.ok for r in results), [r.error for r in results if not r.ok]
    assert all(r.value == f"?n={r.item}" for r in results)
    assert any(r.attempts == 2 for r in results)
    assert pool.stats().totals.browsers_died == 1
    await _all_pages_closed(pool)


async def test_the_page_of_a_dead_browser_raises_target_closed_error(pool, server):
    async with await pool.new_page() as page:
        await page.goto(f"{server}/basic.html")
        [browser] = pool.stats().browsers
        os.kill(browser.pid, 9)
        await until(lambda: pool.stats().browsers[0].state == "dead", "the browser to die")
        with pytest.raises(tamberlind.TargetClosedError,
                           match=f"^browser process exited \\(pid {browser.pid}\\)$"):
            await page.evaluate("1")


@pytest.mark.parametrize("how", ["break", "cancel", "aclose"])
async def test_leaving_the_loop_cancels_the_jobs_and_closes_their_pages(pool, gates, how):
    gate = gates.new()
    cancelled = []

    async def job(page, n):
        try:
            if n > 0:
                await page.goto(gates.url(gate))  # held until the test ends
            return n
        except asyncio.CancelledError:
            cancelled.append(n)
            raise

    results = []
    held = pool.map(job, range(ITEMS), concurrency=4) if how == "aclose" else None

    async def consume():
        # Only the loop holds the run, unless the test closes it.
        async for r in held or pool.map(job, range(ITEMS), concurrency=4):
            results.append(r)
            await until(lambda: gates.arrived(gate) == 4, "four held jobs")
            if how == "break":
                break
            await asyncio.Event().wait()  # until cancelled

    task = asyncio.ensure_future(consume())
    await until(lambda: gates.arrived(gate) == 4, "four held jobs")
    if how == "break":
        await task
    else:
        if how == "aclose":
            await held.aclose()
            # Every page is closed once aclose returns; the pool gives their contexts back
            # right after.
            await until(lambda: _leases(pool) == 0, "the pool to take the pages back")
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    assert [r.item for r in results] == [0]
    await _all_pages_closed(pool)
    assert sorted(cancelled) == [1, 2, 3, 4]
    # No item past those was started.
    assert gates.arrived(gate) == 4


async def test_items_from_an_async_iterable(pool):
    async def items():
        for n in range(5):
            yield n

    async def job(page, n):
        return await page.evaluate(f"{n} * 2")

    assert sorted([r.value async for r in pool.map(job, items())]) == [0, 2, 4, 6, 8]


async def test_a_failing_item_source_ends_the_loop_with_its_error(pool):
    def items():
        yield 1
        raise LookupError("no more")

    async def job(page, n):
        return n

    with pytest.raises(LookupError, match="^no more$"):
        async for _ in pool.map(job, items()):
            pass
    await _all_pages_closed(pool)


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"concurrency": 0}, ValueError, "concurrency must be at least 1, not 0"),
        ({"concurrency": 2.0}, TypeError, "map() concurrency must be int, not float"),
        ({"retries": -1}, ValueError, "retries must be at least 0, not -1"),
        ({"page_options": [("locale", "de")]}, TypeError,
         "map() page_options must be a dict, not list"),
        ({"items": 3}, TypeError, "map() items must be iterable, not int"),
        ({"job": "scrape"}, TypeError, "map() job must be an async function, not str"),
    ],
)
async def test_invalid_arguments_raise_from_the_call(pool, kwargs, error, message):
    async def job(page, n):
        return n

    arguments = {"job": job, "items": [1], **kwargs}
    with pytest.raises(error) as info:
        pool.map(arguments.pop("job"), arguments.pop("items"), **arguments)
    assert str(info.value) == message


async def test_page_options_apply_to_every_page(pool):
    async def job(page, n):
        return await page.evaluate("navigator.language")

    results = [r async for r in pool.map(job, range(3), page_options={"locale": "de-DE"})]
    assert [r.value for r in results] == ["de-DE"] * 3


async def test_progress_bar_counts_the_results(pool, monkeypatch):
    tqdm_auto = pytest.importorskip("tqdm.auto")  # `pip install 'tamberlind[progress]'`
    bars = []

    class Recording:
        def __init__(self, **kwargs):
            self.kwargs, self.updates, self.closed = kwargs, 0, False
            bars.append(self)

        def update(self, n):
            self.updates += n

        def close(self):
            self.closed = True

    async def job(page, n):
        return n

    monkeypatch.setattr(tqdm_auto, "tqdm", Recording)
    assert len([r async for r in pool.map(job, range(3), progress=True)]) == 3
    [bar] = bars
    assert (bar.kwargs["total"], bar.kwargs["disable"], bar.updates, bar.closed) == (
        3, None, 3, True)  # disable=None: drawn on a terminal only


async def test_progress_without_tqdm_says_how_to_get_it(pool, monkeypatch):
    async def job(page, n):
        return n

    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    with pytest.raises(ModuleNotFoundError, match=r"tamberlind\[progress\]"):
        pool.map(job, range(3), progress=True)
