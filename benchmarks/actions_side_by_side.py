#!/usr/bin/env python3
"""Everyday actions, ours against Playwright for Python, on the same browser binary in one run.

Each side gets one browser and one page on the same local page, launched from the same Chromium
executable with --no-sandbox. Every repetition times each action once on each side, the side
that goes first alternating between repetitions, so that load elsewhere on the machine falls on
both alike. Actions:

  click          page.click("#b") on a still, visible button
  fill           page.fill("#t", <20 characters>) on an empty text input
  evaluate       page.evaluate("1+1")
  text_content   page.locator("#p").text_content()

Figures per action and side: median and p90 in ms, and the ratio of our median to the peer's.
After the run each side's page must show every click counted and the last fill's value, or the
script exits non-zero.

Needs `pip install playwright` (its own browser download is never used) and our package:
  TAMBERLIND_NO_SANDBOX=1 python3 benchmarks/actions_side_by_side.py [repetitions]
"""

from __future__ import annotations

import asyncio
import http.server
import json
import os
import statistics
import sys
import threading
import time
from collections.abc import Awaitable, Callable
from typing import Any

from tamberlind.async_api import Engine

DEFAULT_CHROMIUM = "/usr/lib/chromium/chromium-headless-shell"
REPETITIONS = 200
WARMUP = 10
TEXT = "abcdefghij0123456789"
PAGE = (
    "<!doctype html><html><head><title>actions</title></head><body>"
    "<button id=b onclick='window.clicks = (window.clicks || 0) + 1'>Go</button>"
    "<input id=t><p id=p>Some text to read</p></body></html>"
).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self) -> None:
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, format: str, *args: object) -> None:
        pass


def actions(page: Any, locator: Any) -> dict[str, Callable[[], Awaitable[Any]]]:
    return {
        "click": lambda: page.click("#b"),
        "fill": lambda: page.fill("#t", TEXT),
        "evaluate": lambda: page.evaluate("1+1"),
        "text_content": lambda: locator.text_content(),
    }


async def timed(action: Callable[[], Awaitable[Any]]) -> float:
    start = time.perf_counter()
    await action()
    return (time.perf_counter() - start) * 1000.0


def p90(values: list[float]) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(0.9 * len(ordered)))]


async def main(repetitions: int) -> int:
    from playwright.async_api import async_playwright

    chromium = os.environ.get("TAMBERLIND_CHROMIUM", DEFAULT_CHROMIUM)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/"

    peer_driver = await async_playwright().start()
    peer_browser = await peer_driver.chromium.launch(
        executable_path=chromium, args=["--no-sandbox"], headless=True
    )
    engine = await Engine.launch(max_browsers=1, executable_path=chromium)
    try:
        ours = await engine.new_page()
        peer = await peer_browser.new_page()
        await ours.goto(url)
        await peer.goto(url)
        sides = {
            "ours": actions(ours, ours.locator("#p")),
            "peer": actions(peer, peer.locator("#p")),
        }
        times: dict[str, dict[str, list[float]]] = {s: {a: [] for a in sides[s]} for s in sides}
        for rep in range(WARMUP + repetitions):
            order = ["ours", "peer"] if rep % 2 == 0 else ["peer", "ours"]
            for name in sides["ours"]:
                for side in order:
                    ms = await timed(sides[side][name])
                    if rep >= WARMUP:
                        times[side][name].append(ms)

        total = WARMUP + repetitions
        failures = []
        for side, page in (("ours", ours), ("peer", peer)):
            clicks = await page.evaluate("window.clicks")
            value = await page.evaluate("document.querySelector('#t').value")
            if clicks != total or value != TEXT:
                failures.append(f"{side}: {clicks} clicks of {total}, value {value!r}")
        await ours.close()
    finally:
        await engine.close()
        await peer_browser.close()
        await peer_driver.stop()
        server.shutdown()

    report: dict[str, Any] = {"repetitions": repetitions}
    for name in times["ours"]:
        ours_median = statistics.median(times["ours"][name])
        peer_median = statistics.median(times["peer"][name])
        report[name] = {
            "ours_median_ms": round(ours_median, 3),
            "ours_p90_ms": round(p90(times["ours"][name]), 3),
            "peer_median_ms": round(peer_median, 3),
            "peer_p90_ms": round(p90(times["peer"][name]), 3),
            "ratio": round(ours_median / peer_median, 3),
        }
    if failures:
        report["failures"] = failures
    print(json.dumps(report))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else REPETITIONS)))
