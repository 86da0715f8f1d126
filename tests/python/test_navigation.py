"""Navigation results and waits: the main document's response from goto, reload and the history
moves, page.url, set_content, and waiting for a load state, a URL, a function or an element
state."""

from __future__ import annotations

import asyncio
import re

import pytest

from conftest import until
from tamberlind.async_api import Error, Page, Response
from tamberlind.async_api import TimeoutError as OurTimeout


@pytest.fixture
async def epage(engine):
    p = Page(await engine.new_page())
    yield p
    await p.close()


# ---- responses ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("code", "status_text", "ok"),
    [(200, "OK", True), (404, "Not Found", False), (500, "Internal Server Error", False)],
)
async def test_goto_returns_the_documents_response_whatever_its_status(
    epage, server, code, status_text, ok
):
    response = await epage.goto(f"{server}/status?code={code}")
    assert isinstance(response, Response)
    assert (response.url, response.status, response.status_text, response.ok) == (
        f"{server}/status?code={code}", code, status_text, ok
    )
    assert response.headers["x-status-code"] == str(code)  # names in lower case
    assert response.headers["content-type"] == "application/json"
    assert response.request.method == "GET"
    assert await response.json() == {"code": code}
    assert await response.text() == f'{{"code": {code}}}'


async def test_goto_follows_redirects_and_gives_the_final_response(epage, server):
    response = await epage.goto(f"{server}/redirect?n=3&to=/status%3Fcode%3D201")
    assert (response.url, response.status) == (f"{server}/status?code=201", 201)
    assert epage.url == f"{server}/status?code=201"
    assert await response.json() == {"code": 201}


async def test_goto_without_a_new_document_gives_none(epage, server):
    assert (await epage.goto(f"{server}/basic.html")).status == 200
    # A fragment stays in the document: no response, and the URL shows it once goto returns.
    assert await epage.goto(f"{server}/basic.html#part") is None
    assert epage.url == f"{server}/basic.html#part"
    assert await epage.goto(f"{server}/basic.html#part") is None  # the same fragment again
    assert await epage.goto("about:blank") is None
    assert epage.url == "about:blank"


async def test_goto_follows_a_script_that_replaces_the_document(epage, server):
    response = await epage.goto(f"{server}/client_redirect.html")
    assert response.url == f"{server}/basic.html"
    assert epage.url == f"{server}/basic.html"
    assert await epage.title() == "Basic page"


async def test_goto_at_commit_gives_the_response(epage, server):
    response = await epage.goto(f"{server}/status?code=404", wait_until="commit")
    assert response.status == 404
    assert epage.url == f"{server}/status?code=404"


async def test_a_goto_after_one_that_returned_at_commit_lands_where_asked(epage, server):
    # The first document asks for another as it loads; the next goto must win over that
    # request rather than be replaced by it, even when the browser commits that request after
    # ours. The race goes either way: rounds show it.
    for _ in range(20):
        await epage.goto(f"{server}/client_redirect.html", wait_until="commit")
        response = await epage.goto(f"{server}/inputs.html")
        assert (response.url, epage.url) == (f"{server}/inputs.html", f"{server}/inputs.html")
        assert await epage.evaluate("location.pathname") == "/inputs.html"


# ---- history and reload ------------------------------------------------------------------------


async def test_reload_and_history_moves_restore_the_right_documents(epage, server):
    basic, inputs = f"{server}/basic.html", f"{server}/inputs.html"
    assert await epage.go_back() is None  # nothing to go back to
    await epage.goto(basic)
    await epage.goto(inputs)

    back = await epage.go_back()
    assert (back.url, back.status, epage.url) == (basic, 200, basic)
    assert await epage.title() == "Basic page"
    forward = await epage.go_forward()
    assert (forward.url, epage.url) == (inputs, inputs)
    assert await epage.go_forward() is None  # at the newest entry

    await epage.evaluate("window.marker = 1")
    reloaded = await epage.reload()
    assert (reloaded.url, reloaded.status, epage.url) == (inputs, 200, inputs)
    assert await epage.evaluate("window.marker") is None  # a new document

    # Entries a script pushed belong to the same document: moving between them has no response.
    await epage.evaluate("history.pushState({}, '', 'pushed')")
    await until(lambda: epage.url == f"{server}/pushed", "the pushed URL")
    assert await epage.go_back() is None
    assert epage.url == inputs
    assert await epage.go_forward() is None
    assert epage.url == f"{server}/pushed"


# ---- page.url ----------------------------------------------------------------------------------


async def test_url_follows_clicks_pushes_and_client_side_redirects(epage, server):
    assert epage.url == "about:blank"
    await epage.goto(f"{server}/basic.html")
    await epage.set_content(f'<a id="go" href="{server}/slow?ms=300">go</a>')
    await epage.click("#go")
    # Returns only once the new document loaded, not at once for the document clicked in.
    await epage.wait_for_load_state("load")
    assert epage.url == f"{server}/slow?ms=300"
    assert await epage.title() == "Slow"

    await epage.evaluate("history.pushState({}, '', '/somewhere/else?x=1')")
    await until(lambda: epage.url == f"{server}/somewhere/else?x=1", "the pushed URL")

    await epage.evaluate("location.replace('/client_redirect.html')")
    await epage.wait_for_url("**/basic.html")
    assert epage.url == f"{server}/basic.html"


async def test_url_of_a_closed_page_raises(engine):
    page = Page(await engine.new_page())
    await page.close()
    with pytest.raises(Error, match="page closed"):
        page.url


# ---- waiting for a load state, a URL or a function ----------------------------------------------


async def test_wait_for_load_state_returns_at_once_when_reached(epage, server):
    await epage.goto(f"{server}/basic.html")
    for state in ("domcontentloaded", "load", "networkidle"):
        await epage.wait_for_load_state(state, timeout=5000)
    await epage.wait_for_load_state()  # "load"
    with pytest.raises(ValueError, match="state must be load, domcontentloaded or networkidle"):
        await epage.wait_for_load_state("commit2")


async def test_load_waits_time_out_while_an_image_never_comes(epage, server, gates):
    gate = gates.new()
    await epage.goto(f"{server}/held_image.html#{gate}", wait_until="domcontentloaded")
    await gates.wait_arrived(gate)
    await epage.wait_for_load_state("domcontentloaded", timeout=5000)
    with pytest.raises(OurTimeout) as info:
        await epage.wait_for_load_state("load", timeout=2000)
    assert str(info.value) == 'timed out waiting for load state "load" after 2000ms'

    await epage.goto(f"{server}/basic.html")
    with pytest.raises(OurTimeout) as info:
        await epage.set_content(f'<img src="{gates.url(gates.new())}">', timeout=2000)
    assert str(info.value) == "timed out waiting for set_content (Load) after 2000ms"
    # Written all the same; waiting for its DOM only is enough.
    await epage.set_content("<p id=p>now</p>", wait_until="domcontentloaded")
    assert await epage.inner_text("#p") == "now"


@pytest.mark.parametrize(
    "match",
    [
        "{server}/inputs.html",
        "**/inputs.html",
        "http://127.0.0.1:*/{inputs,other}.html",
        re.compile(r"/inputs\.html$"),
        lambda url: url.endswith("/inputs.html"),
    ],
    ids=["exact", "glob", "glob-alternatives", "regex", "predicate"],
)
async def test_wait_for_url_waits_for_a_matching_url(epage, server, match):
    if isinstance(match, str):
        match = match.replace("{server}", server)
    await epage.goto(f"{server}/basic.html")
    await epage.evaluate("setTimeout(() => { location.href = '/inputs.html' }, 100)")
    await epage.wait_for_url(match)
    assert epage.url == f"{server}/inputs.html"
    # Loaded, as wait_until="load" asks.
    assert await epage.evaluate("document.readyState") == "complete"
    # Already satisfied: at once.
    await epage.wait_for_url(match, timeout=2000)


async def test_wait_for_url_times_out_naming_the_url(epage, server):
    await epage.goto(f"{server}/basic.html")
    with pytest.raises(OurTimeout) as info:
        await epage.wait_for_url("**/basic.html?", timeout=2000)  # "?" is literal
    assert str(info.value) == "timed out waiting for URL '**/basic.html?' after 2000ms"


@pytest.mark.parametrize("polling", ["raf", 40], ids=["raf", "interval"])
async def test_wait_for_function_returns_the_truthy_value(epage, server, polling):
    await epage.goto(f"{server}/basic.html")
    await epage.evaluate("setTimeout(() => { window.ready = {n: 3} }, 200)")
    assert await epage.wait_for_function("window.ready", polling=polling) == {"n": 3}
    assert await epage.wait_for_function("(k) => window.ready && window.ready.n * k", 2,
                                         polling=polling) == 6


async def test_wait_for_function_outlives_a_navigation(epage, server):
    await epage.goto(f"{server}/inputs.html")
    waiting = asyncio.ensure_future(epage.wait_for_function("document.title === 'Basic page'"))
    await epage.goto(f"{server}/basic.html")
    assert await waiting is True


async def test_wait_for_function_failures(epage, server):
    await epage.goto(f"{server}/basic.html")
    with pytest.raises(OurTimeout) as info:
        await epage.wait_for_function("window.never", polling=50, timeout=2000)
    assert str(info.value) == "timed out waiting for function after 2000ms"
    with pytest.raises(Error, match="boom") as thrown:
        await epage.wait_for_function("() => { throw new Error('boom') }")
    assert not isinstance(thrown.value, OurTimeout)
    with pytest.raises(ValueError, match="polling"):
        await epage.wait_for_function("1", polling="often")


async def test_set_content_replaces_the_document(epage, server):
    await epage.goto(f"{server}/basic.html")
    await epage.set_content("<title>Written</title><p id=p>hi</p>")
    assert await epage.title() == "Written"
    assert await epage.inner_text("#p") == "hi"
    assert epage.url == f"{server}/basic.html"  # no navigation


# ---- element states ----------------------------------------------------------------------------

ELEMENTS = """
<p id="shown">shown</p>
<p id="hidden" style="display:none">hidden</p>
"""


@pytest.mark.parametrize(
    ("state", "change", "holds"),
    [
        # state, what a timer does, what must hold once the wait returned
        ("attached", "document.body.insertAdjacentHTML('beforeend', '<p id=late hidden>late</p>')",
         "!!document.getElementById('late')"),
        ("visible", "document.getElementById('hidden').style.display = 'block'",
         "document.getElementById('hidden').style.display === 'block'"),
        ("hidden", "document.getElementById('shown').style.visibility = 'hidden'",
         "document.getElementById('shown').style.visibility === 'hidden'"),
        ("detached", "document.getElementById('shown').remove()",
         "!document.getElementById('shown')"),
    ],
)
async def test_wait_for_selector_waits_for_each_state(epage, state, change, holds):
    await epage.set_content(ELEMENTS)
    target = {"attached": "#late", "visible": "#hidden"}.get(state, "#shown")
    await epage.evaluate(f"setTimeout(() => {{ {change} }}, 150)")
    await epage.wait_for_selector(target, state=state)
    assert await epage.evaluate(holds)


@pytest.mark.parametrize("state", ["detached", "hidden"])
async def test_an_element_whose_frame_is_removed_is_detached_and_hidden(epage, state):
    await epage.set_content('<iframe id="box" srcdoc="<p id=inner>in the frame</p>"></iframe>')
    inner = epage.frame_locator("#box").locator("#inner")
    await inner.wait_for(state="visible", timeout=5000)
    await epage.evaluate("setTimeout(() => document.getElementById('box').remove(), 150)")
    await inner.wait_for(state=state, timeout=5000)
    assert await epage.evaluate("!document.getElementById('box')")


async def test_element_states_that_hold_already_and_time_outs(epage):
    await epage.set_content(ELEMENTS)
    # At once: an element that never matches is detached and hidden; a hidden one is attached.
    await epage.wait_for_selector("#missing", state="detached", timeout=2000)
    await epage.wait_for_selector("#missing", state="hidden", timeout=2000)
    await epage.locator("#hidden").wait_for(state="attached", timeout=2000)
    await epage.locator("#hidden").wait_for(state="hidden", timeout=2000)
    with pytest.raises(Error) as info:
        await epage.locator("#shown").wait_for(state="detached", timeout=2000)
    assert "timeout after 2000ms (last: element is still attached)" in str(info.value)
    with pytest.raises(ValueError, match="state must be visible, attached, detached or hidden"):
        await epage.wait_for_selector("#shown", state="gone")
