#!/usr/bin/env python3
"""The lease cycle and the evaluate round trip from Python, against a raw CDP client in Python.

Both sides drive the same Chromium binary with the same command line, in one run, taking turns
within every repetition so that load elsewhere on the machine falls on both alike. Ours is
`tamberlind._native` with one browser (``max_browsers=1``, eight pages per browser); the raw
client is the least a plain-Python program can do over the pipe: one browser, NUL-framed JSON on
descriptors 3 and 4, one reader thread that parses everything and hands it to the event loop.

One cycle: a fresh context and page, a navigation to a page served from this process up to its
load event, reading ``document.title``, and closing the context. Figures: the sequential median,
throughput at concurrency 1, 4 and 8, the median and p99 of ``evaluate("1+1")``, and the resident
memory of this process with the engine idle. Against the raw client the engine makes every page
on demand (``spare_pages=0``), as the raw client does.

Then warm spare pages: the sequential cycle of engines with ``spare_pages=0`` and ``spare_pages=1``
taking turns by blocks of consecutive cycles (target: with a spare at most 0.6 x the cycle
without), and, when ``--baseline PATH`` names the ``_native*.so`` of an earlier build (for
instance the commit before the pool counted statistics), that build with the same settings in the
same turns, so the cost of counting shows as the ratio of ``spare_pages=0`` to the baseline.
Prints one JSON line; exits non-zero when a step fails, when the server did not serve exactly one
page per load, or when a browser process or profile directory is left behind.

Run: TAMBERLIND_NO_SANDBOX=1 python3 benchmarks/python_cycle.py [--baseline OLD/_native.abi3.so]
(after `pip install .`)
"""

from __future__ import annotations

import argparse
import asyncio
import atexit
import contextlib
import fcntl
import functools
import http.server
import importlib.machinery
import importlib.util
import json
import math
import os
import shutil
import signal
import statistics
import sys
import tempfile
import threading
import time
from collections.abc import Awaitable, Callable
from pathlib import Path
from types import ModuleType
from typing import Any

import tamberlind._native as native
from tamberlind._awaited import Call

DEFAULT_CHROMIUM = "/usr/lib/chromium/chromium-headless-shell"
TITLE = "Lease cycle page"
PAGE = (
    f"<!doctype html><html><head><title>{TITLE}</title></head>"
    "<body><p>Served for the lease cycle.</p></body></html>"
).encode()

WARMUP_CYCLES = 4
CYCLES = 120
# (workers, cycles per worker): a round lasts a second or two at every level.
CONCURRENCY = ((1, 10), (4, 4), (8, 3))
THROUGHPUT_ROUNDS = 3
WARMUP_EVALUATIONS = 50
EVALUATIONS = 1000

CYCLE_RATIO_MAX = 1.05
SPARE_CYCLES = 60
# The spare engines take turns by blocks of consecutive cycles, not cycle by cycle: a spare made
# while another engine ran its cycle would be a spare a sequential run never gets. The first
# cycle of each block is not counted, for the same reason.
SPARE_BLOCK = 6
SPARE_RATIO_MAX = 0.6
# Counting must cost nothing measurable: the cycle within 3% of the build that did not count.
COUNTING_RATIO_MAX = 1.03
EVALUATE_MEDIAN_MAX_MS = 0.25
SCALING_MIN = 1.3

# What a caller would allow one raw step; only reached when the browser misbehaves.
RAW_STEP_TIMEOUT = 30.0
# How long processes of a closed browser may take to go away before they count as left behind.
EXIT_GRACE = 5.0


# --- the page both clients load


class _PageHandler(http.server.BaseHTTPRequestHandler):
    server: PageServer

    def do_GET(self) -> None:
        if self.path != "/page":
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(PAGE)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(PAGE)
        self.server.count_page()

    def log_message(self, format: str, *args: Any) -> None:
        pass


class PageServer(http.server.ThreadingHTTPServer):
    """GET /page on 127.0.0.1 at an ephemeral port; counts the pages it served."""

    daemon_threads = True

    def __init__(self) -> None:
        super().__init__(("127.0.0.1", 0), _PageHandler)
        self._lock = threading.Lock()
        self.pages_served = 0
        self._thread = threading.Thread(target=self.serve_forever, name="page-server", daemon=True)
        self._thread.start()

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.server_address[1]}/page"

    def count_page(self) -> None:
        with self._lock:
            self.pages_served += 1

    def stop(self) -> None:
        self.shutdown()
        self.server_close()
        self._thread.join()


# --- the raw client


def no_sandbox_from_env() -> bool:
    """TAMBERLIND_NO_SANDBOX as the engine reads it: unset, "0" or "false" (any case) is off."""
    value = os.environ.get("TAMBERLIND_NO_SANDBOX")
    return value is not None and value != "0" and value.lower() != "false"


def chrome_arguments(profile: str, no_sandbox: bool) -> list[str]:
    """The engine's command line for a headless browser, so both browsers do the same work."""
    args = [
        f"--user-data-dir={profile}",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-default-apps",
        "--disable-popup-blocking",
        "--disable-sync",
        "--disable-background-networking",
        "--disable-background-timer-throttling",
        "--disable-renderer-backgrounding",
        "--disable-hang-monitor",
        "--disable-ipc-flooding-protection",
        "--metrics-recording-only",
        "--password-store=basic",
        "--use-mock-keychain",
        "--window-size=1280,720",
        "--disable-crash-reporter",
        "--disable-breakpad",
        "--disable-component-update",
        "--disable-field-trial-config",
        "--disable-extensions",
        "--disable-component-extensions-with-background-pages",
        "--disable-client-side-phishing-detection",
        "--disable-backgrounding-occluded-windows",
        "--disable-search-engine-choice-screen",
        "--no-service-autorun",
        "--disable-features=Translate,OptimizationHints,MediaRouter,DialMediaRouteProvider,"
        "GlobalMediaControls,LensOverlay,PaintHolding",
        "--disable-dev-shm-usage",
        f"--crash-dumps-dir={profile}/Crashpad",
        "--headless=new",
        "--hide-scrollbars",
        "--mute-audio",
    ]
    if no_sandbox:
        args += ["--no-sandbox", "--disable-setuid-sandbox"]
    args += ["--remote-debugging-pipe", "about:blank"]
    return args


class RawError(Exception):
    pass


def _above_four(fd: int) -> int:
    """A close-on-exec copy of `fd` numbered 10 or more, the original closed.

    The child's ends must not already sit on 3 or 4, or the first dup2 of the spawn could
    overwrite the second end before it is copied.
    """
    copy = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
    os.close(fd)
    return copy


# Raw browsers not yet closed; closed at interpreter exit whatever ended the run.
_open_raw: set[RawBrowser] = set()


class RawBrowser:
    """One browser over one pipe pair, answers and events handed to asyncio futures."""

    def __init__(self, executable: str, no_sandbox: bool, loop: asyncio.AbstractEventLoop) -> None:
        self._loop = loop
        self._next_id = 0
        self._pending: dict[int, tuple[asyncio.Future[Any], str]] = {}
        self._waiters: dict[tuple[str, str], list[asyncio.Future[Any]]] = {}
        self._failure: str | None = None
        self._closing = False
        # The profile is named like the engine's, so a later engine sweeps it if this run dies.
        self.profile = tempfile.mkdtemp(prefix=f"tamberlind-{os.getpid()}-raw-")
        command_read, self._command_write = os.pipe()
        self._response_read, response_write = os.pipe()
        command_read = _above_four(command_read)
        response_write = _above_four(response_write)
        try:
            # posix_spawn rather than subprocess: subprocess cannot put a descriptor on a chosen
            # number without preexec_fn, which is unsafe once the engine's threads run.
            self.pid = os.posix_spawn(
                executable,
                [executable, *chrome_arguments(self.profile, no_sandbox)],
                os.environ,
                file_actions=[
                    (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
                    (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                    (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0),
                    (os.POSIX_SPAWN_DUP2, command_read, 3),
                    (os.POSIX_SPAWN_DUP2, response_write, 4),
                ],
                setpgroup=0,
                # Python ignores SIGPIPE, and an ignored signal survives exec.
                setsigdef=(signal.SIGPIPE,),
                setsigmask=(),
            )
        except BaseException:
            for fd in (self._command_write, self._response_read):
                os.close(fd)
            shutil.rmtree(self.profile, ignore_errors=True)
            raise
        finally:
            os.close(command_read)
            os.close(response_write)
        _open_raw.add(self)
        self._reader = threading.Thread(target=self._read, name="raw-cdp-reader", daemon=True)
        self._reader.start()

    @classmethod
    async def launch(cls, executable: str, no_sandbox: bool) -> RawBrowser:
        browser = cls(executable, no_sandbox, asyncio.get_running_loop())
        try:
            await browser._step(browser.call("Browser.getVersion"))
        except BaseException:
            browser.close()
            raise
        return browser

    # Reader thread: parses every message a read completes, then hands them to the loop at once.
    def _read(self) -> None:
        buffer = b""
        reason = "the browser closed its pipe"
        try:
            while chunk := os.read(self._response_read, 1 << 16):
                *frames, buffer = (buffer + chunk).split(b"\0")
                if frames:
                    messages = [json.loads(frame) for frame in frames]
                    self._loop.call_soon_threadsafe(self._dispatch, messages)
        except (OSError, ValueError) as e:
            reason = f"raw: read: {e}"
        # A closed loop means nobody is waiting any more.
        with contextlib.suppress(RuntimeError):
            self._loop.call_soon_threadsafe(self._fail, reason)

    def _dispatch(self, messages: list[dict[str, Any]]) -> None:
        for message in messages:
            if "id" in message:
                entry = self._pending.pop(message["id"], None)
                if entry is None or entry[0].done():
                    continue
                future, method = entry
                if "error" in message:
                    future.set_exception(RawError(f"raw: {method} failed: {message['error']}"))
                else:
                    future.set_result(message.get("result", {}))
                continue
            waiting = self._waiters.get((message.get("sessionId", ""), message.get("method", "")))
            while waiting:
                future = waiting.pop(0)
                if not future.done():
                    future.set_result(message.get("params", {}))
                    break

    def _fail(self, reason: str) -> None:
        self._failure = reason
        futures = [f for f, _ in self._pending.values()]
        futures += [f for waiting in self._waiters.values() for f in waiting]
        self._pending.clear()
        self._waiters.clear()
        for future in futures:
            if self._closing:
                future.cancel()  # whoever waited is being torn down too
            elif not future.done():
                future.set_exception(RawError(reason))

    def call(
        self, method: str, params: dict[str, Any] | None = None, session: str | None = None
    ) -> asyncio.Future[Any]:
        """Sends a command; the future resolves to its result."""
        future = self._loop.create_future()
        if self._failure is not None:
            future.set_exception(RawError(self._failure))
            return future
        self._next_id += 1
        message: dict[str, Any] = {"id": self._next_id, "method": method, "params": params or {}}
        if session is not None:
            message["sessionId"] = session
        self._pending[self._next_id] = (future, method)
        wire = memoryview(json.dumps(message).encode() + b"\0")
        while wire:
            wire = wire[os.write(self._command_write, wire) :]
        return future

    def expect(self, session: str, method: str) -> asyncio.Future[Any]:
        """The next event `method` of `session`, registered before the command that causes it."""
        future = self._loop.create_future()
        self._waiters.setdefault((session, method), []).append(future)
        return future

    async def open(self, url: str) -> tuple[str, str]:
        """A fresh context with a page loaded from `url`: (context id, session id)."""
        context = (await self._step(self.call("Target.createBrowserContext")))["browserContextId"]
        try:
            target = await self._step(
                self.call(
                    "Target.createTarget", {"url": "about:blank", "browserContextId": context}
                )
            )
            attached = await self._step(
                self.call(
                    "Target.attachToTarget", {"targetId": target["targetId"], "flatten": True}
                )
            )
            session = attached["sessionId"]
            # The session is prepared with the same commands the engine sends (child frames
            # attached, the domains navigation and evaluation listen to, lifecycle events), all
            # sent before any answer is awaited, as the engine does.
            prepared = [
                self.call(
                    "Target.setAutoAttach",
                    {"autoAttach": True, "flatten": True, "waitForDebuggerOnStart": True},
                    session,
                ),
                self.call("Page.enable", session=session),
                self.call("Runtime.enable", session=session),
                self.call("Network.enable", session=session),
                self.call("Page.setLifecycleEventsEnabled", {"enabled": True}, session),
            ]
            for answer in prepared:
                await self._step(answer)
            loaded = self.expect(session, "Page.loadEventFired")
            navigated = await self._step(self.call("Page.navigate", {"url": url}, session))
            if "errorText" in navigated:
                loaded.cancel()
                raise RawError(f"raw: navigation failed: {navigated['errorText']}")
            await self._step(loaded)
        except BaseException:
            # The failure that matters is the one above, not a dispose on a broken pipe.
            with contextlib.suppress(Exception):
                await self.dispose(context)
            raise
        return context, session

    async def evaluate(self, session: str, expression: str) -> Any:
        result = await self._step(
            self.call(
                "Runtime.evaluate", {"expression": expression, "returnByValue": True}, session
            )
        )
        if "exceptionDetails" in result:
            raise RawError(f"raw: evaluation threw: {result['exceptionDetails']}")
        return result["result"].get("value")

    async def dispose(self, context: str) -> None:
        await self._step(self.call("Target.disposeBrowserContext", {"browserContextId": context}))

    @staticmethod
    async def _step(awaitable: Awaitable[Any]) -> Any:
        return await asyncio.wait_for(awaitable, RAW_STEP_TIMEOUT)

    def close(self) -> None:
        """Ends the browser (closing the command pipe asks it to exit) and deletes its profile."""
        if self not in _open_raw:
            return
        _open_raw.discard(self)
        self._closing = True
        os.close(self._command_write)
        deadline = time.monotonic() + EXIT_GRACE
        exited = False
        while not exited and time.monotonic() < deadline:
            exited = os.waitpid(self.pid, os.WNOHANG)[0] != 0
            if not exited:
                time.sleep(0.02)
        # Whatever of its group outlived it (or everything, if it did not exit in time).
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.pid, signal.SIGKILL)
        if not exited:
            os.waitpid(self.pid, 0)
        # The response pipe reaches its end once the browser and its children are gone.
        self._reader.join(EXIT_GRACE)
        if not self._reader.is_alive():
            os.close(self._response_read)
        shutil.rmtree(self.profile, ignore_errors=True)


def _close_open_raw() -> None:
    for browser in list(_open_raw):
        browser.close()


atexit.register(_close_open_raw)


# --- the cycles


def check_title(title: Any, who: str) -> None:
    if title != TITLE:
        raise RuntimeError(f"{who}: document.title is {title!r}")


async def our_cycle(engine: native.Engine, url: str, module: ModuleType = native) -> float:
    start = time.perf_counter()
    page = module.Page(await engine.new_page())
    try:
        await page.goto(url, wait_until="load")
        title = await page.evaluate("document.title")
    finally:
        await page.close()
    elapsed = time.perf_counter() - start
    check_title(title, "ours")
    return elapsed


async def raw_cycle(raw: RawBrowser, url: str) -> float:
    start = time.perf_counter()
    context, session = await raw.open(url)
    try:
        title = await raw.evaluate(session, "document.title")
    finally:
        await raw.dispose(context)
    elapsed = time.perf_counter() - start
    check_title(title, "raw")
    return elapsed


async def take_turns(
    repetition: int, ours: Callable[[], Awaitable[float]], raw: Callable[[], Awaitable[float]]
) -> tuple[float, float]:
    """Both sides' figures, swapping which side goes first on every other repetition."""
    if repetition % 2 == 0:
        first = await ours()
        return first, await raw()
    first = await raw()
    return await ours(), first


async def timed_two(evaluate: Callable[[], Awaitable[Any]], who: str) -> float:
    """Seconds one ``1+1`` evaluation takes."""
    start = time.perf_counter()
    value = await evaluate()
    elapsed = time.perf_counter() - start
    if value != 2:
        raise RuntimeError(f"{who}: 1+1 gave {value!r}")
    return elapsed


def ms(seconds: float) -> float:
    return seconds * 1000.0


def p99(values: list[float]) -> float:
    ordered = sorted(values)
    return ordered[max(0, math.ceil(0.99 * len(ordered)) - 1)]


async def sequential(engine: native.Engine, raw: RawBrowser, url: str) -> dict[str, Any]:
    ours_s: list[float] = []
    raw_s: list[float] = []
    ours = functools.partial(our_cycle, engine, url)
    base = functools.partial(raw_cycle, raw, url)
    for i in range(WARMUP_CYCLES + CYCLES):
        ours_elapsed, raw_elapsed = await take_turns(i, ours, base)
        if i >= WARMUP_CYCLES:
            ours_s.append(ours_elapsed)
            raw_s.append(raw_elapsed)
    ours_median = statistics.median(ours_s)
    raw_median = statistics.median(raw_s)
    ratio = ours_median / raw_median
    # Each repetition's two cycles ran back to back, under the same load.
    paired = statistics.median(o / r for o, r in zip(ours_s, raw_s, strict=True))
    return {
        "repetitions": len(ours_s),
        "ours_median_ms": round(ms(ours_median), 2),
        "raw_median_ms": round(ms(raw_median), 2),
        "ours_min_ms": round(ms(min(ours_s)), 2),
        "raw_min_ms": round(ms(min(raw_s)), 2),
        "ratio": round(ratio, 3),
        "paired_ratio_median": round(paired, 3),
        "ratio_target_max": CYCLE_RATIO_MAX,
        "target_met": ratio <= CYCLE_RATIO_MAX,
    }


async def rate(cycle: Callable[[], Awaitable[float]], workers: int, per_worker: int) -> float:
    """Cycles per second of `workers` tasks running `per_worker` cycles each."""

    async def worker() -> None:
        for _ in range(per_worker):
            await cycle()

    start = time.perf_counter()
    # Every worker is waited for before an error is raised, so none outlives the measurement.
    outcomes = await asyncio.gather(*(worker() for _ in range(workers)), return_exceptions=True)
    elapsed = time.perf_counter() - start
    for outcome in outcomes:
        if isinstance(outcome, BaseException):
            raise outcome
    return workers * per_worker / elapsed


async def throughput(engine: native.Engine, raw: RawBrowser, url: str) -> dict[str, Any]:
    out: dict[str, Any] = {}
    ours_cycle = functools.partial(our_cycle, engine, url)
    raw_cycle_ = functools.partial(raw_cycle, raw, url)
    for workers, per_worker in CONCURRENCY:
        ours = functools.partial(rate, ours_cycle, workers, per_worker)
        base = functools.partial(rate, raw_cycle_, workers, per_worker)
        rates = [await take_turns(round_, ours, base) for round_ in range(THROUGHPUT_ROUNDS)]
        ours_rate = statistics.median(o for o, _ in rates)
        raw_rate = statistics.median(r for _, r in rates)
        out[f"concurrency_{workers}"] = {
            "cycles_per_round": workers * per_worker,
            "ours_cycles_per_s": round(ours_rate, 2),
            "raw_cycles_per_s": round(raw_rate, 2),
            "ours_over_raw": round(ours_rate / raw_rate, 3),
        }
    first = out[f"concurrency_{CONCURRENCY[0][0]}"]
    last = out[f"concurrency_{CONCURRENCY[-1][0]}"]
    scaling = last["ours_cycles_per_s"] / first["ours_cycles_per_s"]
    out["ours_c8_over_c1"] = round(scaling, 3)
    # What the machine allows: the same ratio for the raw client on the same browser.
    out["raw_c8_over_c1"] = round(last["raw_cycles_per_s"] / first["raw_cycles_per_s"], 3)
    out["scaling_target_min"] = SCALING_MIN
    out["target_met"] = scaling >= SCALING_MIN
    return out


async def plain_future(page: native.Page) -> float:
    """One ``1+1`` evaluation with calls returning the bare future, as they did before they
    became coroutines: what wrapping them costs."""
    native._call_types(None)
    try:
        return await timed_two(functools.partial(page.evaluate, "1+1"), "ours, bare future")
    finally:
        native._call_types(Call)


async def evaluate_round_trip(engine: native.Engine, raw: RawBrowser, url: str) -> dict[str, Any]:
    ours_s: list[float] = []
    raw_s: list[float] = []
    bare_s: list[float] = []
    page = native.Page(await engine.new_page())
    try:
        await page.goto(url, wait_until="load")
        context, session = await raw.open(url)
        try:
            ours = functools.partial(timed_two, functools.partial(page.evaluate, "1+1"), "ours")
            base = functools.partial(
                timed_two, functools.partial(raw.evaluate, session, "1+1"), "raw"
            )
            for i in range(WARMUP_EVALUATIONS + EVALUATIONS):
                ours_elapsed, raw_elapsed = await take_turns(i, ours, base)
                bare_elapsed = await plain_future(page)
                if i >= WARMUP_EVALUATIONS:
                    ours_s.append(ours_elapsed)
                    raw_s.append(raw_elapsed)
                    bare_s.append(bare_elapsed)
        finally:
            await raw.dispose(context)
    finally:
        await page.close()
    ours_median = statistics.median(ours_s)
    raw_median = statistics.median(raw_s)
    met = ms(ours_median) <= EVALUATE_MEDIAN_MAX_MS and ours_median < raw_median
    return {
        "calls": len(ours_s),
        "ours_median_ms": round(ms(ours_median), 4),
        "ours_p99_ms": round(ms(p99(ours_s)), 4),
        "raw_median_ms": round(ms(raw_median), 4),
        "raw_p99_ms": round(ms(p99(raw_s)), 4),
        "ratio": round(ours_median / raw_median, 3),
        "bare_future_median_ms": round(ms(statistics.median(bare_s)), 4),
        "coroutine_over_bare_future": round(ours_median / statistics.median(bare_s), 3),
        "median_target_max_ms": EVALUATE_MEDIAN_MAX_MS,
        "target_met": met,
    }


# --- warm spare pages, and the cost of counting


def load_baseline(path: str) -> ModuleType:
    """An earlier build's extension module, loaded beside ours under another name: it runs its
    own engine runtime and browsers."""
    name = "tamberlind_baseline._native"
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    found = importlib.util.spec_from_file_location(name, path, loader=loader)
    if found is None:
        raise RuntimeError(f"cannot load {path}")
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


async def spare_pages(
    executable: str, url: str, baseline: ModuleType | None, groups: set[int]
) -> dict[str, Any]:
    """Blocks of sequential cycles of each engine in turn, the order rotating every block."""
    engines: dict[str, tuple[ModuleType, Any]] = {}
    try:
        for spare in (0, 1):
            engines[f"spare_pages_{spare}"] = (native, await native.Engine.launch(
                max_browsers=1, executable_path=executable, spare_pages=spare,
                max_jobs_per_browser=None, idle_timeout=None, max_browser_age=None))
        if baseline is not None:
            # An earlier build takes only the settings it knew; its recycling after 100 leases
            # falls outside these cycles (fewer than 80 each).
            engines["baseline"] = (baseline, await baseline.Engine.launch(
                max_browsers=1, executable_path=executable))
        names = list(engines)
        cycles: dict[str, list[float]] = {name: [] for name in names}
        for name in names:
            module, engine = engines[name]
            await our_cycle(engine, url, module)  # launches the browser
        note_browser_groups(groups)
        for name in names:
            module, engine = engines[name]
            for _ in range(WARMUP_CYCLES):
                await our_cycle(engine, url, module)
        counted = SPARE_BLOCK - 1
        for i in range(SPARE_CYCLES // counted):
            order = names[i % len(names):] + names[: i % len(names)]
            for name in order:
                module, engine = engines[name]
                for j in range(SPARE_BLOCK):
                    elapsed = await our_cycle(engine, url, module)
                    if j > 0:
                        cycles[name].append(elapsed)
    finally:
        for _, engine in engines.values():
            await engine.close()
    medians = {name: statistics.median(values) for name, values in cycles.items()}
    out: dict[str, Any] = {
        "repetitions": SPARE_CYCLES,
        **{f"{name}_median_ms": round(ms(m), 2) for name, m in medians.items()},
    }
    ratio = medians["spare_pages_1"] / medians["spare_pages_0"]
    out["spare_over_none"] = round(ratio, 3)
    out["spare_ratio_target_max"] = SPARE_RATIO_MAX
    met = ratio <= SPARE_RATIO_MAX
    if baseline is not None:
        counting = medians["spare_pages_0"] / medians["baseline"]
        out["spare_pages_0_over_baseline"] = round(counting, 3)
        out["counting_ratio_target_max"] = COUNTING_RATIO_MAX
        met = met and counting <= COUNTING_RATIO_MAX
    out["target_met"] = met
    return out


# --- the process and its leftovers


def vm_rss_mib() -> float | None:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return round(int(line.split()[1]) / 1024.0, 1)
    return None


def _stat(pid: str) -> tuple[str, int, int, str] | None:
    """(state, parent pid, process group, command name) of a live process, from /proc."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    # The name may hold spaces and parentheses; the fields after the last ')' are fixed.
    close = text.rindex(")")
    state, ppid, pgrp = text[close + 2 :].split()[:3]
    return state, int(ppid), int(pgrp), text[text.index("(") + 1 : close]


def _live_processes() -> dict[int, tuple[int, int, str]]:
    found = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit() and (stat := _stat(entry.name)) and stat[0] not in "ZX":
            found[int(entry.name)] = stat[1:]
    return found


def note_browser_groups(groups: set[int]) -> None:
    """Adds the process groups of the browsers this process started (each leads its own)."""
    me = os.getpid()
    for pid, (ppid, pgrp, _) in _live_processes().items():
        if ppid == me and pgrp == pid:
            groups.add(pid)


def leftover_processes(groups: set[int]) -> list[str]:
    """Processes in any group we made, or browser children of ours, after a grace period."""
    me = os.getpid()
    deadline = time.monotonic() + EXIT_GRACE
    while True:
        left = [
            f"{pid} ({comm})"
            for pid, (ppid, pgrp, comm) in _live_processes().items()
            if pgrp in groups or (ppid == me and "chrom" in comm)
        ]
        if not left or time.monotonic() >= deadline:
            return left
        time.sleep(0.05)


def leftover_profiles() -> list[str]:
    return sorted(str(p) for p in Path(tempfile.gettempdir()).glob(f"tamberlind-{os.getpid()}-*"))


async def run(
    executable: str, figures: dict[str, Any], groups: set[int], baseline: ModuleType | None
) -> None:
    server = PageServer()
    engine = None
    raw = None
    try:
        figures["rss_mib_before_launch"] = vm_rss_mib()
        engine = await native.Engine.launch(
            max_browsers=1, executable_path=executable, spare_pages=0)
        await our_cycle(engine, server.url)
        figures["rss_mib_engine_idle"] = vm_rss_mib()
        note_browser_groups(groups)

        raw = await RawBrowser.launch(executable, no_sandbox_from_env())
        groups.add(raw.pid)

        figures["lease_cycle_sequential"] = await sequential(engine, raw, server.url)
        note_browser_groups(groups)
        figures["evaluate_round_trip"] = await evaluate_round_trip(engine, raw, server.url)
        figures["throughput"] = await throughput(engine, raw, server.url)
        note_browser_groups(groups)
        raw.close()
        await engine.close()
        raw = engine = None
        figures["spare_pages"] = await spare_pages(executable, server.url, baseline, groups)
    finally:
        if raw is not None:
            raw.close()
        if engine is not None:
            await engine.close()
        server.stop()
        figures["pages_served"] = server.pages_served


def main() -> int:
    parser = argparse.ArgumentParser(description="The lease cycle from Python.")
    parser.add_argument("--baseline", metavar="SO",
                        help="an earlier build's _native*.so, to run beside this one")
    args = parser.parse_args()
    baseline = load_baseline(args.baseline) if args.baseline else None
    # Ends the run through the finally blocks and atexit, so the browsers and profiles go too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    executable = os.environ.get("TAMBERLIND_CHROMIUM") or DEFAULT_CHROMIUM
    cores = len(os.sched_getaffinity(0))
    figures: dict[str, Any] = {
        "bench": "python_cycle",
        "executable": executable,
        "python": sys.version.split()[0],
        "cores": cores,
        "load_average_1m_start": round(os.getloadavg()[0], 2),
        # Against the raw client: the defaults but for spare pages, which the raw client has
        # none of. Its browser is recycled after 100 leases, so a few cycles include a relaunch.
        "engine": {"max_browsers": 1, "max_pages_per_browser": 8, "max_jobs_per_browser": 100,
                   "spare_pages": 0},
        "baseline": args.baseline,
        "raw_client": "one browser, one pipe, one reader thread dispatching to asyncio futures; sessions prepared with the engine's commands",
    }
    groups: set[int] = set()
    status = 0
    try:
        asyncio.run(run(executable, figures, groups, baseline))
    except Exception as e:
        print(f"python_cycle: {type(e).__name__}: {e}", file=sys.stderr)
        status = 1
    figures["load_average_1m_end"] = round(os.getloadavg()[0], 2)

    # One load per cycle on either side, plus our first cycle and the two evaluate pages; then
    # one per spare-pages cycle of each engine, with one first cycle each.
    loads = WARMUP_CYCLES * 2 + CYCLES * 2 + 1 + 2
    loads += 2 * THROUGHPUT_ROUNDS * sum(w * n for w, n in CONCURRENCY)
    loads += (2 + (baseline is not None)) * (
        1 + WARMUP_CYCLES + SPARE_CYCLES // (SPARE_BLOCK - 1) * SPARE_BLOCK)
    if status == 0 and figures.get("pages_served") != loads:
        print(
            f"python_cycle: {figures.get('pages_served')} pages served for {loads} loads",
            file=sys.stderr,
        )
        status = 1

    left = leftover_processes(groups)
    profiles = leftover_profiles()
    for pid in (int(p.split()[0]) for p in left):
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)
    for profile in profiles:
        shutil.rmtree(profile, ignore_errors=True)
    # Browsers alive at some check; one the engine recycled between checks is not counted.
    figures["browsers_seen"] = len(groups)
    figures["leftover_processes"] = left
    figures["leftover_profiles"] = profiles
    if left or profiles:
        print(f"python_cycle: left behind: {left} {profiles}", file=sys.stderr)
        status = 1

    if "throughput" in figures:
        print(json.dumps(figures), flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
