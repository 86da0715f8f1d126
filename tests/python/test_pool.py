"""The pool from Python: every setting of Engine.launch, per-request options and priorities."""

from __future__ import annotations

import asyncio
import json
import logging
import math
import os
from pathlib import Path

import pytest

import tamberlind
from conftest import PATIENCE, until
from tamberlind.async_api import Engine


@pytest.fixture
def own_chromium(tmp_path):
    """A browser executable that notes its pid before it becomes the browser (the pid stays the
    same), and a function giving the pids noted so far."""
    launches = tmp_path / "launches"
    wrapper = tmp_path / "own-chromium"
    wrapper.write_text(
        f'#!/bin/sh\necho $$ >> "{launches}"\nexec "{os.environ["TAMBERLIND_CHROMIUM"]}" "$@"\n')
    wrapper.chmod(0o755)
    return wrapper, lambda: launches.read_text().split() if launches.exists() else []


def _alive(pid: str) -> bool:
    return Path(f"/proc/{pid}").exists()


# ---- settings ---------------------------------------------------------------------------------

DEFAULTS = {
    "min_browsers": 0, "max_browsers": 4, "max_pages_per_browser": 8, "max_jobs_per_browser": 100,
    "max_browser_age": 1800.0, "idle_timeout": 300.0, "max_browser_rss_mb": None,
    "tree_rss_ceiling_mb": 8192, "max_waiters": 256, "wait_when_full": False,
    "acquire_timeout": 30.0, "action_timeout": 10.0, "navigation_timeout": 30.0,
    "executable_path": None, "headless": True, "args": [], "spare_pages": 1,
    # Decided when a browser launches (off as root), unless TAMBERLIND_NO_SANDBOX says.
    "no_sandbox": (None if os.environ.get("TAMBERLIND_NO_SANDBOX") is None
                   else os.environ["TAMBERLIND_NO_SANDBOX"].lower() not in ("0", "false")),
}


async def test_settings_have_their_defaults_and_take_every_keyword():
    from tamberlind._native import Engine as NativeEngine

    # The native call leaves out what it is not given; None leaves a setting at its default or
    # switches a rule off.
    bare = await NativeEngine.launch()
    try:
        assert bare.settings() == DEFAULTS
    finally:
        await bare.close()
    chosen = {
        "min_browsers": 0, "max_browsers": 3, "max_pages_per_browser": 2,
        "max_jobs_per_browser": None, "max_browser_age": None, "idle_timeout": 0.5,
        "max_browser_rss_mb": 700, "tree_rss_ceiling_mb": None, "max_waiters": 9,
        "wait_when_full": True, "acquire_timeout": 1.5, "action_timeout": 2,
        "navigation_timeout": 40, "executable_path": os.environ["TAMBERLIND_CHROMIUM"],
        "headless": True, "args": ["--mute-audio"], "no_sandbox": True, "spare_pages": 0,
    }
    async with await Engine.launch(**chosen) as engine:
        assert engine.settings() == {**chosen, "action_timeout": 2.0, "navigation_timeout": 40.0}
    # The Python layer's defaults are the engine's.
    async with await Engine.launch() as engine:
        assert engine.settings() == DEFAULTS


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"max_browsers": 0}, ValueError, "max_browsers must be at least 1, not 0"),
        ({"max_browsers": -1}, ValueError, "max_browsers must be at least 1, not -1"),
        ({"max_browsers": 2**70}, ValueError, f"max_browsers is too large: {2**70}"),
        ({"max_browsers": 1.5}, TypeError, "launch() argument 'max_browsers' must be int, not float"),
        ({"max_browsers": True}, TypeError, "launch() argument 'max_browsers' must be int, not bool"),
        ({"max_pages_per_browser": 0}, ValueError,
         "max_pages_per_browser must be at least 1, not 0"),
        ({"max_jobs_per_browser": 0}, ValueError, "max_jobs_per_browser must be at least 1, not 0"),
        ({"max_waiters": 0}, ValueError, "max_waiters must be at least 1, not 0"),
        ({"min_browsers": -2}, ValueError, "min_browsers must be at least 0, not -2"),
        ({"min_browsers": 3, "max_browsers": 2}, ValueError,
         "min_browsers (3) must not exceed max_browsers (2)"),
        ({"max_browser_rss_mb": 0}, ValueError, "max_browser_rss_mb must be at least 1, not 0"),
        ({"tree_rss_ceiling_mb": 0}, ValueError, "tree_rss_ceiling_mb must be at least 1, not 0"),
        ({"tree_rss_ceiling_mb": "1G"}, TypeError,
         "launch() argument 'tree_rss_ceiling_mb' must be int, not str"),
        ({"acquire_timeout": 0}, ValueError,
         "acquire_timeout must be a positive number of seconds, not 0"),
        ({"action_timeout": -1.5}, ValueError,
         "action_timeout must be a positive number of seconds, not -1.5"),
        ({"navigation_timeout": math.nan}, ValueError,
         "navigation_timeout must be a positive number of seconds, not nan"),
        ({"idle_timeout": math.inf}, ValueError, "idle_timeout is too large: inf seconds"),
        ({"max_browser_age": 1e10}, ValueError,
         "max_browser_age is too large: 10000000000.0 seconds"),
        ({"idle_timeout": "5"}, TypeError,
         "launch() argument 'idle_timeout' must be a number of seconds, not str"),
        ({"acquire_timeout": False}, TypeError,
         "launch() argument 'acquire_timeout' must be a number of seconds, not bool"),
        ({"wait_when_full": 1}, TypeError, "launch() argument 'wait_when_full' must be bool, not int"),
        ({"headless": "yes"}, TypeError, "launch() argument 'headless' must be bool, not str"),
        ({"no_sandbox": 0}, TypeError, "launch() argument 'no_sandbox' must be bool, not int"),
        ({"executable_path": 3}, TypeError,
         "launch() argument 'executable_path' must be str or os.PathLike, not int"),
        ({"args": "--mute-audio"}, TypeError,
         "launch() argument 'args' must be a list or tuple of str, not str"),
        ({"args": ["--a", 1]}, TypeError, "launch() argument 'args' must be str, not int"),
        ({"spare_pages": -1}, ValueError, "spare_pages must be at least 0, not -1"),
        ({"max_pages": 2}, TypeError, "launch() got an unexpected keyword argument 'max_pages'"),
    ],
)
def test_invalid_settings_are_refused_by_the_call(kwargs, error, message):
    from tamberlind._native import Engine as NativeEngine

    # Refused before anything starts: no loop is needed to see it.
    with pytest.raises(error) as info:
        NativeEngine.launch(**kwargs)
    assert str(info.value) == message


async def _hold_all(engine, n):
    return [await engine.new_page() for _ in range(n)]


async def test_max_pages_per_browser_makes_a_further_request_wait():
    async with await Engine.launch(max_browsers=1, max_pages_per_browser=2) as engine:
        held = await _hold_all(engine, 2)
        third = asyncio.ensure_future(engine.new_page())
        # It waits in the queue (the queue is filled when asked, so this is already true).
        await until(lambda: engine.stats().waiting == 1, "the third request to wait")
        assert not third.done()
        await held.pop().close()
        page = await asyncio.wait_for(third, PATIENCE)
        assert await page.evaluate("1 + 1") == 2
        for p in [page, *held]:
            await p.close()


@pytest.mark.parametrize(
    ("setting", "value", "pages"),
    [
        ("max_jobs_per_browser", 3, 3),
        ("max_browser_age", 1, 1),
        ("idle_timeout", 1, 1),
        ("max_browser_rss_mb", 1, 1),
    ],
)
async def test_recycling_rules_replace_the_browser(own_chromium, setting, value, pages):
    wrapper, launched = own_chromium
    # The other rules stay out of the way.
    rules = {"max_jobs_per_browser": None, "max_browser_age": None, "idle_timeout": None,
             "max_browser_rss_mb": None, setting: value}
    async with await Engine.launch(executable_path=wrapper, max_browsers=1, **rules) as engine:
        for _ in range(pages):
            async with await engine.new_page() as page:
                assert await page.evaluate("1 + 1") == 2
        [first] = launched()
        if setting == "max_jobs_per_browser":
            assert _alive(first)  # it served exactly its three pages without being replaced
        await until(lambda: not _alive(first), f"{setting} to close the browser")
        assert engine.stats().browsers == []
        reason = {"max_jobs_per_browser": "jobs", "max_browser_age": "age",
                  "idle_timeout": "idle", "max_browser_rss_mb": "memory"}[setting]
        assert engine.stats().totals.recycled == {
            "jobs": 0, "age": 0, "idle": 0, "memory": 0, reason: 1}
        async with await engine.new_page() as page:
            assert await page.evaluate("2 + 2") == 4
        assert len(launched()) == 2


async def test_min_browsers_are_running_when_launch_returns(own_chromium):
    wrapper, launched = own_chromium
    async with await Engine.launch(executable_path=wrapper, min_browsers=2) as engine:
        assert len(launched()) == 2 and all(_alive(pid) for pid in launched())
        assert [b.state for b in engine.stats().browsers] == ["ready", "ready"]
    assert not any(_alive(pid) for pid in launched())


async def test_tree_rss_ceiling_holds_grants_back():
    # Any browser is larger than 1 MiB: once the trees have been measured, requests wait until
    # they run out of time.
    async with await Engine.launch(tree_rss_ceiling_mb=1, acquire_timeout=2) as engine:
        first = await engine.new_page()  # nothing measured yet

        async def refused():
            try:
                page = await engine.new_page()
            except tamberlind.TimeoutError:
                return True
            await page.close()
            return False

        await until(refused, "a request to be held back")
        await first.close()


@pytest.mark.parametrize("wait_when_full", [False, True])
async def test_a_full_queue_refuses_or_waits_for_room(wait_when_full):
    async with await Engine.launch(max_browsers=1, max_pages_per_browser=1, max_waiters=1,
                                   wait_when_full=wait_when_full) as engine:
        held = await engine.new_page()
        queued = asyncio.ensure_future(engine.new_page())
        await until(lambda: engine.stats().waiting == 1, "the first request to queue")
        third = asyncio.ensure_future(engine.new_page())
        if not wait_when_full:
            with pytest.raises(tamberlind.Error, match="^admission queue is full$"):
                await third
            assert engine.stats().totals.queue_full == 1
        # Room in the queue comes as the held page closes; with wait_when_full the third request
        # takes it, and its page follows the second's.
        await held.close()
        await (await asyncio.wait_for(queued, PATIENCE)).close()
        if wait_when_full:
            await (await asyncio.wait_for(third, PATIENCE)).close()
            assert engine.stats().totals.queue_full == 0


async def test_time_limits_from_launch_and_per_request(server, gates):
    async with await Engine.launch(max_browsers=1, max_pages_per_browser=1, navigation_timeout=2,
                                   action_timeout=2) as engine:
        page = await engine.new_page()
        loop = asyncio.get_running_loop()
        # The one call of each kind that must fail, each at the 2 s given.
        start = loop.time()
        with pytest.raises(tamberlind.TimeoutError):
            await page.goto(gates.url(gates.new()))
        assert loop.time() - start >= 2
        start = loop.time()
        with pytest.raises(tamberlind.Error, match="timeout after 2000ms"):
            await page.wait_for_selector("#missing")
        # The browser's one page is held: a request with its own limit gives up after it, not
        # after the engine's 30 s.
        start = loop.time()
        with pytest.raises(tamberlind.TimeoutError,
                           match="^timed out waiting to acquire a page lease$"):
            await engine.new_page(timeout=2)
        assert 2 <= loop.time() - start < 30
        await page.close()


async def test_args_reach_the_browser(server):
    async with await Engine.launch(args=["--user-agent=tamberlind-args/1"]) as engine:
        async with await engine.new_page() as page:
            assert await page.evaluate("navigator.userAgent") == "tamberlind-args/1"


# ---- per request ------------------------------------------------------------------------------

async def test_priorities_are_served_highest_first_then_in_order():
    async with await Engine.launch(max_browsers=1, max_pages_per_browser=1) as engine:
        held = await engine.new_page()
        priorities = [1, 5, 3, 5, 0, 255, 1]
        asked = [asyncio.ensure_future(engine.new_page(priority=p)) for p in priorities]
        await until(lambda: engine.stats().waiting == len(priorities), "every request to queue")
        # Highest first; equal priorities in the order asked.
        expected = sorted(range(len(priorities)), key=lambda i: (-priorities[i], i))
        served = []
        for _ in priorities:
            await held.close()
            done, _pending = await asyncio.wait([f for f in asked if not f.done()],
                                                return_when=asyncio.FIRST_COMPLETED)
            [f] = done
            served.append(asked.index(f))
            held = f.result()
        await held.close()
        assert served == expected


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"priority": 256}, ValueError, "priority must be at most 255, not 256"),
        ({"priority": -1}, ValueError, "priority must be at least 0, not -1"),
        ({"priority": 2.0}, TypeError, "new_page() argument 'priority' must be int, not float"),
        ({"timeout": 0}, ValueError, "timeout must be a positive number of seconds, not 0"),
        ({"timeout": "1"}, TypeError,
         "new_page() argument 'timeout' must be a number of seconds, not str"),
        ({"blocked_resource_types": ["image", "video"]}, ValueError,
         'blocked_resource_types: unknown resource type "video"; '
         "expected image, font, media, stylesheet or script"),
        ({"blocked_resource_types": "image"}, TypeError,
         "new_page() argument 'blocked_resource_types' must be a list or tuple of str, not str"),
        ({"blocked_urls": [3]}, TypeError, "new_page() argument 'blocked_urls' must be str, not int"),
        ({"extra_http_headers": [("a", "b")]}, TypeError,
         "new_page() argument 'extra_http_headers' must be a dict of str to str, not list"),
        ({"extra_http_headers": {"a": 1}}, TypeError,
         "new_page() argument 'extra_http_headers' must be str, not int"),
    ],
)
async def test_invalid_request_options_are_refused_by_the_call(engine, kwargs, error, message):
    with pytest.raises(error) as info:
        engine.new_page(**kwargs)
    assert str(info.value) == message


async def test_blocking_and_extra_headers_apply_to_the_request(server):
    async with await Engine.launch() as engine:
        async with await engine.new_page(
                blocked_resource_types=("image", "stylesheet"), blocked_urls=["*blocked-url*"],
                extra_http_headers={"X-Tamberlind": "yes", "Accept-Language": "eo"}) as page:
            await page.goto(f"{server}/basic.html")
            seen = await page.evaluate("""async () => {
                const load = (el, attr, url) => new Promise(done => {
                    el.onload = () => done('loaded'); el.onerror = () => done('refused');
                    el[attr] = url; document.head.append(el);
                });
                const link = document.createElement('link'); link.rel = 'stylesheet';
                return [
                    await load(new Image(), 'src', '/basic.html?image'),
                    await load(link, 'href', '/basic.html?style'),
                    await fetch('/blocked-url').then(() => 'fetched', () => 'refused'),
                    await fetch('/echo', {method: 'POST'}).then(r => r.json()),
                ];
            }""")
            assert seen[:3] == ["refused", "refused", "refused"]
            assert seen[3]["headers"]["x-tamberlind"] == "yes"
            assert seen[3]["headers"]["accept-language"] == "eo"
        # Another page of the same engine has none of it.
        async with await engine.new_page() as plain:
            await plain.goto(f"{server}/basic.html")
            echo = await plain.evaluate("fetch('/echo', {method: 'POST'}).then(r => r.json())")
            assert "x-tamberlind" not in echo["headers"]
            assert json.dumps(echo["headers"]).count("eo") == 0


async def test_spare_pages_are_made_ahead_and_replaced(server):
    async with await Engine.launch(min_browsers=1, spare_pages=2) as engine:
        await until(lambda: engine.stats().spare_pages == 2, "two spare pages")
        async with await engine.new_page(locale="de-DE", extra_http_headers={"X-Spare": "1"}) as page:
            # The job's set-up applies to a spare as to any page.
            await page.goto(f"{server}/basic.html")
            echo = await page.evaluate(
                "fetch('/echo', {method: 'POST'}).then(r => r.json()).then(e => e.headers)")
            assert await page.evaluate("navigator.language") == "de-DE"
            assert echo["x-spare"] == "1"
            await until(lambda: engine.stats().spare_pages == 2, "the spare to be replaced")
            [browser] = engine.stats().browsers
            assert browser.leases == 1
    async with await Engine.launch(min_browsers=1, spare_pages=0) as engine:
        async with await engine.new_page() as page:
            assert await page.evaluate("1 + 1") == 2
        assert engine.stats().spare_pages == 0


# ---- statistics -------------------------------------------------------------------------------

async def test_stats_follow_leases_a_timeout_a_full_queue_a_kill_and_a_recycle(own_chromium):
    wrapper, launched = own_chromium
    async with await Engine.launch(executable_path=wrapper, max_browsers=1, max_pages_per_browser=2,
                                   max_waiters=1, max_jobs_per_browser=4, max_browser_age=None,
                                   idle_timeout=None) as engine:
        s = engine.stats()
        assert (s.browsers, s.spare_pages, s.waiting, s.oldest_wait_s, s.granting) == ([], 0, 0, 0, 0)
        assert s.totals.as_dict() == {
            "leases_granted": 0, "acquire_timeouts": 0, "queue_full": 0, "browsers_launched": 0,
            "browsers_died": 0, "recycled": {"jobs": 0, "age": 0, "idle": 0, "memory": 0},
            "lease_wait_ms": {"count": 0, "p50": None, "p90": None, "p99": None},
            "lease_duration_ms": {"count": 0, "p50": None, "p90": None, "p99": None}}

        a, b = await engine.new_page(), await engine.new_page()
        [p1] = launched()
        s = engine.stats()
        [browser] = s.browsers
        assert (browser.pid, browser.state, browser.leases, browser.jobs) == (int(p1), "ready", 2, 0)
        assert browser.age_s > 0
        assert (s.totals.leases_granted, s.totals.browsers_launched) == (2, 1)
        assert s.totals.lease_wait_ms.count == 2 and s.totals.lease_wait_ms.p50 > 0

        # A request that gives up, and one refused while the first still waits.
        late = asyncio.ensure_future(engine.new_page(timeout=2))
        await until(lambda: engine.stats().waiting == 1, "the request to queue")
        with pytest.raises(tamberlind.Error, match="^admission queue is full$"):
            await engine.new_page()
        with pytest.raises(tamberlind.TimeoutError):
            await late
        s = engine.stats()
        assert (s.totals.acquire_timeouts, s.totals.queue_full) == (1, 1)
        # The request that gave up stays queued, and its page is granted and given back at once
        # when there is room.
        assert s.waiting == 1 and s.oldest_wait_s >= 2
        await a.close()
        await until(lambda: engine.stats().browsers[0].jobs == 2, "the abandoned grant's release")
        s = engine.stats()
        assert (s.waiting, s.browsers[0].leases, s.totals.leases_granted) == (0, 1, 3)
        assert s.totals.lease_duration_ms.count == 2

        # A killed browser is dead while its page is open, and gone once that page closes.
        os.kill(int(p1), 9)
        await until(lambda: engine.stats().browsers[0].state == "dead", "the browser to be dead")
        assert engine.stats().totals.browsers_died == 1
        c = await engine.new_page()  # the dead browser does not count against max_browsers
        p2 = launched()[1]
        await b.close()
        await until(lambda: [x.pid for x in engine.stats().browsers] == [int(p2)],
                    "the dead browser to be removed")

        # The fourth page of the new browser recycles it.
        await c.close()
        for _ in range(3):
            await (await engine.new_page()).close()
        await until(lambda: engine.stats().browsers == [], "the recycle")
        s = engine.stats()
        assert s.totals.recycled == {"jobs": 1, "age": 0, "idle": 0, "memory": 0}
        assert (s.totals.leases_granted, s.totals.browsers_launched, s.totals.browsers_died) == (
            7, 2, 1)
        assert s.totals.lease_wait_ms.count == 7 and s.totals.lease_duration_ms.count == 7
        wait = s.totals.lease_wait_ms
        assert 0 < wait.p50 <= wait.p90 <= wait.p99
        # The same names, as JSON.
        assert json.loads(json.dumps(s.as_dict()))["totals"]["recycled"]["jobs"] == 1
        with pytest.raises(AttributeError):
            s.waiting = 3  # frozen


async def test_stats_show_a_launch_under_way_and_memory_once_measured(tmp_path):
    go = tmp_path / "go"
    slow = tmp_path / "slow-chromium"
    slow.write_text(f'#!/bin/sh\nwhile [ ! -e "{go}" ]; do sleep 0.01; done\n'
                    f'exec "{os.environ["TAMBERLIND_CHROMIUM"]}" "$@"\n')
    slow.chmod(0o755)
    async with await Engine.launch(executable_path=slow, max_browser_rss_mb=100000) as engine:
        request = asyncio.ensure_future(engine.new_page())
        await until(lambda: engine.stats().browsers, "the launch")
        [browser] = engine.stats().browsers
        assert (browser.pid, browser.state, browser.leases, browser.rss_mib) == (
            None, "launching", 1, None)
        assert engine.stats().granting == 1
        go.touch()
        page = await request
        await page.close()
        # The memory rule measures every browser on the pass after a page closes.
        await until(lambda: engine.stats().browsers[0].rss_mib, "a memory measurement")
        assert engine.stats().browsers[0].rss_mib > 10


def _descendants(pid: str) -> list[str]:
    children: dict[str, list[str]] = {}
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            text = stat.read_text()
        except OSError:
            continue
        children.setdefault(text[text.rindex(")") + 2 :].split()[1], []).append(stat.parent.name)
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def _renderers(pid: str) -> list[str]:
    out = []
    for child in _descendants(pid):
        try:
            if b"--type=renderer" in Path(f"/proc/{child}/cmdline").read_bytes():
                out.append(child)
        except OSError:
            pass
    return out


async def test_a_spare_whose_renderer_died_is_never_handed_out(own_chromium, server, caplog):
    executable, launched = own_chromium
    caplog.set_level(logging.INFO, logger="tamberlind")
    async with await Engine.launch(executable_path=executable, max_browsers=1,
                                   spare_pages=1) as engine:
        first = await engine.new_page()
        await first.goto(f"{server}/basic.html")
        [browser] = launched()
        # The spare's renderer runs once its page has one: two renderers in all.
        await until(lambda: len(_renderers(browser)) >= 2, "the spare's renderer to start")
        for renderer in _renderers(browser):
            os.kill(int(renderer), 9)
        await until(lambda: any(r.getMessage().startswith("target crashed")
                                for r in caplog.records), "the browser to report the crash")
        second = await engine.new_page()
        # Its first navigation works: the crashed spare went, a fresh page came instead.
        await second.goto(f"{server}/basic.html")
        assert await second.title() == "Basic page"
        assert any(r.getMessage().startswith("spare page discarded") for r in caplog.records)
        await first.close()
        await second.close()
