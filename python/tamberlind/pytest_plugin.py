"""pytest fixtures for tamberlind, enabled when the package is installed.

Fixtures:

- ``engine``: one :class:`tamberlind.async_api.Engine` for the session (per worker under
  pytest-xdist), closed at the end.
- ``page``: a fresh :class:`~tamberlind.async_api.Page` for one test, closed after it.
- ``new_page``: an async factory for further pages (``await new_page(**options)``), all closed
  after the test.
- ``page_options``: the options ``page`` and ``new_page`` pass to ``engine.new_page``; override
  it in a ``conftest.py`` or a module to change them.
- ``sync_page``: a fresh blocking page (:mod:`tamberlind.sync_api`) for plain ``def`` tests.

``async def`` tests that take ``engine``, ``page`` or ``new_page`` run on one session-wide event
loop with pytest-asyncio, with no marker or ini setting needed.

Options: ``--tamberlind-max-browsers N``, ``--tamberlind-executable PATH``,
``--tamberlind-screenshot off|on|only-on-failure`` (default ``only-on-failure``) and
``--tamberlind-output DIR`` (default ``test-results``): the screenshots, and a failing test's
console log, go there. A session in which a page leased through ``engine`` was never closed
fails, naming the tests that left it open.
"""

from __future__ import annotations

import asyncio
import inspect
import re
import weakref
from collections.abc import AsyncIterator, Awaitable, Callable, Iterator
from pathlib import Path
from typing import Any

import pytest

try:
    import pytest_asyncio
except ImportError:  # only the blocking fixtures work without it
    pytest_asyncio = None  # type: ignore[assignment]

from . import sync_api
from ._errors import Error
from .async_api import Engine, Page

_ASYNC_FIXTURES = ("engine", "page", "new_page")
_SCREENSHOT_CHOICES = ("off", "on", "only-on-failure")
_REPORTS = pytest.StashKey[dict[str, pytest.TestReport]]()


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("tamberlind", "tamberlind browser pages")
    group.addoption("--tamberlind-max-browsers", type=int, default=None, metavar="N",
                    help="browsers the session's engine may run at once (default: the "
                         "engine's own)")
    group.addoption("--tamberlind-executable", default=None, metavar="PATH",
                    help="the Chromium binary (default: TAMBERLIND_CHROMIUM or a search)")
    group.addoption("--tamberlind-screenshot", default="only-on-failure",
                    choices=_SCREENSHOT_CHOICES,
                    help="full-page screenshots of fixture pages after each test: off, on, or "
                         "only-on-failure (default)")
    group.addoption("--tamberlind-output", default="test-results", metavar="DIR",
                    help="where screenshots and failing tests' console logs go (default: "
                         "test-results)")


def pytest_configure(config: pytest.Config) -> None:
    config.stash[_LEDGER] = _Ledger()


# ---- the loop for async tests -----------------------------------------------------------------


def _uses_our_fixtures(collector: pytest.Collector, function: Callable[..., Any]) -> bool:
    try:
        names = inspect.signature(function).parameters
    except (TypeError, ValueError):
        return False
    manager = collector.session._fixturemanager
    for name in _ASYNC_FIXTURES:
        if name not in names:
            continue
        definitions = manager.getfixturedefs(name, collector)
        # The closest definition wins: a project's own `page` fixture is left alone.
        if definitions and definitions[-1].func.__module__ == __name__:
            return True
    return False


@pytest.hookimpl(tryfirst=True)
def pytest_pycollect_makeitem(collector: pytest.Collector, name: str, obj: Any) -> None:
    # Marked before pytest-asyncio looks, so strict mode needs no marker from the user and all
    # such tests share the loop the session's engine fixture runs on.
    if pytest_asyncio is None or not inspect.iscoroutinefunction(obj):
        return
    # Only Python collectors (modules, classes) call this hook; they filter names.
    if not collector.funcnamefilter(name) or not _uses_our_fixtures(  # type: ignore[attr-defined]
            collector, obj):
        return
    if not any(m.name == "asyncio" for m in getattr(obj, "pytestmark", [])):
        pytest.mark.asyncio(loop_scope="session")(obj)


# ---- fixtures ---------------------------------------------------------------------------------


class _Closer:
    """Fixture pages finish closing while the next test starts: giving a context back is the
    browser's work, and the test that used it is done. A page counts as closed (`is_closed()`,
    the leak check) as soon as its close starts; the session waits for every close before the
    engine shuts down."""

    def __init__(self) -> None:
        self._pending: set[asyncio.Task[None]] = set()

    async def start(self, page: Page) -> None:
        task = asyncio.ensure_future(page.close())
        self._pending.add(task)
        task.add_done_callback(self._done)
        await asyncio.sleep(0)  # the close's first step: the page is marked closed and its
        # release has begun by the time this returns

    def _done(self, task: asyncio.Task[None]) -> None:
        self._pending.discard(task)
        if not task.cancelled():
            task.exception()  # a close never fails the test that is already over

    async def wait(self) -> None:
        """Waits for the closes started on the running loop."""
        loop = asyncio.get_running_loop()
        mine = [t for t in self._pending if t.get_loop() is loop]
        if mine:
            await asyncio.gather(*mine, return_exceptions=True)


_CLOSER = _Closer()


def _launch_options(config: pytest.Config) -> dict[str, Any]:
    # A run takes one fresh page per test, one after another: two pages made ahead give each
    # renderer start two tests' time instead of one.
    options: dict[str, Any] = {"spare_pages": 2}
    if (n := config.getoption("--tamberlind-max-browsers")) is not None:
        options["max_browsers"] = n
    if (path := config.getoption("--tamberlind-executable")) is not None:
        options["executable_path"] = path
    return options


class _SessionEngine(Engine):
    """The session's engine: every page it leases is noted in the ledger."""

    __slots__ = ("_ledger",)
    _ledger: _Ledger

    async def new_page(self, **options: Any) -> Page:
        page = await super().new_page(**options)
        self._ledger.track(page)
        return page


@pytest.fixture(scope="session")
def _tamberlind_engine(pytestconfig: pytest.Config) -> Iterator[Engine]:
    # Launched and closed on the blocking API's loop, so that sync tests can use it too; the
    # engine answers each call on the loop it was made from.
    options = _launch_options(pytestconfig)
    engine = sync_api._LOOP.run(lambda: _SessionEngine.launch(**options))
    engine._ledger = pytestconfig.stash[_LEDGER]
    try:
        yield engine
    finally:
        engine._ledger.settle()  # the last test's leftovers, before the close takes them
        sync_api._LOOP.run(_CLOSER.wait)
        sync_api._LOOP.run(engine.close)


@pytest.fixture
def page_options() -> dict[str, Any]:
    """The options of ``engine.new_page`` for the ``page``, ``new_page`` and ``sync_page``
    fixtures; override it to change them."""
    return {}


def _slug(nodeid: str) -> str:
    return re.sub(r"[^A-Za-z0-9_.-]+", "-", nodeid).strip("-")[:180]


def _wants_screenshot(request: pytest.FixtureRequest) -> tuple[bool, bool]:
    """(screenshot, console log) for the test of ``request``, now that it ran."""
    mode = request.config.getoption("--tamberlind-screenshot")
    reports = request.node.stash.get(_REPORTS, {})
    failed = any(r.failed for r in reports.values())
    return mode == "on" or (mode == "only-on-failure" and failed), failed


def _output(request: pytest.FixtureRequest, suffix: str) -> Path:
    folder = Path(request.config.getoption("--tamberlind-output"))
    folder.mkdir(parents=True, exist_ok=True)
    return folder / f"{_slug(request.node.nodeid)}{suffix}"


async def _keep_evidence(request: pytest.FixtureRequest, page: Page, suffix: str) -> None:
    screenshot, failed = _wants_screenshot(request)
    try:
        if screenshot:
            await page.screenshot(path=str(_output(request, f"{suffix}.png")), full_page=True)
        if failed:
            messages = await page.console_messages()
            lines = [f"[{m.type}] {m.text}\n" for m in messages]
            _output(request, f"{suffix}.console.txt").write_text("".join(lines), encoding="utf-8")
    except Error:
        pass  # the test closed the page, or its browser went: nothing left to keep


if pytest_asyncio is not None:

    @pytest_asyncio.fixture(scope="session", loop_scope="session")
    async def engine(_tamberlind_engine: Engine) -> AsyncIterator[Engine]:
        """The session's engine."""
        try:
            yield _tamberlind_engine
        finally:
            await _CLOSER.wait()

    @pytest_asyncio.fixture(loop_scope="session")
    async def page(
        engine: Engine, page_options: dict[str, Any], request: pytest.FixtureRequest
    ) -> AsyncIterator[Page]:
        """A fresh page, in its own browser context, closed after the test."""
        p = await engine.new_page(**page_options)
        try:
            yield p
        finally:
            try:
                await _keep_evidence(request, p, "")
            finally:
                await _CLOSER.start(p)

    @pytest_asyncio.fixture(loop_scope="session")
    async def new_page(
        engine: Engine, page_options: dict[str, Any], request: pytest.FixtureRequest
    ) -> AsyncIterator[Callable[..., Awaitable[Page]]]:
        """``await new_page(**options)``: another fresh page (``page_options`` merged under
        ``options``); every one is closed after the test."""
        made: list[Page] = []

        async def make(**options: Any) -> Page:
            p = await engine.new_page(**{**page_options, **options})
            made.append(p)
            return p

        try:
            yield make
        finally:
            try:
                for i, p in enumerate(made):
                    await _keep_evidence(request, p, f".new_page-{i}")
            finally:
                for p in made:
                    await _CLOSER.start(p)


@pytest.fixture
def sync_page(
    _tamberlind_engine: Engine, page_options: dict[str, Any], request: pytest.FixtureRequest
) -> Iterator[Any]:
    """A fresh blocking page (``tamberlind.sync_api``) for plain ``def`` tests."""
    engine = sync_api._wrap(_tamberlind_engine)
    p = engine.new_page(**page_options)
    try:
        yield p
    finally:
        try:
            sync_api._LOOP.run(lambda: _keep_evidence(request, p._impl, ""))
        finally:
            sync_api._LOOP.run(lambda: _CLOSER.start(p._impl))


# ---- reports and the leak check ---------------------------------------------------------------


@pytest.hookimpl(wrapper=True)
def pytest_runtest_makereport(item: pytest.Item, call: pytest.CallInfo[None]) -> Any:
    report = yield
    # The fixtures' teardown reads how the test went.
    item.stash.setdefault(_REPORTS, {})[report.when] = report
    return report


class _Ledger:
    """The pages leased through the session's engine, by the test that leased them: a page a
    test neither closed nor left to a fixture is a leak, whether it is still referenced when
    the test ends or was dropped without ``close()``."""

    def __init__(self) -> None:
        self.test = "(outside a test)"
        self.open: dict[int, tuple[weakref.ref[Page], dict[str, Any], str]] = {}
        self.leaks: list[str] = []

    def track(self, page: Page) -> None:
        state = page.__dict__  # outlives the page without keeping it alive
        key = id(page)
        self.open[key] = (weakref.ref(page), state, self.test)
        weakref.finalize(page, self._dropped, key, state, self.test)

    def _dropped(self, key: int, state: dict[str, Any], test: str) -> None:
        if self.open.pop(key, None) is not None and not state.get("_closed"):
            self.leaks.append(f"{test}: a page was dropped without close()")

    def settle(self, test: str | None = None) -> None:
        """Reports the pages of ``test`` (of every test when None) that are still open."""
        for key, (ref, state, owner) in list(self.open.items()):
            if test is not None and owner != test:
                continue
            del self.open[key]
            if ref() is not None and not state.get("_closed"):
                self.leaks.append(f"{owner}: a page was left open")


_LEDGER = pytest.StashKey[_Ledger]()


@pytest.hookimpl(wrapper=True)
def pytest_runtest_setup(item: pytest.Item) -> Any:
    item.config.stash[_LEDGER].test = item.nodeid
    return (yield)


@pytest.hookimpl(wrapper=True)
def pytest_runtest_teardown(item: pytest.Item, nextitem: pytest.Item | None) -> Any:
    try:
        return (yield)
    finally:
        ledger = item.config.stash[_LEDGER]
        ledger.settle(item.nodeid)  # the test's fixtures have closed theirs by now
        ledger.test = "(outside a test)"


def pytest_sessionfinish(session: pytest.Session, exitstatus: int) -> None:
    ledger = session.config.stash.get(_LEDGER, None)
    if ledger is None:
        return
    ledger.settle()
    leaks = ledger.leaks
    if not leaks:
        return
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if reporter is not None:
        reporter.write_sep("=", "tamberlind: pages never closed", red=True)
        for line in leaks:
            reporter.write_line(line)
    session.exitstatus = pytest.ExitCode.TESTS_FAILED
