"""The asyncio API: an engine that leases pages, and pages that close themselves.

    from tamberlind.async_api import Engine

    async with await Engine.launch() as engine:
        async with await engine.new_page(viewport={"width": 800, "height": 600}) as page:
            await page.goto("https://example.com")
            print(await page.title())

Everything here is a thin layer over ``tamberlind._native``: the work happens in the engine's own
threads and results come back on the calling event loop. Failures are :class:`Error`, time-outs
:class:`TimeoutError` (also the built-in ``TimeoutError``).
"""

from __future__ import annotations

import asyncio
import os
import re
import sys
from types import TracebackType
from typing import (
    TYPE_CHECKING,
    Any,
    AsyncIterable,
    Awaitable,
    Callable,
    Iterable,
    Literal,
    Mapping,
    TypedDict,
    TypeVar,
)

from . import _native
from ._errors import Error, TargetClosedError, TimeoutError
from ._expect import LocatorAssertions, PageAssertions, expect
from ._events import (
    ConsoleMessage,
    Dialog,
    Events,
    EventInfo,
    ExpectEvent,
    FileChooser,
    Frame,
    Request,
    Response,
    Worker,
    collected_message,
    known_worker,
    url_predicate,
)
from ._api_request import APIRequestContext, APIResponse
from ._bindings import Bindings
from ._har import route_from_har
from ._context import BrowserContext, _size
from ._cookies import _cookie_in, _cookie_matches, _cookie_out
from ._navigation import _ADD_TAG, ExpectNavigation, _ms
from ._devices import devices
from ._routes import Route, Router
from ._urls import URLMatch, URLMatcher
from ._runner import JobResult, JobRun
from ._stats import BrowserStats, EngineStats, LatencyStats, TotalStats

if TYPE_CHECKING:
    if sys.version_info >= (3, 11):
        from typing import Unpack
    else:
        from typing_extensions import Unpack

# pytest leaves the frames of this module out of a failing test's traceback.
__tracebackhide__ = True

__all__ = [
    "APIRequestContext",
    "APIResponse",
    "BrowserContext",
    "BrowserStats",
    "Clip",
    "ConsoleMessage",
    "Dialog",
    "Engine",
    "EngineStats",
    "Error",
    "EventInfo",
    "FileChooser",
    "Frame",
    "JobResult",
    "JobRun",
    "Keyboard",
    "LocatorAssertions",
    "LatencyStats",
    "Locator",
    "Modifier",
    "Mouse",
    "MouseButton",
    "Page",
    "PageAssertions",
    "PageOptions",
    "Position",
    "Request",
    "ResourceType",
    "Response",
    "Route",
    "TargetClosedError",
    "TimeoutError",
    "TotalStats",
    "Worker",
    "devices",
    "expect",
]

Locator = _native.Locator
Keyboard = _native.Keyboard
Mouse = _native.Mouse

_EngineT = TypeVar("_EngineT", bound="Engine")
_ItemT = TypeVar("_ItemT")
_ValueT = TypeVar("_ValueT")

ResourceType = Literal["image", "font", "media", "stylesheet", "script"]


class PageOptions(TypedDict, total=False):
    """Options of :meth:`Engine.new_page`; each applies to that page's fresh context only.

    ``proxy``, ``geolocation`` and ``viewport`` also accept lists with the fields in the order
    shown. ``storage_state`` is a path to a JSON file (a ``str`` is always a path) or the state
    itself as a dict.
    """

    proxy: dict[str, str | None] | list[str | None] | None  # server, bypass, username, password
    user_agent: str | None
    locale: str | None
    timezone_id: str | None
    geolocation: dict[str, float] | list[float] | None  # latitude, longitude[, accuracy]
    permissions: list[str] | tuple[str, ...] | None
    viewport: dict[str, int] | list[int] | None  # width, height
    device_scale_factor: float | None
    color_scheme: Literal["light", "dark", "no-preference"] | None
    storage_state: str | os.PathLike[str] | dict[str, Any] | None
    # The request itself: its place in the queue, how long it may wait, what the page never loads
    # and the headers every request of the context carries.
    priority: int
    timeout: float | None
    blocked_resource_types: list[ResourceType] | tuple[ResourceType, ...] | None
    blocked_urls: list[str] | tuple[str, ...] | None
    extra_http_headers: dict[str, str] | None


class ContextOptions(PageOptions, total=False):
    """Options of :meth:`Engine.new_context`: :class:`PageOptions`, and those the browser keeps
    per tab."""

    is_mobile: bool | None
    has_touch: bool | None
    screen: dict[str, int] | None
    base_url: str | None
    java_script_enabled: bool | None
    bypass_csp: bool | None
    offline: bool | None
    record_har_path: str | os.PathLike[str] | None
    accept_downloads: bool | None
    ignore_https_errors: bool | None
    http_credentials: dict[str, str] | None  # username, password


_TAB_OPTIONS = frozenset(ContextOptions.__annotations__) - frozenset(PageOptions.__annotations__)


_T = TypeVar("_T", bound="_ClosedOnExit")


class _ClosedOnExit:
    """``async with`` support for a class that has an awaitable ``close`` of its own."""

    __slots__ = ()
    close: Callable[[], Awaitable[None]]  # declared only: the subclass's or base's is used

    async def __aenter__(self: _T) -> _T:
        return self

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        await self.close()


Modifier = Literal["Alt", "Control", "ControlOrMeta", "Meta", "Shift"]
WaitUntil = Literal["load", "domcontentloaded", "networkidle", "commit"]
MouseButton = Literal["left", "right", "middle", "back", "forward"]


class Position(TypedDict):
    """A point relative to an element's top-left corner, in CSS pixels."""

    x: float
    y: float


class _ChooserExpectation(ExpectEvent[FileChooser]):
    """Waits for a file chooser, which the page holds for us only once it was told to: the
    block is entered only after that."""

    async def __aenter__(self) -> EventInfo[FileChooser]:
        info = await super().__aenter__()
        await self._events.choosers_held()
        return info


# The extension's page has the bare operations; this one's replace several with richer
# signatures and results (`goto` returns the response), which type checkers call incompatible
# overrides (`# type: ignore[override]` below).
class Page(_ClosedOnExit, _native.Page):
    """A browser tab in a fresh browser context, from :meth:`Engine.new_page`.

    ``async with`` closes it; so does :meth:`close`, after which every operation raises
    :class:`Error` ("page closed").

    Element operations are the locator's: ``page.click(selector, ...)`` is
    ``page.locator(selector).click(...)``. Every operation that waits takes ``timeout`` in
    milliseconds (0: no limit) in place of the engine's own limit for that call.
    """

    # ---- navigation and waits

    async def goto(  # type: ignore[override]
        self,
        url: str,
        *,
        wait_until: WaitUntil | None = None,
        timeout: float | None = None,
    ) -> Response | None:
        """Loads ``url`` and waits until ``wait_until`` ("load" when not given), within
        ``timeout`` milliseconds (the engine's navigation limit, 30 s, when not given).

        Returns the main document's :class:`Response` once redirects are followed (a 404 or a
        500 is a response, not an error), or ``None`` when there was none: a navigation within
        the document (a fragment) or ``about:blank``. A script that replaces the document as it
        loads (``location.replace``) is followed too; the response is the last document's.
        """
        return self._response(
            await self._goto(self._full_url(url), wait_until=wait_until, timeout=timeout)
        )

    async def reload(
        self, *, wait_until: WaitUntil | None = None, timeout: float | None = None
    ) -> Response | None:
        """Reloads the page and waits as :meth:`goto` does; the new document's response."""
        return self._response(await self._reload(wait_until=wait_until, timeout=timeout))

    async def go_back(
        self, *, wait_until: WaitUntil | None = None, timeout: float | None = None
    ) -> Response | None:
        """Goes one entry back in the page's history and waits as :meth:`goto` does; the
        document's response, or ``None`` when there is no entry to go back to or the entry is in
        the same document (``history.pushState``, a fragment)."""
        return self._response(await self._go_back(wait_until=wait_until, timeout=timeout))

    async def go_forward(
        self, *, wait_until: WaitUntil | None = None, timeout: float | None = None
    ) -> Response | None:
        """Goes one entry forward in the page's history; as :meth:`go_back`."""
        return self._response(await self._go_forward(wait_until=wait_until, timeout=timeout))

    async def wait_for_url(
        self,
        url: URLMatch,
        *,
        wait_until: WaitUntil = "load",
        timeout: float | None = None,
    ) -> None:
        """Waits until the main frame's URL (:attr:`url`) matches ``url``, then until its
        document reached ``wait_until``; at once when both hold already.

        ``url`` is matched as :meth:`route` matches: a glob (``*`` within one path segment,
        ``**`` across segments, ``{a,b}`` either; ``?`` is literal, and a string without
        wildcards matches exactly), a compiled regular expression (searched for in the URL) or
        a predicate on the URL. ``timeout`` is in milliseconds for the whole wait (30 s by
        default; 0: no limit); running out raises :class:`TimeoutError`.
        """
        matcher = URLMatcher(url)
        limit = self._wait_limit(timeout, navigation=True)
        loop = asyncio.get_running_loop()
        start = loop.time()
        if not matcher(self.url):
            # Subscribed before the URL is looked at again, so no navigation after the look is
            # missed; every event only says "look again".
            stream = self._events(["Page.frameNavigated", "Page.navigatedWithinDocument"])

            async def until_matched() -> None:
                while not matcher(self.url):
                    if await stream.next() is None:
                        raise Error("page closed while waiting for URL")

            try:
                await asyncio.wait_for(until_matched(), None if limit == 0 else limit / 1000)
            except asyncio.TimeoutError:
                raise TimeoutError(
                    f"timed out waiting for URL {_shown_url(url)} after {int(limit)}ms"
                ) from None
        if wait_until == "commit":
            return
        left = 0.0 if limit == 0 else max(limit - (loop.time() - start) * 1000, 1.0)
        await self.wait_for_load_state(wait_until, timeout=left)

    def _response(self, record: Mapping[str, Any] | None) -> Response | None:
        if record is None:
            return None
        params = {
            "request": {"url": record["url"], "method": record["method"],
                        "headers": record["requestHeaders"]},
            "type": "Document",
            "requestId": record["requestId"],
            "frameId": self._target_id(),
        }
        request = Request(params, record["session"])
        # The document has loaded (or is loading) already: its body is asked for directly.
        request._end()
        response = Response(self, record, request, record["session"])
        request.response = response
        return response

    def click(  # type: ignore[override]
        self,
        selector: str,
        *,
        button: MouseButton = "left",
        click_count: int = 1,
        modifiers: list[Modifier] | None = None,
        position: Position | None = None,
        delay: float = 0,
        force: bool = False,
        timeout: float | None = None,
    ) -> Awaitable[None]:
        """Clicks the element once it is visible, enabled, still and not covered; see
        :meth:`tamberlind._native.Locator.click`."""
        return self._first_locator(selector).click(
            button=button,
            click_count=click_count,
            modifiers=modifiers,
            position=position,
            delay=delay,
            force=force,
            timeout=timeout,
        )

    def drag_and_drop(
        self,
        source: str,
        target: str,
        *,
        source_position: Position | None = None,
        target_position: Position | None = None,
        force: bool = False,
        timeout: float | None = None,
    ) -> Awaitable[None]:
        """Drags the element of ``source`` onto the element of ``target`` (both selectors of
        this page): ``page.locator(source).drag_to(page.locator(target), ...)``."""
        return self._first_locator(source).drag_to(
            self._first_locator(target),
            source_position=source_position,
            target_position=target_position,
            force=force,
            timeout=timeout,
        )

    def fill(  # type: ignore[override]
        self, selector: str, value: str, *, timeout: float | None = None
    ) -> Awaitable[None]:
        """Focuses the field, clears it and types ``value``."""
        return self._first_locator(selector).fill(value, timeout=timeout)

    def wait_for_selector(  # type: ignore[override]
        self,
        selector: str,
        *,
        state: Literal["visible", "attached", "detached", "hidden"] = "visible",
        timeout: float | None = None,
    ) -> Awaitable[None]:
        """Waits until the element is ``state``: "visible" (the default), "attached" (in the
        document), "detached" (nothing matches) or "hidden" (nothing matches, or the match is
        not visible)."""
        return self._first_locator(selector).wait_for(state=state, timeout=timeout)

    async def route(
        self, url: URLMatch, handler: Callable[..., Any], times: int | None = None
    ) -> None:
        """Sends the page's requests whose URL matches ``url`` to ``handler``.

        ``url`` is a glob (``*`` within one path segment, ``**`` across segments, ``{a,b}``
        either; ``?`` is literal), a compiled regular expression (searched for in the URL) or a
        predicate on the URL. ``handler`` (sync or async) is called with ``(route)`` or
        ``(route, request)``, as many parameters as it takes, and answers with
        ``route.fulfill``, ``route.continue_`` or ``route.abort``, or hands the request to the
        next matching handler with ``route.fallback()``. The newest matching handler runs
        first; a request that no handler answers goes on unchanged. ``times`` limits how many
        requests the handler is called for. A handler that raises fails its request (the
        exception is logged on ``tamberlind.routes``).
        """
        await self._router().route(url, handler, times)

    async def unroute(self, url: URLMatch, handler: Callable[..., Any] | None = None) -> None:
        """Removes the routes registered with this ``url`` (and ``handler``, when given)."""
        await self._router().unroute(url, handler)

    # ---- events

    @property
    def workers(self) -> list[Worker]:
        """The dedicated workers the page (or a frame of it) runs now, one :class:`Worker`
        object each for its life; none once the page closed."""
        try:
            current = self._workers()
        except Error:
            return []
        known: dict[str, Worker] = self.__dict__.setdefault("_worker_objects", {})
        for gone in set(known) - {target for target, _, _ in current}:
            del known[gone]
        return [known_worker(self, target, url, session) for target, url, session in current]

    def on(self, event: str, callback: Callable[..., Any]) -> None:
        """Calls ``callback`` (sync or async) for every ``event`` of the page from now on.

        Events and what the callback gets: ``"console"`` (a :class:`ConsoleMessage`),
        ``"pageerror"`` (an :class:`Error`), ``"request"``, ``"requestfinished"``,
        ``"requestfailed"`` (a :class:`Request`), ``"response"`` (a :class:`Response`),
        ``"popup"`` (a :class:`Page` this page opened, in the same context and closed with it),
        ``"dialog"`` (a :class:`Dialog`, which waits until a listener accepts or dismisses it;
        with no ``"dialog"`` listener, dialogs are dismissed at once), ``"download"`` (a
        download, as :meth:`wait_for_download` gives), ``"load"``, ``"domcontentloaded"``
        and ``"close"`` (the page), ``"framenavigated"`` (a :class:`Frame`), ``"worker"`` (a
        :class:`Worker` the page started). Events of the
        page's out-of-process frames and popups are included. A callback that raises is logged
        on ``tamberlind.events``.
        """
        self._events_hub().add(event, callback, False)
        self._dialogs_to_context(event)

    def _dialogs_to_context(self, event: str) -> None:
        # The browser holds dialogs for an answer per context, not per tab.
        context = self.__dict__.get("_context")
        if event == "dialog" and context is not None:
            context._take_dialogs()

    def once(self, event: str, callback: Callable[..., Any]) -> None:
        """:meth:`on`, for the next ``event`` only."""
        self._events_hub().add(event, callback, True)
        self._dialogs_to_context(event)

    def remove_listener(self, event: str, callback: Callable[..., Any]) -> None:
        """Stops calling ``callback`` for ``event``."""
        self._events_hub().remove(event, callback)

    def expect_event(
        self, event: str, predicate: Callable[[Any], bool] | None = None, timeout: float | None = None
    ) -> ExpectEvent[Any]:
        """``async with page.expect_event("load") as info: ...`` then ``await info.value``: the
        first ``event`` from entering the block on whose value ``predicate`` is true. Leaving
        the block waits for it, up to ``timeout`` ms (30 s by default; 0: no limit), and raises
        :class:`TimeoutError` when it did not come."""
        return ExpectEvent(self._events_hub(), event, predicate, self._wait_limit(timeout))

    def expect_request(
        self,
        url_or_predicate: str | re.Pattern[str] | Callable[[Request], bool] | None = None,
        timeout: float | None = None,
    ) -> ExpectEvent[Request]:
        """:meth:`expect_event` for a request whose URL matches a glob or compiled pattern, or
        that a predicate on the :class:`Request` accepts."""
        return self.expect_event("request", url_predicate(url_or_predicate, _url_of), timeout)

    def expect_response(
        self,
        url_or_predicate: str | re.Pattern[str] | Callable[[Response], bool] | None = None,
        timeout: float | None = None,
    ) -> ExpectEvent[Response]:
        """:meth:`expect_event` for a response whose URL matches a glob or compiled pattern, or
        that a predicate on the :class:`Response` accepts."""
        return self.expect_event("response", url_predicate(url_or_predicate, _url_of), timeout)

    def expect_console_message(
        self, predicate: Callable[[ConsoleMessage], bool] | None = None, timeout: float | None = None
    ) -> ExpectEvent[ConsoleMessage]:
        """:meth:`expect_event` for a console message."""
        return self.expect_event("console", predicate, timeout)

    def expect_popup(
        self, predicate: Callable[[Page], bool] | None = None, timeout: float | None = None
    ) -> ExpectEvent[Page]:
        """:meth:`expect_event` for a page this page opens (``window.open``, a link with
        ``target=_blank``): a :class:`Page` in the same context, closed with this one."""
        return self.expect_event("popup", predicate, timeout)

    def expect_file_chooser(
        self, predicate: Callable[[FileChooser], bool] | None = None,
        timeout: float | None = None,
    ) -> ExpectEvent[FileChooser]:
        """:meth:`expect_event` for a file chooser the page opens (the click on an
        ``<input type=file>`` inside the block): give it files with
        :meth:`FileChooser.set_files`."""
        return _ChooserExpectation(self._events_hub(), "filechooser", predicate, timeout)

    def expect_download(
        self, predicate: Callable[[_native.Download], bool] | None = None,
        timeout: float | None = None,
    ) -> ExpectEvent[_native.Download]:
        """:meth:`expect_event` for a finished download."""
        return self.expect_event("download", predicate, timeout)

    async def close(self) -> None:
        """Closes the page (and the pages it opened); later calls raise :class:`Error`
        ("page closed"). Closing the page :meth:`Engine.new_page` gave closes its context
        (and the context's other pages) and gives the lease back."""
        context = self.__dict__.get("_context")
        if context is not None and context._owner is self and not context.is_closed():
            await context.close()
            return
        await self._close_lease()
        if context is not None:
            context._page_closed(self)

    async def _close_lease(self) -> None:
        self.__dict__["_closed"] = True
        for popup in self.__dict__.pop("_popups", []):
            await popup.close()
        await super().close()
        # The page's streams end with it: let the tasks reading them finish on this loop.
        for helper in (self.__dict__.get("_events_state"), self.__dict__.get("_routes"),
                       self.__dict__.get("_bindings_state")):
            if helper is not None:
                await helper.finished()

    def is_closed(self) -> bool:
        """Whether :meth:`close` was called, on this page or on the page that opened it."""
        return bool(self.__dict__.get("_closed", False))

    def _adopt(self, popup: Page) -> None:
        self.__dict__.setdefault("_popups", []).append(popup)
        popup.__dict__["_opener"] = self
        context = self.__dict__.get("_context")
        if context is not None:
            context._joined(popup, self)

    # ---- the page's context, timeouts and small reads

    @property
    def context(self) -> BrowserContext:
        """The browser context the page belongs to: the one :meth:`Engine.new_context` made,
        its opener's for a popup, or, for a page from :meth:`Engine.new_page`, its own (made
        on first use; closing it closes the page)."""
        context = self.__dict__.get("_context")
        if context is None:
            opener = self.__dict__.get("_opener")
            if opener is not None:
                context = opener.context
                context._joined(self, opener)
            else:
                context = BrowserContext(self, {"viewport": self.__dict__.get("_viewport")}, True)
        return context

    @property
    def request(self) -> APIRequestContext:
        """HTTP requests with the cookies of the page's context: ``page.context.request``."""
        return self.context.request

    async def opener(self) -> Page | None:
        """The page that opened this one (a popup's), or ``None``."""
        opener: Page | None = self.__dict__.get("_opener")
        return opener

    def set_default_timeout(self, timeout: float) -> None:
        """The time limit in milliseconds (0: none) of this page's calls that give no
        ``timeout`` of their own, in place of the engine's (and its context's) settings."""
        self.__dict__["_own_limits"] = [_ms(timeout), self._own_timeouts()[1]]
        self._apply_timeouts()

    def set_default_navigation_timeout(self, timeout: float) -> None:
        """The time limit in milliseconds (0: none) of this page's navigations (``goto``,
        ``reload``, ``wait_for_url``, ...) that give none, over :meth:`set_default_timeout`."""
        self.__dict__["_own_limits"] = [self._own_timeouts()[0], _ms(timeout)]
        self._apply_timeouts()

    def _own_timeouts(self) -> list[float | None]:
        own: list[float | None] = self.__dict__.get("_own_limits", [None, None])
        return own

    def _timeouts(self) -> list[float | None]:
        """The page's time limits (every call, navigations): its own, else its context's."""
        own = self._own_timeouts()
        context = self.__dict__.get("_context")
        inherited = context._timeouts if context is not None else [None, None]
        return [own[0] if own[0] is not None else inherited[0],
                own[1] if own[1] is not None else inherited[1]]

    def _apply_timeouts(self) -> None:
        action, navigation = self._timeouts()
        try:
            self._set_default_timeouts(action, navigation)
        except Error:
            pass  # closed: nothing left to limit

    def _wait_limit(self, timeout: float | None, navigation: bool = False) -> float:
        """A wait's limit in milliseconds: ``timeout``, else the page's own (30 s by default)."""
        if timeout is not None:
            return float(timeout)
        action, nav = self._timeouts()
        limit = nav if navigation and nav is not None else action
        return 30_000.0 if limit is None else limit

    def _full_url(self, url: str) -> str:
        context = self.__dict__.get("_context")
        base: str | None = context.base_url if context is not None else None
        if base and "://" not in url and not url.startswith(("about:", "data:", "javascript:")):
            from urllib.parse import urljoin

            return urljoin(base, url)
        return url

    @property
    def viewport_size(self) -> dict[str, int] | None:
        """The viewport's ``width`` and ``height`` in CSS pixels, as last set (the engine's
        default window of 1280 x 720 when never set)."""
        size: dict[str, int] | None = self.__dict__.get("_viewport")
        return dict(size) if size is not None else {"width": 1280, "height": 720}

    async def set_viewport_size(self, viewport_size: Any) -> None:
        """Resizes the viewport to ``{"width": ..., "height": ...}`` CSS pixels (or
        ``[width, height]``)."""
        await super().set_viewport_size(viewport_size)
        self.__dict__["_viewport"] = _size(viewport_size)

    async def bring_to_front(self) -> None:
        """Makes the page's tab the active one."""
        await self._send("Page.bringToFront", {})

    async def wait_for_timeout(self, timeout: float) -> None:
        """Waits ``timeout`` milliseconds (for debugging: tests should wait for a condition)."""
        await asyncio.sleep(_ms(timeout) / 1000)

    async def wait_for_event(
        self, event: str, predicate: Callable[[Any], bool] | None = None,
        timeout: float | None = None,
    ) -> Any:
        """The next ``event`` of the page that ``predicate`` accepts, within ``timeout`` ms."""
        async with self.expect_event(event, predicate, timeout) as info:
            pass
        return await info.value

    def expect_request_finished(
        self,
        url_or_predicate: str | re.Pattern[str] | Callable[[Request], bool] | None = None,
        timeout: float | None = None,
    ) -> ExpectEvent[Request]:
        """:meth:`expect_event` for a request that finished loading."""
        return self.expect_event("requestfinished", url_predicate(url_or_predicate, _url_of),
                                 timeout)

    def expect_navigation(
        self,
        url: URLMatch | None = None,
        wait_until: WaitUntil = "load",
        timeout: float | None = None,
    ) -> ExpectNavigation:
        """``async with page.expect_navigation() as info: <click a link>`` then
        ``await info.value``: waits, on leaving the block, for the main frame to commit a new
        document (whose URL matches ``url`` when given) and reach ``wait_until``; the value is
        its :class:`Response`, or ``None`` for a navigation within the document."""
        return ExpectNavigation(self, url, wait_until, self._wait_limit(timeout, navigation=True))

    async def add_script_tag(
        self, *, url: str | None = None, path: str | os.PathLike[str] | None = None,
        content: str | None = None, type: str | None = None,  # noqa: A002 - the name users know
    ) -> None:
        """Adds a ``<script>`` to the document, from ``url``, a file at ``path`` or
        ``content``; waits for a script from ``url`` to load (raises :class:`Error` when it
        fails to)."""
        await self._add_tag("script", url, path, content, type)

    async def add_style_tag(
        self, *, url: str | None = None, path: str | os.PathLike[str] | None = None,
        content: str | None = None,
    ) -> None:
        """Adds a stylesheet to the document: a ``<link>`` to ``url`` (waiting for it to load),
        or a ``<style>`` with ``content`` or the file at ``path``."""
        await self._add_tag("style", url, path, content, None)

    async def _add_tag(self, kind: str, url: str | None, path: str | os.PathLike[str] | None,
                       content: str | None, type_: str | None) -> None:
        if sum(x is not None for x in (url, path, content)) != 1:
            raise ValueError("give exactly one of url, path and content")
        if path is not None:
            with open(path, encoding="utf-8") as f:
                content = f.read()
            if kind == "script":
                content += f"\n//# sourceURL={os.fspath(path)}"
        arg = {"kind": kind, "url": url, "content": content, "type": type_}
        await self.evaluate(_ADD_TAG, arg)

    async def route_from_har(self, har: str | os.PathLike[str], *, url: URLMatch | None = None,
                             not_found: Literal["abort", "fallback"] = "abort",
                             update: bool = False) -> None:
        """Answers the page's requests from the HAR file ``har``; see
        :meth:`BrowserContext.route_from_har` (routes are the context's)."""
        await route_from_har(self, har, url, not_found, update)

    async def unroute_all(self, *, behavior: str | None = None) -> None:
        """Removes every route of the page (of its context: a context has one set of
        routes)."""
        await self._router().unroute_all()

    def _events_hub(self) -> Events:
        hub = self.__dict__.get("_events_state")
        if hub is None:
            hub = self.__dict__["_events_state"] = Events(self)
        return hub

    # ---- the page's kept console messages

    async def console_messages(self) -> list[ConsoleMessage]:  # type: ignore[override]
        """Console messages so far from this page, its popups and its iframes (the last 1000),
        as the ``"console"`` event gives them: with ``args``, ``location`` and ``page``. The
        object arguments get their values now, from the browser (one call for each); those
        of a document that has gone since keep their description."""
        kept = await super().console_messages()
        return list(await asyncio.gather(*(collected_message(self, m) for m in kept)))

    # ---- cookies of the page's context

    async def cookies(self, urls: str | list[str] | None = None) -> list[dict[str, Any]]:
        """The cookies of the page's context, or only those sent to one of ``urls``. Each is a
        dict with ``name``, ``value``, ``domain``, ``path``, ``expires`` (-1: a session
        cookie), ``http_only``, ``secure`` and ``same_site``."""
        answer = await self._send("Storage.getCookies", {}, browser=True)
        found = [_cookie_out(c) for c in answer.get("cookies", [])]
        if urls is None:
            return found
        wanted = [urls] if isinstance(urls, str) else list(urls)
        return [c for c in found if any(_cookie_matches(c, u) for u in wanted)]

    async def add_cookies(self, cookies: list[dict[str, Any]]) -> None:
        """Adds cookies to the page's context: each needs ``name``, ``value`` and either ``url``
        or both ``domain`` and ``path``; ``expires``, ``http_only``, ``secure`` and
        ``same_site`` (``"Strict"``, ``"Lax"``, ``"None"``) are optional."""
        await self._send("Storage.setCookies", {"cookies": [_cookie_in(c) for c in cookies]},
                         browser=True)

    async def clear_cookies(
        self, name: str | None = None, domain: str | None = None, path: str | None = None
    ) -> None:
        """Removes the cookies of the page's context, or those with the given ``name``,
        ``domain`` and ``path``."""
        if name is None and domain is None and path is None:
            await self._send("Storage.clearCookies", {}, browser=True)
            return
        for c in await self.cookies():
            if (name is None or c["name"] == name) and (domain is None or c["domain"] == domain) and (
                path is None or c["path"] == path
            ):
                await self._send(
                    "Network.deleteCookies",
                    {"name": c["name"], "domain": c["domain"], "path": c["path"]},
                )

    def _router(self) -> Router:
        owner = self._owner()
        if owner is not self:
            return owner._router()
        router = self.__dict__.get("_routes")
        if router is None:
            router = self.__dict__["_routes"] = Router(self)
        return router

    # ---- scripts, page-side functions and capture

    async def expose_function(self, name: str, callback: Callable[..., Any]) -> None:
        """Makes ``window[name](...args)`` call ``callback`` (sync or async) with the arguments
        (as ``evaluate`` gives values) in every document of the page, its popups and its frames,
        from now on and in the documents already open. The page gets a promise that resolves with
        the callback's result (as ``evaluate`` takes arguments) or rejects with an ``Error`` carrying the message of the
        exception it raised. Exposing a name twice on one page raises :class:`Error`."""
        await self._bindings().expose(name, callback)

    def _bindings(self) -> Bindings:
        owner = self._owner()
        if owner is not self:
            # The context's functions, with this tab's calls answered too.
            shared = owner._bindings()
            shared.listen(self._top())
            return shared
        bindings = self.__dict__.get("_bindings_state")
        if bindings is None:
            bindings = self.__dict__["_bindings_state"] = Bindings(self)
        return bindings

    def _owner(self) -> Page:
        """The page whose lease owns this page's context: what the browser keeps per context
        (routes, exposed functions) goes through it, whichever page asks."""
        context = self.__dict__.get("_context")
        if context is not None:
            owner: Page = context._owner
            return owner
        opener = self.__dict__.get("_opener")
        return opener._owner() if opener is not None else self

    def _top(self) -> Page:
        """The page itself, or for a popup the page that opened its chain."""
        opener = self.__dict__.get("_opener")
        return opener._top() if opener is not None else self

    def evaluate(  # type: ignore[override]
        self, expression: str, arg: Any = None, *, timeout: float | None = None
    ) -> Awaitable[Any]:
        """Evaluates ``expression`` (or calls it with ``arg`` when it is a function) in the page
        and returns its value, awaiting a promise first, within ``timeout`` milliseconds (0: no
        limit; the engine's action limit when not given).

        Values go beyond JSON both ways: ``undefined`` is ``None``; NaN, the infinities and -0
        are floats; a BigInt is an ``int``; a ``Date`` is a ``datetime`` in UTC (a naive one is
        taken as UTC); a ``RegExp`` is a ``re.Pattern``; an ``Error`` is
        :class:`tamberlind.Error`; ``bytes`` go as a ``Uint8Array`` and typed arrays come as
        lists; cycles and shared objects keep their shape. An argument with no such form (a
        ``set``, an arbitrary object) raises :class:`Error`, also a ``TypeError``, at the
        call."""
        return self._evaluate(expression, arg, timeout=timeout)

    def screenshot(  # type: ignore[override]
        self,
        *,
        path: str | os.PathLike[str] | None = None,
        full_page: bool = False,
        clip: Clip | None = None,
        omit_background: bool = False,
        type: Literal["png", "jpeg"] | None = None,  # noqa: A002 - the name users know
        quality: int | None = None,
        timeout: float | None = None,
    ) -> Awaitable[bytes]:
        """The viewport as PNG bytes, also written to ``path`` when given.

        ``full_page`` takes the whole page; ``clip`` (``{x, y, width, height}`` in CSS pixels,
        from the viewport's top-left corner, or the page's with ``full_page``) takes part of
        it; ``omit_background`` leaves transparent what the page paints no background on (PNG
        only). ``type`` is ``"png"`` or ``"jpeg"`` (by default JPEG when ``path`` ends in
        ``.jpg`` or ``.jpeg``); ``quality`` (0-100) is for JPEG only. ``timeout`` is in
        milliseconds (0: no limit)."""
        return self._screenshot(
            path=path,
            full_page=full_page,
            clip=clip,
            omit_background=omit_background,
            type=type,
            quality=quality,
            timeout=timeout,
        )


class Clip(TypedDict):
    """A rectangle in CSS pixels."""

    x: float
    y: float
    width: float
    height: float


def _url_of(value: Any) -> str:
    url: str = value.url
    return url


def _shown_url(url: URLMatch) -> str:
    if isinstance(url, str):
        return repr(url)
    pattern = getattr(url, "pattern", None)
    if pattern is not None:
        return f"matching /{pattern}/"
    return f"accepted by {getattr(url, '__name__', repr(url))}"


class Engine(_ClosedOnExit):
    """A pool of headless Chromium processes that pages are leased from; ``async with`` closes it.

    Make one with :meth:`launch`. Browsers start when the first page is asked for, not before.
    """

    __slots__ = ("_engine",)

    def __init__(self, engine: _native.Engine) -> None:
        self._engine = engine

    @classmethod
    async def launch(
        cls: type[_EngineT],
        *,
        min_browsers: int = 0,
        max_browsers: int = 4,
        max_pages_per_browser: int = 8,
        max_jobs_per_browser: int | None = 100,
        max_browser_age: float | None = 1800,
        idle_timeout: float | None = 300,
        max_browser_rss_mb: int | None = None,
        tree_rss_ceiling_mb: int | None = 8192,
        max_waiters: int = 256,
        wait_when_full: bool = False,
        acquire_timeout: float = 30,
        action_timeout: float = 10,
        navigation_timeout: float = 30,
        executable_path: str | os.PathLike[str] | None = None,
        headless: bool = True,
        args: list[str] | tuple[str, ...] | None = None,
        no_sandbox: bool | None = None,
        spare_pages: int = 1,
    ) -> _EngineT:
        """Starts an engine. Browsers start when the first page is asked for (or ``min_browsers``
        of them at once). Times are in seconds; the README's "Sizing the pool" explains how the
        settings work together.

        Args:
            min_browsers: browsers launched before this returns.
            max_browsers: the most browsers at once.
            max_pages_per_browser: the most pages one browser serves at once; further requests
                go to another browser, or wait.
            max_jobs_per_browser: a browser that has served this many pages is replaced once its
                open pages close (``None``: never).
            max_browser_age: a browser older than this is replaced likewise (``None``: never).
            idle_timeout: a browser with no page open for this long is closed (``None``: never).
            max_browser_rss_mb: a browser whose process tree uses more resident memory than this
                (MiB) is replaced (``None``: no limit).
            tree_rss_ceiling_mb: while all browser trees together use more than this (MiB), new
                pages wait (``None``: no ceiling).
            max_waiters: requests that may wait for a page at once.
            wait_when_full: a request that finds ``max_waiters`` already waiting waits for room
                (within its time limit) instead of failing with :class:`Error` at once.
            acquire_timeout: how long a request waits for its page before :class:`TimeoutError`.
            action_timeout: how long a page action (a click, an element wait) may take.
            navigation_timeout: how long a navigation may take.
            executable_path: the browser to run; when not given it is looked up, starting with
                the ``TAMBERLIND_CHROMIUM`` environment variable.
            headless: run browsers without a window.
            args: extra browser command-line arguments, after the engine's own.
            no_sandbox: run the browser without its sandbox. ``None`` (the default) reads the
                ``TAMBERLIND_NO_SANDBOX`` environment variable, and without it turns the sandbox
                off when running as root (Chromium cannot run it as root); ``False`` insists on
                the sandbox.
            spare_pages: pages each ready browser keeps made ahead of demand (0: none), so that a
                request without a proxy finds its page and renderer started; they count against
                ``max_pages_per_browser`` only once leased.

        Invalid values raise ``TypeError`` or ``ValueError`` naming the argument; so does a value
        that would make every request wait (``max_browsers=0``, ``max_pages_per_browser=0``).
        """
        engine = await _native.Engine.launch(
            min_browsers=min_browsers,
            max_browsers=max_browsers,
            max_pages_per_browser=max_pages_per_browser,
            max_jobs_per_browser=max_jobs_per_browser,
            max_browser_age=max_browser_age,
            idle_timeout=idle_timeout,
            max_browser_rss_mb=max_browser_rss_mb,
            tree_rss_ceiling_mb=tree_rss_ceiling_mb,
            max_waiters=max_waiters,
            wait_when_full=wait_when_full,
            acquire_timeout=acquire_timeout,
            action_timeout=action_timeout,
            navigation_timeout=navigation_timeout,
            executable_path=executable_path,
            headless=headless,
            args=args,
            no_sandbox=no_sandbox,
            spare_pages=spare_pages,
        )
        return cls(engine)

    def settings(self) -> dict[str, Any]:
        """The engine's settings, by :meth:`launch`'s keyword names (seconds as floats, ``None``
        for a rule that is off)."""
        return self._engine.settings()

    def stats(self) -> EngineStats:
        """The pool now and its totals so far, read in one step (no await: it never waits for a
        browser). ``stats().as_dict()`` gives the same names as plain dicts and lists."""
        return EngineStats._from_dict(self._engine._stats())

    async def new_page(self, **options: Unpack[PageOptions]) -> Page:
        """Leases a page in a fresh browser context configured by ``options``.

        Besides the context's options: ``priority`` (0-255, default 1) orders the request among
        those waiting, higher first and equal priorities in the order asked; ``timeout`` (seconds)
        replaces the engine's ``acquire_timeout`` for this request; ``blocked_resource_types`` and
        ``blocked_urls`` (patterns with ``*`` wildcards) are never loaded by the context; and
        ``extra_http_headers`` go with every request the context makes.

        Invalid options raise at once (``TypeError``, ``ValueError``, or ``OSError`` for an
        unreadable ``storage_state`` file); waiting too long for a free page raises
        :class:`TimeoutError`.
        """
        page = Page(await self._engine.new_page(**options))
        if options.get("viewport") is not None:
            page.__dict__["_viewport"] = _size(options["viewport"])
        return page

    async def new_context(self, **options: Unpack[ContextOptions]) -> BrowserContext:
        """Leases a fresh browser context configured by ``options``, for any number of pages
        (:meth:`BrowserContext.new_page`); close it (or ``async with``) to give it back.

        Takes :meth:`new_page`'s options, and ``is_mobile``, ``has_touch`` and ``screen``
        (so that ``new_context(**devices["Pixel 7"])`` works), ``base_url`` (relative URLs of
        ``goto`` resolve against it), ``java_script_enabled``, ``bypass_csp``, ``offline``,
        ``ignore_https_errors`` (certificate errors of the context's pages are let pass),
        ``http_credentials`` (``{"username", "password"}``, for servers that ask),
        ``accept_downloads`` (``False``: the context's downloads are refused) and
        ``record_har_path`` (see :meth:`BrowserContext.route_from_har`).
        The context's first page comes at once; each further page takes a place of its own
        in the pool's page limit, in the context's browser.
        """
        given: dict[str, Any] = dict(options)
        tab = {k: given.pop(k) for k in list(given) if k in _TAB_OPTIONS}
        owner = Page(await self._engine.new_page(**given))
        context = BrowserContext(owner, {**given, **tab}, owner_shown=False)
        if given.get("viewport") is not None:
            owner.__dict__["_viewport"] = _size(given["viewport"])
        try:
            if tab.get("accept_downloads") is False:
                await owner._send("Browser.setDownloadBehavior", {"behavior": "deny"},
                                  browser=True)
            credentials = tab.get("http_credentials")
            if credentials is not None:
                await owner._set_http_credentials(str(credentials["username"]),
                                                  str(credentials["password"]))
        except BaseException:
            await context.close()
            raise
        return context

    def map(
        self,
        job: Callable[[Page, _ItemT], Awaitable[_ValueT]],
        items: Iterable[_ItemT] | AsyncIterable[_ItemT],
        *,
        concurrency: int | None = None,
        retries: int = 1,
        page_options: PageOptions | None = None,
        progress: bool = False,
        ordered: bool = False,
    ) -> JobRun[_ItemT, _ValueT]:
        """Runs ``await job(page, item)`` for every item, each on a fresh page (made with
        ``page_options``) that is closed afterwards, and yields a :class:`JobResult` per item::

            async for r in engine.map(scrape, urls, concurrency=8):
                print(r.item, r.value if r.ok else r.error)

        At most ``concurrency`` jobs run at once (by default as many pages as the pool carries:
        ``max_browsers * max_pages_per_browser``); items are taken from ``items`` (an iterable or
        an async iterable) only as places free up. Results come as they finish, or in the order
        of ``items`` with ``ordered=True``.

        An item whose job raised :class:`TimeoutError` or :class:`TargetClosedError` (its browser
        died), or whose page could not be had for those reasons, is tried again on a new page, up
        to ``retries`` more times; any other exception is the item's result at once. Leaving the
        loop early, cancelling it, or ``aclose()`` cancels the jobs still running and closes their
        pages. ``progress=True`` draws a progress bar on a terminal (``pip install
        'tamberlind[progress]'``).
        """
        return JobRun(
            self,
            job,
            items,
            concurrency=concurrency,
            retries=retries,
            page_options=page_options,
            progress=progress,
            ordered=ordered,
        )

    async def close(self) -> None:
        """Shuts the engine down: waits up to 5 s for open pages to close, then ends the browsers.

        Never fails; pages asked for afterwards fail with :class:`Error`.
        """
        await self._engine.close()
