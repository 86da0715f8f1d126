"""Browser contexts with several pages: ``context = await engine.new_context(**options)``, then
``await context.new_page()`` as often as needed.

A context is one lease from the pool. The lease's own tab is the context's first page; each
further page is a tab opened in the same browser context, so every page shares the context's
cookies, storage, routes, init scripts, headers and exposed functions, which the browser keeps
per context and which go through the lease. What the browser keeps per tab (offline, touch, the
mobile flag, script and CSP switches, geolocation changes) is sent to every open page and to each
page as it comes, popups included.

Pool accounting: the lease holds one place in its browser for as long as the context is open; a
page beyond that takes a place of its own (waiting, like a lease, for one to free up), in the
context's own browser only, since a context never spreads over browsers.
"""

from __future__ import annotations

import asyncio
import inspect
import logging
import os
from types import TracebackType
from typing import TYPE_CHECKING, Any, Callable, Optional

from ._api_request import APIRequestContext
from ._errors import Error
from ._har import HarRecorder, route_from_har
from ._navigation import _ms
from ._events import ExpectEvent
from ._urls import URLMatch

if TYPE_CHECKING:
    from .async_api import Page

_log = logging.getLogger("tamberlind.events")

# Events a context gathers from its pages (each page's own events include its popups').
_FROM_PAGES = ("request", "response", "requestfinished", "requestfailed", "console", "dialog")
CONTEXT_EVENTS = ("page", "close") + _FROM_PAGES

# Options of a context that the browser keeps per tab, sent to each page as it comes.
TAB_OPTIONS = ("has_touch", "is_mobile", "java_script_enabled", "bypass_csp", "offline", "screen",
               "base_url", "ignore_https_errors")


class ContextEvents:
    """The listeners of one context: ``add``/``remove`` as a page's, fed by the context."""

    def __init__(self) -> None:
        self._listeners: dict[str, list[tuple[Callable[..., Any], bool]]] = {}
        self._running: set[asyncio.Future[Any]] = set()

    def add(self, event: str, callback: Callable[..., Any], once: bool) -> None:
        if event not in CONTEXT_EVENTS:
            raise ValueError(f"unknown event {event!r}; events are: {', '.join(CONTEXT_EVENTS)}")
        if not callable(callback):
            raise TypeError(f"callback must be callable, not {type(callback).__name__}")
        self._listeners.setdefault(event, []).append((callback, once))

    def remove(self, event: str, callback: Callable[..., Any]) -> None:
        entries = self._listeners.get(event, [])
        for i, (cb, _) in enumerate(entries):
            if cb == callback:
                del entries[i]
                break

    def has(self, event: str) -> bool:
        return bool(self._listeners.get(event))

    def emit(self, event: str, *args: Any) -> None:
        for callback, once in list(self._listeners.get(event, [])):
            if once:
                try:
                    self._listeners[event].remove((callback, once))
                except ValueError:
                    continue
            try:
                result = callback(*args)
            except Exception:
                _log.exception("%r listener raised", callback)
                continue
            if inspect.isawaitable(result):
                task = asyncio.ensure_future(result)
                self._running.add(task)
                task.add_done_callback(self._running.discard)


class BrowserContext:
    """A browser context leased from the pool, with any number of pages: from
    :meth:`Engine.new_context`, or ``page.context`` of any page. ``async with`` closes it.

    Closing it closes its pages and gives the lease back. Pages of one context share cookies,
    storage, routes, init scripts, extra headers and exposed functions: setting any of these on
    one page of the context (``page.route``, ...) sets it for the whole context, as the browser
    keeps them per context.
    """

    def __init__(self, owner: Page, options: dict[str, Any], owner_shown: bool) -> None:
        # The lease's page, which owns the context: its close gives the lease back. With
        # `owner_shown` it is itself one of the context's pages (a page from `new_page`);
        # otherwise it stays hidden and the first `new_page` gets a page on its tab.
        self._owner = owner
        self._owner_tab_free = not owner_shown
        self._pages: list[Page] = [owner] if owner_shown else []
        # Whether the place the lease holds in its browser is held by no open page: the next
        # page opened takes it instead of a place of its own.
        self._place_free = False
        self._options = {k: options[k] for k in TAB_OPTIONS if options.get(k) is not None}
        self._viewport = options.get("viewport")
        self._scale = options.get("device_scale_factor")
        self._geolocation: Any = options.get("geolocation")
        self._timeouts: list[Optional[float]] = [None, None]  # every call, navigations
        self._events = ContextEvents()
        self._forwarding: set[str] = set()
        self._dialogs_taken = False
        self._closed = False
        self._closing: Optional[asyncio.Future[None]] = None
        self._har: Optional[HarRecorder] = None
        if options.get("record_har_path") is not None:
            self._record_har(options["record_har_path"])
        owner.__dict__["_context"] = self
        if owner_shown:
            self._watch(owner, top=True)

    # ---- pages

    @property
    def pages(self) -> list[Page]:
        """The context's open pages, popups included, in the order they came."""
        return [p for p in self._pages if not p.is_closed()]

    @property
    def request(self) -> APIRequestContext:
        """Makes HTTP requests with the context's cookies (``get``, ``post``, ``put``,
        ``patch``, ``delete``, ``head``, ``fetch``); see :class:`APIRequestContext`."""
        client = self.__dict__.get("_request")
        if client is None:
            client = self.__dict__["_request"] = APIRequestContext(self)
        return client

    @property
    def base_url(self) -> Optional[str]:
        url: Optional[str] = self._options.get("base_url")
        return url

    async def new_page(self, *, timeout: Optional[float] = None) -> Page:
        """A new page (tab) in this context. A page beyond the context's first takes a place in
        the pool's page limit, waiting up to ``timeout`` milliseconds (the engine's
        ``acquire_timeout`` when not given) for one to free up in the context's browser;
        :class:`TimeoutError` when none does."""
        if self._closed:
            raise Error("browser context closed")
        owner = self._owner
        if self._owner_tab_free:
            self._owner_tab_free = False
            page = type(owner)(owner._popup(owner._target_id(), owner._session_id()))
            page.__dict__["_holds_place"] = True
        else:
            counted = not self._place_free
            self._place_free = False
            try:
                page = type(owner)(await owner._open_page(counted, timeout=timeout))
            except BaseException:
                self._place_free = self._place_free or not counted
                raise
            page.__dict__["_holds_place"] = not counted
        page.__dict__["_context"] = self
        self._pages.append(page)
        await self._prepare(page, top=True)
        self._events.emit("page", page)
        return page

    def _joined(self, popup: Page, opener: Page) -> None:
        """A popup one of the context's pages opened: a page of the context from now on."""
        popup.__dict__["_context"] = self
        popup.__dict__["_opener"] = opener
        self._pages.append(popup)
        task = asyncio.ensure_future(self._prepare(popup, top=False))
        task.add_done_callback(_logged)
        self._events.emit("page", popup)

    def _page_closed(self, page: Page) -> None:
        if page.__dict__.pop("_holds_place", False):
            self._place_free = True

    async def _prepare(self, page: Page, top: bool) -> None:
        page._apply_timeouts()
        if self._viewport is not None:
            page.__dict__["_viewport"] = _size(self._viewport)
        self._watch(page, top)
        if top and self._owner.__dict__.get("_bindings_state") is not None:
            self._owner._bindings().listen(page)
        for command, params in self._tab_commands():
            await page._send(command, params)
        if "geolocation" in self.__dict__.get("_changed", ()):
            await page._send("Emulation.setGeolocationOverride", _geo(self._geolocation))

    def _watch(self, page: Page, top: bool) -> None:
        """Follows the page's popups (so that they join), and its events for the context's
        listeners. Only pages the context opened feed those: a popup's events reach its
        opener's listeners already."""
        page._events_hub().add("popup", _joins, False)
        if top:
            for event in self._forwarding:
                self._forward(page, event)

    def _tab_commands(self) -> list[tuple[str, dict[str, Any]]]:
        o = self._options
        commands: list[tuple[str, dict[str, Any]]] = []
        if o.get("is_mobile") or o.get("screen"):
            width, height = (self._viewport_size() or {"width": 1280, "height": 720}).values()
            metrics: dict[str, Any] = {"width": width, "height": height,
                                       "deviceScaleFactor": self._scale or 0,
                                       "mobile": bool(o.get("is_mobile"))}
            if o.get("screen"):
                screen = _size(o["screen"])
                metrics["screenWidth"] = screen["width"]
                metrics["screenHeight"] = screen["height"]
            commands.append(("Emulation.setDeviceMetricsOverride", metrics))
        if o.get("has_touch"):
            commands.append(("Emulation.setTouchEmulationEnabled",
                             {"enabled": True, "maxTouchPoints": 5}))
        if o.get("java_script_enabled") is False:
            commands.append(("Emulation.setScriptExecutionDisabled", {"value": True}))
        if o.get("bypass_csp"):
            commands.append(("Page.setBypassCSP", {"enabled": True}))
        if o.get("offline"):
            commands.append(("Network.emulateNetworkConditions", _offline(True)))
        if o.get("ignore_https_errors"):
            commands.append(("Security.setIgnoreCertificateErrors", {"ignore": True}))
        return commands

    def _viewport_size(self) -> Optional[dict[str, int]]:
        return None if self._viewport is None else _size(self._viewport)

    # ---- events

    def on(self, event: str, callback: Callable[..., Any]) -> None:
        """Calls ``callback`` for every ``event`` of the context from now on: ``"page"`` (a new
        page or popup), ``"close"`` (the context), and, from every page of the context,
        ``"request"``, ``"response"``, ``"requestfinished"``, ``"requestfailed"``,
        ``"console"`` and ``"dialog"`` (a dialog waits for a listener of the context or its
        page to answer it)."""
        self._events.add(event, callback, False)
        self._start_forwarding(event)

    def once(self, event: str, callback: Callable[..., Any]) -> None:
        """:meth:`on`, for the next ``event`` only."""
        self._events.add(event, callback, True)
        self._start_forwarding(event)

    def remove_listener(self, event: str, callback: Callable[..., Any]) -> None:
        """Stops calling ``callback`` for ``event``."""
        self._events.remove(event, callback)

    def expect_event(self, event: str, predicate: Optional[Callable[[Any], bool]] = None,
                     timeout: Optional[float] = None) -> ExpectEvent[Any]:
        """``async with context.expect_event("page") as info: ...`` then ``await info.value``,
        as :meth:`Page.expect_event`."""
        self._start_forwarding(event)
        return ExpectEvent(self._events, event, predicate, self._wait_limit(timeout))  # type: ignore[arg-type]

    def expect_page(self, predicate: Optional[Callable[[Page], bool]] = None,
                    timeout: Optional[float] = None) -> ExpectEvent[Page]:
        """:meth:`expect_event` for the next page of the context (a new page or a popup)."""
        return self.expect_event("page", predicate, timeout)

    def expect_console_message(self, predicate: Optional[Callable[[Any], bool]] = None,
                               timeout: Optional[float] = None) -> ExpectEvent[Any]:
        """:meth:`expect_event` for a console message of any page of the context."""
        return self.expect_event("console", predicate, timeout)

    async def wait_for_event(self, event: str, predicate: Optional[Callable[[Any], bool]] = None,
                             timeout: Optional[float] = None) -> Any:
        """The next ``event`` of the context that ``predicate`` accepts."""
        async with self.expect_event(event, predicate, timeout) as info:
            pass
        return await info.value

    def _start_forwarding(self, event: str) -> None:
        if event not in _FROM_PAGES or event in self._forwarding:
            return
        self._forwarding.add(event)
        for page in self.pages:
            if "_opener" not in page.__dict__:
                self._forward(page, event)

    def _forward(self, page: Page, event: str) -> None:
        if event == "dialog":
            self._dialogs_taken = True
            page._events_hub().add("dialog", self._on_dialog, False)
            return
        page._events_hub().add(event, lambda *a: self._events.emit(event, *a), False)

    def _take_dialogs(self) -> None:
        """Dialogs wait for an answer on every page of the context as soon as one page (or the
        context) listens for them, since the browser decides that per context: a dialog no
        listener answers is dismissed here, as the browser would have."""
        if not self._dialogs_taken:
            self._start_forwarding("dialog")

    def _on_dialog(self, dialog: Any) -> None:
        page = dialog._page
        if self._events.has("dialog"):
            self._events.emit("dialog", dialog)
            return
        own = page._events_hub()._listeners.get("dialog", []) if page is not None else []
        if len(own) <= 1:
            task = asyncio.ensure_future(dialog.dismiss())
            task.add_done_callback(_logged)

    # ---- timeouts

    def set_default_timeout(self, timeout: float) -> None:
        """The time limit in milliseconds (0: none) of every call of the context's pages that
        gives no ``timeout`` of its own, unless the page sets its own."""
        self._timeouts[0] = _ms(timeout)
        for page in self.pages:
            page._apply_timeouts()

    def set_default_navigation_timeout(self, timeout: float) -> None:
        """The time limit in milliseconds (0: none) of the navigations of the context's pages,
        over :meth:`set_default_timeout`, unless the page sets its own."""
        self._timeouts[1] = _ms(timeout)
        for page in self.pages:
            page._apply_timeouts()

    def _wait_limit(self, timeout: Optional[float]) -> Optional[float]:
        return timeout if timeout is not None else self._timeouts[0]

    # ---- what the browser keeps per context

    async def cookies(self, urls: str | list[str] | None = None) -> list[dict[str, Any]]:
        """The context's cookies, or those sent to one of ``urls``; as :meth:`Page.cookies`."""
        return await self._owner.cookies(urls)

    async def add_cookies(self, cookies: list[dict[str, Any]]) -> None:
        """Adds cookies to the context; as :meth:`Page.add_cookies`."""
        await self._owner.add_cookies(cookies)

    async def clear_cookies(self, name: Optional[str] = None, domain: Optional[str] = None,
                            path: Optional[str] = None) -> None:
        """Removes the context's cookies, or those with the given ``name``, ``domain`` and
        ``path``."""
        await self._owner.clear_cookies(name=name, domain=domain, path=path)

    async def storage_state(self, *, path: str | os.PathLike[str] | None = None) -> dict[str, Any]:
        """The context's cookies and the localStorage of its open pages' origins, in the form
        ``new_context(storage_state=...)`` takes; also saved as JSON to ``path`` when given."""
        import json

        pages = [p for p in self.pages if "_opener" not in p.__dict__] or self.pages
        state: dict[str, Any] = {"cookies": [], "origins": []}
        seen: set[str] = set()
        for page in pages:
            part = await page.storage_state()
            state["cookies"] = part.get("cookies", [])
            for origin in part.get("origins", []):
                if origin.get("origin") not in seen:
                    seen.add(origin.get("origin"))
                    state["origins"].append(origin)
        if not pages:
            state["cookies"] = (await self._owner.storage_state()).get("cookies", [])
        if path is not None:
            with open(path, "w", encoding="utf-8") as f:
                json.dump(state, f, indent=2)
            os.chmod(path, 0o600)
        return state

    async def add_init_script(self, script: Optional[str] = None, *,
                              path: str | os.PathLike[str] | None = None) -> None:
        """Runs ``script`` (or the file at ``path``) first in every new document of every page
        of the context."""
        await self._owner.add_init_script(script, path=path)

    async def expose_function(self, name: str, callback: Callable[..., Any]) -> None:
        """Makes ``window[name](...)`` call ``callback`` in every page of the context; as
        :meth:`Page.expose_function`."""
        await self._owner.expose_function(name, callback)
        bindings = self._owner._bindings()
        for page in self.pages:
            if "_opener" not in page.__dict__:
                bindings.listen(page)

    async def set_extra_http_headers(self, headers: dict[str, str]) -> None:
        """Headers every request of the context carries from now on."""
        await self._owner.set_extra_http_headers(headers)

    async def grant_permissions(self, permissions: list[str], *,
                                origin: Optional[str] = None) -> None:
        """Grants ``permissions`` ("geolocation", "notifications", "clipboard-read", ...) to
        every origin of the context, or to ``origin`` only."""
        unknown = [p for p in permissions if p not in _PERMISSIONS]
        if unknown:
            raise Error(f"unknown permission {unknown[0]!r}")
        params: dict[str, Any] = {"permissions": sorted({_PERMISSIONS[p] for p in permissions})}
        if origin is not None:
            params["origin"] = origin
        await self._owner._send("Browser.grantPermissions", params, browser=True)

    async def clear_permissions(self) -> None:
        """Takes back every permission granted to the context."""
        await self._owner._send("Browser.resetPermissions", {}, browser=True)

    async def set_geolocation(self, geolocation: Optional[dict[str, float]]) -> None:
        """The position (``latitude``, ``longitude``, optional ``accuracy``) every page of the
        context reports from now on; ``None`` stops emulating one."""
        self._geolocation = geolocation
        self.__dict__.setdefault("_changed", set()).add("geolocation")
        params = _geo(geolocation)
        for page in self.pages:
            await page._send("Emulation.setGeolocationOverride", params)

    async def set_offline(self, offline: bool) -> None:
        """Takes every page of the context off the network (``True``) or back on it."""
        self._options["offline"] = bool(offline)
        for page in self.pages:
            await page._send("Network.emulateNetworkConditions", _offline(bool(offline)))

    async def route(self, url: URLMatch, handler: Callable[..., Any],
                    times: Optional[int] = None) -> None:
        """Routes the requests of every page of the context whose URL matches ``url`` to
        ``handler``; as :meth:`Page.route`. A context has one set of routes, which its pages'
        ``route`` and ``unroute`` change too."""
        await self._owner._router().route(url, handler, times)

    async def unroute(self, url: URLMatch, handler: Optional[Callable[..., Any]] = None) -> None:
        """Removes the context's routes registered with ``url`` (and ``handler``)."""
        await self._owner._router().unroute(url, handler)

    async def unroute_all(self, *, behavior: Optional[str] = None) -> None:
        """Removes every route of the context; ``behavior`` is accepted for compatibility: the
        requests already handed to a handler finish as that handler answers them."""
        await self._owner._router().unroute_all()

    async def route_from_har(self, har: str | os.PathLike[str], *, url: Optional[URLMatch] = None,
                             not_found: str = "abort", update: bool = False) -> None:
        """Answers the context's requests matching ``url`` (all when not given) from the HAR
        file ``har``: a request whose method, URL and body match a recorded one gets its
        response. Others are aborted (``not_found="abort"``) or go on to older routes and the
        network (``"fallback"``). With ``update=True``, the context's traffic is recorded to
        ``har`` instead, written when the context closes."""
        await route_from_har(self, har, url, not_found, update)

    def _record_har(self, path: str | os.PathLike[str]) -> None:
        if self._har is None:
            self._har = HarRecorder(path)
            self._events.add("requestfinished", self._har.finished, False)
            self._start_forwarding("requestfinished")

    # ---- the end

    async def close(self, *, reason: Optional[str] = None) -> None:
        """Closes every page of the context and gives the lease back; later calls on its pages
        raise :class:`Error`. Calling it again does nothing."""
        if self._closing is not None:
            await asyncio.shield(self._closing)
            return
        self._closing = asyncio.get_running_loop().create_future()
        self._closed = True
        try:
            if self._har is not None:
                await self._har.save()
            for page in reversed(self._pages):
                if page is not self._owner and not page.is_closed():
                    await page.close()
            await self._owner._close_lease()
        finally:
            self._closing.set_result(None)
        self._events.emit("close", self)

    def is_closed(self) -> bool:
        return self._closed

    async def __aenter__(self) -> BrowserContext:
        return self

    async def __aexit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                        tb: TracebackType | None) -> None:
        await self.close()

    def __repr__(self) -> str:
        return f"<BrowserContext pages={len(self.pages)}{' closed' if self._closed else ''}>"


def _joins(popup: Page) -> None:
    """The popup listener of a context's page: the popup joins its opener's context (the opener
    adopted it just before)."""


def _logged(task: asyncio.Future[Any]) -> None:
    if not task.cancelled() and task.exception() is not None:
        _log.debug("context page setup not applied: %s", task.exception())


def _size(value: Any) -> dict[str, int]:
    if isinstance(value, dict):
        return {"width": int(value["width"]), "height": int(value["height"])}
    width, height = value
    return {"width": int(width), "height": int(height)}


def _geo(geolocation: Any) -> dict[str, Any]:
    if geolocation is None:
        return {}
    if not isinstance(geolocation, dict):
        geolocation = dict(zip(("latitude", "longitude", "accuracy"), geolocation))
    return {"latitude": float(geolocation["latitude"]),
            "longitude": float(geolocation["longitude"]),
            "accuracy": float(geolocation.get("accuracy", 0))}


def _offline(offline: bool) -> dict[str, Any]:
    return {"offline": offline, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1}


# Permission names as pages know them, and the browser's names for them.
_PERMISSIONS = {
    "geolocation": "geolocation",
    "notifications": "notifications",
    "midi": "midi",
    "midi-sysex": "midiSysex",
    "camera": "videoCapture",
    "microphone": "audioCapture",
    "clipboard-read": "clipboardReadWrite",
    "clipboard-write": "clipboardSanitizedWrite",
    "idle-detection": "idleDetection",
    "local-fonts": "localFonts",
    "storage-access": "storageAccess",
    "payment-handler": "paymentHandler",
    "background-sync": "backgroundSync",
    "accelerometer": "sensors",
    "gyroscope": "sensors",
    "magnetometer": "sensors",
    "ambient-light-sensor": "sensors",
}
