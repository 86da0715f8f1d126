"""pytest fixtures for tamberlind, enabled when the package is installed.

Fixtures; each gives the blocking API (:mod:`tamberlind.sync_api`) to a plain ``def`` test and
the asyncio API to an ``async def`` test:

- ``engine``: the session's engine (one per pytest-xdist worker), closed at the end.
- ``page``: a fresh page for one test, in its own browser context, closed after it.
- ``new_page``: a factory for further pages (``new_page(**options)``, awaited in async tests),
  all closed after the test.
- ``page_options``: the options ``page`` and ``new_page`` pass to ``engine.new_page``; override
  it in a ``conftest.py`` or a module to change them.
- ``sync_page``: always a blocking page.

Each is also available with a ``tamberlind_`` prefix (``tamberlind_page``, ...). When
pytest-playwright is active too, ``page`` stays its fixture and ours are only the prefixed ones;
``-p no:playwright`` gives ``page`` back to us.

``async def`` tests that use these fixtures run on one event loop for the session, with no
marker or ini setting: on pytest-asyncio's session loop when it is active, else on our own.
An assertion (``expect(...).to_…``) never awaited fails the test that made it.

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
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest

from . import _awaited, sync_api
from ._errors import Error
from .async_api import Engine, Page

# Fixture names an async test may take from us; the short ones are ours unless another plugin
# holds them.
_DUAL_FIXTURES = ("engine", "page", "new_page")
_OUR_NAMES = frozenset(_DUAL_FIXTURES) | {f"tamberlind_{n}" for n in _DUAL_FIXTURES}
_SCREENSHOT_CHOICES = ("off", "on", "only-on-failure")
_REPORTS = pytest.StashKey[dict[str, pytest.TestReport]]()
# Plugins that define a `page` fixture of their own.
_OTHER_PAGE_PLUGINS = ("playwright", "playwright-asyncio")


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


def _page_holder(config: pytest.Config) -> str | None:
    """The other active plugin that holds ``page``, if any."""
    for name in _OTHER_PAGE_PLUGINS:
        if config.pluginmanager.has_plugin(name):
            return name
    return None


def pytest_configure(config: pytest.Config) -> None:
    config.stash[_LEDGER] = _Ledger()
    if _page_holder(config) is None:
        config.pluginmanager.register(_ShortNames(), "tamberlind-short-names")


def pytest_report_header(config: pytest.Config) -> str | None:
    holder = _page_holder(config)
    if holder is None:
        return None
    return (f"tamberlind: `page` is pytest-{holder}'s here, ours is `tamberlind_page` "
            f"(-p no:{holder} gives `page` to tamberlind; -p no:tamberlind turns tamberlind off)")


def pytest_unconfigure(config: pytest.Config) -> None:
    _LOOP.close()


# ---- the loop for async tests -----------------------------------------------------------------


def _asyncio_plugin(config: pytest.Config) -> bool:
    return config.pluginmanager.has_plugin("asyncio")


def _uses_our_fixtures(collector: pytest.Collector, function: Callable[..., Any]) -> bool:
    try:
        names = inspect.signature(function).parameters
    except (TypeError, ValueError):
        return False
    manager = collector.session._fixturemanager
    for name in _OUR_NAMES:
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
    # such tests share the loop of the session.
    if not inspect.iscoroutinefunction(obj) or not _asyncio_plugin(collector.config):
        return
    # Only Python collectors (modules, classes) call this hook; they filter names.
    if not collector.funcnamefilter(name) or not _uses_our_fixtures(  # type: ignore[attr-defined]
            collector, obj):
        return
    if not any(m.name == "asyncio" for m in getattr(obj, "pytestmark", [])):
        pytest.mark.asyncio(loop_scope="session")(obj)


class _SessionLoop:
    """The event loop of async tests when pytest-asyncio is not there to run them: one for the
    session, run in the main thread for each test."""

    def __init__(self) -> None:
        self._loop: asyncio.AbstractEventLoop | None = None

    def run(self, coroutine: Any) -> Any:
        if self._loop is None:
            self._loop = asyncio.new_event_loop()
        return self._loop.run_until_complete(coroutine)

    def close(self) -> None:
        loop, self._loop = self._loop, None
        if loop is None:
            return
        # Listener tasks of pages closed since the last test: let them see their pages end.
        pending = asyncio.all_tasks(loop)
        for task in pending:
            task.cancel()
        if pending:
            loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
        loop.run_until_complete(loop.shutdown_asyncgens())
        loop.close()


_LOOP = _SessionLoop()


@pytest.hookimpl(tryfirst=True)
def pytest_pyfunc_call(pyfuncitem: pytest.Function) -> bool | None:
    function = pyfuncitem.obj
    if not inspect.iscoroutinefunction(function) or pyfuncitem.get_closest_marker("asyncio"):
        return None  # not async, or pytest-asyncio runs it
    if not _uses_our_fixtures(pyfuncitem.parent, function):  # type: ignore[arg-type]
        return None
    arguments = {name: pyfuncitem.funcargs[name] for name in pyfuncitem._fixtureinfo.argnames}
    _LOOP.run(function(**arguments))
    return True


@pytest.hookimpl(wrapper=True)
def pytest_runtest_call(item: pytest.Item) -> Any:
    # An assertion made during the test and never awaited fails it: without its `await` it
    # would have checked nothing.
    watch = _awaited.Watch()
    previous = _awaited.watch(watch)
    try:
        outcome = yield
    finally:
        _awaited.watch(previous)
    leftovers = watch.leftovers()
    if leftovers:
        pytest.fail("\n".join(leftovers), pytrace=False)
    return outcome


# ---- fixtures ---------------------------------------------------------------------------------


class _Closer:
    """Fixture pages finish closing while the next test starts: giving a context back is the
    browser's work, and the test that used it is done. A page counts as closed (`is_closed()`,
    the leak check) as soon as its close starts; the session waits for every close before the
    engine shuts down. Everything here runs on the blocking API's loop."""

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
        if self._pending:
            await asyncio.gather(*list(self._pending), return_exceptions=True)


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
    # Launched, and every fixture page made and closed, on the blocking API's loop, which runs
    # all session long; an engine answers each call on the loop it was made from, so async
    # tests use the same objects from theirs.
    options = _launch_options(pytestconfig)
    engine = sync_api._LOOP.run(lambda: _SessionEngine.launch(**options))
    engine._ledger = pytestconfig.stash[_LEDGER]
    try:
        yield engine
    finally:
        engine._ledger.settle()  # the last test's leftovers, before the close takes them
        sync_api._LOOP.run(_CLOSER.wait)
        sync_api._LOOP.run(engine.close)


def _is_async(request: pytest.FixtureRequest) -> bool:
    function = getattr(request.node, "obj", None)
    return function is not None and inspect.iscoroutinefunction(inspect.unwrap(function))


def _view(request: pytest.FixtureRequest, value: Any) -> Any:
    """``value`` as the test sees it: as is for an async test, its blocking twin otherwise."""
    return value if _is_async(request) else sync_api._wrap(value)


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


def _finish(request: pytest.FixtureRequest, page: Page, suffix: str) -> None:
    """After the test: keeps the evidence of ``page`` and starts its close."""
    # The test's listeners ran on its loop, which has stopped: the page's calls from here on
    # must not wait for them.
    for each in [page, *page.__dict__.get("_popups", [])]:
        hub = each.__dict__.get("_events_state")
        if hub is not None:
            hub.detach()
    try:
        sync_api._LOOP.run(lambda: _keep_evidence(request, page, suffix))
    finally:
        sync_api._LOOP.run(lambda: _CLOSER.start(page))


@pytest.fixture
def tamberlind_engine(_tamberlind_engine: Engine, request: pytest.FixtureRequest) -> Any:
    """The session's engine: a :class:`tamberlind.sync_api.Engine` for a plain test, a
    :class:`tamberlind.async_api.Engine` for an ``async def`` test."""
    return _view(request, _tamberlind_engine)


@pytest.fixture
def tamberlind_page(
    _tamberlind_engine: Engine, page_options: dict[str, Any], request: pytest.FixtureRequest
) -> Iterator[Any]:
    """A fresh page, in its own browser context, closed after the test: blocking for a plain
    test, asyncio for an ``async def`` test."""
    p = sync_api._LOOP.run(lambda: _tamberlind_engine.new_page(**page_options))
    try:
        yield _view(request, p)
    finally:
        _finish(request, p, "")


@pytest.fixture
def tamberlind_new_page(
    _tamberlind_engine: Engine, page_options: dict[str, Any], request: pytest.FixtureRequest
) -> Iterator[Callable[..., Any]]:
    """``new_page(**options)`` (awaited in an ``async def`` test): another fresh page, with
    ``page_options`` merged under ``options``; every one is closed after the test."""
    made: list[Page] = []

    async def make_async(**options: Any) -> Page:
        p = await _tamberlind_engine.new_page(**{**page_options, **options})
        made.append(p)
        return p

    def make_blocking(**options: Any) -> Any:
        return sync_api._wrap(sync_api._LOOP.run(lambda: make_async(**options)))

    try:
        yield make_async if _is_async(request) else make_blocking
    finally:
        for i, p in enumerate(made):
            _finish(request, p, f".new_page-{i}")


@pytest.fixture
def tamberlind_sync_page(tamberlind_page: Any, request: pytest.FixtureRequest) -> Any:
    """Always a blocking page (:mod:`tamberlind.sync_api`), even in an ``async def`` test."""
    return sync_api._wrap(getattr(tamberlind_page, "_impl", tamberlind_page))


@pytest.fixture
def sync_page(tamberlind_sync_page: Any) -> Any:
    """Always a blocking page: ``tamberlind_sync_page``."""
    return tamberlind_sync_page


class _ShortNames:
    """``engine``, ``page`` and ``new_page``: registered unless another plugin holds ``page``."""

    @pytest.fixture
    def engine(self, tamberlind_engine: Any) -> Any:
        """The session's engine (see ``tamberlind_engine``)."""
        return tamberlind_engine

    @pytest.fixture
    def page(self, tamberlind_page: Any) -> Any:
        """A fresh page (see ``tamberlind_page``)."""
        return tamberlind_page

    @pytest.fixture
    def new_page(self, tamberlind_new_page: Any) -> Any:
        """Another fresh page, as often as asked (see ``tamberlind_new_page``)."""
        return tamberlind_new_page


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
