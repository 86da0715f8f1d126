"""The blocking API: the classes and methods of :mod:`tamberlind.async_api`, without ``await``.

For scripts and notebooks that have no event loop of their own::

    from tamberlind.sync_api import Engine

    with Engine.launch() as engine:
        with engine.new_page() as page:
            page.goto("https://example.com")
            print(page.title())

Every class here is made from its asynchronous counterpart when first needed: each method runs
the asynchronous one on a private event loop thread and waits for it, so the names, arguments,
defaults and docstrings are the same. What the asynchronous API awaits is returned; what it
enters with ``async with`` is entered with ``with``; what it iterates with ``async for`` is
iterated with ``for``; an awaitable attribute (``info.value`` of ``expect_response``) is waited
for when read.

Callbacks are plain functions. Event listeners, route handlers, ``map``'s jobs and exposed
functions run on worker threads and get the blocking objects, so they may call blocking methods
themselves. Predicates (``expect_response(lambda r: ...)``, URL predicates) are called on the
loop thread as the asynchronous API calls them: they may read attributes but not call blocking
methods.

The blocking API may be used from any number of threads at once. Inside a running asyncio event
loop (a Jupyter notebook runs one) it refuses to work (it would stall that loop): use
:mod:`tamberlind.async_api` there, with top-level ``await``.
"""

from __future__ import annotations

import asyncio
import atexit
import concurrent.futures
import dataclasses
import enum
import functools
import inspect
import threading
import weakref
from collections.abc import Callable, Iterator
from typing import Any

from . import _native
from . import async_api as _async
from ._devices import devices
from ._errors import Error, TargetClosedError, TimeoutError
from ._routes import positional_count
from ._runner import JobResult
from ._stats import BrowserStats, EngineStats, LatencyStats, TotalStats
from .async_api import Clip, Modifier, MouseButton, PageOptions, Position, ResourceType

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
    "Download",
    "Engine",
    "EngineStats",
    "Error",
    "EventInfo",
    "ExpectEvent",
    "ExpectNavigation",
    "FileChooser",
    "Frame",
    "FrameLocator",
    "JobResult",
    "Keyboard",
    "LatencyStats",
    "Locator",
    "LocatorAssertions",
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

# Arguments whose callables are user code that may block: they run on worker threads.
_CALLBACK_ARGUMENTS = frozenset({"callback", "handler", "job", "callable"})
# Enough worker threads for `map` at any concurrency a pool carries and listeners besides.
_WORKERS = 64


class _Loop:
    """The private event loop thread, started on first use and stopped at exit."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None

    def get(self) -> asyncio.AbstractEventLoop:
        with self._lock:
            if self._loop is None:
                loop = asyncio.new_event_loop()
                loop.set_default_executor(
                    concurrent.futures.ThreadPoolExecutor(_WORKERS, "tamberlind-sync-callback"))
                ready = threading.Event()
                thread = threading.Thread(
                    target=self._serve, args=(loop, ready), name="tamberlind-sync-loop",
                    daemon=True)
                thread.start()
                ready.wait()
                self._loop, self._thread = loop, thread
                atexit.register(self.stop)
            return self._loop

    @staticmethod
    def _serve(loop: asyncio.AbstractEventLoop, ready: threading.Event) -> None:
        asyncio.set_event_loop(loop)
        loop.call_soon(ready.set)
        loop.run_forever()

    def stop(self) -> None:
        with self._lock:
            loop, thread = self._loop, self._thread
            self._loop = self._thread = None
        if loop is None or thread is None:
            return
        loop.call_soon_threadsafe(loop.stop)
        thread.join(timeout=10)
        if not thread.is_alive():
            loop.close()

    def run(self, step: Callable[[], Any]) -> Any:
        """Calls ``step`` on the loop thread, awaits what it returns if that is awaitable, and
        returns the outcome (raising what it raised)."""
        try:
            asyncio.get_running_loop()
        except RuntimeError:
            pass
        else:
            raise RuntimeError(
                "tamberlind.sync_api cannot be used while an asyncio event loop runs in this "
                "thread (it would block the loop), as in a Jupyter notebook: use "
                "tamberlind.async_api here, with top-level await (`engine = await "
                "Engine.launch()`), or call the blocking API from another thread")

        async def call() -> Any:
            result = step()
            if inspect.isawaitable(result):
                result = await result
            return result

        future = asyncio.run_coroutine_threadsafe(call(), self.get())
        try:
            return future.result()
        except (AssertionError, _async.Error) as e:
            # Raised from here without the loop thread's frames: a failed `expect` or a page
            # error reads as if the caller's own line raised it.
            raise e.with_traceback(None) from e.__cause__


_LOOP = _Loop()

# The blocking twin of each object, while the twin lives: `page.on("popup")` and `expect_popup`
# give the same `Page` for one page, and listeners can be removed by the function they were
# added with.
_twins: weakref.WeakValueDictionary[int, _Blocking] = weakref.WeakValueDictionary()
_twins_lock = threading.Lock()
# Blocking class per asynchronous class.
_classes: dict[type, type] = {}
_classes_lock = threading.Lock()


def _wrap(value: Any) -> Any:
    """The blocking view of what the asynchronous API gave."""
    if value is None or isinstance(value, (str, bytes, int, float, bool)):
        return value
    if isinstance(value, list):
        return [_wrap(v) for v in value]
    if isinstance(value, tuple) and not hasattr(value, "_fields"):
        return tuple(_wrap(v) for v in value)
    if isinstance(value, dict):
        return {k: _wrap(v) for k, v in value.items()}
    if inspect.isasyncgen(value) or (
            hasattr(value, "__anext__") and not hasattr(value, "__next__")):
        return _iterate(value)
    if not _needs_twin(value):
        return value
    with _twins_lock:
        twin = _twins.get(id(value))
        if twin is None or twin._impl is not value:
            twin = _blocking_class(type(value))(value)
            _twins[id(value)] = twin
        return twin


def _needs_twin(value: Any) -> bool:
    # Our own objects with behaviour; data (exceptions, statistics, results, enums) passes as is.
    module = getattr(type(value), "__module__", "") or ""
    if not module.startswith("tamberlind"):
        return False
    return not isinstance(value, (BaseException, enum.Enum)) and not (
        dataclasses.is_dataclass(value))


def _unwrap(value: Any) -> Any:
    if isinstance(value, _Blocking):
        return value._impl
    if isinstance(value, list):
        return [_unwrap(v) for v in value]
    if isinstance(value, tuple):
        return tuple(_unwrap(v) for v in value)
    return value


def _iterate(iterator: Any) -> Iterator[Any]:
    try:
        while True:
            try:
                item = _LOOP.run(iterator.__anext__)
            except StopAsyncIteration:
                return
            yield _wrap(item)
    finally:
        # Leaving the loop early (break, an exception) closes the asynchronous iterator: `map`
        # then cancels its running jobs and releases their pages.
        close = getattr(iterator, "aclose", None)
        if close is not None:
            _LOOP.run(close)


# The asynchronous adapter of each user callback, so that `remove_listener(cb)` and
# `unroute(url, handler)` find what `on(cb)` and `route(url, handler)` registered.
_adapters: weakref.WeakKeyDictionary[Callable[..., Any], Callable[..., Any]] = (
    weakref.WeakKeyDictionary())
_adapters_lock = threading.Lock()


def _as_callback(function: Callable[..., Any]) -> Callable[..., Any]:
    """An asynchronous function that runs ``function`` on a worker thread with blocking
    objects."""
    with _adapters_lock:
        try:
            adapter = _adapters.get(function)
        except TypeError:  # not weakly referable: no reuse
            adapter = None
        if adapter is not None:
            return adapter
    # Given as many of the arguments as the function takes, as the asynchronous API gives them
    # (the adapter shows the function's signature, so the router tells handlers apart as usual).
    count = positional_count(function)

    async def adapter(*args: Any) -> Any:
        blocking = [_wrap(a) for a in (args if count is None else args[:count])]
        result = await asyncio.to_thread(function, *blocking)
        if inspect.isawaitable(result):  # an async function passed to the blocking API
            result = await result
        return _unwrap(result)

    functools.update_wrapper(adapter, function, assigned=("__name__", "__qualname__", "__doc__"))
    with _adapters_lock:
        try:
            _adapters[function] = adapter
        except TypeError:
            pass
    return adapter


def _as_predicate(function: Callable[..., Any]) -> Callable[..., Any]:
    @functools.wraps(function)
    def predicate(*args: Any) -> Any:
        return function(*(_wrap(a) for a in args))

    return predicate


def _arguments(
    signature: inspect.Signature | None, args: tuple[Any, ...], kwargs: dict[str, Any]
) -> tuple[list[Any], dict[str, Any]]:
    names: list[str | None] = [None] * len(args)
    if signature is not None:
        positional = [p.name for p in signature.parameters.values()
                      if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
        names = [positional[i] if i < len(positional) else None for i in range(len(args))]

    def convert(name: str | None, value: Any) -> Any:
        if isinstance(value, _Blocking) or not callable(value) or isinstance(value, type):
            return _unwrap(value)
        if name in _CALLBACK_ARGUMENTS:
            return _as_callback(value)
        return _as_predicate(value)

    return ([convert(n, v) for n, v in zip(names, args)],
            {k: convert(k, v) for k, v in kwargs.items()})


def _signature(function: Any) -> inspect.Signature | None:
    try:
        return inspect.signature(function)
    except (TypeError, ValueError):
        return None


def _call(function: Any, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
    a, k = _arguments(_signature(function), args, kwargs)
    return _wrap(_LOOP.run(lambda: function(*a, **k)))


def _bound(function: Any) -> Callable[..., Any]:
    """``function`` (a bound method or a function) made blocking."""

    def blocking(*args: Any, **kwargs: Any) -> Any:
        return _call(function, args, kwargs)

    blocking.__name__ = getattr(function, "__name__", "function")
    blocking.__doc__ = getattr(function, "__doc__", None)
    if (signature := _signature(function)) is not None:
        blocking.__signature__ = signature  # type: ignore[attr-defined]
    return blocking


class _Blocking:
    """The blocking view of one asynchronous object."""

    __slots__ = ("__weakref__", "_impl")
    _impl: Any

    def __init__(self, impl: Any) -> None:
        object.__setattr__(self, "_impl", impl)

    def __getattr__(self, name: str) -> Any:
        value = getattr(self._impl, name)
        if callable(value) and not isinstance(value, type):
            return _bound(value)
        if inspect.isawaitable(value):
            return _wrap(_LOOP.run(lambda: value))
        return _wrap(value)

    def __enter__(self) -> Any:
        if hasattr(self._impl, "__aenter__"):
            return _wrap(_LOOP.run(self._impl.__aenter__))
        return _wrap(self._impl.__enter__())

    def __exit__(self, *exc: Any) -> Any:
        if hasattr(self._impl, "__aexit__"):
            return _LOOP.run(lambda: self._impl.__aexit__(*exc))
        return self._impl.__exit__(*exc)

    def __iter__(self) -> Iterator[Any]:
        if hasattr(self._impl, "__aiter__"):
            return _iterate(self._impl.__aiter__())
        return iter(_wrap(list(self._impl)))

    def __eq__(self, other: object) -> bool:
        return isinstance(other, _Blocking) and bool(self._impl == other._impl)

    def __hash__(self) -> int:
        return hash(self._impl)

    def __repr__(self) -> str:
        return f"<blocking {self._impl!r}>"


def _blocking_method(name: str, original: Any) -> Callable[..., Any]:
    def method(self: _Blocking, *args: Any, **kwargs: Any) -> Any:
        return _call(getattr(self._impl, name), args, kwargs)

    method.__name__ = name
    method.__doc__ = getattr(original, "__doc__", None)
    if (signature := _signature(original)) is not None:
        method.__signature__ = signature  # type: ignore[attr-defined]
    return method


def _blocking_property(name: str, original: Any) -> property:
    def get(self: _Blocking) -> Any:
        value = getattr(self._impl, name)
        if inspect.isawaitable(value):
            value = _LOOP.run(lambda: value)
        return _wrap(value)

    return property(get, doc=getattr(original, "__doc__", None))


def _blocking_class(cls: type) -> type:
    """The blocking class of ``cls``: its public methods and properties, each once."""
    with _classes_lock:
        made = _classes.get(cls)
        if made is not None:
            return made
    members: dict[str, Any] = {"__doc__": cls.__doc__, "__module__": __name__,
                               "__slots__": ()}
    for name in dir(cls):
        if name.startswith("_"):
            continue
        original = inspect.getattr_static(cls, name)
        if isinstance(original, (classmethod, staticmethod)):
            members[name] = staticmethod(_bound(getattr(cls, name)))
        elif isinstance(original, property) or inspect.isdatadescriptor(original):
            members[name] = _blocking_property(name, original)
        elif callable(original):
            members[name] = _blocking_method(name, original)
    made = type(cls.__name__, (_Blocking,), members)
    made.__qualname__ = cls.__name__
    with _classes_lock:
        return _classes.setdefault(cls, made)


def _class_named(name: str) -> type:
    from . import _events, _expect, _routes

    for module in (_async, _events, _routes, _expect, _native):
        if hasattr(module, name):
            return _blocking_class(getattr(module, name))
    raise AttributeError(name)


# Made up front as well as on first use, so that they can be imported and named in annotations;
# their declarations for type checkers are in sync_api.pyi (tools/gen_sync_stub.py).
Engine = _blocking_class(_async.Engine)
Page = _blocking_class(_async.Page)
Locator = _blocking_class(_async.Locator)
FrameLocator = _class_named("FrameLocator")
Keyboard = _blocking_class(_async.Keyboard)
Mouse = _blocking_class(_async.Mouse)
Request = _class_named("Request")
Response = _class_named("Response")
ConsoleMessage = _class_named("ConsoleMessage")
Dialog = _class_named("Dialog")
FileChooser = _class_named("FileChooser")
Frame = _class_named("Frame")
Worker = _class_named("Worker")
Route = _class_named("Route")
Download = _class_named("Download")
EventInfo = _class_named("EventInfo")
ExpectEvent = _class_named("ExpectEvent")
LocatorAssertions = _class_named("LocatorAssertions")
PageAssertions = _class_named("PageAssertions")
BrowserContext = _class_named("BrowserContext")
ExpectNavigation = _class_named("ExpectNavigation")
APIRequestContext = _class_named("APIRequestContext")
APIResponse = _class_named("APIResponse")


class _Expect:
    """``expect(locator)`` or ``expect(page)``, whose assertions block until they hold (see
    :func:`tamberlind.expect`); ``expect.set_options(timeout=...)`` is shared with it."""

    __slots__ = ()

    def __call__(self, actual: Any, message: str | None = None) -> Any:
        return _wrap(_async.expect(_unwrap(actual), message))

    def set_options(self, *, timeout: float | None = None) -> None:
        """Sets the default time limit of every assertion, in milliseconds."""
        _async.expect.set_options(timeout=timeout)


expect = _Expect()
