#!/usr/bin/env python3
"""A documentation crawl, ours (engine.map) against Playwright for Python, in one run.

The Python 3.11 documentation (Debian `python3.11-doc`, /usr/share/doc/python3.11/html) is served
from 127.0.0.1 by a server in a process of its own. Each side crawls it from index.html: 300 pages
(`--pages`), links to other pages of the documentation followed in the order found, the links of
every page read in the page (every `a[href]`), eight pages at a time, each page in a fresh
browser context that is closed afterwards:

  ours        Engine.launch(max_browsers=1, max_pages_per_browser=8) and engine.map(...,
              concurrency=8) fed by an async source of the links found so far
  playwright  one browser, a worker pool of eight tasks, each page in a new context

Both launch the same Chromium executable with --no-sandbox. The sides take turns, the first
alternating between rounds (`--rounds`, 2 by default), so that load elsewhere on the machine falls
on both alike. Figures per side: pages/s (median over rounds) and the peak resident memory of the
browser's process tree (sampled every 50 ms; Playwright's driver process is reported apart, as it
is no part of the browser). Targets: at least 1.2 x Playwright's pages/s at no more memory. Exits
non-zero when a side did not crawl exactly the pages asked for or a page failed.

Needs the `python3.11-doc` package, our package, and Playwright (`pip install playwright`; its own
browser download is never used):
  TAMBERLIND_NO_SANDBOX=1 python3 benchmarks/crawl_side_by_side.py [--pages N] [--rounds N]
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import json
import os
import statistics
import subprocess
import sys
import threading
import time
from collections import deque
from collections.abc import AsyncIterator, Awaitable, Callable, Iterator
from pathlib import Path
from typing import Any
from urllib.parse import urldefrag

from tamberlind.async_api import Engine

DEFAULT_CHROMIUM = "/usr/lib/chromium/chromium-headless-shell"
DOCS = Path("/usr/share/doc/python3.11/html")
CONCURRENCY = 8
RATE_RATIO_MIN = 1.2
LINKS = "Array.from(document.querySelectorAll('a[href]'), a => a.href)"

# The documentation server: a threading HTTP server in its own process, printing its port.
SERVER = """
import functools, http.server, sys
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args): pass
class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # A page closed while its images still load drops the connection: not worth a traceback.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)
handler = functools.partial(Quiet, directory=sys.argv[1])
server = Server(("127.0.0.1", 0), handler)
print(server.server_address[1], flush=True)
server.serve_forever()
"""


@contextlib.contextmanager
def documentation_site() -> Iterator[tuple[str, int]]:
    """The documentation served from 127.0.0.1 by a process of its own: (start URL, its pid)."""
    server = subprocess.Popen([sys.executable, "-c", SERVER, str(DOCS)], stdout=subprocess.PIPE,
                              text=True)
    try:
        assert server.stdout is not None
        yield f"http://127.0.0.1:{server.stdout.readline().strip()}/index.html", server.pid
    finally:
        server.terminate()
        server.wait()


class Frontier:
    """The crawl's shared rule: documentation pages only, each once, at most `limit`."""

    def __init__(self, start: str, limit: int) -> None:
        self.root = start.rsplit("/", 1)[0] + "/"
        self.seen = {start}
        self.queue: deque[str] = deque([start])
        self.limit = limit
        self.issued = 0

    def add(self, links: list[str]) -> None:
        for link in links:
            url = urldefrag(link).url
            if url.startswith(self.root) and url.endswith(".html") and url not in self.seen:
                self.seen.add(url)
                self.queue.append(url)

    def take(self) -> str | None:
        if self.issued >= self.limit or not self.queue:
            return None
        self.issued += 1
        return self.queue.popleft()


# --- memory of the browser trees


TICK = os.sysconf("SC_CLK_TCK")


def _processes() -> dict[int, tuple[int, str, int, float, float]]:
    """pid -> (parent pid, command name, resident bytes, own CPU s, reaped children's CPU s) of
    every live process."""
    page = os.sysconf("SC_PAGE_SIZE")
    found = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        close = stat.rindex(")")
        f = stat[close + 2 :].split()
        found[int(entry.name)] = (int(f[1]), stat[stat.index("(") + 1 : close],
                                  int(f[21]) * page, (int(f[11]) + int(f[12])) / TICK,
                                  (int(f[13]) + int(f[14])) / TICK)
    return found


class MemorySampler:
    """Peak resident memory of the browser trees under this process, and of anything else this
    process started (Playwright's driver), sampled on a thread."""

    def __init__(self) -> None:
        self.browser_peak = 0
        self.other_peak = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self) -> MemorySampler:
        self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self._stop.set()
        self._thread.join()

    def _run(self) -> None:
        me = os.getpid()
        while not self._stop.is_set():
            procs = _processes()
            children: dict[int, list[int]] = {}
            for pid, (ppid, *_) in procs.items():
                children.setdefault(ppid, []).append(pid)
            browser = other = 0
            todo = list(children.get(me, []))
            while todo:
                pid = todo.pop()
                ppid, comm, rss, *_ = procs[pid]
                in_browser = "chrom" in comm or "chrom" in procs.get(ppid, (0, ""))[1]
                if in_browser:
                    browser += rss
                elif comm != "python3" and not comm.startswith("python"):
                    other += rss  # the driver; the documentation server is a python process
                todo.extend(children.get(pid, []))
            self.browser_peak = max(self.browser_peak, browser)
            self.other_peak = max(self.other_peak, other)
            self._stop.wait(0.05)


# --- the two crawls


async def crawl_ours(executable: str, start: str, pages: int) -> tuple[int, int]:
    frontier = Frontier(start, pages)
    loading = 0
    more = asyncio.Event()

    async def urls() -> AsyncIterator[str]:
        nonlocal loading
        while True:
            url = frontier.take()
            if url is not None:
                loading += 1
                yield url
            elif loading == 0 or frontier.issued >= frontier.limit:
                return
            else:
                more.clear()
                await more.wait()

    async def job(page: Any, url: str) -> list[str]:
        await page.goto(url)
        return await page.evaluate(LINKS)

    done = failed = 0
    async with await Engine.launch(max_browsers=1, max_pages_per_browser=CONCURRENCY,
                                   executable_path=executable, no_sandbox=True) as engine:
        async for r in engine.map(job, urls(), concurrency=CONCURRENCY):
            loading -= 1
            done += 1
            if r.ok:
                frontier.add(r.value or [])
            else:
                failed += 1
                print(f"ours: {r.item}: {r.error}", file=sys.stderr)
            more.set()
    return done, failed


async def crawl_playwright(executable: str, start: str, pages: int) -> tuple[int, int]:
    from playwright.async_api import async_playwright

    frontier = Frontier(start, pages)
    loading = 0
    more = asyncio.Condition()
    done = failed = 0

    async def worker(browser: Any) -> None:
        nonlocal loading, done, failed
        while True:
            async with more:
                while (url := frontier.take()) is None:
                    if loading == 0 or frontier.issued >= frontier.limit:
                        more.notify_all()
                        return
                    await more.wait()
                loading += 1
            links: list[str] = []
            context = await browser.new_context()
            try:
                page = await context.new_page()
                await page.goto(url)
                links = await page.evaluate(LINKS)
            except Exception as e:  # noqa: BLE001 - counted and reported
                failed += 1
                print(f"playwright: {url}: {e}", file=sys.stderr)
            finally:
                await context.close()
            async with more:
                loading -= 1
                done += 1
                frontier.add(links)
                more.notify_all()

    async with async_playwright() as p:
        browser = await p.chromium.launch(executable_path=executable, args=["--no-sandbox"])
        try:
            await asyncio.gather(*(worker(browser) for _ in range(CONCURRENCY)))
        finally:
            await browser.close()
    return done, failed


async def measure(crawl: Callable[[], Awaitable[tuple[int, int]]]) -> dict[str, Any]:
    with MemorySampler() as memory:
        start = time.perf_counter()
        done, failed = await crawl()
        elapsed = time.perf_counter() - start
    return {"pages": done, "failed": failed, "seconds": elapsed, "pages_per_s": done / elapsed,
            "browser_peak_mib": memory.browser_peak / 2**20,
            "driver_peak_mib": memory.other_peak / 2**20}


async def run(executable: str, start: str, pages: int, rounds: int) -> dict[str, Any]:
    sides = {
        "ours": lambda: crawl_ours(executable, start, pages),
        "playwright": lambda: crawl_playwright(executable, start, pages),
    }
    results: dict[str, list[dict[str, Any]]] = {name: [] for name in sides}
    for r in range(rounds):
        order = list(sides) if r % 2 == 0 else list(reversed(sides))
        for name in order:
            results[name].append(await measure(sides[name]))
    out: dict[str, Any] = {}
    for name, rs in results.items():
        out[name] = {
            "pages_per_s": round(statistics.median(x["pages_per_s"] for x in rs), 2),
            "browser_peak_mib": round(max(x["browser_peak_mib"] for x in rs), 1),
            "driver_peak_mib": round(max(x["driver_peak_mib"] for x in rs), 1),
            "pages": [x["pages"] for x in rs],
            "failed": sum(x["failed"] for x in rs),
        }
    ratio = out["ours"]["pages_per_s"] / out["playwright"]["pages_per_s"]
    out["ours_over_playwright_pages_per_s"] = round(ratio, 3)
    out["memory_ours_over_playwright"] = round(
        out["ours"]["browser_peak_mib"]
        / (out["playwright"]["browser_peak_mib"] + out["playwright"]["driver_peak_mib"]), 3)
    out["rate_target_min"] = RATE_RATIO_MIN
    out["target_met"] = ratio >= RATE_RATIO_MIN and out["memory_ours_over_playwright"] <= 1.0
    return out


def main() -> int:
    parser = argparse.ArgumentParser(description="Documentation crawl, ours against Playwright.")
    parser.add_argument("--pages", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()
    if not (DOCS / "index.html").exists():
        print(f"crawl_side_by_side: {DOCS} is missing: apt-get install python3.11-doc",
              file=sys.stderr)
        return 1
    executable = os.environ.get("TAMBERLIND_CHROMIUM") or DEFAULT_CHROMIUM
    with documentation_site() as (start, _):
        figures: dict[str, Any] = {
            "bench": "crawl_side_by_side", "executable": executable, "site": str(DOCS),
            "pages": args.pages, "rounds": args.rounds, "concurrency": CONCURRENCY,
            "cores": len(os.sched_getaffinity(0)),
            "load_average_1m_start": round(os.getloadavg()[0], 2),
        }
        figures.update(asyncio.run(run(executable, start, args.pages, args.rounds)))
        figures["load_average_1m_end"] = round(os.getloadavg()[0], 2)
    print(json.dumps(figures), flush=True)
    complete = all(n == args.pages for side in ("ours", "playwright") for n in figures[side]["pages"])
    failed = figures["ours"]["failed"] + figures["playwright"]["failed"]
    if not complete or failed:
        print("crawl_side_by_side: a side did not crawl every page", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
