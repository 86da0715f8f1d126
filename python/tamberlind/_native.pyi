"""Type stubs of the extension module. Every awaitable method returns an asyncio future bound to
the loop that is running when it is called; arguments are checked before it is made."""

import os
from asyncio import Future
from typing import Any, final

from typing_extensions import Self

_Json = Any
_StrPath = str | os.PathLike[str]

@final
class Engine:
    """The engine: a pool of Chrome processes that pages are leased from."""

    @staticmethod
    def launch(
        *,
        max_browsers: int | None = None,
        executable_path: _StrPath | None = None,
        headless: bool | None = None,
    ) -> Future[Engine]: ...
    def new_page(
        self,
        *,
        proxy: Any = None,
        user_agent: str | None = None,
        locale: str | None = None,
        timezone_id: str | None = None,
        geolocation: Any = None,
        permissions: list[str] | tuple[str, ...] | None = None,
        viewport: Any = None,
        device_scale_factor: float | None = None,
        color_scheme: str | None = None,
        storage_state: Any = None,
    ) -> Future[Lease]:
        """A fresh browser context; every option applies to this page only."""
    def close(self) -> Future[None]: ...

@final
class Lease:
    """A leased page on its way to becoming a `Page`."""

class Page:
    """A browser tab in a fresh context. Subclassed by `tamberlind.async_api.Page`."""

    def __new__(cls, lease: Lease) -> Self: ...
    def __init__(self, lease: Lease) -> None: ...
    def goto(self, url: str, *, wait_until: str | None = None) -> Future[None]: ...
    def title(self) -> Future[str]: ...
    def content(self) -> Future[str]: ...
    def click(self, selector: str) -> Future[None]: ...
    def fill(self, selector: str, value: str) -> Future[None]: ...
    def wait_for_selector(self, selector: str) -> Future[None]: ...
    def evaluate(self, expression: str, arg: _Json = None) -> Future[_Json]: ...
    def screenshot(
        self, *, path: _StrPath | None = None, full_page: bool | None = None
    ) -> Future[bytes]: ...
    def set_viewport_size(self, viewport_size: Any) -> Future[None]: ...
    def close(self) -> Future[None]: ...

@final
class Locator: ...

@final
class FrameLocator: ...

@final
class Route: ...

@final
class RouteStream: ...

@final
class LogStream: ...

@final
class ConsoleMessage: ...

@final
class Download: ...
