"""Routes by URL pattern: globs, regular expressions and predicates; newest first with fallback;
limits, removal, conveniences, and handlers that raise."""

from __future__ import annotations

import asyncio
import logging
import re

import pytest

from conftest import PATIENCE
from tamberlind._urls import URLMatcher
from tamberlind.async_api import Page, Response

FETCH = "url => fetch(url).then(r => r.text(), e => 'failed: ' + e.name)"


@pytest.fixture
async def rpage(engine, server):
    p = Page(await engine.new_page())
    await p.goto(f"{server}/basic.html")
    yield p
    await p.close()


@pytest.mark.parametrize(
    ("pattern", "url", "matches"),
    [
        ("http://h/a/*.js", "http://h/a/x.js", True),
        ("http://h/a/*.js", "http://h/a/b/x.js", False),  # * stays in one segment
        ("**/b/*.js", "http://h/a/b/x.js", True),
        ("**/*.{png,jpg}", "http://h/i.jpg", True),
        ("**/*.{png,jpg}", "http://h/i.gif", False),
        ("http://h/q?a=1", "http://h/q?a=1", True),  # ? is literal
        ("http://h/q?a=1", "http://h/qXa=1", False),
        ("http://h/exact", "http://h/exact/more", False),
        (re.compile(r"/api/\d+$"), "http://h/api/42", True),
        (re.compile(r"/api/\d+$"), "http://h/api/x", False),
        (lambda u: u.endswith("?x"), "http://h/p?x", True),
    ],
)
def test_url_matching(pattern, url, matches):
    assert URLMatcher(pattern)(url) is matches


def test_a_raising_predicate_matches_nothing_and_is_logged(caplog):
    def broken(url):
        raise RuntimeError("boom")

    with caplog.at_level(logging.ERROR, logger="tamberlind.urls"):
        assert URLMatcher(broken)("http://h/") is False
    assert "boom" in caplog.text


async def test_routes_by_glob_regex_and_predicate(rpage, server):
    calls: list[str] = []

    async def by_glob(route):
        calls.append("glob")
        await route.fulfill(body="glob")

    def by_regex(route, request):  # sync, and given the request too
        calls.append("regex:" + request.method)
        return route.fulfill(json={"via": "regex"})

    await rpage.route("**/data/*.txt", by_glob)
    await rpage.route(re.compile(r"/api/\d+$"), by_regex)
    await rpage.route(lambda u: u.endswith("?p"), lambda route: route.fulfill(body="predicate"))

    assert await rpage.evaluate(FETCH, f"{server}/data/a.txt") == "glob"
    assert await rpage.evaluate(FETCH, f"{server}/api/7") == '{"via": "regex"}'
    assert await rpage.evaluate(FETCH, f"{server}/x?p") == "predicate"
    # Matched by none: goes to the server untouched, and no handler ran for it.
    assert "Basic page" in await rpage.evaluate(FETCH, f"{server}/basic.html")
    assert calls == ["glob", "regex:GET"]


async def test_requests_outside_the_patterns_never_pause(rpage, server):
    stream = await rpage._intercept()
    await rpage._intercept_only(["*/only/*"])
    # Not paused: answered by the server while nobody reads the stream.
    assert "Basic page" in await rpage.evaluate(FETCH, f"{server}/basic.html")
    pending = asyncio.ensure_future(rpage.evaluate(FETCH, f"{server}/only/x"))
    route = await asyncio.wait_for(stream.next(), PATIENCE)
    assert route.url == f"{server}/only/x"
    await route.fulfill(body="paused")
    assert await pending == "paused"
    # Back to every request, then to none at all.
    await rpage._intercept_only(None)
    pending = asyncio.ensure_future(rpage.evaluate(FETCH, f"{server}/basic.html"))
    route = await asyncio.wait_for(stream.next(), PATIENCE)
    await route.continue_()
    assert "Basic page" in await pending
    await rpage._intercept_only([])
    assert "Basic page" in await rpage.evaluate(FETCH, f"{server}/basic.html")


async def test_newest_first_fallback_times_and_unroute(rpage, server, tmp_path):
    order: list[str] = []

    async def older(route):
        order.append("older")
        await route.fulfill(body="older")

    async def newer(route):
        order.append("newer")
        await route.fallback()

    once_file = tmp_path / "once.json"
    once_file.write_text('{"once": true}')

    await rpage.route("**/r/*", older)
    await rpage.route("**/r/*", newer)
    await rpage.route("**/r/once", lambda route: route.fulfill(path=once_file), times=1)

    assert await rpage.evaluate(FETCH, f"{server}/r/once") == '{"once": true}'
    assert await rpage.evaluate(FETCH, f"{server}/r/once") == "older"
    assert order == ["newer", "older"]

    await rpage.unroute("**/r/*", older)
    # Only the handler that falls back is left: the request goes to the server (a 404 there).
    assert "404" in await rpage.evaluate(FETCH, f"{server}/r/once")
    await rpage.unroute("**/r/*")
    order.clear()
    assert "404" in await rpage.evaluate(FETCH, f"{server}/r/once")
    assert order == []


async def test_a_raising_handler_fails_its_request_and_is_logged(rpage, server, caplog):
    def broken(route):
        raise ValueError("handler bug")

    await rpage.route("**/broken", broken)
    with caplog.at_level(logging.ERROR, logger="tamberlind.routes"):
        assert await rpage.evaluate(FETCH, f"{server}/broken") == "failed: TypeError"
    assert "handler bug" in caplog.text


async def test_route_answers_are_checked(rpage, server):
    seen = []

    async def twice(route):
        await route.fulfill(body="first")
        with pytest.raises(Exception, match="already handled"):
            await route.abort()
        with pytest.raises(ValueError, match="at most one"):
            await route.fulfill(body="x", json=1)
        seen.append(True)

    await rpage.route("**/twice", twice)
    assert await rpage.evaluate(FETCH, f"{server}/twice") == "first"
    assert seen == [True]
    with pytest.raises(TypeError):
        await rpage.route(42, twice)
    with pytest.raises(ValueError):
        await rpage.route("**", twice, times=0)


async def test_fetch_then_fulfil_an_edited_copy(rpage, server):
    """The browser sends the fetched request as the page would (its cookies too); the handler
    edits the JSON and the page gets the edit, with the status and headers of the response."""
    await rpage.add_cookies([{"name": "k", "value": "v", "url": server}])
    fetched = []

    async def edit(route):
        response = await route.fetch()
        fetched.append(response)
        data = await response.json()
        data["edited"] = True
        await route.fulfill(response=response, json=data)

    await rpage.route("**/echo*", edit)
    status, kind, data = await rpage.evaluate(
        "url => fetch(url).then(r => r.json().then(j => [r.status, r.headers.get('content-type'), j]))",
        f"{server}/echo?x=1",
    )
    assert (status, kind) == (200, "application/json")
    assert data["edited"] is True
    assert (data["path"], data["headers"]["cookie"]) == ("/echo?x=1", "k=v")
    [response] = fetched
    assert isinstance(response, Response) and response.ok
    assert (response.url, response.status) == (f"{server}/echo?x=1", 200)
    assert response.headers["content-type"] == "application/json"
    assert "edited" not in await response.json()  # the copy was changed, not the response


# How a handler answers the route after fetching (with overrides) and what the page then gets.
FETCHED_ANSWERS = [
    ("fulfil with a new status", lambda route, r: route.fulfill(response=r, status=201), "201 POST hi"),
    ("continue unchanged", lambda route, r: route.continue_(), "200 POST hi"),
    ("abort", lambda route, r: route.abort(), "failed: TypeError"),
]


@pytest.mark.parametrize(("answer", "expected"), [a[1:] for a in FETCHED_ANSWERS],
                         ids=[a[0] for a in FETCHED_ANSWERS])
async def test_fetch_with_overrides_then_answer(rpage, server, answer, expected):
    errors = []

    async def handler(route):
        response = await route.fetch(method="POST", post_data="hi")
        with pytest.raises(Exception, match="fetched already"):
            await route.fetch()
        try:
            await route.continue_(url=f"{server}/basic.html")
        except Exception as e:
            errors.append(str(e))
        await answer(route, response)

    await rpage.route("**/echo", handler)
    got = await rpage.evaluate(
        """url => fetch(url).then(r => r.json().then(j => `${r.status} ${j.method} ${j.body}`),
                                  e => 'failed: ' + e.name)""",
        f"{server}/echo",
    )
    assert got == expected
    # Once the request went out only its response can be answered.
    assert errors and "only continue unchanged" in errors[0]


async def test_a_fetch_that_gets_no_response_in_time_raises(rpage, server):
    outcome = asyncio.get_running_loop().create_future()

    async def handler(route):
        try:
            await route.fetch(timeout=2000)
        except Exception as e:
            outcome.set_result(e)

    await rpage.route("**/hang", handler)
    await rpage.evaluate(f"void fetch('{server}/hang').catch(() => 0)")
    error = await asyncio.wait_for(outcome, PATIENCE)
    assert isinstance(error, TimeoutError) and "/hang" in str(error)


# Which Content-Type a fulfilled response carries: an explicit content_type, then headers given
# with the answer, then the type the body argument implies, then the fetched response's.
CONTENT_TYPES = [
    ("json implies its type", dict(json=1), "application/json"),
    ("given headers beat json", dict(headers={"Content-Type": "text/plain"}, json=1), "text/plain"),
    ("content_type beats all", dict(headers={"Content-Type": "text/plain"}, json=1,
                                    content_type="text/x-mine"), "text/x-mine"),
    ("the response's is kept", dict(response=True, body="x"), "application/json"),
    ("a path's beats the response's", dict(response=True, path="page.html"), "text/html"),
]


@pytest.mark.parametrize(("answer", "expected"), [c[1:] for c in CONTENT_TYPES],
                         ids=[c[0] for c in CONTENT_TYPES])
async def test_fulfilled_content_type(rpage, server, tmp_path, answer, expected):
    (tmp_path / "page.html").write_text("<p>x</p>")

    async def handler(route):
        response = await route.fetch()  # the echo: application/json
        args = dict(answer)
        if args.pop("response", False):
            args["response"] = response
        if "path" in args:
            args["path"] = tmp_path / args["path"]
        await route.fulfill(**args)

    await rpage.route("**/echo", handler)
    got = await rpage.evaluate("url => fetch(url).then(r => r.headers.get('content-type'))",
                               f"{server}/echo")
    assert got == expected
