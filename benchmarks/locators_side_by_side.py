#!/usr/bin/env python3
"""Locator reads, ours against Playwright for Python, on the same browser binary in one run.

Both sides' locators are strict: a read of one element fails when its locator matches several,
so each read here looks on past its match for a second one. The page holds 200 list items, 50
toggle buttons and 50 checkboxes, so that looking on has something to look through. Every
repetition times each read once on each side, the side that goes first alternating. Reads:

  css_read      locator("ul > li.pick").text_content()
  text_read     get_by_text("Item 137", exact=True).text_content()
  filter_read   locator("li").filter(has_text="Item 42").text_content()
  role_read     get_by_role("button", name="Toggle 7", exact=True, pressed=True,
                disabled=False).text_content()
  role_checked  get_by_role("checkbox", name=re.compile("^Option 31$"), checked=False,
                include_hidden=False).is_checked()
  role_level    get_by_role("heading", level=3).text_content()

Figures per read and side: median and p90 in ms, and the ratio of our median to the peer's.
"strict_over_first" is our strict css read over the same read taking the first match
(page.text_content(selector)): strictness is part of the one look in the page, so it stays near
1. Each read's answer is checked on both sides; a wrong one makes the script exit non-zero.

Needs `pip install playwright` (its own browser download is never used) and our package:
  TAMBERLIND_NO_SANDBOX=1 python3 benchmarks/locators_side_by_side.py [repetitions]
"""

from __future__ import annotations

import asyncio
import http.server
import json
import os
import re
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
PAGE = (
    "<!doctype html><html><head><title>locators</title></head><body><h1>Items</h1><h3>Third</h3>"
    "<ul>" + "".join(
        f"<li{' class=pick' if i == 137 else ''}>Item {i}</li>" for i in range(200)) + "</ul>"
    + "".join(f"<button aria-pressed={'true' if i == 7 else 'false'}>Toggle {i}</button>"
              for i in range(50))
    + "".join(f"<label><input type=checkbox>Option {i}</label>" for i in range(50))
    + "</body></html>"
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


# (the read, the answer it must give)
def reads(page: Any) -> dict[str, tuple[Callable[[], Awaitable[Any]], Any]]:
    return {
        "css_read": (lambda: page.locator("ul > li.pick").text_content(), "Item 137"),
        "text_read": (lambda: page.get_by_text("Item 137", exact=True).text_content(),
                      "Item 137"),
        "filter_read": (lambda: page.locator("li").filter(has_text="Item 42").text_content(),
                        "Item 42"),
        "role_read": (lambda: page.get_by_role("button", name="Toggle 7", exact=True,
                                               pressed=True, disabled=False).text_content(),
                      "Toggle 7"),
        "role_checked": (lambda: page.get_by_role("checkbox", name=re.compile("^Option 31$"),
                                                  checked=False,
                                                  include_hidden=False).is_checked(), False),
        "role_level": (lambda: page.get_by_role("heading", level=3).text_content(), "Third"),
    }


async def timed(read: Callable[[], Awaitable[Any]]) -> tuple[float, Any]:
    start = time.perf_counter()
    answer = await read()
    return (time.perf_counter() - start) * 1000.0, answer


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
    failures: list[str] = []
    try:
        ours = await engine.new_page()
        peer = await peer_browser.new_page()
        await ours.goto(url)
        await peer.goto(url)
        sides = {"ours": reads(ours), "peer": reads(peer)}
        times: dict[str, dict[str, list[float]]] = {s: {r: [] for r in sides[s]} for s in sides}
        first: list[float] = []
        for rep in range(WARMUP + repetitions):
            order = ["ours", "peer"] if rep % 2 == 0 else ["peer", "ours"]
            for name in sides["ours"]:
                for side in order:
                    read, want = sides[side][name]
                    ms, answer = await timed(read)
                    if answer != want and len(failures) < 10:
                        failures.append(f"{side} {name}: {answer!r}, not {want!r}")
                    if rep >= WARMUP:
                        times[side][name].append(ms)
            ms, _ = await timed(lambda: ours.text_content("ul > li.pick"))
            if rep >= WARMUP:
                first.append(ms)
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
    report["strict_over_first"] = round(
        statistics.median(times["ours"]["css_read"]) / statistics.median(first), 3)
    if failures:
        report["failures"] = failures
    print(json.dumps(report))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else REPETITIONS)))
