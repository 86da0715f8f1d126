"""Python functions the page can call: ``page.expose_function(name, callable)``.

The engine makes ``window[name](...)`` a promise in every document of the page's context and
reports each call as a ``Runtime.bindingCalled`` event. One task per page reads those events
while any function is exposed, runs the function (sync or async) with the call's arguments, and
settles the page's promise with its JSON result, or rejects it with the exception's message.
"""

from __future__ import annotations

import asyncio
import inspect
import json
import logging
from typing import Any, Callable, Optional

from . import _values
from ._errors import Error

_log = logging.getLogger("tamberlind.bindings")


class Bindings:
    """The exposed functions of one page and the task that answers their calls."""

    def __init__(self, page: Any) -> None:
        self._page = page
        self._functions: dict[str, Callable[..., Any]] = {}
        self._pumps: list[asyncio.Task[None]] = []
        self._sessions: set[str] = set()  # whose calls a pump reads already
        self._running: set[asyncio.Task[Any]] = set()

    async def expose(self, name: str, function: Callable[..., Any]) -> None:
        if not isinstance(name, str):
            raise TypeError(f"expose_function() argument 'name' must be str, not {type(name).__name__}")
        if not callable(function):
            raise TypeError(
                f"expose_function() argument 'callback' must be callable, not {type(function).__name__}"
            )
        if name in self._functions:
            raise Error(f"function {name!r} is already exposed on this page")
        # Subscribed before the binding exists, so no call is missed.
        self.listen(self._page)
        self._functions[name] = function
        try:
            await self._page._expose_binding(name)
        except BaseException:
            del self._functions[name]
            raise

    def listen(self, page: Any) -> None:
        """Answers the calls made in ``page`` (its popups and frames included) too: for another
        tab of the same context, whose documents get the functions from the browser but whose
        calls the first page does not see."""
        session = page._session_id()
        if session in self._sessions:
            return
        self._sessions.add(session)
        stream = page._events(["Runtime.bindingCalled"])
        self._pumps.append(asyncio.get_running_loop().create_task(self._serve(stream)))

    @property
    def exposed(self) -> bool:
        return bool(self._functions)

    async def finished(self) -> None:
        """Waits (briefly) for the tasks to see their pages' streams end."""
        running = {t for t in self._pumps if not t.done()}
        if not running:
            return
        _, pending = await asyncio.wait(running, timeout=5)
        for task in pending:
            task.cancel()

    async def _serve(self, stream: Any) -> None:
        while True:
            try:
                event = await stream.next()
            except Error:
                event = None
            if event is None:
                break
            _, params, session = event
            function = self._functions.get(params.get("name", ""))
            if function is None or session is None:
                continue  # another page's function in the same context
            task = asyncio.ensure_future(self._answer(function, params, session))
            self._running.add(task)
            task.add_done_callback(self._running.discard)

    async def _answer(self, function: Callable[..., Any], params: dict[str, Any], session: str) -> None:
        name = params["name"]
        try:
            payload = json.loads(params.get("payload", ""))
            call, args = str(payload["call"]), list(_values.unwrap(payload["args"]))
        except (ValueError, KeyError, TypeError):
            return  # not a call through our wrapper: nothing waits for an answer
        result: Any = None
        error: Optional[str] = None
        try:
            result = function(*args)
            if inspect.isawaitable(result):
                result = await result
        except Exception as e:  # the page's promise is rejected with it
            error = str(e) or type(e).__name__
            result = None
        if error is None:
            try:
                result = _values.carry(result)
            except Error as e:
                error, result = f"the result of {name} cannot be sent to the page: {e}", None
        answer = self._page._answer_binding
        context = params.get("executionContextId", 0)
        try:
            try:
                await answer(session, context, name, call, result=result, error=error)
            except (TypeError, ValueError) as e:
                # The result has no JSON form: the page hears why.
                await answer(session, context, name, call,
                             error=f"the result of {name} cannot be sent to the page: {e}")
        except Error as e:
            # The calling document went away, or the page closed: nobody waits any more.
            _log.debug("answer to %s not delivered: %s", name, e)
