#!/usr/bin/env python3
"""What a fresh page per test costs under pytest: tamberlind's plugin against pytest-playwright.

Writes three throwaway test folders of `N` tests each (default 50), every test taking a fresh
page, loading a small page and reading its title:

  ours-async  tamberlind's `page` fixture, `async def` tests (run by pytest-asyncio, no
              configuration)
  ours-async-alone  the same tests with pytest-asyncio turned off: the plugin runs them itself
  ours-sync   tamberlind's `page` fixture, plain `def` tests (a blocking page)
  peer        pytest-playwright's `page` fixture, plain `def` tests, its browser launched on the
              same Chromium binary with --no-sandbox (never its own download)

and the same folders with one test. Each pytest run is a process of its own, and the kinds take
turns within every repetition. Per-test overhead is (time of N tests - time of 1 test) / (N - 1):
what a test costs past the session's start (the browser launch, imports and collection); the same
difference of CPU time (pytest and the browsers together) is the per-test CPU cost. Prints one
JSON line with the medians; target: ours at most half the peer's per-test overhead.

Run: TAMBERLIND_NO_SANDBOX=1 python3 benchmarks/pytest_overhead.py [N] [repetitions]
(with tamberlind, pytest-asyncio, pytest-playwright installed)
"""

from __future__ import annotations

import importlib.metadata
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

DEFAULT_CHROMIUM = "/usr/lib/chromium/chromium-headless-shell"
PAGE = "data:text/html,<title>bench</title><p>hello</p>"

OURS_ASYNC = '''
async def test_{n}(page):
    await page.goto("{url}")
    assert await page.title() == "bench"
'''
OURS_SYNC = '''
def test_{n}(page):
    page.goto("{url}")
    assert page.title() == "bench"
'''
PEER = '''
def test_{n}(page):
    page.goto("{url}")
    assert page.title() == "bench"
'''
PEER_CONFTEST = '''
import pytest

@pytest.fixture(scope="session")
def browser_type_launch_args(browser_type_launch_args):
    return {{**browser_type_launch_args, "executable_path": {chromium!r}, "args": ["--no-sandbox"]}}
'''

# The plugin loads through its entry point once tamberlind is installed; from a source tree it is
# named on the command line.
_REGISTERED = any(e.value == "tamberlind.pytest_plugin"
                  for e in importlib.metadata.entry_points(group="pytest11"))
OURS = ["-p", "no:playwright", "-p", "no:base_url"] + (
    [] if _REGISTERED else ["-p", "tamberlind.pytest_plugin"])
KINDS = {
    "ours-async": (OURS_ASYNC, OURS),
    "ours-async-alone": (OURS_ASYNC, OURS + ["-p", "no:asyncio"]),
    "ours-sync": (OURS_SYNC, OURS),
    "peer": (PEER, ["-p", "no:tamberlind"]),
}


def write_suite(folder: Path, kind: str, tests: int, chromium: str) -> None:
    folder.mkdir(parents=True)
    template, _ = KINDS[kind]
    body = "".join(template.format(n=n, url=PAGE) for n in range(tests))
    (folder / "test_pages.py").write_text(body)
    if kind == "peer":
        (folder / "conftest.py").write_text(PEER_CONFTEST.format(chromium=chromium))


def _children_cpu() -> float:
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    return used.ru_utime + used.ru_stime


def run(folder: Path, kind: str, expected: int) -> tuple[float, float]:
    """(wall time, CPU time) of one pytest run: the CPU time of pytest and of every process it
    started and waited for, the browsers' whole trees included."""
    _, extra = KINDS[kind]
    cpu = _children_cpu()
    start = time.perf_counter()
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *extra, str(folder)],
        cwd=folder, capture_output=True, text=True, timeout=600)
    elapsed = time.perf_counter() - start
    if done.returncode != 0 or f"{expected} passed" not in done.stdout:
        raise SystemExit(f"{kind} in {folder} failed:\n{done.stdout}\n{done.stderr}")
    return elapsed, _children_cpu() - cpu


def main(tests: int, repetitions: int) -> int:
    chromium = os.environ.get("TAMBERLIND_CHROMIUM", DEFAULT_CHROMIUM)
    os.environ["TAMBERLIND_CHROMIUM"] = chromium
    times: dict[str, dict[int, list[float]]] = {k: {1: [], tests: []} for k in KINDS}
    cpu: dict[str, dict[int, list[float]]] = {k: {1: [], tests: []} for k in KINDS}
    with tempfile.TemporaryDirectory(prefix="pytest-overhead-") as tmp:
        root = Path(tmp)
        for kind in KINDS:
            for count in (1, tests):
                write_suite(root / f"{kind}-{count}", kind, count, chromium)
        for kind in KINDS:  # warm the file cache and the imports once, untimed
            run(root / f"{kind}-1", kind, 1)
        for rep in range(repetitions):
            kinds = list(KINDS) if rep % 2 == 0 else list(reversed(KINDS))
            for kind in kinds:
                for count in (1, tests):
                    wall, used = run(root / f"{kind}-{count}", kind, count)
                    times[kind][count].append(wall)
                    cpu[kind][count].append(used)
    report: dict[str, object] = {"tests": tests, "repetitions": repetitions,
                                 "executable": chromium}
    for kind in KINDS:
        one = statistics.median(times[kind][1])
        many = statistics.median(times[kind][tests])
        report[kind] = {
            "one_test_s": round(one, 3),
            f"{tests}_tests_s": round(many, 3),
            "per_test_ms": round((many - one) / (tests - 1) * 1000, 2),
            "cpu_per_test_ms": round((statistics.median(cpu[kind][tests])
                                      - statistics.median(cpu[kind][1])) / (tests - 1) * 1000, 2),
        }
    peer = report["peer"]
    for kind in ("ours-async", "ours-async-alone", "ours-sync"):
        for figure in ("per_test_ms", "cpu_per_test_ms"):
            report[kind][f"{figure[:-3]}_over_peer"] = round(  # type: ignore[index]
                report[kind][figure] / peer[figure], 3)  # type: ignore[index]
    print(json.dumps(report))
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 50,
                  int(sys.argv[2]) if len(sys.argv) > 2 else 3))
