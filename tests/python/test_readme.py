"""Every Python block of the README runs as pasted.

Whole programs (they launch their own engine) run in a fresh interpreter; snippets run with the
names the README says they have at hand (`page`, `engine`, `base`, `url`, `urls`), on a page that
has what they look for. URLs of the outside world point at a local server instead. A block may
be left out only with `<!-- readme-test: skip REASON -->` on the line before it.
"""

from __future__ import annotations

import ast
import inspect
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

from conftest import PATIENCE
from tamberlind.async_api import Engine

README = Path(__file__).resolve().parents[2] / "README.md"
_SKIP = re.compile(r"<!-- readme-test: skip (?P<reason>\S.*?) -->")

# What the snippets look for: a Save button that posts, a labelled field, a list, nested frames,
# an editor, links to a next page and to a popup. Served at /done (the expect snippet wants the
# URL to end so), and as the body of every 404.
_PAGE = """<!doctype html><title>README</title>
<p id="status">Done</p>
<button onclick="fetch('/api/save', {method: 'POST'})">Save</button>
<label>Name <input></label>
<ul><li>todo</li><li class="row">done</li><li>last</li></ul>
<iframe id="checkout" src="/checkout"></iframe>
<textarea id="editor"></textarea>
<a id="next" href="/next/1">next</a> <a target="_blank" href="/popup">popup</a>"""
_SITE = {
    "/done": ("text/html", _PAGE),
    "/next/1": ("text/html", "<!doctype html><title>Next</title><h1>next</h1>"),
    "/popup": ("text/html", "<!doctype html><title>Popup</title><h1>popup</h1>"),
    "/checkout": ("text/html", '<!doctype html><iframe class="card" src="/card"></iframe>'),
    "/card": ("text/html", '<!doctype html><input placeholder="Card number">'),
    "/api/items": ("application/json", json.dumps({"items": [1, 2, 3]})),
    "/api/save": ("application/json", json.dumps({"saved": True})),
}


class _Site(BaseHTTPRequestHandler):
    def _answer(self) -> None:
        content_type, body = _SITE.get(self.path, ("text/html", _PAGE))
        data = body.encode()
        self.send_response(200 if self.path in _SITE else 404)
        self.send_header("Content-Type", f"{content_type}; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = _answer

    def log_message(self, *args: object) -> None:
        pass


def _blocks() -> list[tuple[int, str, str | None]]:
    """(line, code, skip reason) of each ```python block."""
    lines = README.read_text().splitlines()
    blocks = []
    i = 0
    while i < len(lines):
        if lines[i].strip() == "```python":
            start = i
            skip = _SKIP.search(lines[i - 1]) if i else None
            i += 1
            body = []
            while lines[i].strip() != "```":
                body.append(lines[i])
                i += 1
            blocks.append((start + 1, "\n".join(body) + "\n", skip["reason"] if skip else None))
        i += 1
    return blocks


BLOCKS = _blocks()


@pytest.fixture(scope="module")
def base():
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), _Site)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}"
    httpd.shutdown()
    httpd.server_close()


def _localised(code: str, base: str) -> str:
    """The block with the outside world's URLs pointing at the local site."""
    for outside, local in [("http://127.0.0.1:8000/", "/done"), ("https://example.com/", "/done"),
                           ("https://example.org/", "/next/1"), ("https://example.com", "/done")]:
        code = code.replace(outside, base + local)
    return code


def _is_program(code: str) -> bool:
    return "Engine.launch(" in code or "Cluster.start(" in code


def test_the_readme_has_its_examples():
    assert len(BLOCKS) >= 12
    assert sum(_is_program(code) for _, code, _ in BLOCKS) >= 3
    assert all(reason.strip() for _, _, reason in BLOCKS if reason is not None)


@pytest.mark.parametrize(("line", "code", "skip"), BLOCKS, ids=[f"line{b[0]}" for b in BLOCKS])
async def test_block_runs(line, code, skip, base, tmp_path, monkeypatch):
    if skip:
        pytest.skip(skip)
    code = _localised(code, base)
    if _is_program(code):
        # Ray's own files (the cluster snippet) go beside the suite's temporary directory, whose
        # leftovers the leak check reports, and in a short path: they include sockets.
        ray_files = tempfile.mkdtemp(prefix="ray-", dir=os.path.dirname(tempfile.gettempdir()))
        try:
            done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                  cwd=tmp_path, timeout=12 * PATIENCE,
                                  env={**os.environ, "RAY_TMPDIR": ray_files})
        finally:
            shutil.rmtree(ray_files, ignore_errors=True)
        assert done.returncode == 0, f"README line {line}:\n{done.stderr}"
        return
    # Files the snippets write (PDFs, screenshots) land in the test's directory.
    monkeypatch.chdir(tmp_path)
    async with await Engine.launch(max_browsers=1) as engine:
        async with await engine.new_page() as page:
            await page.goto(f"{base}/done")
            names = {"page": page, "engine": engine, "base": base, "url": f"{base}/done",
                     "urls": [f"{base}/done", f"{base}/next/1"]}
            compiled = compile(code, f"README.md:{line}", "exec",
                               flags=ast.PyCF_ALLOW_TOP_LEVEL_AWAIT)
            outcome = eval(compiled, names)  # noqa: S307 - the README's own example
            if inspect.isawaitable(outcome):
                await outcome
