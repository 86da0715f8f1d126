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

if TYPE_CHECKING:
    if sys.version_info >= (3, 11):
        from typing import Unpack
    else:
        from typing_extensions import Unpack

__all__ = [
    "Engine",
    "Error",
    "Keyboard",
    "Locator",
    "Modifier",
    "Mouse",
    "MouseButton",
    "Page",
    "PageOptions",
    "Position",
    "TimeoutError",
]

Locator = _native.Locator
Keyboard = _native.Keyboard
Mouse = _native.Mouse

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


Modifier = Literal["Alt", "Control", "ControlOrMeta", "Meta", "Shift"]
MouseButton = Literal["left", "right", "middle", "back", "forward"]


class Position(TypedDict):
    """A point relative to an element's top-left corner, in CSS pixels."""

    x: float
    y: float


class Page(_ClosedOnExit, _native.Page):
    """A browser tab in a fresh browser context, from :meth:`Engine.new_page`.

    ``async with`` closes it; so does :meth:`close`, after which every operation raises
    :class:`Error` ("page closed").

    Element operations are the locator's: ``page.click(selector, ...)`` is
    ``page.locator(selector).click(...)``. Every operation that waits takes ``timeout`` in
    milliseconds (0: no limit) in place of the engine's own limit for that call.
    """

    def goto(
        self,
        url: str,
        *,
        wait_until: Literal["load", "domcontentloaded", "networkidle", "commit"] | None = None,
        timeout: float | None = None,
    ) -> Awaitable[None]:
        """Loads ``url`` and waits until ``wait_until`` ("load" when not given), within
        ``timeout`` milliseconds (the engine's navigation limit, 30 s, when not given)."""
        return self._goto(url, wait_until=wait_until, timeout=timeout)

    def click(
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
        return self.locator(selector).click(
            button=button,
            click_count=click_count,
            modifiers=modifiers,
            position=position,
            delay=delay,
            force=force,
            timeout=timeout,
        )

    def fill(self, selector: str, value: str, *, timeout: float | None = None) -> Awaitable[None]:
        """Focuses the field, clears it and types ``value``."""
        return self.locator(selector).fill(value, timeout=timeout)

    def wait_for_selector(self, selector: str, *, timeout: float | None = None) -> Awaitable[None]:
        """Waits until the element is there and visible."""
        return self.locator(selector).wait_for(timeout=timeout)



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
