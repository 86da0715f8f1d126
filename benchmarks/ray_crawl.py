#!/usr/bin/env python3
"""The documentation crawl on Ray actors: one actor against two, and engine.map with no Ray.

The crawl is crawl_side_by_side.py's (its frontier, its server of the Python 3.11 documentation
on 127.0.0.1, its link reading), run here by:

  engine.map   one engine in this process, 1 browser x 8 pages (the baseline: no Ray at all)
  1 actor      Cluster.start(1), 1 browser x 8 pages
  2 actors     Cluster.start(2), 1 browser x 8 pages each (16 places)
  2 actors x 4 Cluster.start(2), 1 browser x 4 pages each (8 places, as the first two)

Browsers are never recycled during a run (max_jobs_per_browser=None), so that each browser tree
keeps its CPU accounts. The configurations take turns, their order reversed every other round
(`--rounds`, 2 by default). Figures per configuration: pages/s (median over rounds); the peak
resident memory of each actor (its worker process, and its browser tree under it) sampled every
100 ms; and where the time goes: CPU seconds of the browsers, the actor workers, this driver, the
rest of Ray (raylet, GCS, idle workers) and the documentation server, against the two cores'
capacity over the crawl, and per page the median time inside the job (on the actor: goto and link
reading), from the source handing out the URL to its result arriving here, and the pool's own
lease wait. Prints one JSON line; exits non-zero if a run did not crawl every page asked for.

  TAMBERLIND_NO_SANDBOX=1 python3 benchmarks/ray_crawl.py [--pages N] [--rounds N]

Needs `apt-get install python3.11-doc` and `pip install 'tamberlind[ray]'`.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import statistics
import sys
import threading
import time
from collections.abc import AsyncIterator
from pathlib import Path
from typing import Any

import ray

# The crawl itself is shared with the side-by-side benchmark beside this file.
sys.path.insert(0, str(Path(__file__).resolve().parent))
from crawl_side_by_side import (  # noqa: E402
    DEFAULT_CHROMIUM,
    DOCS,
    LINKS,
    TICK,
    documentation_site,
    Frontier,
)
from crawl_side_by_side import _processes as _snapshot  # noqa: E402

from tamberlind.async_api import Engine  # noqa: E402
from tamberlind.ray import Cluster  # noqa: E402

CORES = len(os.sched_getaffinity(0))
CONFIGS = {
    "engine.map": (0, 8),
    "1 actor": (1, 8),
    "2 actors": (2, 8),
    "2 actors x 4": (2, 4),
}


# --- processes


def _under(procs: dict[int, Any], roots: set[int]) -> set[int]:
    """The processes under `roots` (not the roots)."""
    kids: dict[int, list[int]] = {}
    for pid, p in procs.items():
        kids.setdefault(p[0], []).append(pid)
    found: set[int] = set()
    todo = [k for r in roots for k in kids.get(r, [])]
    while todo:
        pid = todo.pop()
        found.add(pid)
        todo.extend(kids.get(pid, []))
    return found


def _busy_s() -> float:
    """CPU seconds spent by the whole machine, not idle."""
    fields = [int(x) for x in Path("/proc/stat").read_text().split("\n", 1)[0].split()[1:]]
    return (sum(fields) - fields[3] - fields[4]) / TICK


class Watch:
    """Memory of each actor (peak, sampled on a thread) and CPU by part over a crawl."""

    def __init__(self, actor_pids: list[int], server_pid: int) -> None:
        self.actors = actor_pids
        self.server = server_pid
        self.peaks = {pid: (0, 0, 0) for pid in actor_pids}  # total, worker, browsers
        self.system_peak = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _browsers(self, procs: dict[int, Any]) -> dict[int, set[int]]:
        """Each owner (an actor, or this process with no actors) -> its browser trees."""
        if self.actors:
            return {pid: _under(procs, {pid}) for pid in self.actors if pid in procs}
        me = os.getpid()
        roots = {p for p, v in procs.items() if v[0] == me and "chrom" in v[1]}
        return {me: roots | _under(procs, roots)}

    def _cpu(self) -> dict[str, float]:
        procs = _snapshot()
        me = os.getpid()
        browsers = set().union(*self._browsers(procs).values())
        out = {
            # The zygotes reap the renderers of closed pages: their time is in the children's
            # column of a process that lives as long as the browser.
            "browsers": sum(procs[p][3] + procs[p][4] for p in browsers),
            "actor_workers": sum(procs[p][3] for p in self.actors if p in procs),
            "driver": procs[me][3],
            "doc_server": procs[self.server][3] if self.server in procs else 0.0,
        }
        rest = _under(procs, {me}) - browsers - set(self.actors) - {self.server}
        out["ray_rest"] = sum(procs[p][3] for p in rest)
        out["machine_busy"] = _busy_s()
        return out

    def __enter__(self) -> Watch:
        self.start_cpu = self._cpu()
        self.start = time.perf_counter()
        self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.seconds = time.perf_counter() - self.start
        end = self._cpu()
        self._stop.set()
        self._thread.join()
        self.cpu = {k: round(end[k] - self.start_cpu[k], 2) for k in end}
        self.cpu["capacity"] = round(self.seconds * CORES, 2)

    def _run(self) -> None:
        me = os.getpid()
        while not self._stop.is_set():
            procs = _snapshot()
            owned = self._browsers(procs)
            for pid, tree in owned.items():
                worker = procs[pid][2] if self.actors else 0
                browsers = sum(procs[p][2] for p in tree if p in procs)
                if worker + browsers > self.peaks.get(pid, (0, 0, 0))[0]:
                    self.peaks[pid] = (worker + browsers, worker, browsers)
            rest = _under(procs, {me}) - {self.server} - set(self.actors)
            rest -= set().union(*owned.values())
            self.system_peak = max(self.system_peak, sum(procs[p][2] for p in rest))
            self._stop.wait(0.1)


# --- the crawl


async def job(page: Any, url: str) -> tuple[list[str], float]:
    start = time.perf_counter()
    await page.goto(url)
    links = await page.evaluate(LINKS)
    return links, time.perf_counter() - start


async def crawl(run_map: Any, start: str, pages: int) -> dict[str, Any]:
    frontier = Frontier(start, pages)
    loading = 0
    more = asyncio.Event()
    handed: dict[str, float] = {}

    async def urls() -> AsyncIterator[str]:
        nonlocal loading
        while True:
            url = frontier.take()
            if url is not None:
                loading += 1
                handed[url] = time.perf_counter()
                yield url
            elif loading == 0 or frontier.issued >= frontier.limit:
                return
            else:
                more.clear()
                await more.wait()

    done = failed = 0
    in_job: list[float] = []
    round_trip: list[float] = []
    async for r in run_map(job, urls()):
        loading -= 1
        done += 1
        if r.ok:
            links, seconds = r.value
            frontier.add(links)
            in_job.append(seconds)
            round_trip.append(time.perf_counter() - handed[r.item])
        else:
            failed += 1
            print(f"ray_crawl: {r.item}: {r.error}", file=sys.stderr)
        more.set()
    return {"pages": done, "failed": failed,
            "job_ms_p50": round(statistics.median(in_job) * 1000, 1),
            "handed_to_result_ms_p50": round(statistics.median(round_trip) * 1000, 1)}


def _engine_settings(executable: str, pages_per_browser: int) -> dict[str, Any]:
    return {"max_browsers": 1, "max_pages_per_browser": pages_per_browser, "min_browsers": 1,
            "max_jobs_per_browser": None, "executable_path": executable, "no_sandbox": True}


async def measure(name: str, executable: str, start: str, pages: int,
                  server_pid: int) -> dict[str, Any]:
    actors, per_browser = CONFIGS[name]
    settings = _engine_settings(executable, per_browser)
    began = time.perf_counter()
    if actors == 0:
        engine = await Engine.launch(**settings)
        started = time.perf_counter() - began
        with Watch([], server_pid) as watch:
            figures = await crawl(lambda j, items: engine.map(j, items, concurrency=per_browser),
                                  start, pages)
        stats = engine.stats()
        lease_wait = stats.totals.lease_wait_ms.p50
        await engine.close()
        pids: list[int] = []
    else:
        cluster = await Cluster.start(actors, **settings)
        started = time.perf_counter() - began
        pids = [s.pid for s in cluster._slots]  # noqa: SLF001 - this benchmark's own look
        with Watch(pids, server_pid) as watch:
            figures = await crawl(cluster.map, start, pages)
        stats = await cluster.stats()
        lease_wait = statistics.median(
            s.totals.lease_wait_ms.p50 for s in stats.actors if s and s.totals.lease_wait_ms.p50)
        await cluster.close()
    peaks = list(watch.peaks.values()) or [(0, 0, 0)]
    figures.update({
        "seconds": watch.seconds,
        "pages_per_s": figures["pages"] / watch.seconds,
        "start_s": started,
        "lease_wait_ms_p50": lease_wait,
        "cpu_s": watch.cpu,
        "actor_peak_mib": [round(p[0] / 2**20, 1) for p in peaks],
        "actor_worker_peak_mib": [round(p[1] / 2**20, 1) for p in peaks],
        "actor_browsers_peak_mib": [round(p[2] / 2**20, 1) for p in peaks],
        "ray_rest_peak_mib": round(watch.system_peak / 2**20, 1),
    })
    return figures


async def run(executable: str, start: str, pages: int, rounds: int,
              server_pid: int) -> dict[str, Any]:
    results: dict[str, list[dict[str, Any]]] = {name: [] for name in CONFIGS}
    for r in range(rounds):
        order = list(CONFIGS) if r % 2 == 0 else list(reversed(CONFIGS))
        for name in order:
            results[name].append(await measure(name, executable, start, pages, server_pid))
    out: dict[str, Any] = {}
    for name, rs in results.items():
        best = max(rs, key=lambda x: x["pages_per_s"])
        out[name] = {
            "pages_per_s": round(statistics.median(x["pages_per_s"] for x in rs), 2),
            "pages_per_s_runs": [round(x["pages_per_s"], 2) for x in rs],
            "pages": [x["pages"] for x in rs],
            "failed": sum(x["failed"] for x in rs),
            "start_s": round(statistics.median(x["start_s"] for x in rs), 2),
            "job_ms_p50": statistics.median(x["job_ms_p50"] for x in rs),
            "handed_to_result_ms_p50": statistics.median(x["handed_to_result_ms_p50"] for x in rs),
            "lease_wait_ms_p50": statistics.median(x["lease_wait_ms_p50"] or 0 for x in rs),
            "actor_peak_mib": max(rs, key=lambda x: max(x["actor_peak_mib"]))["actor_peak_mib"],
            "actor_worker_peak_mib": max(max(x["actor_worker_peak_mib"]) for x in rs),
            "actor_browsers_peak_mib": max(max(x["actor_browsers_peak_mib"]) for x in rs),
            "ray_rest_peak_mib": max(x["ray_rest_peak_mib"] for x in rs),
            "cpu_s_fastest_run": best["cpu_s"],
        }
    base = out["1 actor"]["pages_per_s"]
    out["two_over_one_actor"] = round(out["2 actors"]["pages_per_s"] / base, 3)
    out["two_x4_over_one_actor"] = round(out["2 actors x 4"]["pages_per_s"] / base, 3)
    out["one_actor_over_engine_map"] = round(base / out["engine.map"]["pages_per_s"], 3)
    return out


def main() -> int:
    parser = argparse.ArgumentParser(description="Documentation crawl on 1 and 2 Ray actors.")
    parser.add_argument("--pages", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()
    if not (DOCS / "index.html").exists():
        print(f"ray_crawl: {DOCS} is missing: apt-get install python3.11-doc", file=sys.stderr)
        return 1
    executable = os.environ.get("TAMBERLIND_CHROMIUM") or DEFAULT_CHROMIUM
    with documentation_site() as (start, server_pid):
        ray.init(num_cpus=CORES, include_dashboard=False, log_to_driver=False)
        try:
            figures: dict[str, Any] = {
                "bench": "ray_crawl", "executable": executable, "site": str(DOCS),
                "pages": args.pages, "rounds": args.rounds, "cores": CORES,
                "ray": ray.__version__, "load_average_1m_start": round(os.getloadavg()[0], 2),
            }
            figures.update(asyncio.run(run(executable, start, args.pages, args.rounds,
                                           server_pid)))
            figures["load_average_1m_end"] = round(os.getloadavg()[0], 2)
        finally:
            ray.shutdown()
    print(json.dumps(figures), flush=True)
    complete = all(n == args.pages for name in CONFIGS for n in figures[name]["pages"])
    if not complete or any(figures[name]["failed"] for name in CONFIGS):
        print("ray_crawl: a run did not crawl every page", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
