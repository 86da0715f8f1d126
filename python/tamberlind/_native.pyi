"""Type stubs of the extension module. Every awaitable method starts its work on the loop that is
running when it is called and returns a coroutine of its outcome (`tamberlind._awaited.Call`);
arguments are checked before the work starts."""

import os
import re
from pathlib import Path
from collections.abc import Coroutine
from typing import Any, Literal, TypedDict, final

from typing_extensions import Self, disjoint_base

from tamberlind._errors import Error

_Json = Any
_StrPath = str | os.PathLike[str]
_Modifier = Literal["Alt", "Control", "ControlOrMeta", "Meta", "Shift"]
_Button = Literal["left", "right", "middle", "back", "forward"]
_ResourceType = Literal["image", "font", "media", "stylesheet", "script"]

# The main document's response as the browser reported it; `tamberlind.async_api.Page` makes a
# `Response` of it.
_ResponseRecord = TypedDict(
    "_ResponseRecord",
    {
        "url": str,
        "status": int,
        "statusText": str,
        "headers": dict[str, str],
        "requestId": str,
        "method": str,
        "requestHeaders": dict[str, str],
        "session": str,
    },
)

class _Position(TypedDict):
    x: float
    y: float

class _Clip(TypedDict):
    x: float
    y: float
    width: float
    height: float

class _Margin(TypedDict, total=False):
    top: float | str
    right: float | str
    bottom: float | str
    left: float | str

class _FilePayload(TypedDict, total=False):
    name: str
    mime_type: str
    buffer: bytes

_Files = _StrPath | _FilePayload | list[_StrPath | _FilePayload] | tuple[_StrPath | _FilePayload, ...]
_Texts = str | list[str] | tuple[str, ...]
# Text a builder matches: a string, or a compiled pattern run as a JavaScript regular expression.
_Text = str | re.Pattern[str]
_Indexes = int | list[int] | tuple[int, ...]

@final
class Engine:
    """The engine: a pool of Chrome processes that pages are leased from."""

    @staticmethod
    def launch(
        *,
        min_browsers: int | None = 0,
        max_browsers: int | None = 4,
        max_pages_per_browser: int | None = 8,
        max_jobs_per_browser: int | None = 100,
        max_browser_age: float | None = 1800,
        idle_timeout: float | None = 300,
        max_browser_rss_mb: int | None = None,
        tree_rss_ceiling_mb: int | None = 8192,
        max_waiters: int | None = 256,
        wait_when_full: bool | None = False,
        acquire_timeout: float | None = 30,
        action_timeout: float | None = 10,
        navigation_timeout: float | None = 30,
        executable_path: _StrPath | None = None,
        headless: bool | None = True,
        args: list[str] | tuple[str, ...] | None = None,
        no_sandbox: bool | None = None,
        spare_pages: int | None = 1,
    ) -> Coroutine[Any, Any, Engine]: ...
    def settings(self) -> dict[str, Any]: ...
    def _stats(self) -> dict[str, Any]: ...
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
        priority: int | None = 1,
        timeout: float | None = None,
        blocked_resource_types: list[_ResourceType] | tuple[_ResourceType, ...] | None = None,
        blocked_urls: list[str] | tuple[str, ...] | None = None,
        extra_http_headers: dict[str, str] | None = None,
    ) -> Coroutine[Any, Any, Lease]:
        """A fresh browser context; every option applies to this page only."""
    def close(self) -> Coroutine[Any, Any, None]: ...

@final
class Lease:
    """A leased page on its way to becoming a `Page`."""

@disjoint_base  # a C type with its own instance layout: no sibling base can share it
class Page:
    """A browser tab in a fresh context. Subclassed by `tamberlind.async_api.Page`."""

    def __new__(cls, lease: Lease) -> Self: ...
    def __init__(self, lease: Lease) -> None: ...
    @property
    def keyboard(self) -> Keyboard: ...
    @property
    def mouse(self) -> Mouse: ...
    def goto(self, url: str, *, wait_until: str | None = None) -> Coroutine[Any, Any, None]: ...
    def _goto(
        self, url: str, *, wait_until: str | None = None, timeout: float | None = None
    ) -> Coroutine[Any, Any, _ResponseRecord | None]: ...
    # Navigation results and waits.
    @property
    def url(self) -> str: ...
    def _reload(
        self, *, wait_until: str | None = None, timeout: float | None = None
    ) -> Coroutine[Any, Any, _ResponseRecord | None]: ...
    def _go_back(
        self, *, wait_until: str | None = None, timeout: float | None = None
    ) -> Coroutine[Any, Any, _ResponseRecord | None]: ...
    def _go_forward(
        self, *, wait_until: str | None = None, timeout: float | None = None
    ) -> Coroutine[Any, Any, _ResponseRecord | None]: ...
    def set_content(
        self, html: str, *, wait_until: str | None = None, timeout: float | None = None
    ) -> Coroutine[Any, Any, None]: ...
    def wait_for_load_state(
        self,
        state: Literal["load", "domcontentloaded", "networkidle"] = "load",
        *,
        timeout: float | None = None,
    ) -> Coroutine[Any, Any, None]: ...
    def wait_for_function(
        self,
        expression: str,
        arg: _Json = None,
        *,
        polling: Literal["raf"] | float = "raf",
        timeout: float | None = None,
    ) -> Coroutine[Any, Any, _Json]: ...
    def title(self) -> Coroutine[Any, Any, str]: ...
    def content(self) -> Coroutine[Any, Any, str]: ...
    def click(self, selector: str) -> Coroutine[Any, Any, None]: ...
    def fill(self, selector: str, value: str) -> Coroutine[Any, Any, None]: ...
    def wait_for_selector(self, selector: str) -> Coroutine[Any, Any, None]: ...
    def evaluate(self, expression: str, arg: _Json = None) -> Coroutine[Any, Any, _Json]: ...
    def screenshot(
        self, *, path: _StrPath | None = None, full_page: bool | None = None
    ) -> Coroutine[Any, Any, bytes]: ...
    def set_viewport_size(self, viewport_size: Any) -> Coroutine[Any, Any, None]: ...
    def close(self) -> Coroutine[Any, Any, None]: ...
    def storage_state(self, *, path: _StrPath | None = None) -> Coroutine[Any, Any, dict[str, Any]]: ...
    def console_messages(self) -> Coroutine[Any, Any, list[ConsoleMessage]]: ...
    def page_errors(self) -> Coroutine[Any, Any, list[Error]]: ...
    def wait_for_download(self, *, timeout: float | None = None) -> Coroutine[Any, Any, Download]: ...
    def _logs(self) -> LogStream: ...
    def _downloads(self, *, ordered: bool = False) -> DownloadStream: ...
    def _intercept(self) -> Coroutine[Any, Any, RouteStream]: ...
    def _intercept_only(self, patterns: list[str] | None) -> Coroutine[Any, Any, None]: ...
    def _events(self, methods: list[str], *, ordered: bool = False) -> EventStream: ...
    def _send(
        self,
        method: str,
        params: dict[str, Any] | None = None,
        session: str | None = None,
        browser: bool = False,
    ) -> Coroutine[Any, Any, Any]: ...
    def _session_id(self) -> str: ...
    def _target_id(self) -> str: ...
    def _workers(self) -> list[tuple[str, str, str]]: ...
    def _worker_evaluate(
        self, session: str, expression: str, arg: Any = None
    ) -> Coroutine[Any, Any, Any]: ...
    def _popup(self, target_id: str, session_id: str) -> Lease: ...
    def _open_page(self, counted: bool, *, timeout: float | None = None) -> Coroutine[Any, Any, Lease]: ...
    def _set_http_credentials(self, username: str, password: str) -> Coroutine[Any, Any, None]: ...
    def _set_default_timeouts(self, action: float | None, navigation: float | None) -> None: ...
    def _take_dialogs(self, take: bool) -> None: ...
    # Scripts, headers and media of every document; capture with options.
    def add_init_script(
        self, script: str | None = None, *, path: _StrPath | None = None
    ) -> Coroutine[Any, Any, None]: ...
    def set_extra_http_headers(self, headers: dict[str, str]) -> Coroutine[Any, Any, None]: ...
    def _expose_binding(self, name: str) -> Coroutine[Any, Any, None]: ...
    def _answer_binding(
        self,
        session: str,
        context: int,
        name: str,
        call: str,
        *,
        result: _Json = None,
        error: str | None = None,
    ) -> Coroutine[Any, Any, None]: ...
    def emulate_media(
        self,
        *,
        media: Literal["print", "screen", "null"] | None = None,
        color_scheme: Literal["light", "dark", "no-preference", "null"] | None = None,
    ) -> Coroutine[Any, Any, None]: ...
    def pdf(
        self,
        *,
        path: _StrPath | None = None,
        format: str = "Letter",
        landscape: bool = False,
        print_background: bool = False,
        margin: _Margin | None = None,
        scale: float = 1,
        page_ranges: str = "",
        width: float | str | None = None,
        height: float | str | None = None,
        prefer_css_page_size: bool = False,
    ) -> Coroutine[Any, Any, bytes]: ...
    def _screenshot(
        self,
        *,
        path: _StrPath | None = None,
        full_page: bool | None = None,
        clip: _Clip | None = None,
        omit_background: bool = False,
        type: Literal["png", "jpeg"] | None = None,
        quality: int | None = None,
        timeout: float | None = None,
    ) -> Coroutine[Any, Any, bytes]: ...
    def _evaluate(
        self, expression: str, arg: _Json = None, *, timeout: float | None = None
    ) -> Coroutine[Any, Any, _Json]: ...
    def locator(
        self,
        selector_or_locator: str | Locator,
        *,
        has_text: _Text | None = None,
        has_not_text: _Text | None = None,
        has: Locator | None = None,
        has_not: Locator | None = None,
    ) -> Locator: ...
    def get_by_text(self, text: _Text, *, exact: bool | None = None) -> Locator: ...
    def get_by_role(
        self,
        role: str,
        *,
        checked: bool | None = None,
        disabled: bool | None = None,
        expanded: bool | None = None,
        include_hidden: bool | None = None,
        level: int | None = None,
        name: _Text | None = None,
        pressed: bool | None = None,
        selected: bool | None = None,
        exact: bool | None = None,
    ) -> Locator: ...
    def get_by_label(self, text: _Text, *, exact: bool | None = None) -> Locator: ...
    def get_by_placeholder(self, text: _Text, *, exact: bool | None = None) -> Locator: ...
    def get_by_title(self, text: _Text, *, exact: bool | None = None) -> Locator: ...
    def get_by_alt_text(self, text: _Text, *, exact: bool | None = None) -> Locator: ...
    def get_by_test_id(self, test_id: str) -> Locator: ...
    def frame_locator(self, selector: str) -> FrameLocator: ...
    def _first_locator(self, selector: str) -> Locator: ...
    # Selector-first forms of the locator's actions and reads.
    def dblclick(
        self,
        selector: str,
        *,
        button: _Button = "left",
        modifiers: list[_Modifier] | None = None,
        position: _Position | None = None,
        delay: float = 0,
        force: bool = False,
        timeout: float | None = None,
    ) -> Coroutine[Any, Any, None]: ...
    def hover(
        self,
        selector: str,
        *,
        modifiers: list[_Modifier] | None = None,
        position: _Position | None = None,
        force: bool = False,
        timeout: float | None = None,
    ) -> Coroutine[Any, Any, None]: ...
    def focus(self, selector: str, *, timeout: float | None = None) -> Coroutine[Any, Any, None]: ...
    def check(
        self,
        selector: str,
        *,
        position: _Position | None = None,
        force: bool = False,
        timeout: float | None = None,
    ) -> Coroutine[Any, Any, None]: ...
    def uncheck(
        self,
        selector: str,
        *,
        position: _Position | None = None,
        force: bool = False,
        timeout: float | None = None,
    ) -> Coroutine[Any, Any, None]: ...
    def set_checked(
        self,
        selector: str,
        checked: bool,
        *,
        position: _Position | None = None,
        force: bool = False,
        timeout: float | None = None,
    ) -> Coroutine[Any, Any, None]: ...
    def select_option(
        self,
        selector: str,
        value: _Texts | None = None,
        *,
        label: _Texts | None = None,
        index: _Indexes | None = None,
        timeout: float | None = None,
    ) -> Coroutine[Any, Any, list[str]]: ...
    def set_input_files(
        self, selector: str, files: _Files, *, timeout: float | None = None
    ) -> Coroutine[Any, Any, None]: ...
    def dispatch_event(
        self,
        selector: str,
        type: str,
        event_init: dict[str, Any] | None = None,
        *,
        timeout: float | None = None,
    ) -> Coroutine[Any, Any, None]: ...
    def press(
        self, selector: str, key: str, *, delay: float = 0, timeout: float | None = None
    ) -> Coroutine[Any, Any, None]: ...
    def tap(
        self,
        selector: str,
        *,
        modifiers: list[_Modifier] | None = None,
        position: _Position | None = None,
        force: bool = False,
        timeout: float | None = None,
    ) -> Coroutine[Any, Any, None]: ...
    def type(
        self, selector: str, text: str, *, delay: float = 0, timeout: float | None = None
    ) -> Coroutine[Any, Any, None]: ...
    def text_content(self, selector: str, *, timeout: float | None = None) -> Coroutine[Any, Any, str | None]: ...
    def inner_text(self, selector: str, *, timeout: float | None = None) -> Coroutine[Any, Any, str]: ...
    def inner_html(self, selector: str, *, timeout: float | None = None) -> Coroutine[Any, Any, str]: ...
    def get_attribute(
        self, selector: str, name: str, *, timeout: float | None = None
    ) -> Coroutine[Any, Any, str | None]: ...
    def input_value(self, selector: str, *, timeout: float | None = None) -> Coroutine[Any, Any, str]: ...
    def is_visible(self, selector: str, *, timeout: float | None = None) -> Coroutine[Any, Any, bool]: ...
    def is_hidden(self, selector: str, *, timeout: float | None = None) -> Coroutine[Any, Any, bool]: ...
    def is_enabled(self, selector: str, *, timeout: float | None = None) -> Coroutine[Any, Any, bool]: ...
    def is_disabled(self, selector: str, *, timeout: float | None = None) -> Coroutine[Any, Any, bool]: ...
    def is_checked(self, selector: str, *, timeout: float | None = None) -> Coroutine[Any, Any, bool]: ...
    def is_editable(self, selector: str, *, timeout: float | None = None) -> Coroutine[Any, Any, bool]: ...

@final
class Keyboard:
    """The page's keyboard: key names as `KeyboardEvent.key` spells them, or combinations such as
    "Control+A"."""

    def press(self, key: str, *, delay: float = 0) -> Coroutine[Any, Any, None]: ...
    def down(self, key: str) -> Coroutine[Any, Any, None]: ...
    def up(self, key: str) -> Coroutine[Any, Any, None]: ...
    def type(self, text: str, *, delay: float = 0) -> Coroutine[Any, Any, None]: ...
    def insert_text(self, text: str) -> Coroutine[Any, Any, None]: ...

@final
class Mouse:
    """The page's mouse, in CSS pixels of the viewport."""

    def move(self, x: float, y: float, *, steps: int = 1) -> Coroutine[Any, Any, None]: ...
    def down(self, *, button: _Button = "left", click_count: int = 1) -> Coroutine[Any, Any, None]: ...
    def up(self, *, button: _Button = "left", click_count: int = 1) -> Coroutine[Any, Any, None]: ...
    def click(
        self,
        x: float,
        y: float,
        *,
        button: _Button = "left",
        click_count: int = 1,
        delay: float = 0,
    ) -> Coroutine[Any, Any, None]: ...
    def dblclick(
        self, x: float, y: float, *, button: _Button = "left", delay: float = 0
    ) -> Coroutine[Any, Any, None]: ...
    def wheel(self, delta_x: float, delta_y: float) -> Coroutine[Any, Any, None]: ...

@final
class Locator:
    """A lazy locator: every action runs its query again, on the page as it is now."""

    def locator(
        self,
        selector_or_locator: str | Locator,
        *,
        has_text: _Text | None = None,
        has_not_text: _Text | None = None,
        has: Locator | None = None,
        has_not: Locator | None = None,
    ) -> Locator: ...
    def get_by_text(self, text: _Text, *, exact: bool | None = None) -> Locator: ...
    def get_by_role(
        self,
        role: str,
        *,
        checked: bool | None = None,
        disabled: bool | None = None,
        expanded: bool | None = None,
        include_hidden: bool | None = None,
        level: int | None = None,
        name: _Text | None = None,
        pressed: bool | None = None,
        selected: bool | None = None,
        exact: bool | None = None,
    ) -> Locator: ...
    def get_by_label(self, text: _Text, *, exact: bool | None = None) -> Locator: ...
    def get_by_placeholder(self, text: _Text, *, exact: bool | None = None) -> Locator: ...
    def get_by_title(self, text: _Text, *, exact: bool | None = None) -> Locator: ...
    def get_by_alt_text(self, text: _Text, *, exact: bool | None = None) -> Locator: ...
    def get_by_test_id(self, test_id: str) -> Locator: ...
    def nth(self, index: int) -> Locator: ...
    @property
    def first(self) -> Locator: ...
    @property
    def last(self) -> Locator: ...
    def filter(
        self,
        *,
        has_text: _Text | None = None,
        has_not_text: _Text | None = None,
        has: Locator | None = None,
        has_not: Locator | None = None,
        visible: bool | None = None,
    ) -> Locator: ...
    def or_(self, locator: Locator) -> Locator: ...
    def and_(self, locator: Locator) -> Locator: ...
    def describe(self, description: str) -> Locator: ...
    @property
    def page(self) -> Page | None: ...
    @property
    def content_frame(self) -> FrameLocator: ...
    def click(
        self,
        *,
        button: _Button = "left",
        click_count: int = 1,
        modifiers: list[_Modifier] | None = None,
        position: _Position | None = None,
        delay: float = 0,
        force: bool = False,
        timeout: float | None = None,
    ) -> Coroutine[Any, Any, None]: ...
    def dblclick(
        self,
        *,
        button: _Button = "left",
        modifiers: list[_Modifier] | None = None,
        position: _Position | None = None,
        delay: float = 0,
        force: bool = False,
        timeout: float | None = None,
    ) -> Coroutine[Any, Any, None]: ...
    def hover(
        self,
        *,
        modifiers: list[_Modifier] | None = None,
        position: _Position | None = None,
        force: bool = False,
        timeout: float | None = None,
    ) -> Coroutine[Any, Any, None]: ...
    def focus(self, *, timeout: float | None = None) -> Coroutine[Any, Any, None]: ...
    def blur(self, *, timeout: float | None = None) -> Coroutine[Any, Any, None]: ...
    def check(
        self, *, position: _Position | None = None, force: bool = False, timeout: float | None = None
    ) -> Coroutine[Any, Any, None]: ...
    def uncheck(
        self, *, position: _Position | None = None, force: bool = False, timeout: float | None = None
    ) -> Coroutine[Any, Any, None]: ...
    def set_checked(
        self,
        checked: bool,
        *,
        position: _Position | None = None,
        force: bool = False,
        timeout: float | None = None,
    ) -> Coroutine[Any, Any, None]: ...
    def select_option(
        self,
        value: _Texts | None = None,
        *,
        label: _Texts | None = None,
        index: _Indexes | None = None,
        timeout: float | None = None,
    ) -> Coroutine[Any, Any, list[str]]: ...
    def set_input_files(self, files: _Files, *, timeout: float | None = None) -> Coroutine[Any, Any, None]: ...
    def clear(self, *, timeout: float | None = None) -> Coroutine[Any, Any, None]: ...
    def dispatch_event(
        self, type: str, event_init: dict[str, Any] | None = None, *, timeout: float | None = None
    ) -> Coroutine[Any, Any, None]: ...
    def drag_to(
        self,
        target: Locator,
        *,
        source_position: _Position | None = None,
        target_position: _Position | None = None,
        force: bool = False,
        timeout: float | None = None,
    ) -> Coroutine[Any, Any, None]: ...
    def scroll_into_view_if_needed(self, *, timeout: float | None = None) -> Coroutine[Any, Any, None]: ...
    def press(self, key: str, *, delay: float = 0, timeout: float | None = None) -> Coroutine[Any, Any, None]: ...
    def press_sequentially(
        self, text: str, *, delay: float = 0, timeout: float | None = None
    ) -> Coroutine[Any, Any, None]: ...
    def fill(self, value: str, *, timeout: float | None = None) -> Coroutine[Any, Any, None]: ...
    def wait_for(
        self,
        *,
        state: Literal["visible", "attached", "detached", "hidden"] = "visible",
        timeout: float | None = None,
    ) -> Coroutine[Any, Any, None]: ...
    def text_content(self, *, timeout: float | None = None) -> Coroutine[Any, Any, str | None]: ...
    def inner_text(self, *, timeout: float | None = None) -> Coroutine[Any, Any, str]: ...
    def inner_html(self, *, timeout: float | None = None) -> Coroutine[Any, Any, str]: ...
    def get_attribute(self, name: str, *, timeout: float | None = None) -> Coroutine[Any, Any, str | None]: ...
    def input_value(self, *, timeout: float | None = None) -> Coroutine[Any, Any, str]: ...
    def is_visible(self, *, timeout: float | None = None) -> Coroutine[Any, Any, bool]: ...
    def is_hidden(self, *, timeout: float | None = None) -> Coroutine[Any, Any, bool]: ...
    def is_enabled(self, *, timeout: float | None = None) -> Coroutine[Any, Any, bool]: ...
    def is_disabled(self, *, timeout: float | None = None) -> Coroutine[Any, Any, bool]: ...
    def is_checked(self, *, timeout: float | None = None) -> Coroutine[Any, Any, bool]: ...
    def is_editable(self, *, timeout: float | None = None) -> Coroutine[Any, Any, bool]: ...
    def count(self) -> Coroutine[Any, Any, int]: ...
    def all_text_contents(self) -> Coroutine[Any, Any, list[str]]: ...
    def all_inner_texts(self) -> Coroutine[Any, Any, list[str]]: ...
    def all(self) -> Coroutine[Any, Any, list[Locator]]: ...
    def screenshot(self, *, path: _StrPath | None = None) -> Coroutine[Any, Any, bytes]: ...
    def bounding_box(self, *, timeout: float | None = None) -> Coroutine[Any, Any, dict[str, float] | None]: ...
    def evaluate(self, expression: str, arg: _Json = None) -> Coroutine[Any, Any, _Json]: ...
    def evaluate_all(self, expression: str, arg: _Json = None) -> Coroutine[Any, Any, _Json]: ...
    def tap(
        self,
        *,
        modifiers: list[_Modifier] | None = None,
        position: _Position | None = None,
        force: bool = False,
        timeout: float | None = None,
    ) -> Coroutine[Any, Any, None]: ...
    def type(
        self, text: str, *, delay: float = 0, timeout: float | None = None
    ) -> Coroutine[Any, Any, None]: ...
    def _aria(self, *, timeout: float | None = None) -> Coroutine[Any, Any, dict[str, str]]: ...
    def highlight(self) -> Coroutine[Any, Any, None]: ...

@final
class FrameLocator:
    """An iframe, same- or cross-origin, to find elements in."""

    def locator(
        self,
        selector_or_locator: str | Locator,
        *,
        has_text: _Text | None = None,
        has_not_text: _Text | None = None,
        has: Locator | None = None,
        has_not: Locator | None = None,
    ) -> Locator: ...
    def get_by_text(self, text: _Text, *, exact: bool | None = None) -> Locator: ...
    def get_by_role(
        self,
        role: str,
        *,
        checked: bool | None = None,
        disabled: bool | None = None,
        expanded: bool | None = None,
        include_hidden: bool | None = None,
        level: int | None = None,
        name: _Text | None = None,
        pressed: bool | None = None,
        selected: bool | None = None,
        exact: bool | None = None,
    ) -> Locator: ...
    def get_by_label(self, text: _Text, *, exact: bool | None = None) -> Locator: ...
    def get_by_placeholder(self, text: _Text, *, exact: bool | None = None) -> Locator: ...
    def get_by_title(self, text: _Text, *, exact: bool | None = None) -> Locator: ...
    def get_by_alt_text(self, text: _Text, *, exact: bool | None = None) -> Locator: ...
    def get_by_test_id(self, test_id: str) -> Locator: ...
    def frame_locator(self, selector: str) -> FrameLocator: ...
    @property
    def owner(self) -> Locator: ...

@final
class Route:
    """A paused request, which `tamberlind.async_api` wraps in its own route and request objects."""

    @property
    def url(self) -> str: ...
    @property
    def method(self) -> str: ...
    @property
    def headers(self) -> dict[str, str]: ...
    @property
    def post_data(self) -> str | None: ...
    @property
    def resource_type(self) -> str: ...
    def fulfill(
        self,
        *,
        status: int | None = None,
        headers: dict[str, str] | list[tuple[str, str]] | None = None,
        body: bytes | str | None = None,
    ) -> Coroutine[Any, Any, None]: ...
    def continue_(
        self,
        *,
        url: str | None = None,
        method: str | None = None,
        headers: dict[str, str] | None = None,
        post_data: bytes | str | None = None,
    ) -> Coroutine[Any, Any, None]: ...
    def abort(self, error_code: str | None = None) -> Coroutine[Any, Any, None]: ...
    def fetch(
        self,
        *,
        url: str | None = None,
        method: str | None = None,
        headers: dict[str, str] | list[tuple[str, str]] | None = None,
        post_data: bytes | str | None = None,
        timeout: float | None = None,
    ) -> Coroutine[Any, Any, tuple[int, str, list[tuple[str, str]], bytes]]: ...

@final
class RouteStream:
    """Requests `page.route` intercepted, in order."""

    def next(self) -> Coroutine[Any, Any, Route | None]: ...

@final
class EventStream:
    """Raw browser events of a page, its popups and its frames."""

    def next(self) -> Coroutine[Any, Any, tuple[str, dict[str, Any], str | None] | None]: ...
    def detach(self) -> None: ...

@final
class LogStream:
    """Console messages and uncaught errors, as they happen."""

    def next(self) -> Coroutine[Any, Any, ConsoleMessage | Error | None]: ...

@final
class ConsoleMessage:
    @property
    def type(self) -> str: ...
    @property
    def text(self) -> str: ...
    @property
    def _params(self) -> dict[str, Any]: ...
    @property
    def _session(self) -> str: ...

@final
class DownloadStream:
    """The downloads a page finishes, as they finish."""

    def next(self) -> Coroutine[Any, Any, Download | None]: ...
    def detach(self) -> None: ...

@final
class Download:
    """A file the page downloaded; deleted when the page closes, so `save_as` it first."""

    @property
    def url(self) -> str: ...
    @property
    def suggested_filename(self) -> str: ...
    def path(self) -> Coroutine[Any, Any, Path]: ...
    def save_as(self, path: _StrPath) -> Coroutine[Any, Any, None]: ...
    def failure(self) -> Coroutine[Any, Any, None]: ...

def sweep_stale_profiles() -> None:
    """Removes the browser profiles that engine processes which have ended left in the temporary
    directory."""
def _call_types(cls: type | None) -> None: ...
def _carry_this() -> str: ...
