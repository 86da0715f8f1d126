"""Page events for Python callbacks: ``page.on(event, callback)``, ``once``, ``remove_listener``,
the ``expect_*`` waits, dialogs, and the request and response records they carry.

Built on the page's raw event stream: one task per page reads it while any listener or wait
exists, turns the browser's events into these objects and calls the listeners. A callback may
be sync or async; one that raises is logged on ``tamberlind.events`` and never stops the page.
"""

from __future__ import annotations

import asyncio
import base64
import inspect
import json
import logging
import mimetypes
import os
from typing import TYPE_CHECKING, Any, Callable, Generic, Mapping, Optional, TypeVar

from . import _native, _values
from ._errors import Error
from ._urls import URLMatcher

if TYPE_CHECKING:
    from .async_api import Page

_log = logging.getLogger("tamberlind.events")

EVENTS = (
    "console",
    "filechooser",
    "pageerror",
    "request",
    "response",
    "requestfinished",
    "requestfailed",
    "dialog",
    "popup",
    "download",
    "load",
    "domcontentloaded",
    "framenavigated",
    "worker",
    "close",
)

# The browser events each page event is built from.
_SOURCES = {
    "console": ["Runtime.consoleAPICalled"],
    "pageerror": ["Runtime.exceptionThrown"],
    "request": ["Network.requestWillBeSent"],
    "response": ["Network.requestWillBeSent", "Network.responseReceived"],
    "requestfinished": ["Network.requestWillBeSent", "Network.loadingFinished"],
    "requestfailed": ["Network.requestWillBeSent", "Network.loadingFailed"],
    "dialog": ["Page.javascriptDialogOpening"],
    "popup": ["Target.attachedToTarget"],
    "download": [],
    "load": ["Page.loadEventFired"],
    "domcontentloaded": ["Page.domContentEventFired"],
    "framenavigated": ["Page.frameNavigated"],
    "worker": ["Target.attachedToTarget"],
    "filechooser": ["Page.fileChooserOpened"],
    "close": [],
}
_ALL_SOURCES = sorted({m for ms in _SOURCES.values() for m in ms})


# ---- the records ------------------------------------------------------------------------------


class Request:
    """A request the page made: ``url``, ``method``, ``headers`` (lower-case names),
    ``post_data``, ``resource_type`` (``"document"``, ``"fetch"``, ``"image"``, …),
    ``timing`` (the browser's wall time in seconds when it was sent), ``failure`` (the error text
    once it failed, else ``None``), ``redirected_from`` / ``redirected_to`` (the requests before
    and after it in a redirect chain) and ``response`` (once known)."""

    __slots__ = (
        "url", "method", "headers", "post_data", "resource_type", "timing", "failure",
        "redirected_from", "redirected_to", "response", "frame_id", "_id", "_session", "_ended",
        "_raw_headers",
    )

    def __init__(self, params: dict[str, Any], session: Optional[str]) -> None:
        req = params.get("request", {})
        self.url: str = req.get("url", "") + req.get("urlFragment", "")
        self.method: str = req.get("method", "GET")
        self.headers: dict[str, str] = {k.lower(): v for k, v in req.get("headers", {}).items()}
        self._raw_headers: dict[str, str] = dict(req.get("headers", {}))
        self.post_data: Optional[str] = req.get("postData")
        self.resource_type: str = str(params.get("type", "Other")).lower()
        self.timing: Optional[float] = params.get("wallTime")
        self.failure: Optional[str] = None
        self.redirected_from: Optional[Request] = None
        self.redirected_to: Optional[Request] = None
        self.response: Optional[Response] = None
        self.frame_id: Optional[str] = params.get("frameId")
        self._id: str = params.get("requestId", "")
        self._session = session
        # Done once the browser has the whole body (or the request failed).
        self._ended: asyncio.Future[None] = asyncio.get_running_loop().create_future()

    def _end(self) -> None:
        if not self._ended.done():
            self._ended.set_result(None)

    @property
    def post_data_json(self) -> Any:
        """The body as a value: parsed JSON, or a dict of the fields of a form-encoded body;
        ``None`` without a body. A body that is neither raises ``ValueError``."""
        if self.post_data is None:
            return None
        content_type = self.headers.get("content-type", "")
        if "application/x-www-form-urlencoded" in content_type:
            from urllib.parse import parse_qsl

            return dict(parse_qsl(self.post_data, keep_blank_values=True))
        try:
            return json.loads(self.post_data)
        except ValueError:
            raise ValueError(f"POST data is not valid JSON: {self.post_data[:80]!r}") from None

    @property
    def post_data_buffer(self) -> Optional[bytes]:
        """The body as bytes, or ``None`` without a body."""
        return None if self.post_data is None else self.post_data.encode()

    async def all_headers(self) -> dict[str, str]:
        """The request's headers (lower-case names), as :attr:`headers`."""
        return dict(self.headers)

    async def headers_array(self) -> list[dict[str, str]]:
        """The request's headers as ``{"name", "value"}`` pairs, names cased as sent."""
        return _pairs(self._raw_headers)

    async def header_value(self, name: str) -> Optional[str]:
        """The value of header ``name`` (any case), or ``None``."""
        return self.headers.get(name.lower())

    @classmethod
    def _from_route(cls, raw: Any) -> "Request":
        """The request a paused route holds."""
        params = {
            "request": {"url": raw.url, "method": raw.method, "headers": raw.headers,
                        "postData": raw.post_data},
            "type": raw.resource_type,
        }
        return cls(params, None)

    def __repr__(self) -> str:
        return f"<Request {self.method} {self.url}>"


class Response:
    """A response the page received: ``url``, ``status``, ``status_text``, ``ok``, ``headers``
    (lower-case names; a repeated header's values joined by newlines), ``request``, and its body
    through ``await body()``, ``text()`` and ``json()`` (for as long as the browser keeps it).
    ``route.fetch()`` gives one too, its body already read."""

    __slots__ = ("url", "status", "status_text", "headers", "request", "_page", "_session",
                 "_body", "_header_lines", "_raw_headers", "_server", "_security")

    def __init__(self, page: Any, response: Mapping[str, Any], request: Request,
                 session: Optional[str]) -> None:
        self.url: str = response.get("url", request.url)
        self.status: int = int(response.get("status", 0))
        self.status_text: str = response.get("statusText", "")
        self.headers: dict[str, str] = {
            k.lower(): v for k, v in response.get("headers", {}).items()
        }
        self._raw_headers: dict[str, str] = dict(response.get("headers", {}))
        ip, port = response.get("remoteIPAddress"), response.get("remotePort")
        self._server = None if ip is None else {"ipAddress": ip, "port": int(port or 0)}
        self._security: Optional[dict[str, Any]] = None
        details = response.get("securityDetails")
        if isinstance(details, dict):
            self._security = {"protocol": details.get("protocol"),
                              "subjectName": details.get("subjectName"),
                              "issuer": details.get("issuer"),
                              "validFrom": details.get("validFrom"),
                              "validTo": details.get("validTo")}
        self.request: Request = request
        self._page = page
        self._session = session
        self._body: Optional[bytes] = None
        # The header lines as received, repeats kept (Set-Cookie), when known.
        self._header_lines: Optional[list[tuple[str, str]]] = None

    @classmethod
    def _fetched(cls, request: Request, url: str,
                 fetched: tuple[int, str, list[tuple[str, str]], bytes]) -> "Response":
        """The response ``route.fetch()`` received for ``request``."""
        status, status_text, lines, body = fetched
        response = cls(None, {"url": url, "status": status, "statusText": status_text}, request,
                       None)
        headers: dict[str, str] = {}
        for name, value in lines:
            key = name.lower()
            headers[key] = f"{headers[key]}\n{value}" if key in headers else value
        response.headers = headers
        response._header_lines = list(lines)
        response._body = body
        return response

    @property
    def ok(self) -> bool:
        return self.status == 0 or 200 <= self.status <= 299

    async def finished(self) -> Optional[str]:
        """Waits until the body has arrived; ``None``, or the error text when loading failed."""
        await self.request._ended
        return self.request.failure

    async def all_headers(self) -> dict[str, str]:
        """The response's headers (lower-case names), as :attr:`headers`."""
        return dict(self.headers)

    async def headers_array(self) -> list[dict[str, str]]:
        """The response's header lines as ``{"name", "value"}`` pairs, names cased as
        received and repeated headers (``Set-Cookie``) as separate pairs."""
        if self._header_lines is not None:
            return [{"name": n, "value": v} for n, v in self._header_lines]
        return _pairs(self._raw_headers)

    async def server_addr(self) -> Optional[dict[str, Any]]:
        """The server's ``ipAddress`` and ``port``, when the response came over the network."""
        return None if self._server is None else dict(self._server)

    async def security_details(self) -> Optional[dict[str, Any]]:
        """For an HTTPS response: ``protocol``, ``subjectName``, ``issuer``, ``validFrom``
        and ``validTo`` (seconds since the epoch) of its certificate; else ``None``."""
        return None if self._security is None else dict(self._security)

    async def header_value(self, name: str) -> Optional[str]:
        """The value of header ``name`` (any case; repeats joined by newlines), or ``None``."""
        return self.headers.get(name.lower())

    async def body(self) -> bytes:
        if self._body is not None:
            return self._body
        # The browser has no body to give before the response finished loading.
        await self.request._ended
        answer = await self._page._send(
            "Network.getResponseBody", {"requestId": self.request._id}, session=self._session
        )
        data = answer.get("body", "")
        return base64.b64decode(data) if answer.get("base64Encoded") else data.encode()

    async def text(self) -> str:
        return (await self.body()).decode("utf-8", "replace")

    async def json(self) -> Any:
        return json.loads(await self.body())

    def __repr__(self) -> str:
        return f"<Response {self.status} {self.url}>"


def _pairs(headers: Mapping[str, str]) -> list[dict[str, str]]:
    # The browser joins a repeated header's values with newlines.
    return [{"name": name, "value": value}
            for name, joined in headers.items() for value in str(joined).split("\n")]


class ConsoleMessage:
    """A console call: ``type`` (``"log"``, ``"error"``, ``"warning"``, …), ``text`` (the
    arguments as text, joined by spaces), ``args`` (each argument's JSON value where it has one,
    else the browser's description of it), ``location`` (``url``, ``lineNumber`` and
    ``columnNumber``, 0-based, also under ``line_number`` and ``column_number``) and ``page``."""

    __slots__ = ("type", "text", "args", "location", "page")

    def __init__(self, page: Any, params: dict[str, Any]) -> None:
        args = params.get("args", [])
        self.type: str = params.get("type", "log")
        self.args: list[Any] = [_value(a) for a in args]
        self.text: str = " ".join(_text(a) for a in args)
        frames = (params.get("stackTrace") or {}).get("callFrames") or [{}]
        top = frames[0]
        line, column = top.get("lineNumber", 0), top.get("columnNumber", 0)
        # Both spellings: code ported from other libraries reads the camel-case keys.
        self.location: dict[str, Any] = {
            "url": top.get("url", ""),
            "lineNumber": line,
            "columnNumber": column,
            "line_number": line,
            "column_number": column,
        }
        self.page: Page = page

    def __repr__(self) -> str:
        return f"<ConsoleMessage type={self.type!r} text={self.text!r}>"


async def resolve_args(page: Any, params: dict[str, Any], session: Optional[str]) -> None:
    """Gives a console call's object arguments their values (dates, cycles and the rest as
    ``evaluate`` gives them): one call to the browser per object argument, so only for a reader
    that asked."""
    for arg in params.get("args", []):
        object_id = arg.get("objectId")
        if object_id is None or "value" in arg:
            continue
        try:
            answer = await page._send(
                "Runtime.callFunctionOn",
                {"objectId": object_id, "functionDeclaration": _native._carry_this(),
                 "returnByValue": True},
                session=session,
            )
        except Error:
            continue  # gone with its document: the description stands
        result = answer.get("result", {})
        if "value" in result and "exceptionDetails" not in answer:
            arg["_json"] = _values.unwrap(result["value"])


async def collected_message(page: Any, raw: Any) -> ConsoleMessage:
    """A message the page's log kept, as the "console" event gives it."""
    params = raw._params
    await resolve_args(page, params, raw._session or None)
    return ConsoleMessage(page, params)


def _value(arg: dict[str, Any]) -> Any:
    if "_json" in arg:
        return arg["_json"]
    if "value" in arg:
        return arg["value"]
    if "unserializableValue" in arg:
        return _values.unserializable(arg["unserializableValue"])
    if arg.get("type") == "undefined":
        return None
    for key in ("description", "type"):
        if key in arg:
            return arg[key]
    return None


def _text(arg: dict[str, Any]) -> str:
    """As the page log shows it: primitives by value, objects by their description."""
    if "value" in arg:
        v = arg["value"]
        return v if isinstance(v, str) else json.dumps(v, ensure_ascii=False)
    for key in ("unserializableValue", "description", "type"):
        if key in arg:
            return str(arg[key])
    return ""


def _page_error(details: dict[str, Any]) -> Error:
    exception = details.get("exception") or {}
    text = exception.get("description") or details.get("text") or "Uncaught"
    if exception.get("subtype") != "error":
        return Error(text, "", text)
    first = text.split("\n", 1)[0].rstrip("\r")
    name, sep, message = first.partition(": ")
    return Error(message if sep else "", name, text)


class Frame:
    """A frame that navigated: ``url``, ``name``, ``id`` and ``parent_id`` (``None`` for the
    main frame)."""

    __slots__ = ("url", "name", "id", "parent_id")

    def __init__(self, frame: dict[str, Any]) -> None:
        self.url: str = frame.get("url", "") + frame.get("urlFragment", "")
        self.name: str = frame.get("name", "")
        self.id: str = frame.get("id", "")
        self.parent_id: Optional[str] = frame.get("parentId")

    def __repr__(self) -> str:
        return f"<Frame {self.url}>"


class Worker:
    """A dedicated worker the page started: ``url``, and ``await evaluate(expression,
    arg=None)`` in its global scope (values as the page's ``evaluate`` carries them). Its
    console calls and uncaught errors are the page's ``"console"`` and ``"pageerror"``
    events."""

    __slots__ = ("_page", "_session", "url")

    def __init__(self, page: Any, url: str, session: str) -> None:
        self._page = page
        self._session = session
        self.url: str = url

    async def evaluate(self, expression: str, arg: Any = None) -> Any:
        return await self._page._worker_evaluate(self._session, expression, arg)

    def __repr__(self) -> str:
        return f"<Worker {self.url}>"


def known_worker(page: Any, target_id: str, url: str, session: str) -> Worker:
    """The page's one ``Worker`` object for the worker target ``target_id``."""
    known: dict[str, Worker] = page.__dict__.setdefault("_worker_objects", {})
    worker = known.get(target_id)
    if worker is None or worker._session != session:
        worker = known[target_id] = Worker(page, url, session)
    return worker


class Dialog:
    """An alert, confirm, prompt or beforeunload dialog that waits for an answer: ``type``,
    ``message``, ``default_value``; answer with ``await accept(prompt_text=None)`` or
    ``await dismiss()``."""

    __slots__ = ("type", "message", "default_value", "_page", "_session", "_answered")

    def __init__(self, page: Any, params: dict[str, Any], session: Optional[str]) -> None:
        self.type: str = params.get("type", "alert")
        self.message: str = params.get("message", "")
        self.default_value: str = params.get("defaultPrompt", "")
        self._page = page
        self._session = session
        self._answered = False

    async def accept(self, prompt_text: Optional[str] = None) -> None:
        params: dict[str, Any] = {"accept": True}
        if prompt_text is not None:
            params["promptText"] = prompt_text
        await self._answer(params)

    async def dismiss(self) -> None:
        await self._answer({"accept": False})

    async def _answer(self, params: dict[str, Any]) -> None:
        if self._answered:
            raise Error("dialog is already handled")
        self._answered = True
        await self._page._send("Page.handleJavaScriptDialog", params, session=self._session)

    def __repr__(self) -> str:
        return f"<Dialog {self.type} {self.message!r}>"


class FileChooser:
    """A file chooser the page opened (a click on an ``<input type=file>``, or its
    ``showPicker()``), held open for :meth:`set_files` while someone listens for
    ``"filechooser"`` (:meth:`Page.expect_file_chooser`)."""

    __slots__ = ("_page", "_backend_node", "_multiple", "_session")

    def __init__(self, page: Any, params: dict[str, Any], session: Optional[str]) -> None:
        self._page = page
        self._backend_node: int = params.get("backendNodeId", 0)
        self._multiple = params.get("mode") == "selectMultiple"
        self._session = session

    @property
    def page(self) -> Page:
        """The page that opened the chooser."""
        return self._page  # type: ignore[no-any-return]

    def is_multiple(self) -> bool:
        """Whether the input takes several files."""
        return self._multiple

    async def set_files(self, files: Any, *, timeout: Optional[float] = None) -> None:
        """Gives the input ``files`` as :meth:`Locator.set_input_files` does: paths, or dicts
        with ``name``, ``mime_type`` and ``buffer``, or a list of these; the page sees input and
        change. ``timeout`` is accepted for symmetry; the files are set at once."""
        del timeout
        items = list(files) if isinstance(files, (list, tuple)) else [files]
        if len(items) > 1 and not self._multiple:
            raise Error(f"the file input takes one file, not {len(items)}")
        if items and all(isinstance(f, (str, os.PathLike)) for f in items):
            paths = [os.path.abspath(os.fspath(f)) for f in items]
            for path in paths:
                if not os.path.isfile(path):
                    raise Error(f"no such file: {path}")
            await self._page._send("DOM.setFileInputFiles",
                                  {"files": paths, "backendNodeId": self._backend_node},
                                  session=self._session)
            return
        payloads: list[tuple[str, str, bytes]] = []
        for f in items:
            if isinstance(f, (str, os.PathLike)):
                path = os.fspath(f)
                with open(path, "rb") as handle:
                    data = handle.read()
                kind = mimetypes.guess_type(path)[0] or ""
                payloads.append((os.path.basename(path), kind, data))
            else:
                payloads.append((f["name"], f.get("mime_type", ""), bytes(f["buffer"])))
        node = await self._page._send("DOM.resolveNode", {"backendNodeId": self._backend_node},
                                     session=self._session)
        object_id = node["object"]["objectId"]
        encoded = [{"name": name, "type": kind, "data": base64.b64encode(data).decode()}
                   for name, kind, data in payloads]
        try:
            await self._page._send("Runtime.callFunctionOn", {
                "objectId": object_id,
                "functionDeclaration": _SET_FILES,
                "arguments": [{"value": encoded}],
            }, session=self._session)
        finally:
            await self._page._send("Runtime.releaseObject", {"objectId": object_id},
                                  session=self._session)

    def __repr__(self) -> str:
        return f"<FileChooser multiple={self._multiple}>"


# Files made from their bytes, given to the input as a drop would, then input and change.
_SET_FILES = """function(files) {
  const dt = new DataTransfer();
  for (const f of files) {
    const bytes = Uint8Array.from(atob(f.data), (c) => c.charCodeAt(0));
    dt.items.add(new File([bytes], f.name, { type: f.type }));
  }
  this.files = dt.files;
  this.dispatchEvent(new Event('input', { bubbles: true, composed: true }));
  this.dispatchEvent(new Event('change', { bubbles: true }));
}"""


# ---- listeners --------------------------------------------------------------------------------


class Events:
    """The listeners of one page and the task that feeds them."""

    def __init__(self, page: Any) -> None:
        self._page = page
        self._listeners: dict[str, list[tuple[Callable[..., Any], bool]]] = {}
        self._pump: Optional[asyncio.Task[None]] = None
        self._downloads: Optional[asyncio.Task[None]] = None
        self._requests: dict[str, Request] = {}
        self._running: set[asyncio.Task[Any]] = set()
        self._own_session: Optional[str] = None
        self._own_target: Optional[str] = None
        self._closed = False
        self._streams: list[Any] = []  # the ordered streams, for `detach`
        self._chooser_switch: Optional[asyncio.Task[None]] = None

    def add(self, event: str, callback: Callable[..., Any], once: bool) -> None:
        if event not in _SOURCES:
            raise ValueError(f"unknown event {event!r}; events are: {', '.join(EVENTS)}")
        if not callable(callback):
            raise TypeError(f"callback must be callable, not {type(callback).__name__}")
        loop = asyncio.get_running_loop()
        if self._pump is None and not self._closed:
            self._own_session = self._page._session_id()
            self._own_target = self._page._target_id()
            # Ordered: a call of the page returns only after this task has dispatched every
            # event that came before the call's answer.
            stream = self._page._events(_ALL_SOURCES, ordered=True)
            self._streams.append(stream)
            self._pump = loop.create_task(self._serve(stream))
        if event == "dialog" and not self._listeners.get("dialog"):
            self._page._take_dialogs(True)
        if event == "filechooser" and not self._listeners.get("filechooser"):
            self._chooser_switch = loop.create_task(self._intercept_choosers(True))
        if event == "download" and (self._downloads is None or self._downloads.done()):
            # Subscribed now, so no download that finishes from here on is missed; a stream of
            # its own, so `wait_for_download` still gets every download too.
            downloads = self._page._downloads(ordered=True)
            self._streams.append(downloads)
            self._downloads = loop.create_task(self._serve_downloads(downloads))
        self._listeners.setdefault(event, []).append((callback, once))

    async def _intercept_choosers(self, on: bool) -> None:
        """File choosers are held for the page's listeners only while there are some; otherwise
        the page's own (headless: none) handling stands."""
        try:
            await self._page._send("Page.setInterceptFileChooserDialog", {"enabled": on})
        except Error:
            pass  # the page closed

    async def choosers_held(self) -> None:
        """Waits until file choosers are held for the listeners added so far."""
        if self._chooser_switch is not None:
            await asyncio.shield(self._chooser_switch)

    def detach(self) -> None:
        """The page's calls stop waiting for these listeners: for a page whose listeners' loop
        no longer runs (a test's loop, between tests), so that it can still be used and closed
        from another."""
        for stream in self._streams:
            stream.detach()
        self._streams.clear()

    async def finished(self) -> None:
        """Waits (briefly) for the event task to see the page's stream end."""
        await _wind_down(self._pump)

    def remove(self, event: str, callback: Callable[..., Any]) -> None:
        entries = self._listeners.get(event, [])
        for i, (cb, _) in enumerate(entries):
            if cb == callback:
                del entries[i]
                break
        self._after_removal(event)

    def _after_removal(self, event: str) -> None:
        if self._listeners.get(event):
            return
        if event == "dialog" and not self._closed:
            try:
                self._page._take_dialogs(False)
            except Error:
                pass  # the page closed
        if event == "filechooser" and not self._closed:
            task = asyncio.ensure_future(self._intercept_choosers(False))
            self._running.add(task)
            task.add_done_callback(self._running.discard)
        if event == "download" and self._downloads is not None:
            self._downloads.cancel()
            self._downloads = None

    def emit(self, event: str, *args: Any) -> None:
        entries = self._listeners.get(event)
        if not entries:
            return
        for callback, once in list(entries):
            if once:
                try:
                    entries.remove((callback, once))
                except ValueError:
                    continue  # already removed
            self._call(callback, args)
        if not entries:
            self._after_removal(event)

    def _call(self, callback: Callable[..., Any], args: tuple[Any, ...]) -> None:
        try:
            result = callback(*args)
        except Exception:
            _log.exception("%r listener raised", callback)
            return
        if inspect.isawaitable(result):
            task = asyncio.ensure_future(result)
            self._running.add(task)
            task.add_done_callback(self._finished)

    def _finished(self, task: asyncio.Task[Any]) -> None:
        self._running.discard(task)
        if not task.cancelled() and task.exception() is not None:
            _log.error("listener raised", exc_info=task.exception())

    async def _serve(self, stream: Any) -> None:
        while True:
            try:
                event = await stream.next()
            except Error:
                event = None
            if event is None:
                break
            try:
                if event[0] == "Runtime.consoleAPICalled":
                    await self._resolve_args(event[1], event[2])
                self._dispatch(*event)
            except Exception:
                _log.exception("page event %s could not be delivered", event[0])
        self._closed = True
        for request in self._requests.values():
            request._end()  # a body asked for now fails with the page's own error
        self.emit("close", self._page)

    async def _serve_downloads(self, stream: Any) -> None:
        while True:
            try:
                download = await stream.next()
            except Error:
                return
            if download is None:
                return  # the page closed
            self.emit("download", download)

    async def _resolve_args(self, params: dict[str, Any], session: Optional[str]) -> None:
        """Gives the console's object arguments their JSON values, where they have one, and only
        while someone listens for console messages."""
        if self._listeners.get("console"):
            await resolve_args(self._page, params, session)

    def _dispatch(self, method: str, params: dict[str, Any], session: Optional[str]) -> None:
        own = session == self._own_session
        if method == "Runtime.consoleAPICalled":
            self.emit("console", ConsoleMessage(self._page, params))
        elif method == "Page.fileChooserOpened":
            self.emit("filechooser", FileChooser(self._page, params, session))
        elif method == "Runtime.exceptionThrown":
            self.emit("pageerror", _page_error(params.get("exceptionDetails") or {}))
        elif method == "Network.requestWillBeSent":
            self._request(params, session)
        elif method == "Network.responseReceived":
            request = self._requests.get(params.get("requestId", ""))
            if request is not None:
                request.response = Response(self._page, params.get("response", {}), request,
                                            session)
                self.emit("response", request.response)
        elif method == "Network.loadingFinished":
            request = self._requests.pop(params.get("requestId", ""), None)
            if request is not None:
                request._end()
                self.emit("requestfinished", request)
        elif method == "Network.loadingFailed":
            request = self._requests.pop(params.get("requestId", ""), None)
            if request is not None:
                request.failure = params.get("errorText", "failed")
                request._end()
                self.emit("requestfailed", request)
        elif method == "Target.attachedToTarget":
            info = params.get("targetInfo", {})
            if info.get("type") == "worker" and own:
                self.emit("worker", known_worker(self._page, info.get("targetId", ""),
                                                 info.get("url", ""), params.get("sessionId", "")))
            elif info.get("type") == "page" and info.get("openerId") == self._own_target:
                if self._listeners.get("popup"):
                    lease = self._page._popup(info.get("targetId", ""), params.get("sessionId", ""))
                    popup = type(self._page)(lease)
                    self._page._adopt(popup)
                    self.emit("popup", popup)
        elif method == "Page.javascriptDialogOpening":
            self.emit("dialog", Dialog(self._page, params, session))
        elif method == "Page.loadEventFired":
            if own:
                self.emit("load", self._page)
        elif method == "Page.domContentEventFired":
            if own:
                self.emit("domcontentloaded", self._page)
        elif method == "Page.frameNavigated":
            if own or params.get("frame", {}).get("parentId") is not None:
                self.emit("framenavigated", Frame(params.get("frame", {})))

    def _request(self, params: dict[str, Any], session: Optional[str]) -> None:
        request_id = params.get("requestId", "")
        previous = self._requests.get(request_id)
        redirect = params.get("redirectResponse")
        request = Request(params, session)
        if previous is not None and redirect is not None:
            # The same id goes on after a redirect: the old request ends with its response.
            previous.response = Response(self._page, redirect, previous, session)
            self.emit("response", previous.response)
            previous._end()
            self.emit("requestfinished", previous)
            request.redirected_from = previous
            previous.redirected_to = request
        self._requests[request_id] = request
        self.emit("request", request)


async def _wind_down(task: Optional[asyncio.Task[Any]]) -> None:
    if task is None or task.done():
        return
    if task.get_loop() is not asyncio.get_running_loop():
        return  # closed from another loop: the task ends on its own loop when that runs
    done, _ = await asyncio.wait({task}, timeout=5)
    if not done:
        task.cancel()


# ---- waiting for one event --------------------------------------------------------------------


# What an awaited event gives: a Page for "popup", a Response for "response", ...
_EventT = TypeVar("_EventT")


class EventInfo(Generic[_EventT]):
    """What ``async with page.expect_…() as info`` binds: ``await info.value`` is the event's
    value once it came."""

    __slots__ = ("_future",)

    def __init__(self, future: asyncio.Future[_EventT]) -> None:
        self._future = future

    @property
    def value(self) -> asyncio.Future[_EventT]:
        return self._future

    def is_done(self) -> bool:
        return self._future.done()


class ExpectEvent(Generic[_EventT]):
    """Waits, from entering the block, for the first ``event`` whose value passes ``predicate``;
    leaving the block waits for it (up to ``timeout`` ms; 0: no limit) unless the block raised."""

    def __init__(self, events: Events, event: str, predicate: Optional[Callable[[Any], bool]],
                 timeout: Optional[float]) -> None:
        self._events = events
        self._event = event
        self._predicate = predicate
        self._timeout = 30_000.0 if timeout is None else float(timeout)
        self._future: Optional[asyncio.Future[_EventT]] = None

    async def __aenter__(self) -> EventInfo[_EventT]:
        loop = asyncio.get_running_loop()
        self._future = loop.create_future()
        self._events.add(self._event, self._listener, False)
        if self._event != "close":
            self._events.add("close", self._on_close, False)
        return EventInfo(self._future)

    def _listener(self, *args: Any) -> None:
        value: Any = args[0] if args else None
        if self._future is None or self._future.done():
            return
        try:
            if self._predicate is not None and not self._predicate(value):
                return
        except Exception as e:
            self._future.set_exception(e)
            return
        self._future.set_result(value)

    def _on_close(self, page: Any) -> None:
        if self._future is not None and not self._future.done():
            self._future.set_exception(Error(f"page closed while waiting for event {self._event!r}"))

    def _stop(self) -> None:
        self._events.remove(self._event, self._listener)
        if self._event != "close":
            self._events.remove("close", self._on_close)

    async def __aexit__(self, exc_type: Any, exc: Any, tb: Any) -> None:
        assert self._future is not None
        try:
            if exc_type is not None:
                self._future.cancel()
                return
            limit = None if self._timeout == 0 else self._timeout / 1000.0
            try:
                await asyncio.wait_for(asyncio.shield(self._future), limit)
            except asyncio.TimeoutError:
                from ._errors import TimeoutError as OurTimeout

                self._future.cancel()
                raise OurTimeout(
                    f"timeout after {int(self._timeout)}ms waiting for event {self._event!r}"
                ) from None
        finally:
            self._stop()


def url_predicate(url_or_predicate: Any, url_of: Callable[[Any], str]) -> Optional[Callable[[Any], bool]]:
    """A predicate on an event value from a URL glob, a compiled pattern, or a predicate on the
    value itself."""
    if url_or_predicate is None:
        return None
    if isinstance(url_or_predicate, str) or hasattr(url_or_predicate, "search"):
        matcher = URLMatcher(url_or_predicate)
        return lambda value: matcher(url_of(value))
    if callable(url_or_predicate):
        predicate: Callable[[Any], bool] = url_or_predicate
        return predicate
    raise TypeError("expected a URL glob, a compiled pattern or a callable")
