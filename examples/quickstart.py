"""Quickstart: serve a page on 127.0.0.1, lease a browser page for it, read it, screenshot it.

    python3 examples/quickstart.py

The engine finds the browser (a headless shell first) and, as root, runs it without its sandbox.
The screenshot goes to out/quickstart.png under the current directory.
"""

from __future__ import annotations

import asyncio
import http.server
import struct
import sys
import threading
from pathlib import Path

from tamberlind import Error
from tamberlind.async_api import Engine

PAGE = Path(__file__).resolve().with_name("quickstart_page.html").read_bytes()
SCREENSHOT = Path("out") / "quickstart.png"


class PageHandler(http.server.BaseHTTPRequestHandler):
    """Answers GET / with the bundled page and anything else with 404."""

    def do_GET(self) -> None:
        if self.path != "/":
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, format: str, *args: object) -> None:
        pass  # keep the example's output to what it found


def png_size(png: bytes) -> tuple[int, int]:
    """Width and height from a PNG's header chunk."""
    width, height = struct.unpack(">II", png[16:24])
    return width, height


async def run(url: str) -> None:
    async with await Engine.launch() as engine:
        async with await engine.new_page() as page:
            await page.goto(url)
            print(f"title:       {await page.title()}")
            sections = await page.evaluate(
                "() => [...document.querySelectorAll('h2')].map(h => h.textContent)"
            )
            print(f"sections:    {sections}")
            size = await page.evaluate(
                "() => [document.documentElement.scrollHeight, window.innerHeight]"
            )
            print(f"page height: {size[0]}px (viewport {size[1]}px)")
            png = await page.screenshot(path=SCREENSHOT, full_page=True)
            width, shot_height = png_size(png)
            print(f"screenshot:  {SCREENSHOT.resolve()} ({width}x{shot_height}, {len(png)} bytes)")


def main() -> int:
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), PageHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/"
    print(f"serving:     {url}")
    try:
        asyncio.run(run(url))
    except Error as e:
        print(f"quickstart failed: {e}", file=sys.stderr)
        return 1
    finally:
        server.shutdown()
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
