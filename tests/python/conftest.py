"""Suite-wide fixtures: the browser under test and the leak check every run ends with."""

from __future__ import annotations

import asyncio
import base64
import email.parser
import email.policy
import functools
import inspect
import json
import logging
import os
import shutil
import sys
import tempfile
import threading
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, urlparse

import pytest

# The tests drive the headless shell. Everything here runs as root, where the engine turns the
# browser's sandbox off by itself.
os.environ.setdefault("TAMBERLIND_CHROMIUM", "/usr/lib/chromium/chromium-headless-shell")

# The suite's own temporary directory, for the engine, its browsers and every child process, so
# that anything left behind there is ours: the leak check looks at every entry, not only at the
# names we chose.
_SUITE_TMP = tempfile.mkdtemp(prefix="suite-tmp-")
os.environ["TMPDIR"] = _SUITE_TMP
tempfile.tempdir = _SUITE_TMP


def _temp_entries() -> set[str]:
    """Entries of the suite's temporary directory, but for pytest's own."""
    return {p.name for p in Path(_SUITE_TMP).iterdir() if not p.name.startswith("pytest-of-")}


def _browser_children() -> list[str]:
    """Chromium processes whose parent is this test process."""
    found = []
    me = str(os.getpid())
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            text = stat.read_text()
        except OSError:
            continue
        # comm may contain spaces and parentheses; the fields after the last ')' are fixed.
        comm = text[text.index("(") + 1 : text.rindex(")")]
        ppid = text[text.rindex(")") + 2 :].split()[1]
        if ppid == me and "chrom" in comm:
            found.append(f"{stat.parent.name} ({comm})")
    return found


@pytest.fixture(scope="session", autouse=True)
def no_leaked_browsers():
    """Fails the run if any browser process of ours, or anything in the temporary directory,
    outlives the suite."""
    yield
    leaked_entries = _temp_entries()
    leaked_procs = _browser_children()
    shutil.rmtree(_SUITE_TMP, ignore_errors=True)
    assert not leaked_procs, f"browser processes left running: {leaked_procs}"
    assert not leaked_entries, f"left in the temporary directory: {sorted(leaked_entries)}"


PAGES = Path(__file__).resolve().parent.parent / "pages"


class _Handler(SimpleHTTPRequestHandler):
    """Serves tests/pages, plus a few endpoints whose timing the tests control.

    /hang          accepts the request and never answers (until the server stops)
    /slow?ms=N     answers a small page after N milliseconds
    /download?n=X  a file the browser saves: "payload X", named report-X.txt
    /gate?name=N   noted as arrived, then held until the test releases N (see `gates`)
    /echo          any method: what the server received, as JSON (see `_echo`)
    /status?code=N answers with status N (JSON body and an X-Status-Code header naming it)
    /redirect?n=K&to=P  K redirects (302) in a row, then the path P
    /set-cookie?a=1&then=echo  sets cookie a=1 (and redirects to /echo with `then`)
    /auth          asks for HTTP basic authentication (user u, password p)
    /upload        POST of a multipart form: each part's field, file name, type and bytes
                   (base64), as JSON
    """

    stopping: threading.Event

    def do_GET(self) -> None:  # noqa: N802 - the handler's own naming
        url = urlparse(self.path)
        if url.path == "/hang":
            self.stopping.wait()
            return
        if url.path == "/slow":
            ms = int(parse_qs(url.query).get("ms", ["1000"])[0])
            if self.stopping.wait(ms / 1000):
                return
            body = b"<!doctype html><title>Slow</title><p>late</p>"
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if url.path == "/download":
            n = parse_qs(url.query).get("n", [""])[0]
            body = f"payload {n}".encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Disposition", f'attachment; filename="report-{n}.txt"')
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if url.path in _WATCHED:
            _WATCHED[url.path](self, url)
            return
        super().do_GET()

    def do_POST(self) -> None:  # noqa: N802
        url = urlparse(self.path)
        if url.path == "/echo":
            _echo(self, url)
        elif url.path == "/upload":
            _upload(self)
        else:
            self.send_error(405)

    do_PUT = do_PATCH = do_DELETE = do_POST

    def log_message(self, format: str, *args: object) -> None:  # noqa: A002
        pass


class _Server(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # A page closed while its request was held (a gate, a slow answer) drops the connection:
        # expected, and not worth a traceback in the test output.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


@pytest.fixture(scope="session")
def server():
    """Base URL of a local HTTP server on 127.0.0.1 serving tests/pages."""
    stopping = threading.Event()
    handler = functools.partial(type("H", (_Handler,), {"stopping": stopping}), directory=str(PAGES))
    httpd = _Server(("127.0.0.1", 0), handler)
    httpd.daemon_threads = True
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}"
    stopping.set()
    httpd.shutdown()
    httpd.server_close()


@pytest.fixture(scope="session")
def engine():
    """One engine for the whole suite. An engine is not tied to an event loop: each call answers
    on the loop it was made from, so it can be made here and used from every test's loop."""
    from tamberlind._native import Engine

    async def launch():
        return await Engine.launch(max_browsers=2)

    async def close(e):
        await e.close()

    eng = asyncio.run(launch())
    yield eng
    asyncio.run(close(eng))


@pytest.fixture
async def page(engine):
    """A fresh page (in its own browser context) for one test."""
    from tamberlind._native import Page

    p = Page(await engine.new_page())
    yield p
    await p.close()


# ---- Requests a test watches: held until released, or echoed back ----------------------------

# How long a test waits for something that must happen: generous, for a loaded 2-core machine.
PATIENCE = 30.0


async def until(check, what: str, timeout: float = PATIENCE):
    """Polls `check` (a plain or async callable) until it returns something true, and returns
    that; fails the test naming `what` once `timeout` seconds have passed."""
    loop = asyncio.get_running_loop()
    end = loop.time() + timeout
    while True:
        value = check()
        if inspect.isawaitable(value):
            value = await value
        if value:
            return value
        if loop.time() > end:
            raise AssertionError(f"still waiting after {timeout} s for {what}")
        await asyncio.sleep(0.01)


class Gates:
    """Requests to /gate?name=N. The server notes that N arrived and holds its answer until the
    test releases N; then it answers "released N" (at once for requests that come later). A test
    sees by it that the page really sent a request, and decides when that request ends."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._count = 0
        self._arrived: dict[str, int] = {}
        self._open: dict[str, threading.Event] = {}
        self.base = ""

    def new(self) -> str:
        """A gate name no other test uses."""
        with self._lock:
            self._count += 1
            name = f"g{self._count}"
            self._open[name] = threading.Event()
            return name

    def url(self, name: str) -> str:
        return f"{self.base}/gate?name={name}"

    def arrived(self, name: str) -> int:
        """How many requests for `name` the server has received."""
        with self._lock:
            return self._arrived.get(name, 0)

    async def wait_arrived(self, name: str) -> None:
        await until(lambda: self.arrived(name), f"a request to gate {name}")

    def release(self, name: str) -> None:
        self._open[name].set()

    def release_all(self) -> None:
        for event in list(self._open.values()):
            event.set()

    def _hold(self, name: str, stopping: threading.Event) -> bool:
        with self._lock:
            self._arrived[name] = self._arrived.get(name, 0) + 1
            event = self._open.setdefault(name, threading.Event())
        while not event.wait(0.05):
            if stopping.is_set():
                return False
        return True


_GATES = Gates()


def _gate(handler: _Handler, url) -> None:
    name = parse_qs(url.query).get("name", [""])[0]
    if _GATES._hold(name, handler.stopping):
        _answer(handler, f"released {name}".encode(), "text/plain")


def _echo(handler: _Handler, url) -> None:
    """Answers with what arrived: method, path with query, headers (names in lower case) and the
    body as text."""
    length = int(handler.headers.get("Content-Length") or 0)
    body = handler.rfile.read(length).decode("utf-8", "replace") if length else None
    seen = {
        "method": handler.command,
        "path": handler.path,
        "headers": {k.lower(): v for k, v in handler.headers.items()},
        "body": body,
    }
    _answer(handler, json.dumps(seen).encode(), "application/json")


def _upload(handler: _Handler) -> None:
    """Answers with the parts of a multipart/form-data body, bytes as base64."""
    length = int(handler.headers.get("Content-Length") or 0)
    body = handler.rfile.read(length)
    head = f"Content-Type: {handler.headers.get('Content-Type', '')}\r\n\r\n".encode()
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + body)
    parts = [
        {
            "field": part.get_param("name", header="content-disposition"),
            "filename": part.get_filename(),
            "type": part.get_content_type(),
            "base64": base64.b64encode(part.get_payload(decode=True) or b"").decode(),
        }
        for part in message.iter_parts()
    ]
    _answer(handler, json.dumps(parts).encode(), "application/json")


def _answer(handler: _Handler, body: bytes, content_type: str) -> None:
    handler.send_response(200)
    handler.send_header("Content-Type", content_type)
    handler.send_header("Content-Length", str(len(body)))
    # Readable by a page of any origin, about:blank included.
    handler.send_header("Access-Control-Allow-Origin", "*")
    handler.end_headers()
    handler.wfile.write(body)


def _status(handler: _Handler, url) -> None:
    """Answers with the status `code` (and a header and JSON body that name it)."""
    code = int(parse_qs(url.query).get("code", ["200"])[0])
    body = json.dumps({"code": code}).encode()
    handler.send_response(code)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("X-Status-Code", str(code))
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


def _redirect(handler: _Handler, url) -> None:
    """A chain of `n` redirects (302) ending at the path `to`."""
    query = parse_qs(url.query)
    n = int(query.get("n", ["1"])[0])
    to = query.get("to", ["/basic.html"])[0]
    handler.send_response(302)
    handler.send_header("Location", to if n <= 1 else f"/redirect?n={n - 1}&to={to}")
    handler.send_header("Content-Length", "0")
    handler.end_headers()


def _set_cookie(handler: _Handler, url) -> None:
    """Sets a session cookie for each query field (`/set-cookie?a=1&b=2`), then redirects to
    `/echo` when `then=echo` is among them."""
    query = parse_qs(url.query)
    then = query.pop("then", [None])[0]
    handler.send_response(302 if then else 200)
    for name, values in query.items():
        handler.send_header("Set-Cookie", f"{name}={values[0]}; Path=/")
    if then:
        handler.send_header("Location", f"/{then}")
    handler.send_header("Content-Length", "0")
    handler.end_headers()


def _auth(handler: _Handler, url) -> None:
    """Asks for HTTP basic authentication as user `u`, password `p`; a page once given them."""
    if handler.headers.get("Authorization") != "Basic " + base64.b64encode(b"u:p").decode():
        handler.send_response(401)
        handler.send_header("WWW-Authenticate", 'Basic realm="tests"')
        handler.send_header("Content-Length", "0")
        handler.end_headers()
        return
    _answer(handler, b"<!doctype html><title>let in</title>", "text/html")


_WATCHED = {"/gate": _gate, "/echo": _echo, "/status": _status, "/redirect": _redirect,
            "/set-cookie": _set_cookie, "/auth": _auth}


@pytest.fixture
def gates(server):
    """The server's gates; those a test leaves closed are released when it ends."""
    _GATES.base = server
    yield _GATES
    _GATES.release_all()


@pytest.fixture
async def logged_page(engine, caplog):
    """A fresh page asked for once the `tamberlind` loggers pass debug events, so the engine
    reports what it waits for (`waiting_for`)."""
    from tamberlind._native import Page

    caplog.set_level(logging.DEBUG, logger="tamberlind")
    p = Page(await engine.new_page())  # the engine reads the level when a page is asked for
    yield p
    await p.close()


async def waiting_for(caplog, message: str, **fields: str) -> None:
    """Returns once the engine has logged `message` with `fields` (as `extra`): for example
    "waiting for element" with selector="#late", once an element wait is under way."""

    def seen():
        return any(
            r.name.startswith("tamberlind.")
            and r.getMessage().startswith(message)
            and all(getattr(r, k, None) == v for k, v in fields.items())
            for r in list(caplog.records)
        )

    await until(seen, f"the engine to log {message!r} {fields}")
