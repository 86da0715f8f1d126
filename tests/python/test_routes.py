"""Request interception: routes fulfilled, continued or aborted, and proxies that ask for a login."""

from __future__ import annotations

import asyncio
import base64
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

import tamberlind._errors as errors
from conftest import PATIENCE
from tamberlind._native import Page, Route


async def paused(page, stream, url):
    """Starts loading `url` and returns the navigation and its paused document request."""
    navigation = asyncio.ensure_future(page.goto(url))
    route = await asyncio.wait_for(stream.next(), PATIENCE)
    assert type(route) is Route
    return navigation, route


async def test_fulfil_continue_and_abort(page, server):
    stream = await page._intercept()
    navigation, route = await paused(page, stream, f"{server}/basic.html")
    assert (route.url, route.method, route.resource_type, route.post_data) == (
        f"{server}/basic.html", "GET", "document", None)
    headers = route.headers
    assert "User-Agent" in headers
    headers["x"] = "y"
    assert "x" not in route.headers  # a new dict on every access
    await route.fulfill(status=201, headers={"Content-Type": "text/html; charset=utf-8"},
                        body="<title>made é</title>")
    await navigation
    assert await page.title() == "made é"

    navigation, route = await paused(page, stream, f"{server}/basic.html")
    await route.continue_()
    await navigation
    assert await page.title() == "Basic page"

    navigation, route = await paused(page, stream, f"{server}/basic.html")
    await route.abort()
    with pytest.raises(errors.Error, match="net::ERR_FAILED"):
        await navigation


async def test_a_route_is_answered_once(page, server):
    stream = await page._intercept()
    navigation, route = await paused(page, stream, f"{server}/basic.html")
    with pytest.raises(errors.Error, match="^unknown abort error code `nosuchcode`$"):
        await route.abort("nosuchcode")
    with pytest.raises(errors.Error, match="^route is already handled$"):
        await route.fulfill()
    # The request, taken but never answered, continued by itself.
    await navigation
    assert await page.title() == "Basic page"

    navigation, route = await paused(page, stream, f"{server}/echo")
    await route.continue_(headers={"X-Test": "1"})
    with pytest.raises(errors.Error, match="^route is already handled$"):
        await route.abort()
    await navigation
    # The answer the route gave went out: the server saw its header.
    seen = json.loads(await page.evaluate("document.body.innerText"))
    assert seen["headers"]["x-test"] == "1"


# continue_ arguments and what the server then receives instead of what the page asked for:
# a fetch of /echo?from=page, a GET without a body.
CONTINUED = [
    ({}, {"method": "GET", "path": "/echo?from=page", "body": None}),
    ({"url": "/echo?moved=1"}, {"method": "GET", "path": "/echo?moved=1"}),
    ({"method": "PUT"}, {"method": "PUT", "path": "/echo?from=page"}),
    ({"method": "POST", "post_data": "a=1&b=é"}, {"method": "POST", "body": "a=1&b=é"}),
    ({"headers": {"X-Test": "1", "User-Agent": "mine"}},
     {"headers": {"x-test": "1", "user-agent": "mine"}}),
    ({"url": "/echo?all=1", "method": "PATCH", "headers": {"X-All": "yes"}, "post_data": "{}"},
     {"method": "PATCH", "path": "/echo?all=1", "headers": {"x-all": "yes"}, "body": "{}"}),
]


@pytest.mark.parametrize(("changes", "received"), CONTINUED)
async def test_continue_sends_the_request_as_changed(page, server, changes, received):
    await page.goto(f"{server}/basic.html")
    stream = await page._intercept()
    reading = asyncio.ensure_future(page.evaluate("fetch('/echo?from=page').then(r => r.json())"))
    route = await asyncio.wait_for(stream.next(), PATIENCE)
    if "url" in changes:
        changes = dict(changes, url=server + changes["url"])
    await route.continue_(**changes)
    seen = await reading
    for field, value in received.items():
        if field == "headers":
            assert {k: seen["headers"].get(k) for k in value} == value
        else:
            assert seen[field] == value, field


async def test_an_unanswered_route_continues_when_dropped(page, server):
    stream = await page._intercept()
    navigation, route = await paused(page, stream, f"{server}/basic.html")
    del route
    await asyncio.wait_for(navigation, PATIENCE)
    assert await page.title() == "Basic page"


async def test_answer_arguments_are_checked_by_the_call(page, server):
    stream = await page._intercept()
    navigation, route = await paused(page, stream, f"{server}/basic.html")
    for status in (99, 600, 2**70):
        with pytest.raises(ValueError, match=f"^status must be between 100 and 599, not {status}$"):
            route.fulfill(status=status)
    for bad in ({"body": bytearray(b"x")}, {"headers": {"a": 1}}, {"status": "200"}):
        with pytest.raises(TypeError):
            route.fulfill(**bad)
    with pytest.raises(TypeError):
        route.continue_(post_data=1)
    await route.fulfill(status=404)
    await navigation
    # The limits themselves pass the checks (and then find the route handled).
    for status in (100, 599):
        pending = route.fulfill(status=status)
        with pytest.raises(errors.Error, match="^route is already handled$"):
            await pending


async def test_post_bodies_reach_the_route(page, server):
    await page.goto(f"{server}/basic.html")
    stream = await page._intercept()
    posting = asyncio.ensure_future(page.evaluate(
        "fetch('/echo', {method: 'POST', body: 'a=1'}).then(r => r.text())"))
    route = await asyncio.wait_for(stream.next(), PATIENCE)
    assert (route.method, route.post_data, route.resource_type) == ("POST", "a=1", "xhr")
    await route.fulfill(body=b"answered")
    assert await posting == "answered"


async def test_streams_end_when_replaced_or_closed(engine, server):
    page = Page(await engine.new_page())
    first = await page._intercept()
    second = await page._intercept()
    assert await asyncio.wait_for(first.next(), PATIENCE) is None
    pending = asyncio.ensure_future(second.next())
    await page.close()
    assert await asyncio.wait_for(pending, PATIENCE) is None
    assert await second.next() is None


class _AuthProxy(BaseHTTPRequestHandler):
    """A proxy that wants user "u" with password "p", and answers every request itself."""

    def do_GET(self) -> None:  # noqa: N802
        expected = "Basic " + base64.b64encode(b"u:p").decode()
        if self.headers.get("Proxy-Authorization") != expected:
            self.send_response(407)
            self.send_header("Proxy-Authenticate", 'Basic realm="test"')
            body = b"<title>denied</title>"
        else:
            self.send_response(200)
            body = b"<title>through the proxy</title>"
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format: str, *args: object) -> None:  # noqa: A002
        pass


@pytest.fixture
def auth_proxy():
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), _AuthProxy)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}"
    httpd.shutdown()
    httpd.server_close()


@pytest.mark.parametrize(("password", "title"), [("p", "through the proxy"), ("wrong", "denied")])
async def test_a_proxy_login_is_answered_from_the_proxy_options(engine, auth_proxy, password,
                                                                title):
    page = Page(await engine.new_page(
        proxy={"server": auth_proxy, "username": "u", "password": password}))
    try:
        await page.goto("http://tamberlind.invalid/")
        assert await page.title() == title
    finally:
        await page.close()


async def fetched(page, stream, answer):
    """Runs a fetch in the page, answers its paused request with `answer(route)` and returns the
    status and status text the page read, or the error text it got."""
    reading = asyncio.ensure_future(page.evaluate(
        "fetch('/basic.html').then(r => [r.status, r.statusText], e => String(e))"))
    route = await asyncio.wait_for(stream.next(), PATIENCE)
    await answer(route)
    return await reading


async def test_every_status_reaches_the_page_with_a_reason_phrase(page, server):
    await page.goto(f"{server}/basic.html")
    stream = await page._intercept()
    cases = [(200, "OK"), (404, "Not Found"), (299, "Successful"), (460, "Client Error"),
             (499, "Client Error"), (520, "Server Error"), (599, "Server Error")]
    for status, phrase in cases:
        seen = await fetched(page, stream, lambda route: route.fulfill(status=status))
        assert seen == [status, phrase]


@pytest.mark.parametrize(("headers", "message"), [
    ({"X": "a\r\nInjected: 1"}, 'value of header "X" holds CR, LF or NUL'),
    ({"X": "a\x00"}, 'value of header "X" holds CR, LF or NUL'),
    ({"": ""}, 'header name "" is not an HTTP token'),
    ({"a\x00b": "c"}, 'header name "a\\u0000b" is not an HTTP token'),
    ({"a b": "c"}, 'header name "a b" is not an HTTP token'),
    ({"Set-Cookie:": "c"}, 'header name "Set-Cookie:" is not an HTTP token'),
])
async def test_bad_headers_are_refused_before_anything_is_sent(page, server, headers, message):
    await page.goto(f"{server}/basic.html")
    stream = await page._intercept()

    async def refuse_then_answer(route):
        for answer in (route.fulfill, route.continue_):
            with pytest.raises(ValueError) as info:
                answer(headers={"Good": "1", **headers})
            assert str(info.value) == message
        # Still the caller's to answer.
        await route.fulfill(headers={"Good": "1"}, body="made")

    assert await fetched(page, stream, refuse_then_answer) == [200, "OK"]


async def test_a_refused_answer_fails_the_request_instead_of_leaving_it_paused(page, server):
    stream = await page._intercept()
    navigation, route = await paused(page, stream, f"{server}/basic.html")
    # A well-formed header the browser will not let a request carry.
    with pytest.raises(errors.Error,
                       match="^cdp command Fetch.continueRequest failed: Unsafe header: Host$"):
        await route.continue_(headers={"Host": "elsewhere.test"})
    with pytest.raises(errors.Error, match="net::ERR_FAILED"):
        await navigation
    with pytest.raises(errors.Error, match="^route is already handled$"):
        await route.continue_()
