"""Exceptions raised by tamberlind.

Every failure that comes from the engine or the browser is an :class:`Error`. Time-outs are a
:class:`TimeoutError`, which is also the built-in ``TimeoutError``, so ``except TimeoutError``
catches them whether or not the caller thought of tamberlind.
"""

from __future__ import annotations

import builtins

__all__ = ["Error", "TargetClosedError", "TimeoutError"]


class Error(Exception):
    """A failure reported by the engine or the browser.

    Raised with one message. Uncaught errors of a page are reported as instances made with
    three parts, ``Error(message, name, stack)``, mirroring the page's own error object.
    """

    message: str
    name: str | None
    stack: str | None

    def __init__(self, message: str, name: str | None = None, stack: str | None = None) -> None:
        super().__init__(message)
        self.message = message
        self.name = name
        self.stack = stack

    def __str__(self) -> str:
        return self.message


class TimeoutError(Error, builtins.TimeoutError):  # noqa: A001 - deliberately shadows the builtin
    """A wait ran out of time: navigation, an element, a page lease, a download."""

    def __init__(self, message: str) -> None:
        Error.__init__(self, message)


class TargetClosedError(Error):
    """The page's browser went away while it was in use: the process exited or was killed, or the
    page's renderer crashed. The page cannot be used again; a new page can."""
