"""Waiting for a navigation a block of code causes, and adding script and style tags."""

from __future__ import annotations

import asyncio
from typing import TYPE_CHECKING, Any

from ._events import EventInfo, ExpectEvent, Frame, Response
from ._urls import URLMatch, URLMatcher

if TYPE_CHECKING:
    from .async_api import Page, WaitUntil


class ExpectNavigation:
    """The block of :meth:`Page.expect_navigation`: ``async with ... as info``, then
    ``await info.value``."""

    def __init__(self, page: Page, url: URLMatch | None, wait_until: WaitUntil,
                 limit: float) -> None:
        self._page = page
        self._matcher = URLMatcher(url) if url is not None else None
        self._wait_until = wait_until
        self._limit = limit
        self._response: Response | None = None
        self._frames: ExpectEvent[Frame] | None = None
        self._future: asyncio.Future[Response | None] | None = None

    def _main_frame(self, frame: Frame) -> bool:
        if frame.parent_id is not None:
            return False
        return self._matcher is None or self._matcher(frame.url)

    def _on_response(self, response: Response) -> None:
        if response.request.resource_type == "document" and (
            response.request.frame_id == self._page._target_id()
        ):
            self._response = response

    async def __aenter__(self) -> EventInfo[Response | None]:
        self._future = asyncio.get_running_loop().create_future()
        self._page.on("response", self._on_response)
        self._frames = ExpectEvent(self._page._events_hub(), "framenavigated", self._main_frame,
                                   self._limit)
        await self._frames.__aenter__()
        return EventInfo(self._future)

    async def __aexit__(self, exc_type: Any, exc: Any, tb: Any) -> None:
        assert self._frames is not None and self._future is not None
        try:
            await self._frames.__aexit__(exc_type, exc, tb)
            if exc_type is None:
                if self._wait_until != "commit":
                    await self._page.wait_for_load_state(self._wait_until, timeout=self._limit)
                response = self._response
                if response is not None and self._matcher is not None and not self._matcher(
                    response.url
                ):
                    response = None
                self._future.set_result(response)
        except BaseException as e:
            if not self._future.done():
                self._future.set_exception(e)
                self._future.exception()  # read: the block's caller sees it raised already
            raise
        finally:
            self._page.remove_listener("response", self._on_response)
            if not self._future.done():
                self._future.cancel()


# Adds a script or style element, waiting for one loaded from a URL.
_ADD_TAG = """async ({kind, url, content, type}) => {
  let el;
  if (kind === "script") {
    el = document.createElement("script");
    if (type) el.type = type;
    if (url !== null) el.src = url; else el.text = content;
  } else if (url !== null) {
    el = document.createElement("link");
    el.rel = "stylesheet";
    el.href = url;
  } else {
    el = document.createElement("style");
    el.textContent = content;
  }
  const loaded = url === null ? null : new Promise((resolve, reject) => {
    el.onload = resolve;
    el.onerror = () => reject(new Error(`failed to load ${url}`));
  });
  (document.head || document.documentElement).appendChild(el);
  if (loaded) await loaded;
}"""


def _ms(timeout: float) -> float:
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"timeout must be int or float, not {type(timeout).__name__}")
    if timeout != timeout or timeout < 0:
        raise ValueError("timeout must be a number of milliseconds, 0 or more")
    return float(timeout)
