"""Console messages, uncaught errors and downloads of a page, from Python."""

from __future__ import annotations

import asyncio
import os

import pytest

import tamberlind._errors as errors
from conftest import PATIENCE, until, waiting_for
from tamberlind._native import ConsoleMessage, Download, Page

from test_routes import CHILDREN, OPEN_CHILD


async def test_messages_and_errors_are_kept_and_streamed(page):
    await page.evaluate("console.log('before', 1, {x: 1}, undefined)")
    stream = page._logs()  # sees only what comes next
    await page.evaluate("""() => {
        console.error(NaN);
        setTimeout(() => { throw new TypeError('bad') });
        setTimeout(() => { throw 'oops' });
    }""")
    await until(lambda: _count(page, 2, 2), "two messages and two errors")

    messages = await page.console_messages()
    assert [(m.type, m.text) for m in messages] == [("log", "before 1 Object undefined"),
                                                    ("error", "NaN")]
    assert all(type(m) is ConsoleMessage for m in messages)
    assert repr(messages[0]) == '<ConsoleMessage type="log" text="before 1 Object undefined">'

    thrown = await page.page_errors()
    assert [type(e) for e in thrown] == [errors.Error, errors.Error]
    assert (thrown[0].message, thrown[0].name) == ("bad", "TypeError")
    assert thrown[0].stack.startswith("TypeError: bad")
    assert (thrown[1].message, thrown[1].name, thrown[1].stack) == ("oops", "", "oops")

    streamed = [await stream.next() for _ in range(3)]
    assert isinstance(streamed[0], ConsoleMessage) and streamed[0].text == "NaN"
    assert [e.message for e in streamed[1:]] == ["bad", "oops"]


async def test_a_message_with_a_lone_surrogate_is_kept(page):
    await page.evaluate("console.log('half', '\\u{1F600}'.slice(0, 1))")
    await page.evaluate("console.log('after')")
    await until(lambda: _count(page, 2, 0), "two messages")
    assert [m.text for m in await page.console_messages()] == ["half \ufffd", "after"]


async def test_what_a_call_logged_is_kept_by_the_time_it_returns(page):
    # The browser sends the message before the call's answer: nobody should have to wait for it.
    for i in range(30):
        await page.evaluate(f"console.log('n{i}')")
        assert (await page.console_messages())[-1].text == f"n{i}"


async def _count(page, messages, page_errors):
    return (len(await page.console_messages()) == messages
            and len(await page.page_errors()) == page_errors)


async def test_a_stream_ends_when_its_page_closes(engine):
    page = Page(await engine.new_page())
    stream = page._logs()
    pending = asyncio.ensure_future(stream.next())
    await page.close()
    assert await asyncio.wait_for(pending, PATIENCE) is None
    assert await stream.next() is None
    with pytest.raises(errors.Error, match="^page closed$"):
        page._logs()
    for call in (page.console_messages(), page.page_errors(), page.wait_for_download()):
        with pytest.raises(errors.Error, match="^page closed$"):
            await call


async def test_downloads_queue_up_and_can_be_saved(engine, server, tmp_path, monkeypatch):
    page = Page(await engine.new_page())
    try:
        await page.goto(f"{server}/basic.html")
        # Clicked with real mouse events: the browser refuses a second download that no user
        # gesture started.
        await page.evaluate("""() => document.body.innerHTML =
            '<a id=d1 href="/download?n=1">one</a> <a id=d2 href="/download?n=2">two</a>'""")
        await page.click("#d1")
        await page.click("#d2")
        first = await page.wait_for_download(timeout=PATIENCE * 1000)
        second = await page.wait_for_download()
        assert type(first) is Download
        names = sorted([first.suggested_filename, second.suggested_filename])
        assert names == ["report-1.txt", "report-2.txt"]
        assert first.url.startswith(f"{server}/download?n=")
        assert repr(first) == (f'<Download url="{first.url}" '
                               f'suggested_filename="{first.suggested_filename}">')
        assert await first.failure() is None
        temporary = await first.path()
        assert temporary.read_text() == "payload " + first.suggested_filename[7]
        # Inside the browser's private profile, where the sweep of a dead engine's profiles
        # reaches it.
        profile = temporary.parents[2]
        assert profile.name.startswith(f"tamberlind-{os.getpid()}-")
        assert profile.stat().st_mode & 0o777 == 0o700

        monkeypatch.chdir(tmp_path)
        assert await first.save_as("a/b/c.txt") is None
        assert (tmp_path / "a" / "b" / "c.txt").read_text() == temporary.read_text()
    finally:
        await page.close()
    # The page's folder goes with it; the copy stays.
    assert not temporary.parent.exists()
    assert (tmp_path / "a" / "b" / "c.txt").exists()
    with pytest.raises(FileNotFoundError):
        await first.save_as(tmp_path / "late.txt")


@pytest.mark.parametrize(("timeout", "ms"), [(-5, 0), (float("nan"), 0), (1.9, 1), (0, 0)])
async def test_wait_for_download_time_limits(page, timeout, ms):
    with pytest.raises(errors.TimeoutError) as info:
        await page.wait_for_download(timeout=timeout)
    assert str(info.value) == f"no download finished within {ms} ms"


async def test_wait_for_download_refuses_other_kinds(page):
    with pytest.raises(TypeError, match="timeout"):
        page.wait_for_download(timeout="5")


async def test_a_pending_download_wait_does_not_hold_up_close(logged_page, caplog):
    page = logged_page
    loop = asyncio.get_running_loop()
    began = loop.time()
    pending = asyncio.ensure_future(page.wait_for_download(timeout=60_000))
    await waiting_for(caplog, "waiting for download")
    assert not pending.done()
    # Well before the wait's own time runs out, close ends it.
    await asyncio.wait_for(page.close(), began + 30 - loop.time())
    with pytest.raises(errors.Error, match="^page closed$"):
        await pending


async def _take(stream, count):
    return [await stream.next() for _ in range(count)]


@CHILDREN
async def test_popups_and_frames_log_to_their_page(page, server, opener, host):
    await page.goto(f"{server}/basic.html")
    stream = page._logs()
    child = f"{server.replace('127.0.0.1', host)}/console.html"
    assert await page.evaluate(OPEN_CHILD[opener], child) is True
    await until(lambda: _count(page, 1, 1), "the child's message and error")

    messages = await page.console_messages()
    assert [(m.type, m.text) for m in messages] == [("info", f"from {child}")]
    [thrown] = await page.page_errors()
    assert (thrown.message, thrown.name) == (f"thrown in {child}", "RangeError")
    streamed = await asyncio.wait_for(_take(stream, 2), 30)
    assert [(type(e), str(e) if isinstance(e, errors.Error) else e.text) for e in streamed] == [
        (ConsoleMessage, f"from {child}"), (errors.Error, f"thrown in {child}")]


async def test_the_last_1000_messages_and_errors_are_kept(page):
    # Each list keeps the newest 1000; a stream passes on every one.
    stream = page._logs()
    await page.evaluate("""() => {
        for (let i = 0; i < 1100; i++) console.log('message ' + i);
        for (let i = 0; i < 1100; i++) setTimeout(() => { throw new Error('error ' + i) });
    }""")
    # Reported in order: once the last of each is there, so is every one before it.
    async def all_reported():
        messages, thrown = await page.console_messages(), await page.page_errors()
        return (messages and messages[-1].text == "message 1099"
                and thrown and thrown[-1].message == "error 1099")

    await until(all_reported, "the last message and error", timeout=60)
    assert [m.text for m in await page.console_messages()] == [
        f"message {i}" for i in range(100, 1100)]
    assert [e.message for e in await page.page_errors()] == [f"error {i}" for i in range(100, 1100)]
    streamed = await asyncio.wait_for(_take(stream, 2200), 60)
    assert [m.text for m in streamed[:1100]] == [f"message {i}" for i in range(1100)]
    assert [e.message for e in streamed[1100:]] == [f"error {i}" for i in range(1100)]
