#!/usr/bin/env python3
"""A context's whole life, ours against Playwright for Python, on one browser binary:
`new_context()`, `new_page()`, `goto` a small local page (to its load event), `close()` the
context; and the same with two pages in the context (the second opened and loaded too).

Every repetition runs each case once on each side, the side that goes first alternating. One
warm-up round is left out. Figures: median and p90 in ms per case and side, and the ratio of
our median to the peer's (the target is at most 0.7 for the one-page case).

Needs `pip install playwright` (its own browser download is never used) and our package:
  TAMBERLIND_NO_SANDBOX=1 python3 benchmarks/context_side_by_side.py [repetitions]
"""

from __future__ import annotations

import asyncio
import http.server
import json
import os
import socket
import statistics
import sys
import threading
import time
from typing import Any, Awaitable, Callable

from tamberlind.async_api import Engine

DEFAULT_CHROMIUM = "/usr/lib/chromium/chromium-headless-shell"
REPETITIONS = 40
PAGE = b"<!doctype html><title>small</title><p>hello</p>"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self) -> None:
        super().setup()
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def do_GET(self) -> None:
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, format: str, *args: object) -> None:
        pass


async def cycle(new_context: Callable[[], Awaitable[Any]], url: str, pages: int) -> float:
    start = time.perf_counter()
    context = await new_context()
    for _ in range(pages):
        page = await context.new_page()
        await page.goto(url)
    if await page.title() != "small":
        raise SystemExit("the page did not load")
    await context.close()
    return (time.perf_counter() - start) * 1000.0


def p90(values: list[float]) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(0.9 * len(ordered)))]


async def main(repetitions: int) -> int:
    from playwright.async_api import async_playwright

    chromium = os.environ.get("TAMBERLIND_CHROMIUM", DEFAULT_CHROMIUM)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/"

    peer_driver = await async_playwright().start()
    peer_browser = await peer_driver.chromium.launch(
        executable_path=chromium, args=["--no-sandbox"], headless=True
    )
    engine = await Engine.launch(max_browsers=1, min_browsers=1, executable_path=chromium)
    sides = {"ours": engine.new_context, "peer": peer_browser.new_context}
    cases = {"one page": 1, "two pages": 2}
    times: dict[str, dict[str, list[float]]] = {s: {c: [] for c in cases} for s in sides}
    try:
        for rep in range(1 + repetitions):
            order = ["ours", "peer"] if rep % 2 == 0 else ["peer", "ours"]
            for case, pages in cases.items():
                for side in order:
                    ms = await cycle(sides[side], url, pages)
                    if rep > 0:
                        times[side][case].append(ms)
    finally:
        await engine.close()
        await peer_browser.close()
        await peer_driver.stop()
        server.shutdown()

    figures: dict[str, Any] = {"benchmark": "context_side_by_side", "repetitions": repetitions}
    for case in cases:
        ours = statistics.median(times["ours"][case])
        peer = statistics.median(times["peer"][case])
        figures[case] = {
            "ours_median_ms": round(ours, 2),
            "ours_p90_ms": round(p90(times["ours"][case]), 2),
            "peer_median_ms": round(peer, 2),
            "peer_p90_ms": round(p90(times["peer"][case]), 2),
            "ratio": round(ours / peer, 3),
        }
    print(json.dumps(figures))
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else REPETITIONS)))
