"""Engine: launching, the options of new_page and their validation, closing."""

from __future__ import annotations

import asyncio
import os
from pathlib import Path

import pytest

import tamberlind._errors as errors
from conftest import PATIENCE, _browser_children, until
from tamberlind._native import Engine, Lease, Page


def _added(before: set[str]) -> set[str]:
    """Browser processes started since `before`: the suite's shared engine may recycle its own
    meanwhile, so only what was added is compared."""
    return set(_browser_children()) - before


async def test_launch_starts_no_browser_until_a_page_is_asked_for():
    before = set(_browser_children())
    engine = await Engine.launch()
    try:
        assert not _added(before)
        page = Page(await engine.new_page())
        assert await page.evaluate("1 + 1") == 2
        assert _added(before)
        await page.close()
    finally:
        assert await engine.close() is None
    assert not _added(before)
    with pytest.raises(errors.Error, match="^engine is shut down$"):
        await engine.new_page()
    assert await engine.close() is None


async def test_close_during_a_launch_fails_the_request_and_leaves_no_browser(tmp_path):
    # A browser that starts only once the test says so, so that close() lands during its launch.
    go = tmp_path / "go"
    slow = tmp_path / "slow-chromium"
    slow.write_text(f'#!/bin/sh\nwhile [ ! -e "{go}" ]; do sleep 0.01; done\n'
                    f'exec "{os.environ["TAMBERLIND_CHROMIUM"]}" "$@"\n')
    slow.chmod(0o755)
    before = set(_browser_children())
    # One browser at most: a second request waits in the queue instead of starting another.
    engine = await Engine.launch(executable_path=slow, max_browsers=1)
    request = asyncio.ensure_future(engine.new_page())
    await until(lambda: _added(before), "the launch to start")
    closing = asyncio.ensure_future(engine.close())
    # Queued or refused, a second request fails as soon as close has begun.
    with pytest.raises(errors.Error, match="^engine is shut down$"):
        await asyncio.wait_for(engine.new_page(), PATIENCE)
    assert not closing.done() and not request.done()
    # Close waits for the launch, and the browser it brings is ended.
    go.touch()
    await asyncio.wait_for(closing, PATIENCE)
    assert not _added(before)
    with pytest.raises(errors.Error, match="^engine is shut down$"):
        await request


@pytest.mark.parametrize(
    ("kwargs", "error"),
    [
        ({"max_browsers": -1}, ValueError),
        ({"max_browsers": 1.5}, TypeError),
        ({"headless": 1}, TypeError),
        ({"executable_path": 3}, TypeError),
        ({"nope": 1}, TypeError),
    ],
)
async def test_launch_binding_failures_raise_from_the_call(kwargs, error):
    with pytest.raises(error):
        Engine.launch(**kwargs)


async def test_launch_failures_fail_the_awaitable(tmp_path):
    missing = tmp_path / "no-such-browser"
    engine = await Engine.launch(executable_path=missing)
    try:
        with pytest.raises(errors.Error) as failed:
            await engine.new_page()
        assert str(failed.value) == (
            f'failed to launch chrome: executable_path "{missing}" does not exist')
    finally:
        await engine.close()


async def test_new_page_gives_a_lease(engine):
    lease = await engine.new_page()
    assert type(lease) is Lease
    page = Page(lease)
    await page.close()


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        # Binding: kinds first, whatever comes later.
        ({"user_agent": 1, "color_scheme": "Dark"}, TypeError, "user_agent"),
        ({"permissions": "geolocation"}, TypeError, "permissions"),
        ({"permissions": ["ok", 3]}, TypeError, "permissions"),
        ({"device_scale_factor": "2"}, TypeError, "device_scale_factor"),
        ({"bogus": 1}, TypeError, "bogus"),
        # Then the colour scheme, then the records in order.
        ({"color_scheme": "Dark"}, ValueError,
         'color_scheme must be light, dark or no-preference, not "Dark"'),
        ({"color_scheme": 'x"\t', "viewport": [1]}, ValueError,
         'color_scheme must be light, dark or no-preference, not "x\\"\\t"'),
        ({"color_scheme": "dark", "viewport": {"width": 1280}}, ValueError,
         "viewport: missing field `height`"),
        ({"proxy": {"bypass": "x"}, "viewport": [1]}, ValueError,
         "proxy: missing field `server`"),
        ({"proxy": ["http://p:1", None, None]}, ValueError,
         "proxy: invalid length 3, expected struct ProxyOptions with 4 elements"),
        ({"proxy": {"server": "http://p:1", "username": 5}}, ValueError,
         "proxy: field `username`: invalid type: integer `5`, expected a string"),
        ({"geolocation": [1, 2, None]}, ValueError,
         "geolocation: field `accuracy`: invalid type: null, expected f64"),
        ({"geolocation": {"latitude": 1}}, ValueError, "geolocation: missing field `longitude`"),
        ({"geolocation": [1, 2, 3, 4]}, ValueError,
         "geolocation: invalid length 4, expected struct GeolocationOptions with 2 or 3 elements"),
        ({"viewport": [float("inf"), 1]}, ValueError, "[json.exception.parse_error"),
        ({"device_scale_factor": float("nan")}, ValueError,
         "device_scale_factor must be a finite number, not nan"),
        ({"device_scale_factor": float("-inf")}, ValueError,
         "device_scale_factor must be a finite number, not -inf"),
    ],
)
async def test_new_page_validation_raises_from_the_call(engine, kwargs, error, message):
    with pytest.raises(error) as info:
        engine.new_page(**kwargs)
    text = str(info.value)
    assert message in text
    if error is ValueError and not message.startswith("[json"):
        assert text == message


async def test_new_page_storage_state_file(engine, tmp_path):
    with pytest.raises(FileNotFoundError):
        engine.new_page(storage_state=str(tmp_path / "missing.json"))
    # A str is always a file name, never JSON text.
    with pytest.raises(FileNotFoundError):
        engine.new_page(storage_state='{"cookies": []}')
    broken = tmp_path / "broken.json"
    broken.write_text("{nope")
    with pytest.raises(ValueError) as info:
        engine.new_page(storage_state=broken)
    assert str(info.value).startswith(f"storage_state {broken}: ")


async def test_emulation_options_shape_the_new_context(engine, server):
    page = Page(await engine.new_page(
        user_agent="tamberlind-test/2", locale="fr-FR", timezone_id="America/New_York",
        viewport={"width": 640, "height": 480}, device_scale_factor=2, color_scheme="dark",
        geolocation={"latitude": 48.85, "longitude": 2.35, "accuracy": 10},
        permissions=["geolocation"]))
    plain = Page(await engine.new_page(locale="ja-JP"))
    try:
        await page.goto(f"{server}/basic.html")
        seen = await page.evaluate("""async () => {
            const pos = await new Promise((ok, fail) => navigator.geolocation.getCurrentPosition(ok, fail));
            return [navigator.userAgent, navigator.language,
                    Intl.DateTimeFormat().resolvedOptions().timeZone, innerWidth, innerHeight,
                    devicePixelRatio, matchMedia('(prefers-color-scheme: dark)').matches,
                    pos.coords.latitude, pos.coords.longitude, pos.coords.accuracy];
        }""")
        assert seen == ["tamberlind-test/2", "fr-FR", "America/New_York", 640, 480, 2, True,
                        48.85, 2.35, 10]
        # A locale alone keeps the browser's own user agent, and sets the language.
        own = await plain.evaluate("[navigator.userAgent, navigator.language, innerWidth]")
        assert own[0].startswith("Mozilla/5.0") and own[1:] == ["ja-JP", 1280]
    finally:
        await page.close()
        await plain.close()


async def test_a_failed_set_up_fails_the_request_and_gives_the_page_back(engine):
    with pytest.raises(errors.Error, match="^unknown permission `Camera`$"):
        await engine.new_page(permissions=["geolocation", "Camera"])
    page = Page(await engine.new_page(permissions=["camera", "gyroscope"]))
    await page.close()


# What a page shows of the options it was made with.
SHOWN = """async () => [
    navigator.userAgent, navigator.language, Intl.DateTimeFormat().resolvedOptions().timeZone,
    innerWidth, innerHeight, devicePixelRatio, matchMedia('(prefers-color-scheme: dark)').matches,
    (await navigator.permissions.query({name: 'geolocation'})).state, document.cookie,
    localStorage.length]"""


async def test_options_given_as_none_are_absent(engine, server):
    # Each option given as None, or no permissions at all, leaves a page like one made without.
    # (A proxy would not show here: loopback hosts bypass proxies.)
    none = {name: None for name in ("proxy", "user_agent", "locale", "timezone_id", "geolocation",
                                    "permissions", "viewport", "device_scale_factor",
                                    "color_scheme", "storage_state")}
    pages = [Page(await engine.new_page(**options)) for options in ({}, none, {"permissions": []})]
    try:
        shown = []
        for page in pages:
            await page.goto(f"{server}/basic.html")
            shown.append(await page.evaluate(SHOWN))
        assert shown[0][0].startswith("Mozilla/5.0"), shown[0]
        assert shown[1] == shown[0]
        assert shown[2] == shown[0]
    finally:
        for page in pages:
            await page.close()


async def test_proxy_applies_to_the_new_context(engine):
    # A proxy that refuses every connection (loopback hosts bypass proxies, so the target is a
    # name that exists nowhere): only the page that has the proxy goes through it.
    page = Page(await engine.new_page(proxy={"server": "http://127.0.0.1:9"}))
    plain = Page(await engine.new_page())
    try:
        with pytest.raises(errors.Error, match="ERR_PROXY_CONNECTION_FAILED"):
            await page.goto("http://tamberlind.invalid/")
        with pytest.raises(errors.Error) as info:
            await plain.goto("http://tamberlind.invalid/")
        assert "PROXY" not in str(info.value)
    finally:
        await page.close()
        await plain.close()


async def test_pages_are_granted_in_the_order_asked_for():
    # One browser of eight pages and 64 requests made at once: each wave of grants is exactly the
    # next eight requests, and a wave starts only as the one before gives its pages back.
    engine = await Engine.launch(max_browsers=1)
    try:
        asked = [asyncio.ensure_future(engine.new_page()) for _ in range(64)]
        for wave in range(8):
            expected = set(asked[wave * 8 : wave * 8 + 8])
            done = set()
            while len(done) < 8:
                pending = [f for f in asked if not f.done()]
                await asyncio.wait(pending, return_when=asyncio.FIRST_COMPLETED)
                done = {f for f in asked if f.done()} - {f for f in asked[: wave * 8]}
            assert done == expected, f"wave {wave}: {sorted(asked.index(f) for f in done)}"
            for f in expected:
                await Page(f.result()).close()
    finally:
        await engine.close()


# A program that launches an engine, opens a page and ends without closing anything, in one of
# three ways: with both still held (by a daemon thread, which nothing ever releases), with both
# dropped at the end of `main`, or with `engine.close()` still running. It prints the pids of
# its browsers.
_EXIT_PROGRAM = """
import asyncio, os, sys, threading
from pathlib import Path
from tamberlind._native import Engine, Page

def browsers():
    me = str(os.getpid())
    found = []
    for stat in Path("/proc").glob("[0-9]*/stat"):
        text = stat.read_text()
        if text[text.rindex(")") + 2:].split()[1] == me and "chrom" in text:
            found.append(stat.parent.name)
    return found

async def main(how):
    engine = await Engine.launch()
    page = Page(await engine.new_page())
    assert await page.evaluate("1 + 1") == 2
    print(" ".join(browsers()), flush=True)
    held = [engine, page]
    if how == "closing":
        held.append(engine.close())
    if how != "dropped":
        threading.Thread(target=lambda h=held: threading.Event().wait(), daemon=True).start()

asyncio.run(main(sys.argv[1]))
"""


def _live_process_groups() -> set[str]:
    """Process group ids of every process that has not exited."""
    from pathlib import Path

    groups = set()
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z":
            groups.add(fields[2])
    return groups


@pytest.mark.parametrize("how", ["held", "dropped", "closing"])
def test_exit_without_close_leaves_no_browser_and_no_directory(how):
    import os
    import subprocess
    import sys
    import tempfile
    from pathlib import Path

    child = subprocess.Popen([sys.executable, "-c", _EXIT_PROGRAM, how], env=os.environ.copy(),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = child.communicate(timeout=120)
    assert child.returncode == 0, err
    browsers = out.split()
    assert browsers, err
    # Each browser leads a process group of its own, its helper processes included.
    assert not set(browsers) & _live_process_groups()
    assert not list(Path(tempfile.gettempdir()).glob(f"tamberlind-{child.pid}-*"))


@pytest.fixture
def own_chromium(tmp_path):
    """A browser executable that notes its pid before it becomes the browser (the pid stays the
    same), and a function giving the pids noted so far: the browsers one engine launched, whatever
    else runs on the machine."""
    launches = tmp_path / "launches"
    wrapper = tmp_path / "own-chromium"
    wrapper.write_text(
        f'#!/bin/sh\necho $$ >> "{launches}"\nexec "{os.environ["TAMBERLIND_CHROMIUM"]}" "$@"\n')
    wrapper.chmod(0o755)
    return wrapper, lambda: launches.read_text().split() if launches.exists() else []


def _profile_of(pid: str) -> Path:
    arguments = Path(f"/proc/{pid}/cmdline").read_bytes().decode().split("\0")
    [profile] = [a.split("=", 1)[1] for a in arguments if a.startswith("--user-data-dir=")]
    return Path(profile)


async def _until_shut_down(engine):
    """Returns once the engine refuses new pages: its close has begun."""
    while True:
        try:
            lease = await engine.new_page()
        except errors.Error as e:
            assert str(e) == "engine is shut down"
            return
        await Page(lease).close()  # asked for just before the close


@pytest.mark.parametrize("page_closes", [True, False], ids=["page closed", "page kept open"])
async def test_close_gives_open_pages_5_s_then_ends_their_browser(own_chromium, page_closes):
    wrapper, launched = own_chromium
    engine = await Engine.launch(executable_path=wrapper)
    page = Page(await engine.new_page())
    [pid] = launched()
    profile = _profile_of(pid)
    loop = asyncio.get_running_loop()
    start = loop.time()
    closing = asyncio.ensure_future(engine.close())
    await _until_shut_down(engine)
    # Within the grace period the page still works, and the close waits for it.
    assert await page.evaluate("1 + 1") == 2
    assert not closing.done()
    if page_closes:
        await page.close()
    await closing
    assert not Path(f"/proc/{pid}").exists()
    assert not profile.exists()
    if page_closes:
        with pytest.raises(errors.Error, match="^page closed$"):
            await page.evaluate("1")
    else:
        assert loop.time() - start >= 5
        # The page outlived its browser: every call fails, and closing it still works.
        for call in (page.evaluate("1"), page.goto("about:blank"), page.click("h1")):
            with pytest.raises(errors.Error, match=f"^browser process exited \\(pid {pid}\\)$"):
                await call
        assert await page.close() is None
        with pytest.raises(errors.Error, match="^page closed$"):
            await page.title()


async def test_waiting_too_long_for_a_free_page_raises_timeout_error():
    # The engine's 30 s limit on waiting for a page, at full length once: one browser, its eight
    # pages all held.
    engine = await Engine.launch(max_browsers=1)
    pages = []
    try:
        for _ in range(8):
            pages.append(Page(await engine.new_page()))
        loop = asyncio.get_running_loop()
        start = loop.time()
        with pytest.raises(TimeoutError) as info:
            await engine.new_page()
        assert loop.time() - start >= 30
        assert type(info.value) is errors.TimeoutError
        assert str(info.value) == "timed out waiting to acquire a page lease"
        # A page given back serves the next request (the one that gave up is passed over).
        await pages.pop().close()
        pages.append(Page(await engine.new_page()))
        assert await pages[-1].evaluate("1 + 1") == 2
    finally:
        for page in pages:
            await page.close()
        await engine.close()


@pytest.mark.parametrize("max_browsers", [1, 2])
async def test_a_second_browser_starts_when_the_first_is_full_if_max_browsers_allows(
        own_chromium, max_browsers):
    wrapper, launched = own_chromium
    engine = await Engine.launch(max_browsers=max_browsers, executable_path=wrapper)
    pages = []
    try:
        for _ in range(8):
            pages.append(Page(await engine.new_page()))
        assert len(launched()) == 1  # eight pages fit in one browser
        ninth = asyncio.ensure_future(engine.new_page())
        if max_browsers == 1:
            # It waits for a page of the one browser to be given back.
            await pages.pop().close()
        pages.append(Page(await ninth))
        assert await pages[-1].evaluate("1 + 1") == 2
        assert len(launched()) == max_browsers
        assert all(Path(f"/proc/{pid}").exists() for pid in launched())
    finally:
        for page in pages:
            await page.close()
        await engine.close()
    assert not any(Path(f"/proc/{pid}").exists() for pid in launched())
