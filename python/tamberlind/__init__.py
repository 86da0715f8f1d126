"""tamberlind: fast, leak-free browser automation for asyncio.

The engine keeps a pool of headless Chromium processes and leases pages from it, each in a fresh,
isolated browser context. It is written in C++ (``tamberlind._native``) and talks to each browser
over the DevTools protocol on a pipe pair, with no driver process in between.

Programs use :mod:`tamberlind.async_api`::

    from tamberlind.async_api import Engine

    async with await Engine.launch() as engine:
        async with await engine.new_page() as page:
            await page.goto("https://example.com")
            print(await page.title())
"""

from __future__ import annotations

import logging as _logging

from . import _native
from ._errors import Error, TargetClosedError, TimeoutError
from ._devices import devices
from ._expect import expect

__all__ = ["Error", "TargetClosedError", "TimeoutError", "__version__", "devices", "expect"]
__version__ = "0.1.0"

# The engine logs through the "tamberlind" logger tree; nothing is printed unless the
# application configures logging.
_logging.getLogger("tamberlind").addHandler(_logging.NullHandler())

del _native
