"""Request routing by URL pattern, built on the page's interception stream.

``page.route(url, handler)`` registers a handler for the requests whose URL matches; the newest
matching handler runs first, and may hand the request on with ``route.fallback()``. A request no
handler answers goes on unchanged.
"""

from __future__ import annotations

import asyncio
import inspect
import json as _json
import logging
import mimetypes
import os
from pathlib import Path
from typing import Any, Awaitable, Callable, Optional, Union

from . import _native
from ._errors import Error
from ._events import Request, Response
from ._urls import URLMatch, URLMatcher

_log = logging.getLogger("tamberlind.routes")

Handler = Callable[..., Union[Awaitable[Any], Any]]

_UNSET: Any = object()

# Headers about how a received body travelled, which a body sent whole and decoded must not keep.
_FRAMING = frozenset({"content-length", "content-encoding", "transfer-encoding"})


class Route:
    """A paused request handed to a route handler. Answer it once: :meth:`fulfill`,
    :meth:`continue_` or :meth:`abort`; or pass it to the next matching handler with
    :meth:`fallback`."""

    __slots__ = ("_raw", "request", "_handled", "_fell_back", "_fetched")

    def __init__(self, raw: _native.Route, request: Request) -> None:
        self._raw = raw
        self.request: Request = request
        self._handled = False
        self._fell_back = False
        self._fetched = False

    def _answering(self) -> None:
        if self._handled:
            raise Error("route is already handled")
        self._handled = True

    async def fulfill(
        self,
        *,
        response: Response | None = None,
        status: int | None = None,
        headers: dict[str, str] | None = None,
        body: bytes | str | None = None,
        path: str | os.PathLike[str] | None = None,
        json: Any = _UNSET,
        content_type: str | None = None,
    ) -> None:
        """Answers with a made-up response, or with ``response`` (from :meth:`fetch`) changed by
        the other arguments: each one given replaces the response's. ``path`` reads the body
        from a file (its type guessed from the name); ``json`` sends the value as JSON;
        ``content_type`` sets the ``Content-Type`` header. Give at most one of ``body``,
        ``path`` and ``json``."""
        given = sum(x is not None for x in (body, path)) + (json is not _UNSET)
        if given > 1:
            raise ValueError("give at most one of body, path and json")
        lines: list[tuple[str, str]]
        if headers is not None:
            lines = list(headers.items())
        elif response is not None:
            # The body sent is whole and decoded, whatever the received one's framing was.
            lines = [
                (k, v)
                for k, v in (response._header_lines or list(response.headers.items()))
                if k.lower() not in _FRAMING
            ]
        else:
            lines = []
        # The type a body argument implies: it yields to headers given here, not to the
        # fetched response's.
        implied = None
        if path is not None:
            body = Path(path).read_bytes()
            implied = mimetypes.guess_type(os.fspath(path))[0]
        elif json is not _UNSET:
            body = _json.dumps(json)
            implied = "application/json"
        has_type = any(k.lower() == "content-type" for k, _ in lines)
        if content_type is None and implied is not None and not (headers is not None and has_type):
            content_type = implied
        if content_type is not None:
            lines = [(k, v) for k, v in lines if k.lower() != "content-type"]
            lines.append(("Content-Type", content_type))
        if response is not None:
            if status is None:
                status = response.status
            if body is None:
                body = await response.body()
        self._answering()
        await self._raw.fulfill(status=status, headers=lines, body=body)

    async def fetch(
        self,
        *,
        url: str | None = None,
        method: str | None = None,
        headers: dict[str, str] | None = None,
        post_data: bytes | str | None = None,
        timeout: float | None = None,
    ) -> Response:
        """Lets the browser send the request, with the cookies and headers the page would send
        (or with any of its URL, method, headers or body replaced), and returns the response,
        body read, without handing it to the page yet: answer the route afterwards, typically
        with ``fulfill(response=response, ...)`` to pass on an edited copy; ``continue_()``
        passes it on unchanged. Waits up to ``timeout`` ms (30 s; 0: no limit), then raises
        :class:`TimeoutError`; the request is still under way then, and the page gets its
        response as it comes. A redirect is returned as it came (the browser follows it once
        the page gets it). Once per route."""
        if self._handled:
            raise Error("route is already handled")
        fetched = await self._raw.fetch(url=url, method=method, headers=headers,
                                        post_data=post_data, timeout=timeout)
        self._fetched = True
        return Response._fetched(self.request, url or self.request.url, fetched)

    async def continue_(
        self,
        *,
        url: str | None = None,
        method: str | None = None,
        headers: dict[str, str] | None = None,
        post_data: bytes | str | None = None,
    ) -> None:
        """Sends the request on, with any of its URL, method, headers or body replaced. After
        :meth:`fetch`, passes the fetched response on unchanged (nothing can be replaced)."""
        if self._fetched and (url, method, headers, post_data) != (None, None, None, None):
            raise Error("a fetched request can only continue unchanged; fulfill it to change "
                        "the response")
        self._answering()
        await self._raw.continue_(url=url, method=method, headers=headers, post_data=post_data)

    async def abort(self, error_code: str = "failed") -> None:
        """Fails the request with a network error (``"failed"``, ``"aborted"``,
        ``"timedout"``, ``"accessdenied"``, ``"connectionrefused"``, …)."""
        self._answering()
        await self._raw.abort(error_code)

    async def fallback(self) -> None:
        """Hands the request to the next (older) matching handler; with none left it goes on
        unchanged."""
        if self._handled:
            raise Error("route is already handled")
        self._fell_back = True


class _Entry:
    __slots__ = ("matcher", "handler", "remaining", "wants_request")

    def __init__(self, url: URLMatch, handler: Handler, times: int | None) -> None:
        if not callable(handler):
            raise TypeError(f"route handler must be callable, not {type(handler).__name__}")
        if times is not None and (not isinstance(times, int) or times < 1):
            raise ValueError("times must be a positive int or None")
        self.matcher = URLMatcher(url)
        self.handler = handler
        self.remaining = times
        self.wants_request = _takes_two(handler)


def positional_count(function: Callable[..., Any]) -> int | None:
    """How many positional arguments ``function`` takes (None: any number); 1 when its
    signature cannot be read."""
    try:
        params = inspect.signature(function).parameters.values()
    except (TypeError, ValueError):
        return 1
    count = 0
    for p in params:
        if p.kind is p.VAR_POSITIONAL:
            return None
        if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD):
            count += 1
    return count


def _takes_two(handler: Handler) -> bool:
    """Whether the handler takes (route, request) rather than (route)."""
    count = positional_count(handler)
    return count is None or count >= 2


class Router:
    """The routes of one page, and the task that hands each paused request to them."""

    def __init__(self, page: _native.Page) -> None:
        self._page = page
        self._entries: list[_Entry] = []  # newest first
        self._pump: asyncio.Task[None] | None = None
        self._running: set[asyncio.Task[None]] = set()
        self._patterns: list[str] | None = None  # what the browser pauses; None: everything
        self._lock: asyncio.Lock | None = None

    async def route(self, url: URLMatch, handler: Handler, times: int | None = None) -> None:
        entry = _Entry(url, handler, times)
        async with self._changing():
            self._entries.insert(0, entry)
            if self._pump is None or self._pump.done():
                stream = await self._page._intercept()
                self._patterns = None
                self._pump = asyncio.get_running_loop().create_task(self._serve(stream))
            await self._narrow()

    async def unroute(self, url: URLMatch, handler: Handler | None = None) -> None:
        async with self._changing():
            self._entries = [
                e
                for e in self._entries
                if not (e.matcher.source == url and (handler is None or e.handler == handler))
            ]
            await self._narrow()

    async def unroute_all(self) -> None:
        async with self._changing():
            self._entries = []
            await self._narrow()

    def _changing(self) -> asyncio.Lock:
        """One change of the routes at a time, so the browser ends up with the last one."""
        if self._lock is None:
            self._lock = asyncio.Lock()
        return self._lock

    async def finished(self) -> None:
        """Waits (briefly) for the routing task to see the page's stream end."""
        from ._events import _wind_down

        await _wind_down(self._pump)

    async def _narrow(self) -> None:
        """Lets the browser pause only requests some route may want, so the others never wait
        for Python. Globs give the browser a pattern of their own; a regular expression or a
        predicate needs every request."""
        wanted = {e.matcher.fetch_pattern for e in self._entries}
        patterns = None if "*" in wanted else sorted(wanted)
        if patterns != self._patterns:
            self._patterns = patterns
            await self._page._intercept_only(patterns)

    async def _serve(self, stream: _native.RouteStream) -> None:
        loop = asyncio.get_running_loop()
        while True:
            try:
                raw = await stream.next()
            except Error:
                return
            if raw is None:
                return
            task = loop.create_task(self._dispatch(raw))
            self._running.add(task)
            task.add_done_callback(self._running.discard)

    def _take(self, url: str, after: int) -> tuple[int, _Entry] | None:
        """The next handler for `url` from position `after` on, counting its use."""
        for i in range(after, len(self._entries)):
            entry = self._entries[i]
            if not entry.matcher(url):
                continue
            if entry.remaining is not None:
                entry.remaining -= 1
                if entry.remaining <= 0:
                    self._entries.remove(entry)
                    return i, entry  # the entry after it now sits at i
            return i + 1, entry
        return None

    async def _dispatch(self, raw: _native.Route) -> None:
        request = Request._from_route(raw)
        position = 0
        while (found := self._take(request.url, position)) is not None:
            position, entry = found
            route = Route(raw, request)
            try:
                result = entry.handler(route, request) if entry.wants_request else entry.handler(route)
                if inspect.isawaitable(result):
                    await result
            except Exception:
                _log.exception("route handler for %s raised; the request fails", request.url)
                if not route._handled:
                    await _quietly(raw.abort("failed"))
                return
            if not route._fell_back:
                # Answered, or kept to answer later; a route dropped unanswered goes on.
                return
        await _quietly(raw.continue_())


async def _quietly(answer: Awaitable[None]) -> None:
    """An answer that may find the page already closed."""
    try:
        await answer
    except Error as e:
        _log.debug("route answer not delivered: %s", e)
