"""HAR files: recording a context's traffic (``new_context(record_har_path=...)``) and answering
requests from a recording (``route_from_har``).

A recording keeps every request of the context's pages that got a response, with its body (read
from the browser as the request finishes), and is written as HAR 1.2 when the context closes.
Replay is a route: a request whose method, URL and body match a recorded entry gets that entry's
response (a recorded redirect is answered as a redirect, which the browser then follows).
"""

from __future__ import annotations

import asyncio
import base64
import datetime
import json
import logging
import os
from typing import TYPE_CHECKING, Any, Optional
from urllib.parse import parse_qsl, urlsplit

from ._events import Request
from ._urls import URLMatch

if TYPE_CHECKING:
    from ._routes import Route

_log = logging.getLogger("tamberlind.har")

# Headers about how the recorded body travelled: the replayed one is sent whole and decoded.
_FRAMING = frozenset({"content-length", "content-encoding", "transfer-encoding"})


class HarRecorder:
    """The entries of one context's traffic so far, written to ``path`` by :meth:`save`."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self._path = os.fspath(path)
        self._entries: list[tuple[float, dict[str, Any]]] = []
        self._pending: set[asyncio.Task[None]] = set()

    def finished(self, request: Request) -> None:
        """A request of the context finished: its entry is made once its body is read."""
        task = asyncio.ensure_future(self._record(request))
        self._pending.add(task)
        task.add_done_callback(self._pending.discard)

    async def _record(self, request: Request) -> None:
        response = request.response
        if response is None:
            return
        body = b""
        if response.status not in (204, 304) and not 300 <= response.status < 400:
            try:
                body = await response.body()
            except Exception as e:  # gone with its page, or never kept by the browser
                _log.debug("no body recorded for %s: %s", request.url, e)
        started = request.timing or datetime.datetime.now().timestamp()
        self._entries.append((started, _entry(request, body, started)))

    async def save(self) -> None:
        """Writes the file, once the bodies under way are read."""
        if self._pending:
            await asyncio.wait(set(self._pending), timeout=10)
        entries = [e for _, e in sorted(self._entries, key=lambda pair: pair[0])]
        har = {"log": {"version": "1.2", "creator": {"name": "tamberlind", "version": "0.1.0"},
                       "pages": [], "entries": entries}}
        text = json.dumps(har, indent=2)
        await asyncio.to_thread(_write, self._path, text)


def _write(path: str, text: str) -> None:
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def _header_list(headers: dict[str, str]) -> list[dict[str, str]]:
    return [{"name": name, "value": value}
            for name, joined in headers.items() for value in joined.split("\n")]


def _entry(request: Request, body: bytes, started: float) -> dict[str, Any]:
    response = request.response
    assert response is not None
    mime = response.headers.get("content-type", "")
    content: dict[str, Any] = {"size": len(body), "mimeType": mime}
    if body:
        try:
            content["text"] = body.decode("utf-8")
        except UnicodeDecodeError:
            content["text"] = base64.b64encode(body).decode()
            content["encoding"] = "base64"
    post: Optional[dict[str, Any]] = None
    if request.post_data is not None:
        post = {"mimeType": request.headers.get("content-type", ""), "text": request.post_data}
    when = datetime.datetime.fromtimestamp(started, datetime.timezone.utc)
    entry: dict[str, Any] = {
        "startedDateTime": when.isoformat().replace("+00:00", "Z"),
        "time": -1,
        "request": {
            "method": request.method,
            "url": request.url,
            "httpVersion": "HTTP/1.1",
            "cookies": [],
            "headers": _header_list(request.headers),
            "queryString": [{"name": n, "value": v}
                            for n, v in parse_qsl(urlsplit(request.url).query,
                                                  keep_blank_values=True)],
            "headersSize": -1,
            "bodySize": len(request.post_data.encode()) if request.post_data else 0,
        },
        "response": {
            "status": response.status,
            "statusText": response.status_text,
            "httpVersion": "HTTP/1.1",
            "cookies": [],
            "headers": _header_list(response.headers),
            "content": content,
            "redirectURL": response.headers.get("location", ""),
            "headersSize": -1,
            "bodySize": len(body),
        },
        "cache": {},
        "timings": {"send": -1, "wait": -1, "receive": -1},
    }
    if post is not None:
        entry["request"]["postData"] = post
    return entry


class HarReplay:
    """A route handler answering from the entries of a HAR file."""

    def __init__(self, path: str | os.PathLike[str], not_found: str) -> None:
        if not_found not in ("abort", "fallback"):
            raise ValueError('not_found must be "abort" or "fallback"')
        with open(path, encoding="utf-8") as f:
            log = json.load(f)["log"]
        self._entries: list[dict[str, Any]] = list(log.get("entries", []))
        self._not_found = not_found

    def _find(self, request: Request) -> Optional[dict[str, Any]]:
        found = None
        for entry in self._entries:
            recorded = entry.get("request", {})
            if recorded.get("method", "GET") != request.method or recorded.get("url") != request.url:
                continue
            post = (recorded.get("postData") or {}).get("text")
            if post is not None and request.post_data is not None and post != request.post_data:
                continue
            found = entry  # the last recording of a request wins, as the page saw it last
        return found

    async def __call__(self, route: Route, request: Request) -> None:
        entry = self._find(request)
        if entry is None:
            if self._not_found == "abort":
                await route.abort()
            else:
                await route.fallback()
            return
        recorded = entry["response"]
        content = recorded.get("content", {})
        text = content.get("text", "")
        body = base64.b64decode(text) if content.get("encoding") == "base64" else text.encode()
        headers: dict[str, str] = {}
        for header in recorded.get("headers", []):
            name = header["name"]
            if name.lower() in _FRAMING:
                continue
            headers[name] = header["value"]  # a repeated header keeps its last value
        await route.fulfill(status=int(recorded.get("status", 200)), headers=headers, body=body)


async def route_from_har(target: Any, path: str | os.PathLike[str], url: Optional[URLMatch],
                         not_found: str, update: bool) -> None:
    """Routes ``target``'s (a page's or a context's) requests matching ``url`` to the HAR at
    ``path``; with ``update``, records the context's traffic to ``path`` instead."""
    if update:
        context = target if hasattr(target, "new_page") else target.context
        context._record_har(path)
        return
    await target.route(url or "**/*", HarReplay(path, not_found))
