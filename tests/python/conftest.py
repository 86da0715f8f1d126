"""Suite-wide fixtures: the browser under test and the leak check every run ends with."""

from __future__ import annotations

import asyncio
import functools
import os
import shutil
import tempfile
import threading
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, urlparse

import pytest

# The tests drive the headless shell without its sandbox (everything here runs as root).
os.environ.setdefault("TAMBERLIND_CHROMIUM", "/usr/lib/chromium/chromium-headless-shell")
os.environ.setdefault("TAMBERLIND_NO_SANDBOX", "1")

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
        super().do_GET()

    def log_message(self, format: str, *args: object) -> None:  # noqa: A002
        pass


@pytest.fixture(scope="session")
def server():
    """Base URL of a local HTTP server on 127.0.0.1 serving tests/pages."""
    stopping = threading.Event()
    handler = functools.partial(type("H", (_Handler,), {"stopping": stopping}), directory=str(PAGES))
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), handler)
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
