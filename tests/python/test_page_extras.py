"""The smaller parts of Page: waits for events and navigations, script and style tags, the
viewport's size, bringing a tab to the front, removing every route, and the request details
(form and JSON bodies, redirect chains, a response's end)."""

from __future__ import annotations

import asyncio

import pytest

from tamberlind.async_api import Engine, Error
from tamberlind.async_api import TimeoutError as OurTimeout


@pytest.fixture
async def xpage(engine):
    p = await Engine(engine).new_page(viewport={"width": 700, "height": 500})
    yield p
    await p.close()


async def test_waits_for_events_navigations_and_time(xpage, server):
    await xpage.goto(f"{server}/basic.html")
    async with xpage.expect_navigation(url="**/basic.html?next") as info:
        await xpage.evaluate(f"setTimeout(() => location.href = '{server}/basic.html?next', 50)")
    response = await info.value
    assert response is not None and response.status == 200
    assert response.url == f"{server}/basic.html?next" and xpage.url == response.url

    task = asyncio.ensure_future(xpage.wait_for_event("console", lambda m: m.text == "two"))
    await asyncio.sleep(0)
    await xpage.evaluate("console.log('one'); console.log('two')")
    assert (await task).text == "two"

    async with xpage.expect_request_finished("**/status?code=201") as finished:
        await xpage.evaluate(f"fetch('{server}/status?code=201')")
    request = await finished.value
    assert request.response is not None and await request.response.finished() is None

    loop = asyncio.get_running_loop()
    start = loop.time()
    await xpage.wait_for_timeout(150)
    assert loop.time() - start >= 0.14
    with pytest.raises(OurTimeout):
        async with xpage.expect_navigation(timeout=200):
            pass


async def test_script_and_style_tags(xpage, server, tmp_path):
    await xpage.goto(f"{server}/basic.html")
    await xpage.add_script_tag(content="window.fromTag = 7")
    script = tmp_path / "s.js"
    script.write_text("window.fromFile = 8")
    await xpage.add_script_tag(path=script)
    await xpage.add_style_tag(content="body { margin-left: 33px }")
    assert await xpage.evaluate(
        "[window.fromTag, window.fromFile, getComputedStyle(document.body).marginLeft]"
    ) == [7, 8, "33px"]
    with pytest.raises(Error, match="failed to load"):
        await xpage.add_script_tag(url=f"{server}/status?code=404")
    with pytest.raises(ValueError):
        await xpage.add_style_tag()


async def test_viewport_size_front_and_unroute_all(xpage, server):
    assert xpage.viewport_size == {"width": 700, "height": 500}
    await xpage.set_viewport_size({"width": 420, "height": 300})
    assert xpage.viewport_size == {"width": 420, "height": 300}
    await xpage.bring_to_front()

    await xpage.route("**/basic.html", lambda route: route.fulfill(body="<title>faked</title>",
                                                                   content_type="text/html"))
    await xpage.goto(f"{server}/basic.html")
    assert await xpage.title() == "faked"
    await xpage.unroute_all()
    await xpage.goto(f"{server}/basic.html")
    assert await xpage.title() != "faked"


@pytest.mark.parametrize(
    ("content_type", "body", "expected"),
    [
        ("application/json", '{"a": [1, 2]}', {"a": [1, 2]}),
        ("application/x-www-form-urlencoded", "a=1&b=two+words&c=", {"a": "1", "b": "two words", "c": ""}),
    ],
)
async def test_post_data_json(xpage, server, content_type, body, expected):
    await xpage.goto(f"{server}/basic.html")
    async with xpage.expect_request("**/echo") as info:
        await xpage.evaluate(
            "([b, t]) => fetch('/echo', {method: 'POST', body: b, headers: {'Content-Type': t}})",
            [body, content_type])
    request = await info.value
    assert request.post_data_json == expected
    assert request.post_data_buffer == body.encode()
    assert (await request.all_headers())["content-type"] == content_type
    assert await request.header_value("Content-Type") == content_type


async def test_a_redirect_chain_links_both_ways(xpage, server):
    requests = []
    xpage.on("request", requests.append)
    await xpage.goto(f"{server}/redirect?n=2&to=/basic.html")
    first, second, last = requests[:3]
    assert first.redirected_from is None and first.redirected_to is second
    assert second.redirected_from is first and second.redirected_to is last
    assert last.url == f"{server}/basic.html" and last.redirected_to is None
    assert first.response is not None and first.response.status == 302


async def test_header_casing_and_the_servers_address(xpage, server):
    await xpage.goto(f"{server}/basic.html")
    async with xpage.expect_response("**/status?code=200") as info:
        await xpage.evaluate("fetch('/status?code=200', {headers: {'X-MiXed-Case': 'a'}})")
    response = await info.value
    sent = await response.request.headers_array()
    assert {"name": "X-MiXed-Case", "value": "a"} in sent
    assert (await response.request.all_headers())["x-mixed-case"] == "a"
    received = await response.headers_array()
    assert {"name": "X-Status-Code", "value": "200"} in received
    port = int(server.rsplit(":", 1)[1])
    assert await response.server_addr() == {"ipAddress": "127.0.0.1", "port": port}
    assert await response.security_details() is None
