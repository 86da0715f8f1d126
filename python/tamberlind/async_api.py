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

import os
import sys
from types import TracebackType
from typing import TYPE_CHECKING, Any, Awaitable, Callable, Literal, TypedDict, TypeVar

from . import _native
from ._errors import Error, TimeoutError
from ._routes import Request, Route, Router
from ._urls import URLMatch

if TYPE_CHECKING:
    if sys.version_info >= (3, 11):
        from typing import Unpack
    else:
        from typing_extensions import Unpack

__all__ = ["Engine", "Error", "Page", "PageOptions", "Request", "Route", "TimeoutError"]

_EngineT = TypeVar("_EngineT", bound="Engine")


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


class Page(_ClosedOnExit, _native.Page):
    """A browser tab in a fresh browser context, from :meth:`Engine.new_page`.

    ``async with`` closes it; so does :meth:`close`, after which every operation raises
    :class:`Error` ("page closed").
    """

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

    def _router(self) -> Router:
        router = self.__dict__.get("_routes")
        if router is None:
            router = self.__dict__["_routes"] = Router(self)
        return router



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
        max_browsers: int | None = None,
        executable_path: str | os.PathLike[str] | None = None,
        headless: bool | None = None,
    ) -> _EngineT:
        """Starts an engine.

        Args:
            max_browsers: the most browsers at once (4 when not given); each carries up to eight
                pages at a time, and further requests wait for a page to close.
            executable_path: the browser to run; when not given it is looked up, starting with
                the ``TAMBERLIND_CHROMIUM`` environment variable.
            headless: run browsers without a window (the default).
        """
        engine = await _native.Engine.launch(
            max_browsers=max_browsers, executable_path=executable_path, headless=headless
        )
        return cls(engine)

    async def new_page(self, **options: Unpack[PageOptions]) -> Page:
        """Leases a page in a fresh browser context configured by ``options``.

        Invalid options raise at once (``TypeError``, ``ValueError``, or ``OSError`` for an
        unreadable ``storage_state`` file); waiting too long for a free page raises
        :class:`TimeoutError`.
        """
        return Page(await self._engine.new_page(**options))

    async def close(self) -> None:
        """Shuts the engine down: waits up to 5 s for open pages to close, then ends the browsers.

        Never fails; pages asked for afterwards fail with :class:`Error`.
        """
        await self._engine.close()
