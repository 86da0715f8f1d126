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
from typing import (
    TYPE_CHECKING,
    Any,
    AsyncIterable,
    Awaitable,
    Callable,
    Iterable,
    Literal,
    TypedDict,
    TypeVar,
)

from . import _native
from ._errors import Error, TargetClosedError, TimeoutError
from ._runner import JobResult, JobRun
from ._stats import BrowserStats, EngineStats, LatencyStats, TotalStats

if TYPE_CHECKING:
    if sys.version_info >= (3, 11):
        from typing import Unpack
    else:
        from typing_extensions import Unpack

__all__ = [
    "BrowserStats",
    "Engine",
    "EngineStats",
    "Error",
    "JobResult",
    "JobRun",
    "LatencyStats",
    "Page",
    "PageOptions",
    "ResourceType",
    "TargetClosedError",
    "TimeoutError",
    "TotalStats",
]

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

    async def pdf(self, *, path: str | os.PathLike[str] | None = None) -> bytes:
        """The page printed to PDF (backgrounds included; page size from the page's CSS where it
        gives one, else the browser's default), also written to ``path`` when given."""
        return await _native.Engine._page_pdf(self, path=path)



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
            no_sandbox: run the browser without its sandbox (needed as root); by default from
                the ``TAMBERLIND_NO_SANDBOX`` environment variable.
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
        return Page(await self._engine.new_page(**options))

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
