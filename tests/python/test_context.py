"""Browser contexts with several pages: what their pages share, popups joining them, their
settings and events, and how the pool counts their pages."""

from __future__ import annotations

import asyncio
import json
from urllib.parse import urlsplit

import pytest

from conftest import until
from tamberlind import devices
from tamberlind.async_api import BrowserContext, Engine, Error, Page
from tamberlind.async_api import TimeoutError as OurTimeout


@pytest.fixture
def eng(engine):
    return Engine(engine)


async def test_pages_of_a_context_share_its_routes_cookies_and_popups(eng, server):
    async with await eng.new_context(viewport={"width": 640, "height": 480}) as context:
        assert isinstance(context, BrowserContext) and context.pages == []
        made: list[Page] = []
        context.on("page", made.append)
        pages = [await context.new_page() for _ in range(3)]
        assert context.pages == pages == made
        assert all(p.context is context for p in pages)

        seen: list[str] = []

        async def stamp(route, request):
            seen.append(request.url)
            await route.fulfill(body=f"<title>routed</title><p>{request.url}</p>",
                                content_type="text/html")

        await context.route("**/routed/*", stamp)
        for i, page in enumerate(pages):
            await page.goto(f"{server}/routed/{i}")
            assert await page.title() == "routed"
            assert await page.evaluate("innerWidth") == 640

        # One page's cookie is every page's; the context reads it too.
        await pages[0].evaluate("document.cookie = 'k=v; path=/'")
        assert await pages[2].evaluate("document.cookie") == "k=v"
        assert [c["name"] for c in await context.cookies()] == ["k"]

        # A popup joins its opener's context, and the context's route covers it.
        async with context.expect_page() as info:
            await pages[1].evaluate(f"void window.open('{server}/routed/popup')")
        popup = await info.value
        assert popup.context is context and await popup.opener() is pages[1]
        assert await pages[1].opener() is None
        await popup.wait_for_load_state()
        assert await popup.title() == "routed"
        assert popup in context.pages and made[-1] is popup
        assert sorted(seen) == sorted(f"{server}/routed/{x}" for x in ("0", "1", "2", "popup"))

        # Closing one page leaves the others working.
        await pages[0].close()
        assert pages[0] not in context.pages
        assert await pages[2].title() == "routed"
        closed: list[BrowserContext] = []
        context.on("close", closed.append)
    assert context.is_closed() and closed == [context]
    for page in (*pages, popup):
        assert page.is_closed()
        with pytest.raises(Error):
            await page.title()
    with pytest.raises(Error, match="closed"):
        await context.new_page()


async def test_a_context_setting_reaches_pages_before_and_after_it(eng, server):
    async with await eng.new_context() as context:
        first = await context.new_page()
        await context.add_init_script("window.marked = 'yes'")
        await context.set_extra_http_headers({"X-Context": "c1"})
        calls: list[int] = []
        await context.expose_function("twice", lambda n: calls.append(n) or n * 2)
        second = await context.new_page()
        for page in (first, second):
            await page.goto(f"{server}/basic.html")
            assert await page.evaluate("window.marked") == "yes"
            assert await page.evaluate("twice(21)") == 42
            echoed = await page.evaluate(
                f"fetch('{server}/echo', {{method: 'POST', body: '{{}}'}}).then(r => r.json())")
            assert echoed["headers"].get("x-context") == "c1"
        assert calls == [21, 21]  # each call answered once, whichever page made it

        await context.grant_permissions(["geolocation"])
        await context.set_geolocation({"latitude": 48.85, "longitude": 2.35})
        where = "new Promise(r => navigator.geolocation.getCurrentPosition(p => r([p.coords.latitude, p.coords.longitude]), e => r(e.message)))"
        assert await second.evaluate(where) == [48.85, 2.35]
        with pytest.raises(Error, match="unknown permission"):
            await context.grant_permissions(["telepathy"])

        await context.set_offline(True)
        assert await first.evaluate("navigator.onLine") is False
        with pytest.raises(Error):
            await second.goto(f"{server}/basic.html?offline")
        await context.set_offline(False)
        assert await first.evaluate("navigator.onLine") is True

        await context.add_cookies([{"name": "a", "value": "1", "url": server}])
        state = await context.storage_state()
        assert [c["name"] for c in state["cookies"]] == ["a"]
        await context.clear_cookies()
        assert await context.cookies() == []


async def test_context_events_come_from_every_page_and_dialogs_never_hang(eng, server):
    async with await eng.new_context() as context:
        a, b = await context.new_page(), await context.new_page()
        consoles: list[str] = []
        responses: list[str] = []
        context.on("console", lambda m: consoles.append(m.text))
        context.on("response", lambda r: responses.append(r.url))
        await a.goto(f"{server}/basic.html?a")
        await b.goto(f"{server}/basic.html?b")
        await a.evaluate("console.log('from a')")
        await b.evaluate("console.log('from b')")
        await until(lambda: len(consoles) == 2, "both console messages")
        assert sorted(consoles) == ["from a", "from b"]
        assert {f"{server}/basic.html?a", f"{server}/basic.html?b"} <= set(responses)
        # Each page's own listeners see only that page.
        own: list[str] = []
        a.on("console", lambda m: own.append(m.text))
        await b.evaluate("console.log('b again')")
        await a.evaluate("console.log('a again')")
        await until(lambda: own == ["a again"], "page a's own message")

        # A page listening for dialogs makes the context's dialogs wait for an answer: the
        # other page's dialog, which nobody listens for, is still dismissed.
        answered: list[str] = []

        async def accept(dialog):
            answered.append(dialog.message)
            await dialog.accept()

        a.on("dialog", accept)
        assert await a.evaluate("confirm('a?')") is True
        assert await b.evaluate("confirm('b?')") is False
        later = await context.new_page()  # a page opened afterwards is covered too
        assert await later.evaluate("confirm('later?')") is False
        assert answered == ["a?"]


async def test_timeouts_set_on_a_context_or_page_replace_the_engines(eng, server):
    async with await eng.new_context() as context:
        context.set_default_timeout(300)
        page = await context.new_page()
        await page.goto(f"{server}/basic.html")
        loop = asyncio.get_running_loop()
        start = loop.time()
        with pytest.raises(OurTimeout):
            await page.wait_for_selector("#never")
        assert loop.time() - start < 5  # the engine's own limit is 10 s
        page.set_default_timeout(0)  # the page's own setting wins over the context's
        page.set_default_navigation_timeout(300)
        with pytest.raises(OurTimeout):
            await page.goto(f"{server}/hang")
        with pytest.raises(OurTimeout):
            async with page.expect_event("popup", timeout=200):
                pass
        with pytest.raises(ValueError):
            page.set_default_timeout(-1)


async def test_the_page_engine_new_page_gave_has_a_context_of_its_own(eng, server):
    page = await eng.new_page()
    context = page.context
    assert context.pages == [page] and page.context is context
    other = await context.new_page()
    await page.goto(f"{server}/basic.html")
    await page.evaluate("document.cookie = 'mine=1; path=/'")
    await other.goto(f"{server}/basic.html")
    assert await other.evaluate("document.cookie") == "mine=1"
    await page.close()  # the lease's page: the context and its other page go with it
    assert context.is_closed() and other.is_closed()


async def test_the_pool_counts_a_contexts_pages_in_its_one_browser():
    async with await Engine.launch(max_browsers=2, max_pages_per_browser=3,
                                   spare_pages=0) as eng:
        context = await eng.new_context()
        pages = [await context.new_page() for _ in range(3)]

        def leases() -> list[int]:
            return sorted(b.leases for b in eng.stats().browsers)

        assert leases() == [3]
        # The browser is full: a fourth page of the context waits for room there, not in
        # another browser, while a page of its own goes to a second browser.
        with pytest.raises(OurTimeout):
            await context.new_page(timeout=300)
        elsewhere = await eng.new_page()
        assert leases() == [1, 3]
        waiting = asyncio.ensure_future(context.new_page(timeout=20_000))
        await asyncio.sleep(0.2)
        assert not waiting.done()
        await pages[1].close()
        fourth = await waiting
        assert fourth.context is context and leases() == [1, 3]
        # The first page stands on the lease's own place: once it closes, the next page takes
        # that place, even in a full browser, instead of one more.
        await pages[0].close()
        assert leases() == [1, 3]
        await context.new_page(timeout=300)
        assert leases() == [1, 3]
        await context.close()
        await elsewhere.close()
        await until(lambda: leases() in ([], [0], [0, 0]), "every place given back")


async def test_device_presets_emulate_the_device(eng, server):
    pixel = devices["Pixel 7"]
    assert pixel["is_mobile"] and pixel["has_touch"] and pixel["device_scale_factor"] == 2.625
    pixel["viewport"]["width"] = 1  # a copy: the table is unchanged
    assert devices["Pixel 7"]["viewport"]["width"] != 1
    assert devices["iPhone 13 landscape"]["viewport"]["width"] > devices["iPhone 13"]["viewport"]["width"]
    with pytest.raises(KeyError, match="unknown device"):
        devices["Nokia 3310"]

    preset = devices["Pixel 7"]
    async with await eng.new_context(**preset) as context:
        page = await context.new_page()
        await page.goto(f"{server}/basic.html")
        # A mobile layout is as wide as the device only for a page that asks for it.
        await page.set_content('<meta name="viewport" content="width=device-width, initial-scale=1">')
        seen = await page.evaluate(
            "({w: innerWidth, dpr: devicePixelRatio, ua: navigator.userAgent,"
            " touch: navigator.maxTouchPoints, coarse: matchMedia('(pointer: coarse)').matches,"
            " sw: screen.width})")
        assert seen["w"] == preset["viewport"]["width"]
        assert seen["dpr"] == preset["device_scale_factor"]
        assert seen["ua"] == preset["user_agent"]
        assert seen["touch"] > 0 and seen["sw"] == preset["screen"]["width"]
        assert page.viewport_size == preset["viewport"]


async def test_base_url_and_scripts_switched_off(eng, server):
    async with await eng.new_context(base_url=f"{server}/", java_script_enabled=False,
                                     bypass_csp=True) as context:
        page = await context.new_page()
        await page.goto("basic.html")
        assert page.url == f"{server}/basic.html"
        await context.route("**/scripted", lambda route: route.fulfill(
            body="<p id=p>static</p><script>document.getElementById('p').textContent = 'ran'</script>",
            content_type="text/html"))
        await page.goto("scripted")
        assert await page.locator("#p").text_content() == "static"


async def test_context_storage_state_restores_in_a_new_context(eng, server, tmp_path):
    path = tmp_path / "state.json"
    async with await eng.new_context() as context:
        page = await context.new_page()
        await page.goto(f"{server}/basic.html")
        await page.evaluate("document.cookie = 'c=1; path=/'; localStorage.setItem('k', 'v')")
        await context.storage_state(path=path)
    saved = json.loads(path.read_text())
    assert [c["name"] for c in saved["cookies"]] == ["c"]
    async with await eng.new_context(storage_state=str(path)) as context:
        page = await context.new_page()
        await page.goto(f"{server}/basic.html")
        assert await page.evaluate("[document.cookie, localStorage.getItem('k')]") == ["c=1", "v"]


async def test_page_request_carries_and_keeps_the_contexts_cookies(eng, server):
    async with await eng.new_context(base_url=server) as context:
        page = await context.new_page()
        await page.goto(f"{server}/basic.html")
        await page.evaluate("document.cookie = 'from_page=1; path=/'")
        echoed = await page.request.get("/echo", params={"q": "a b"})
        assert echoed.ok and (await echoed.json())["headers"]["cookie"] == "from_page=1"
        assert (await echoed.json())["path"] == "/echo?q=a+b"

        # A cookie set on a redirect's hop is kept, sent on the next hop and seen by the page.
        answer = await context.request.get("/set-cookie?from_api=2&then=echo")
        assert answer.url == f"{server}/echo" and answer.status == 200
        assert (await answer.json())["headers"]["cookie"] == "from_page=1; from_api=2"
        assert "from_api=2" in await page.evaluate("document.cookie")

        posted = await page.request.post("/echo", data={"n": 1})
        sent = await posted.json()
        assert sent["method"] == "POST" and json.loads(sent["body"]) == {"n": 1}
        assert sent["headers"]["content-type"] == "application/json"
        form = await (await page.request.put("/echo", form={"a": "x y"})).json()
        assert form["method"] == "PUT" and form["body"] == "a=x+y"
        missing = await page.request.get("/status?code=404")
        assert missing.status == 404 and not missing.ok
        deleted = await (await page.request.delete("/echo")).json()
        assert deleted["method"] == "DELETE"
        with pytest.raises(Error, match="404"):
            await page.request.get("/status?code=404", fail_on_status_code=True)


async def test_a_recorded_har_replays_the_page_offline(eng, server, tmp_path):
    har = tmp_path / "site.har"
    site = f"{server}/redirect?n=1&to=/har-page"
    page_html = ("<!doctype html><title>recorded</title><link rel=stylesheet href=/har.css>"
                 "<p id=p>?</p><script>fetch('/echo', {method: 'POST', body: 'x'})"
                 ".then(r => r.json()).then(j => p.textContent = j.method)</script>")

    async def serve(route, request):
        # Served by a route while recording, so the recording has a page to itself.
        path = urlsplit(request.url).path
        if path == "/har-page":
            await route.fulfill(body=page_html, content_type="text/html")
        elif path == "/har.css":
            await route.fulfill(body="p { color: rgb(1, 2, 3) }", content_type="text/css")
        else:
            await route.continue_()

    async def rendered(page):
        await page.wait_for_function("document.getElementById('p').textContent !== '?'")
        return await page.evaluate(
            "[document.title, p.textContent, getComputedStyle(p).color, location.pathname]")

    async with await eng.new_context(record_har_path=har) as context:
        await context.route("**/*", serve)
        page = await context.new_page()
        await page.goto(site)
        recorded = await rendered(page)
    assert recorded == ["recorded", "POST", "rgb(1, 2, 3)", "/har-page"]
    entries = json.loads(har.read_text())["log"]["entries"]
    assert [e["response"]["status"] for e in entries][:2] == [302, 200]
    assert {e["request"]["method"] for e in entries} == {"GET", "POST"}

    async with await eng.new_context(offline=True) as context:
        page = await context.new_page()
        await page.route_from_har(har)
        await page.goto(site)
        assert await rendered(page) == recorded
        with pytest.raises(Error):  # not in the recording: aborted
            await page.goto(f"{server}/basic.html")


async def test_a_context_that_refuses_downloads_cancels_them(eng, server):
    async with await eng.new_context(accept_downloads=False) as context:
        page = await context.new_page()
        await page.goto(f"{server}/basic.html")
        await page.evaluate("document.body.innerHTML = '<a id=d href=\"/download?n=9\">d</a>'")
        await page.click("#d")
        with pytest.raises(Error, match="canceled"):
            await page.wait_for_download(timeout=10_000)


@pytest.fixture
def https_server(tmp_path):
    """A server on 127.0.0.1 with a self-signed certificate, serving tests/pages."""
    import functools
    import http.server
    import shutil
    import ssl
    import subprocess
    import threading
    from pathlib import Path

    if shutil.which("openssl") is None:
        pytest.skip("openssl is needed to make a certificate")
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    str(key), "-out", str(cert), "-days", "1", "-subj", "/CN=localhost"],
                   check=True, capture_output=True)
    pages = Path(__file__).resolve().parents[1] / "pages"
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=str(pages))
    handler.log_message = lambda *a: None  # type: ignore[method-assign]
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert, key)
    httpd.socket = tls.wrap_socket(httpd.socket, server_side=True)
    httpd.daemon_threads = True
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    yield f"https://127.0.0.1:{httpd.server_address[1]}"
    httpd.shutdown()
    httpd.server_close()


async def test_ignore_https_errors_lets_only_its_own_context_through(eng, https_server):
    url = f"{https_server}/basic.html"
    async with await eng.new_context(ignore_https_errors=True) as trusting, \
            await eng.new_context() as strict:
        page, other = await trusting.new_page(), await strict.new_page()
        async with page.expect_response(url) as info:
            await page.goto(url)
        response = await info.value
        assert response.status == 200
        details = await response.security_details()
        assert details is not None and details["subjectName"] == "localhost"
        with pytest.raises(Error, match="CERT"):
            await other.goto(url)


@pytest.mark.parametrize(("credentials", "status"), [
    ({"username": "u", "password": "p"}, 200),
    ({"username": "u", "password": "wrong"}, 401),  # refused once, not asked again
    (None, 401),
])
async def test_http_credentials_answer_servers_that_ask(eng, server, credentials, status):
    async with await eng.new_context(http_credentials=credentials) as context:
        page = await context.new_page()
        response = await page.goto(f"{server}/auth")
        assert response is not None and response.status == status
        if status == 200:
            assert await page.title() == "let in"
            # The context's other pages are answered too.
            other = await context.new_page()
            assert (await other.goto(f"{server}/auth")).status == 200
