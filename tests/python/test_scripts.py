"""What a page carries into every document: init scripts, exposed Python functions and extra
request headers, in the page itself, its popups and its out-of-process frames."""

from __future__ import annotations

import asyncio
import datetime
import math
import json

import pytest

from conftest import until
from tamberlind.async_api import Error, Page


@pytest.fixture
async def epage(engine):
    p = Page(await engine.new_page())
    yield p
    await p.close()


async def open_popup(page: Page, path: str) -> Page:
    async with page.expect_popup() as info:
        await page.evaluate(f"void window.open({path!r})")
    popup = await info.value

    async def loaded():
        return await popup.evaluate(
            f"location.pathname === {path.split('?')[0]!r} && document.readyState === 'complete'")
    await until(loaded, "the popup's document")
    return popup


async def add_cross_origin_frame(page: Page, server: str, path: str) -> None:
    other = server.replace("127.0.0.1", "localhost")
    await page.evaluate(
        f"document.body.insertAdjacentHTML('beforeend', '<iframe src=\"{other}{path}\"></iframe>')")


async def test_init_script_runs_before_the_pages_own_first_script_everywhere(epage, server, tmp_path):
    await epage.goto(f"{server}/init.html")
    await epage.add_init_script("window.injected = 'by script'")
    # Not in the document already open: only in those that start from now on.
    assert await epage.evaluate("window.seenFirst") == "missing"

    await epage.goto(f"{server}/init.html")
    assert await epage.evaluate("window.seenFirst") == "by script"

    popup = await open_popup(epage, "/init.html")
    assert await popup.evaluate("window.seenFirst") == "by script"

    await add_cross_origin_frame(epage, server, "/init.html")
    frame = epage.frame_locator("iframe").locator("p")
    assert await frame.evaluate("() => window.seenFirst") == "by script"


async def test_init_script_from_a_file_and_in_order(epage, server, tmp_path):
    script = tmp_path / "later.js"
    script.write_text("window.injected += ' then file'")
    await epage.add_init_script(script="window.injected = 'first'")
    await epage.add_init_script(path=script)
    await epage.goto(f"{server}/init.html")
    assert await epage.evaluate("window.seenFirst") == "first then file"


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({}, ValueError, "a script or a path"),
        ({"script": "1", "path": __file__}, ValueError, "a script or a path"),
        ({"path": "/nonexistent/init.js"}, FileNotFoundError, "init.js"),
        ({"script": 5}, TypeError, "'script' must be str"),
    ],
)
async def test_init_script_refusals(epage, kwargs, error, message):
    with pytest.raises(error, match=message):
        await epage.add_init_script(**kwargs)


async def test_extra_headers_reach_the_document_a_fetch_and_a_frame(engine, server):
    page = Page(await engine.new_page(extra_http_headers={"X-Context": "ctx", "X-Both": "ctx"}))
    try:
        await page.set_extra_http_headers({"x-both": "page", "X-Page": "1"})

        async def document_headers(url: str) -> dict[str, str]:
            await page.goto(url)
            return json.loads(await page.evaluate("document.body.innerText"))["headers"]

        async def fetch_headers() -> dict[str, str]:
            text = await page.evaluate("fetch('/echo').then(r => r.text())")
            return json.loads(text)["headers"]

        expected = {"x-context": "ctx", "x-both": "page", "x-page": "1"}
        seen = await document_headers(f"{server}/echo")
        assert {k: seen.get(k) for k in expected} == expected
        seen = await fetch_headers()
        assert {k: seen.get(k) for k in expected} == expected

        await page.goto(f"{server}/basic.html")
        await add_cross_origin_frame(page, server, "/echo")
        # The echo once it is there: the frame starts out as an empty document.
        text = await page.frame_locator("iframe").locator("pre").inner_text()
        seen = json.loads(text)["headers"]
        assert {k: seen.get(k) for k in expected} == expected

        # A later call replaces this one's headers; the context's own come back.
        await page.set_extra_http_headers({"X-Other": "2"})
        seen = await fetch_headers()
        assert (seen.get("x-both"), seen.get("x-page"), seen.get("x-other")) == ("ctx", None, "2")
    finally:
        await page.close()


async def test_extra_headers_refusals(epage):
    with pytest.raises(TypeError, match="dict of str to str"):
        await epage.set_extra_http_headers([("a", "b")])
    with pytest.raises(TypeError, match="must be str"):
        await epage.set_extra_http_headers({"a": 1})


async def test_exposed_functions_answer_the_page(epage, server):
    calls: list[tuple] = []

    def add(a, b):
        calls.append((a, b))
        return a + b

    async def shout(text):
        await asyncio.sleep(0)
        return {"upper": text.upper(), "parts": [text, None]}

    def refuse(reason):
        raise ValueError(f"refused: {reason}")

    await epage.goto(f"{server}/basic.html")
    await epage.expose_function("add", add)
    await epage.expose_function("shout", shout)
    await epage.expose_function("refuse", refuse)
    await epage.expose_function("unsendable", lambda: object())

    # The document already open has them at once.
    assert await epage.evaluate("add(2, 3)") == 5
    assert await epage.evaluate("shout('hi')") == {"upper": "HI", "parts": ["hi", None]}
    assert await epage.evaluate(
        "refuse('no').then(() => 'resolved', e => [e instanceof Error, e.message])"
    ) == [True, "refused: no"]
    rejected = await epage.evaluate("unsendable().then(() => 'resolved', e => e.message)")
    assert "cannot be sent to the page" in rejected
    # Calls at once are told apart.
    assert await epage.evaluate("Promise.all([add(1, 1), add('a', 'b'), add([1], [2])])") == [
        2, "ab", [1, 2]]
    assert (2, 3) in calls and ("a", "b") in calls

    # Later documents, popups and cross-origin frames have them too.
    await epage.goto(f"{server}/init.html")
    assert await epage.evaluate("add(40, 2)") == 42
    popup = await open_popup(epage, "/init.html")
    assert await popup.evaluate("add(1, 2)") == 3
    await add_cross_origin_frame(epage, server, "/init.html")
    frame = epage.frame_locator("iframe").locator("p")
    assert await frame.evaluate("() => shout('frame')") == {"upper": "FRAME", "parts": ["frame", None]}


async def test_exposed_functions_carry_values_json_lacks(epage):
    seen: list[tuple] = []

    def echo(*args):
        seen.append(args)
        return [*args, datetime.datetime(2020, 1, 2, tzinfo=datetime.timezone.utc)]

    await epage.expose_function("echo", echo)
    back = await epage.evaluate("""async () => {
        const loop = {}; loop.self = loop;
        const r = await echo(new Date(0), NaN, 5n, undefined, loop);
        return [r[0] instanceof Date, Number.isNaN(r[1]), r[2], r[3], r[4].self === r[4],
                r[5].toISOString()] }""")
    assert back == [True, True, 5, None, True, "2020-01-02T00:00:00.000Z"]
    [(when, nan, big, nothing, loop)] = seen
    assert when == datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
    assert math.isnan(nan) and (big, nothing) == (5, None) and loop["self"] is loop


async def test_an_exposed_function_is_there_for_the_pages_first_script(epage, server):
    await epage.expose_function("answer", lambda: 42)
    await epage.add_init_script("window.injected = 'pending'; answer().then(v => window.early = v)")
    await epage.goto(f"{server}/init.html")
    await until(lambda: epage.evaluate("window.early === 42"), "the early call's answer")


async def test_expose_function_refusals(epage):
    await epage.expose_function("once", lambda: 1)
    with pytest.raises(Error, match="already exposed"):
        await epage.expose_function("once", lambda: 2)
    with pytest.raises(TypeError, match="callable"):
        await epage.expose_function("nothing", 5)
