#!/usr/bin/env python3
"""Everyday actions and reads past click and fill, ours against Playwright for Python, on the
same browser binary in one run.

Each side gets one browser and one page on the same local page, launched from the same Chromium
executable with --no-sandbox. Every repetition times each action once on each side, the side
that goes first alternating between repetitions, so that load elsewhere on the machine falls on
both alike. Actions (the same calls on both sides):

  click          page.click("#b") on a still, visible button
  fill           page.fill("#t", <20 characters>)
  press          page.press("#k", "ArrowLeft") on a text field
  type20         locator("#k").press_sequentially(<20 characters>)
  select_option  locator("#s").select_option(<value>), alternating between two values
  check          locator("#c").check() / uncheck(), alternating (each one clicks)
  hover          locator("#h1" / "#h2").hover(), alternating (each one moves the mouse)
  inner_text     locator("#p").inner_text()
  count          get_by_role("button").count()

Figures per action and side: median and p90 in ms, and the ratio of our median to the peer's.
After the run each side's page must show every click counted, the last fill's value, the last
selection and every typed character, or the script exits non-zero.

Needs `pip install playwright` (its own browser download is never used) and our package:
  TAMBERLIND_NO_SANDBOX=1 python3 benchmarks/actions_more_side_by_side.py [repetitions]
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
    "<button>Other</button>"
    "<input id=t><input id=k>"
    "<select id=s><option value=a>A</option><option value=b>B</option></select>"
    "<label><input type=checkbox id=c> Check</label>"
    "<div id=h1 style='width:80px;height:30px'>one</div><div id=h2 style='width:80px;height:30px'>two</div>"
    "<p id=p>Some text to read</p></body></html>"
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


def actions(page: Any) -> dict[str, Callable[[int], Awaitable[Any]]]:
    """The actions of one side; each takes the repetition's number."""
    typed = page.locator("#k")
    select = page.locator("#s")
    box = page.locator("#c")
    hovers = (page.locator("#h1"), page.locator("#h2"))
    text = page.locator("#p")
    buttons = page.get_by_role("button")
    return {
        "click": lambda n: page.click("#b"),
        "fill": lambda n: page.fill("#t", TEXT),
        "press": lambda n: page.press("#k", "ArrowLeft"),
        "type20": lambda n: typed.press_sequentially(TEXT),
        "select_option": lambda n: select.select_option("ab"[n % 2]),
        "check": lambda n: box.uncheck() if n % 2 else box.check(),
        "hover": lambda n: hovers[n % 2].hover(),
        "inner_text": lambda n: text.inner_text(),
        "count": lambda n: buttons.count(),
    }


async def timed(action: Callable[[int], Awaitable[Any]], n: int) -> float:
    start = time.perf_counter()
    await action(n)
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
        sides = {"ours": actions(ours), "peer": actions(peer)}
        times: dict[str, dict[str, list[float]]] = {s: {a: [] for a in sides[s]} for s in sides}
        total = WARMUP + repetitions
        for rep in range(total):
            order = ["ours", "peer"] if rep % 2 == 0 else ["peer", "ours"]
            for name in sides["ours"]:
                for side in order:
                    ms = await timed(sides[side][name], rep)
                    if rep >= WARMUP:
                        times[side][name].append(ms)

        failures = []
        expected = {
            "clicks": total,
            "fill": TEXT,
            "typed": len(TEXT) * total,
            "select": "ab"[(total - 1) % 2],
            "checked": (total - 1) % 2 == 0,
        }
        for side, page in (("ours", ours), ("peer", peer)):
            state = await page.evaluate(
                """() => ({clicks: window.clicks, fill: document.querySelector('#t').value,
                          typed: document.querySelector('#k').value.length,
                          select: document.querySelector('#s').value,
                          checked: document.querySelector('#c').checked})"""
            )
            if state != expected:
                failures.append(f"{side}: {state} (expected {expected})")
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
