"""What engine calls return, and awaitables that notice when nobody awaited them.

Every engine call returns a :class:`Call`: a coroutine over the call's future, so
``asyncio.create_task(page.click("b"))``, ``gather``, ``wait_for``, ``shield`` and
``asyncio.timeout`` all take it, as they take any coroutine.

``expect(locator).to_have_text("Done")`` without ``await`` would do nothing and raise nothing:
a test that forgot the ``await`` passes whatever the page shows. Each assertion is therefore a
:class:`Tracked` coroutine that remembers where it was made. One dropped or left without being
awaited is reported: to the watch the pytest plugin keeps for the running test (which then fails), or else
as a ``RuntimeWarning`` naming the call and its line.
"""

from __future__ import annotations

import asyncio
import collections.abc
import functools
import os
import sys
import warnings
import weakref
from collections.abc import Callable, Coroutine, Generator
from typing import Any, Optional, ParamSpec, TypeVar

# pytest leaves the frames of this module out of a failing test's traceback.
__tracebackhide__ = True

_T = TypeVar("_T")
_P = ParamSpec("_P")
_HERE = os.path.dirname(os.path.abspath(__file__)) + os.sep


class Watch:
    """The calls made while it is installed, and those of them never awaited."""

    def __init__(self) -> None:
        self.made: weakref.WeakSet[Any] = weakref.WeakSet()
        self.unawaited: list[str] = []

    def leftovers(self) -> list[str]:
        """Every call never awaited: those dropped, then those still held."""
        held = [c._report() for c in list(self.made) if not c._started]
        for c in list(self.made):
            c._started = True  # reported once
        return self.unawaited + held


_watch: Optional[Watch] = None


def watch(new: Optional[Watch]) -> Optional[Watch]:
    """Installs ``new`` (None: none) and returns the watch it replaces. While one is installed,
    engine calls are :class:`WatchedCall` objects."""
    global _watch
    old, _watch = _watch, new
    from . import _native

    _native._call_types(Call if new is None else WatchedCall)
    return old


def _caller() -> tuple[str, int]:
    """The first frame outside this package: where the user made the call."""
    frame = sys._getframe(2)
    while frame is not None and frame.f_code.co_filename.startswith(_HERE):
        frame = frame.f_back  # type: ignore[assignment]
    if frame is None:
        return ("<unknown>", 0)
    return (frame.f_code.co_filename, frame.f_lineno)


class Tracked(collections.abc.Coroutine[Any, Any, _T]):
    """A coroutine that knows what it is and where it was made. Awaiting it, or handing it to
    ``asyncio.create_task``, ``gather`` or ``wait_for``, runs it as the coroutine it wraps."""

    __slots__ = ("_coro", "_what", "_where", "_started", "__weakref__")

    def __init__(self, coro: Coroutine[Any, Any, _T], what: str) -> None:
        self._coro = coro
        self._what = what
        self._where = _caller()
        self._started = False
        if _watch is not None:
            _watch.made.add(self)

    def __await__(self) -> Generator[Any, None, _T]:
        self._started = True
        return self._coro.__await__()

    def send(self, value: Any) -> Any:
        self._started = True
        return self._coro.send(value)

    def throw(self, typ: Any, val: Any = None, tb: Any = None) -> Any:
        self._started = True
        if val is None and tb is None:
            return self._coro.throw(typ)
        return self._coro.throw(typ, val, tb)  # type: ignore[arg-type]

    def close(self) -> None:
        self._started = True
        self._coro.close()

    def _report(self) -> str:
        path, line = self._where
        return f"{self._what} was never awaited ({path}:{line})"

    def __repr__(self) -> str:
        return f"<{self._what}>"

    def __del__(self) -> None:
        if self._started:
            return
        self._coro.close()  # no second, vaguer warning from the interpreter
        message = self._report()
        if _watch is not None:
            _watch.unawaited.append(message)
            _watch.made.discard(self)
        else:
            path, line = self._where
            warnings.warn_explicit(message, RuntimeWarning, path, line)


def tracked(describe: Callable[[Any, str], str]) -> Callable[
        [Callable[_P, Coroutine[Any, Any, _T]]], Callable[_P, Coroutine[Any, Any, _T]]]:
    """Makes an ``async def`` method return a :class:`Tracked` coroutine described by
    ``describe(self, name)``."""

    def decorate(method: Callable[_P, Coroutine[Any, Any, _T]]
                 ) -> Callable[_P, Coroutine[Any, Any, _T]]:
        name = method.__name__

        @functools.wraps(method)
        def call(*args: _P.args, **kwargs: _P.kwargs) -> Coroutine[Any, Any, _T]:
            return Tracked(method(*args, **kwargs), describe(args[0], name))

        return call

    return decorate


class Call(collections.abc.Coroutine[Any, Any, Any]):
    """What every engine call returns: a coroutine over the call's future. The work has already
    started when the call returns, as with a future; being a coroutine, it goes wherever asyncio
    takes one (``create_task``, ``gather``, ``wait_for``, ``shield``, ``asyncio.timeout``), and a
    task that wraps it cancels the work when cancelled."""

    __slots__ = ("_future", "_steps")

    def __init__(self, future: asyncio.Future[Any]) -> None:
        self._future = future
        self._steps: Any = None

    def __await__(self) -> Generator[Any, None, Any]:
        return self._future.__await__()

    def _iterator(self) -> Any:
        if self._steps is None:
            self._steps = self._future.__await__()
        return self._steps

    def send(self, value: Any) -> Any:
        return self._iterator().send(value)

    def throw(self, typ: Any, val: Any = None, tb: Any = None) -> Any:
        # The awaiting coroutine gave up on the call: so does the engine.
        self._future.cancel()
        if val is None and tb is None:
            return self._iterator().throw(typ)
        return self._iterator().throw(typ, val, tb)

    def close(self) -> None:
        self._future.cancel()

    def __repr__(self) -> str:
        return f"<tamberlind call {self._future!r}>"


class WatchedCall(Call):
    """A :class:`Call` made while a :class:`Watch` is installed: one never awaited (nor handed to
    a task) is reported with the line that made it."""

    __slots__ = ("_where", "_started", "__weakref__")

    def __init__(self, future: asyncio.Future[Any]) -> None:
        super().__init__(future)
        self._where = _caller()
        self._started = False
        if _watch is not None:
            _watch.made.add(self)  # type: ignore[arg-type]

    def __await__(self) -> Generator[Any, None, Any]:
        self._started = True
        return super().__await__()

    def send(self, value: Any) -> Any:
        self._started = True
        return super().send(value)

    def throw(self, typ: Any, val: Any = None, tb: Any = None) -> Any:
        self._started = True
        return super().throw(typ, val, tb)

    def close(self) -> None:
        self._started = True
        super().close()

    def _report(self) -> str:
        path, line = self._where
        return f"a tamberlind call was never awaited ({path}:{line})"

    def __del__(self) -> None:
        if not getattr(self, "_started", True):
            self._started = True
            if _watch is not None:
                _watch.unawaited.append(self._report())


def _install() -> None:
    from . import _native

    _native._call_types(Call)


_install()
