"""Storage states: captured from a page, saved privately, read back and restored into new pages."""

from __future__ import annotations

import contextlib
import errno
import json
import os
import resource
import signal
import stat
from pathlib import Path

import pytest

import tamberlind._errors as errors
from tamberlind._native import Page


async def test_a_saved_state_restores_cookies_and_local_storage(engine, server, tmp_path):
    other = server.replace("127.0.0.1", "localhost")  # another origin of the same server
    page = Page(await engine.new_page())
    try:
        await page.goto(f"{server}/basic.html")
        await page.evaluate("""() => {
            document.cookie = 'session=1; path=/';
            document.cookie = 'kept=2; max-age=3600; path=/';
            localStorage.setItem('theme', 'dark');
        }""")
        target = tmp_path / "private" / "state.json"
        state = await page.storage_state(path=target)
    finally:
        await page.close()

    cookies = {c["name"]: c for c in state["cookies"]}
    assert cookies["session"]["expires"] == -1
    assert cookies["kept"]["expires"] > 0
    assert list(cookies["kept"]) == sorted(cookies["kept"])
    assert state["origins"] == [{"localStorage": [{"name": "theme", "value": "dark"}],
                                 "origin": server}]
    # Saved privately, in the format new_page reads back.
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(target.parent).st_mode) == 0o700 & ~_umask()
    assert json.loads(target.read_text()) == state

    # A second origin's items wait for a document of that origin.
    state["origins"].append({"origin": other, "localStorage": [{"name": "theme", "value": "light"}]})
    restored = Page(await engine.new_page(storage_state=state))
    from_file = Page(await engine.new_page(storage_state=target))
    try:
        await restored.goto(f"{server}/basic.html")
        assert await restored.evaluate("[document.cookie, localStorage.getItem('theme')]") == [
            "session=1; kept=2", "dark"]
        # Written once per tab: what the page changes survives a reload.
        await restored.evaluate("localStorage.setItem('theme', 'changed')")
        await restored.goto(f"{server}/basic.html")
        assert await restored.evaluate("localStorage.getItem('theme')") == "changed"
        await restored.goto(f"{other}/basic.html")
        assert await restored.evaluate("localStorage.getItem('theme')") == "light"

        await from_file.goto(f"{server}/basic.html")
        assert await from_file.evaluate("localStorage.getItem('theme')") == "dark"
    finally:
        await restored.close()
        await from_file.close()


def _umask() -> int:
    # Read, not set and restored: setting it would change the mask of the engine's threads too,
    # which may be writing files at that moment.
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("Umask:"):
            return int(line.split()[1], 8)
    raise AssertionError("no Umask line in /proc/self/status")


async def test_a_page_without_local_storage_captures_no_origins(page):
    state = await page.storage_state()  # about:blank has an opaque origin
    assert state == {"cookies": [], "origins": []}


COOKIE = {"name": "a", "value": "1", "domain": "x.test", "path": "/", "expires": -1,
          "httpOnly": False, "secure": False, "sameSite": "Lax"}


@pytest.mark.parametrize(
    ("value", "message"),
    [
        ({"cookies": [{k: v for k, v in COOKIE.items() if k != "secure"}]},
         "storage_state: missing field `secure`"),
        ({"cookies": [dict(COOKIE, httpOnly="no")]},
         'storage_state: field `httpOnly`: invalid type: string "no", expected a boolean'),
        ({"origins": [{"origin": "https://x.test"}]}, "storage_state: missing field `localStorage`"),
        ({"cookies": {}}, "storage_state: field `cookies`: invalid type: map, expected a sequence"),
    ],
)
async def test_malformed_states_are_refused_by_the_call(engine, value, message):
    with pytest.raises(ValueError) as info:
        engine.new_page(storage_state=value)
    assert str(info.value) == message


async def test_state_files(engine, tmp_path):
    duplicate = tmp_path / "duplicate.json"
    duplicate.write_text('{"cookies": [], "cookies": []}')
    with pytest.raises(ValueError) as info:
        engine.new_page(storage_state=duplicate)
    assert str(info.value) == f"storage_state {duplicate}: duplicate field `cookies`"

    cookies_only = tmp_path / "cookies.json"
    cookies_only.write_text('{"cookies": [], "unknown": 1}')
    page = Page(await engine.new_page(storage_state=str(cookies_only)))
    await page.close()

    # Text is always a file name, even when it looks like JSON.
    with pytest.raises(FileNotFoundError):
        engine.new_page(storage_state='{"cookies": []}')


async def test_a_closed_page_has_no_state(engine, tmp_path):
    page = Page(await engine.new_page())
    await page.close()
    with pytest.raises(errors.Error, match="^page closed$"):
        await page.storage_state(path=tmp_path / "never.json")
    assert not (tmp_path / "never.json").exists()


@contextlib.contextmanager
def _files_capped_at(size: int):
    """Writes past `size` bytes fail with EFBIG in this process (and its threads), as on a disk
    that fills up part-way through a write."""
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    previous = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (size, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        signal.signal(signal.SIGXFSZ, previous)


async def test_a_save_that_fails_part_way_leaves_the_previous_file(engine, server, tmp_path):
    target = tmp_path / "state.json"
    page = Page(await engine.new_page())
    try:
        await page.goto(f"{server}/basic.html")
        before = await page.storage_state(path=target)
        saved = target.read_bytes()
        await page.evaluate("localStorage.setItem('big', 'x'.repeat(20000))")
        with _files_capped_at(len(saved) + 4096):
            with pytest.raises(OSError) as info:
                await page.storage_state(path=target)
        assert info.value.errno == errno.EFBIG
        # The earlier state is whole, and nothing half-written is left beside it.
        assert target.read_bytes() == saved and json.loads(saved) == before
        assert sorted(p.name for p in tmp_path.iterdir()) == ["state.json"]

        after = await page.storage_state(path=target)
        assert json.loads(target.read_text()) == after != before
        assert stat.S_IMODE(os.stat(target).st_mode) == 0o600
    finally:
        await page.close()
