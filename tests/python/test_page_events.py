"""Page events for callbacks and waits: console, errors, network, load stages, dialogs, and the
cookies of the page's context."""

from __future__ import annotations

import asyncio
import datetime
import logging
import math

import pytest

from conftest import PATIENCE, until
from tamberlind.async_api import ConsoleMessage, Dialog, Error, Page, Request, Response
from tamberlind.async_api import TimeoutError as OurTimeout


@pytest.fixture
async def epage(engine):
    p = Page(await engine.new_page())
    yield p
    await p.close()


async def test_console_errors_and_load_stages_reach_listeners(epage, server):
    seen: list[tuple[str, object]] = []
    for name in ("console", "pageerror", "load", "domcontentloaded", "framenavigated"):
        epage.on(name, lambda value, name=name: seen.append((name, value)))
    async def later(message):  # async callbacks run too
        seen.append(("async console", message.text))
    epage.on("console", later)

    await epage.goto(f"{server}/basic.html")
    await epage.evaluate("console.log('n', 5, {a: [1]}); setTimeout(() => { throw new TypeError('bad') })")
    await until(lambda: any(n == "pageerror" for n, _ in seen), "the page error")
    await until(lambda: any(n == "async console" for n, _ in seen), "the async listener")

    names = [n for n, _ in seen]
    assert names.index("domcontentloaded") < names.index("load")
    frame = next(v for n, v in seen if n == "framenavigated")
    assert frame.url == f"{server}/basic.html" and frame.parent_id is None
    message = next(v for n, v in seen if n == "console")
    assert isinstance(message, ConsoleMessage)
    assert (message.type, message.text, message.args) == ("log", "n 5 Object", ["n", 5, {"a": [1]}])
    assert set(message.location) == {"url", "lineNumber", "columnNumber", "line_number", "column_number"}
    assert message.page is epage
    error = next(v for n, v in seen if n == "pageerror")
    assert isinstance(error, Error) and (error.name, error.message) == ("TypeError", "bad")


async def test_network_events_carry_requests_and_responses(epage, server):
    events: list[tuple[str, object]] = []
    for name in ("request", "response", "requestfinished", "requestfailed"):
        epage.on(name, lambda value, name=name: events.append((name, value)))
    await epage.goto(f"{server}/basic.html")
    await epage.route("**/refused", lambda route: route.abort("connectionrefused"))
    await epage.evaluate(f"fetch('{server}/echo?x=1', {{method: 'POST', body: 'hi'}}).then(r => r.text())")
    await epage.evaluate(f"fetch('{server}/refused').catch(() => 0)")
    await until(lambda: any(n == "requestfailed" for n, _ in events), "the failed request")
    await until(lambda: sum(n == "requestfinished" for n, _ in events) >= 2, "the finished requests")

    document = next(v for n, v in events if n == "response" and v.url.endswith("basic.html"))
    assert isinstance(document, Response)
    assert (document.status, document.ok, document.request.resource_type) == (200, True, "document")
    assert "Basic page" in await document.text()
    posted = next(v for n, v in events if n == "request" and "/echo" in v.url)
    assert isinstance(posted, Request)
    assert (posted.method, posted.post_data, posted.resource_type) == ("POST", "hi", "fetch")
    echoed = next(v for n, v in events if n == "response" and "/echo" in v.url)
    assert (await echoed.json())["body"] == "hi"
    assert echoed.headers["content-type"] == "application/json"
    failed = next(v for n, v in events if n == "requestfailed")
    assert failed.url.endswith("/refused") and "REFUSED" in failed.failure


async def test_expect_response_for_a_fetch_a_click_starts(epage, server):
    await epage.goto(f"{server}/basic.html")
    await epage.evaluate(
        f"""document.body.insertAdjacentHTML('beforeend', '<button id=go>go</button>');
        go.onclick = () => fetch('{server}/echo?from=click')"""
    )
    async with epage.expect_response("**/echo?from=click") as info:
        await epage.click("#go")
    response = await info.value
    assert response.status == 200 and (await response.json())["path"] == "/echo?from=click"

    with pytest.raises(OurTimeout, match=r"timeout after 200ms waiting for event 'response'"):
        async with epage.expect_response(lambda r: r.url.endswith("/never"), timeout=200):
            pass


async def test_dialogs_wait_for_a_listener_or_are_dismissed(epage, server):
    await epage.goto(f"{server}/basic.html")
    # No listener: dismissed at once.
    assert await epage.evaluate("confirm('sure?')") is False

    dialogs: list[Dialog] = []

    async def answer(dialog):
        dialogs.append(dialog)
        if dialog.type == "prompt":
            await dialog.accept("Ada")
        else:
            await dialog.accept()

    epage.on("dialog", answer)
    assert await epage.evaluate("confirm('sure?')") is True
    assert await epage.evaluate("prompt('name?', 'nobody')") == "Ada"
    assert [(d.type, d.message, d.default_value) for d in dialogs] == [
        ("confirm", "sure?", ""), ("prompt", "name?", "nobody")]
    with pytest.raises(Error, match="already handled"):
        await dialogs[0].dismiss()

    epage.remove_listener("dialog", answer)
    assert await epage.evaluate("confirm('again?')") is False


async def test_once_remove_listener_and_a_raising_callback(epage, server, caplog):
    calls: list[str] = []

    def broken(message):
        raise RuntimeError("listener bug")

    def counted(message):
        calls.append(message.text)

    epage.on("console", broken)
    epage.once("console", counted)
    with pytest.raises(ValueError, match="unknown event"):
        epage.on("nosuchevent", counted)
    await epage.goto(f"{server}/basic.html")
    with caplog.at_level(logging.ERROR, logger="tamberlind.events"):
        async with epage.expect_console_message(lambda m: m.text == "two") as info:
            await epage.evaluate("console.log('one'); console.log('two')")
        assert (await info.value).text == "two"
    assert calls == ["one"]
    assert "listener bug" in caplog.text
    # The page works on after a raising listener.
    assert await epage.evaluate("1 + 1") == 2


async def test_events_of_an_out_of_process_frame(epage, server):
    other = server.replace("127.0.0.1", "localhost")
    messages: list[str] = []
    epage.on("console", lambda m: messages.append(m.text))
    await epage.goto(f"{server}/basic.html")
    await epage.evaluate(
        f"""document.body.insertAdjacentHTML('beforeend',
        `<iframe src="{other}/basic.html" onload="this.dataset.loaded = 1"></iframe>`)"""
    )
    frame = epage.frame_locator("iframe").locator("body")
    await frame.evaluate("() => console.log('from the frame')")
    await until(lambda: "from the frame" in messages, "the frame's console message")


async def test_close_event(engine):
    page = Page(await engine.new_page())
    closed = asyncio.get_running_loop().create_future()
    page.on("close", lambda p: closed.set_result(p))
    await page.close()
    assert await asyncio.wait_for(closed, PATIENCE) is page


async def test_cookies_of_the_context(epage, server):
    await epage.goto(f"{server}/basic.html")
    await epage.add_cookies([
        {"name": "a", "value": "1", "url": server},
        {"name": "b", "value": "2", "domain": "127.0.0.1", "path": "/sub"},
        {"name": "c", "value": "3", "domain": "example.com", "path": "/"},
    ])
    everything = {c["name"]: c for c in await epage.cookies()}
    assert set(everything) == {"a", "b", "c"}
    assert everything["a"]["domain"] == "127.0.0.1" and everything["a"]["expires"] == -1
    assert [c["name"] for c in await epage.cookies(server)] == ["a"]
    assert sorted(c["name"] for c in await epage.cookies([f"{server}/sub/page", "https://example.com/"])) == ["a", "b", "c"]
    assert await epage.evaluate("document.cookie") == "a=1"

    await epage.clear_cookies(name="a")
    assert sorted(c["name"] for c in await epage.cookies()) == ["b", "c"]
    await epage.clear_cookies()
    assert await epage.cookies() == []
    with pytest.raises(ValueError, match="needs a url"):
        await epage.add_cookies([{"name": "x", "value": "y"}])


async def test_popups_are_pages_of_the_same_context_closed_with_the_opener(engine, server):
    opener = Page(await engine.new_page())
    await opener.goto(f"{server}/basic.html")
    await opener.evaluate(
        f"""document.body.insertAdjacentHTML('beforeend',
        '<a id=new target=_blank href="{server}/basic.html?popup">open</a>');
        document.cookie = 'shared=1'"""
    )
    seen = []
    opener.on("popup", seen.append)
    async with opener.expect_popup() as info:
        await opener.click("#new")
    popup = await info.value
    assert isinstance(popup, Page) and seen == [popup]
    await popup.wait_for_selector("body")
    assert await popup.evaluate("location.search") == "?popup"
    # The same context: the opener's cookie is there.
    assert await popup.evaluate("document.cookie") == "shared=1"
    await popup.evaluate("document.body.innerHTML = '<button onclick=\"this.textContent = 42\">b</button>'")
    await popup.click("button")
    assert await popup.locator("button").text_content() == "42"

    async with opener.expect_popup() as info:
        await opener.evaluate("void window.open('about:blank')")
    second = await info.value
    await opener.close()
    for page in (popup, second):
        with pytest.raises(Error, match="page closed"):
            await page.title()


async def test_a_download_reaches_every_listener_and_waiter(engine, server, caplog):
    caplog.set_level(logging.DEBUG, logger="tamberlind")  # read when the page is asked for
    epage = Page(await engine.new_page())
    try:
        await epage.goto(f"{server}/basic.html")
        # Clicked with real mouse events: the browser refuses a second download no gesture
        # started.
        await epage.evaluate("""() => document.body.innerHTML =
            '<a id=d1 href="/download?n=1">one</a> <a id=d2 href="/download?n=2">two</a>'""")
        heard = []
        epage.on("download", heard.append)
        waiting = [asyncio.ensure_future(epage.wait_for_download(timeout=PATIENCE * 1000))
                   for _ in range(2)]
        await until(lambda: _logged(caplog, "waiting for download") == 2, "both waits")
        async with epage.expect_download() as info:
            await epage.click("#d1")
        expected = await info.value
        waited = await asyncio.gather(*waiting)
        await until(lambda: heard, "the listener's download")
        got = [d.suggested_filename for d in (expected, *waited, heard[0])]
        assert got == ["report-1.txt"] * 4

        # One that nobody waits for is kept for the next wait, though the listener heard it.
        await epage.click("#d2")
        await until(lambda: len(heard) == 2, "the second download")
        kept = await epage.wait_for_download(timeout=PATIENCE * 1000)
        assert (heard[1].suggested_filename, kept.suggested_filename) == ("report-2.txt",) * 2
    finally:
        await epage.close()


def _logged(caplog, message):
    return sum(r.getMessage() == message for r in list(caplog.records))


async def test_console_arguments_carry_values_json_lacks(epage):
    await epage.evaluate("""() => { const loop = {n: 1}; loop.self = loop;
        console.log(new Date(0), NaN, undefined, -0, 12n, [Infinity], loop) }""")
    await until(lambda: _kept(epage, 1), "the message")
    [message] = await epage.console_messages()
    when, nan, nothing, zero, big, listed, loop = message.args
    assert when == datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
    assert math.isnan(nan) and nothing is None and math.copysign(1, zero) == -1 and big == 12
    assert listed == [math.inf] and loop["self"] is loop


async def test_dedicated_workers_are_listed_evaluate_and_log_to_the_page(epage, server):
    started: list = []
    epage.on("worker", started.append)
    await epage.goto(f"{server}/basic.html")
    await epage.evaluate("""() => { window.w = new Worker(URL.createObjectURL(new Blob([
        "self.x = 5; console.log('from worker', {n: 1}); setTimeout(() => { throw new RangeError('off') })"
    ]))) }""")
    await until(lambda: started and epage.workers, "the worker")
    [worker] = epage.workers
    assert worker is started[0] and worker.url.startswith("blob:")
    await until(lambda: worker.evaluate("self.x === 5"), "the worker's script to run")
    assert await worker.evaluate("self.x + 1") == 6
    assert await worker.evaluate("t => new Date(t)", 0) == datetime.datetime(
        1970, 1, 1, tzinfo=datetime.timezone.utc)
    # Its console calls and its uncaught errors are the page's.
    await until(lambda: _kept(epage, 1), "the worker's message")
    [message] = await epage.console_messages()
    assert (message.text, message.args) == ("from worker Object", ["from worker", {"n": 1}])
    await until(epage.page_errors, "the worker's error")
    assert [(e.name, e.message) for e in await epage.page_errors()] == [("RangeError", "off")]
    await epage.evaluate("w.terminate()")
    await until(lambda: not epage.workers, "the worker to go")


async def test_kept_console_messages_are_the_events_messages(epage, server):
    await epage.goto(f"{server}/console.html")
    await epage.evaluate("console.log('n', 5, {a: [1]})")
    await until(lambda: _kept(epage, 2), "two kept messages")
    info, logged = await epage.console_messages()
    assert all(isinstance(m, ConsoleMessage) and m.page is epage for m in (info, logged))
    assert (info.type, info.args) == ("info", [f"from {server}/console.html"])
    # Where console.info stands in the file, 0-based.
    where = info.location
    assert (where["url"], where["lineNumber"]) == (f"{server}/console.html", 6)
    assert where["columnNumber"] > 0
    assert (where["line_number"], where["column_number"]) == (where["lineNumber"], where["columnNumber"])
    assert (logged.text, logged.args) == ("n 5 Object", ["n", 5, {"a": [1]}])
    # An object of a document that has gone since keeps its description.
    await epage.goto(f"{server}/basic.html")
    assert (await epage.console_messages())[1].args == ["n", 5, "Object"]


async def _kept(page, count):
    return len(await page.console_messages()) == count


async def test_listeners_have_every_event_before_the_call_that_caused_it_returns(epage, server):
    # Events and answers reach Python on separate paths; a call still returns only once the
    # listeners have had what the browser sent before its answer. Repeated, since a race shows
    # only now and then.
    await epage.goto(f"{server}/basic.html")
    messages: list[str] = []
    requests: list[str] = []
    started: list[str] = []

    async def coroutine_listener(message):
        started.append(message.text)  # runs up to its first await before the call returns
        await asyncio.sleep(0)

    epage.on("console", lambda m: messages.append(m.text))
    epage.on("console", coroutine_listener)
    epage.on("request", lambda r: requests.append(r.url))
    for i in range(40):
        # An object argument takes the listener's reader one more round trip to the page.
        await epage.evaluate(f"console.log('plain {i}'); console.log('object', {{n: {i}}})")
        assert messages[-2:] == [f"plain {i}", "object Object"], i
        assert started[-2:] == [f"plain {i}", "object Object"], i
        await epage.evaluate(f"fetch('{server}/echo?n={i}').then(r => r.text())")
        assert requests[-1] == f"{server}/echo?n={i}", i
        assert await epage.locator("body").count() == 1  # a locator call orders the same way
    assert len(messages) == 80 and len(requests) == 40

