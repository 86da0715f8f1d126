#!/usr/bin/env python3
"""What routing costs a page load, ours against Playwright for Python, on one browser binary.

A local page with 200 small images is loaded (to its load event) under three set-ups on each
side: (a) no routes, (b) one route that matches nothing, (c) one route that continues every
request. Every repetition loads each set-up once on each side, the side that goes first
alternating, on a fresh page each time. Figures: the median and p90 load time in ms per set-up and
side, and the ratio of our median to the peer's. The server counts the image requests: every
load must fetch all 200, or the script exits non-zero.

Needs `pip install playwright` (its own browser download is never used) and our package:
  TAMBERLIND_NO_SANDBOX=1 python3 benchmarks/routes_side_by_side.py [repetitions]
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
from typing import Any

from tamberlind.async_api import Engine

DEFAULT_CHROMIUM = "/usr/lib/chromium/chromium-headless-shell"
REPETITIONS = 20
IMAGES = 200
# A 1×1 transparent GIF.
PIXEL = bytes.fromhex("47494638396101000100800000000000ffffff21f90401000000002c00000000010001000002024401003b")
PAGE = (
    "<!doctype html><title>many</title>"
    + "".join(f"<img src='/img/{i}.gif'>" for i in range(IMAGES))
).encode()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    images = 0
    lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self) -> None:
        super().setup()
        # Headers and body go out in two writes: without this, Nagle's algorithm holds the body
        # for the client's delayed acknowledgement on every kept-alive request.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def do_GET(self) -> None:
        if self.path.startswith("/img/"):
            with Server.lock:
                Server.images += 1
            body, kind = PIXEL, "image/gif"
        else:
            body, kind = PAGE, "text/html"
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format: str, *args: object) -> None:
        pass


async def continue_route(route: Any) -> None:
    await route.continue_()


async def load(new_page: Any, setup: str, url: str) -> float:
    page = await new_page()
    try:
        if setup == "nomatch":
            await page.route("**/nothing-here/*", continue_route)
        elif setup == "continue":
            await page.route("**/*", continue_route)
        start = time.perf_counter()
        await page.goto(url)
        return (time.perf_counter() - start) * 1000.0
    finally:
        await page.close()


def p90(values: list[float]) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(0.9 * len(ordered)))]


async def main(repetitions: int) -> int:
    from playwright.async_api import async_playwright

    chromium = os.environ.get("TAMBERLIND_CHROMIUM", DEFAULT_CHROMIUM)
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/"

    peer_driver = await async_playwright().start()
    peer_browser = await peer_driver.chromium.launch(
        executable_path=chromium, args=["--no-sandbox"], headless=True
    )
    engine = await Engine.launch(max_browsers=1, executable_path=chromium)
    setups = ["none", "nomatch", "continue"]
    sides = {"ours": engine.new_page, "peer": peer_browser.new_page}
    times: dict[str, dict[str, list[float]]] = {s: {k: [] for k in setups} for s in sides}
    loads = 0
    try:
        for rep in range(1 + repetitions):  # the first round warms up
            order = ["ours", "peer"] if rep % 2 == 0 else ["peer", "ours"]
            for setup in setups:
                for side in order:
                    ms = await load(sides[side], setup, url)
                    loads += 1
                    if rep > 0:
                        times[side][setup].append(ms)
    finally:
        await engine.close()
        await peer_browser.close()
        await peer_driver.stop()
        server.shutdown()

    report: dict[str, Any] = {"repetitions": repetitions, "images_per_page": IMAGES}
    for setup in setups:
        ours = statistics.median(times["ours"][setup])
        peer = statistics.median(times["peer"][setup])
        report[setup] = {
            "ours_median_ms": round(ours, 2),
            "ours_p90_ms": round(p90(times["ours"][setup]), 2),
            "peer_median_ms": round(peer, 2),
            "peer_p90_ms": round(p90(times["peer"][setup]), 2),
            "ratio": round(ours / peer, 3),
        }
    report["ours_nomatch_over_none"] = round(
        report["nomatch"]["ours_median_ms"] / report["none"]["ours_median_ms"], 3
    )
    failed = Server.images != loads * IMAGES
    if failed:
        report["failure"] = f"{Server.images} images served for {loads} loads of {IMAGES}"
    print(json.dumps(report))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else REPETITIONS)))
