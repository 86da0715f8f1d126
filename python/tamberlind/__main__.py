"""The command line: ``python -m tamberlind`` (also installed as ``tamberlind``).

    tamberlind screenshot URL FILE [--full-page] [--viewport WxH]
    tamberlind pdf URL FILE
    tamberlind crawl URL [--same-origin] [--max-pages N] [--concurrency N] [--out FILE.jsonl]
    tamberlind --version

Exit status: 0 when everything worked, 1 when a page failed (for a crawl: a page that could not
be loaded or answered with an HTTP error), 2 for bad usage, 130 after Ctrl-C and 143 after
SIGTERM (both close the browsers and remove their profiles first). Browsers are found as the engine
finds them (``TAMBERLIND_CHROMIUM`` first).
"""

from __future__ import annotations

import argparse
import asyncio
import json
import math
import signal
import sys
import time
from collections import deque
from collections.abc import AsyncIterator, Sequence
from typing import Any, TextIO
from urllib.parse import urldefrag, urlsplit

from . import __version__
from ._errors import Error
from .async_api import Engine, Page

__all__ = ["main"]

# What a crawl reads from each page once it has loaded.
_PAGE_FACTS = """() => ({
    status: performance.getEntriesByType('navigation')[0]?.responseStatus ?? null,
    title: document.title,
    links: Array.from(document.querySelectorAll('a[href]'), a => a.href),
    text_length: document.body ? document.body.innerText.length : 0,
})"""

_SCHEMES = ("http", "https", "file")


def _url(text: str) -> str:
    if urlsplit(text).scheme not in _SCHEMES:
        raise argparse.ArgumentTypeError(f"not an http, https or file URL: {text!r}")
    return text


def _viewport(text: str) -> dict[str, int]:
    width, sep, height = text.lower().partition("x")
    if not sep or not width.isdigit() or not height.isdigit() or 0 in (int(width), int(height)):
        raise argparse.ArgumentTypeError(f"expected WIDTHxHEIGHT such as 1280x720, not {text!r}")
    return {"width": int(width), "height": int(height)}


def _positive(text: str) -> int:
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number of at least 1, not {text!r}")
    return int(text)


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tamberlind",
        description="Browser automation from the command line, on a pool of headless Chromium.",
        epilog="Exit status: 0 done, 1 some pages failed, 2 bad usage.",
    )
    parser.add_argument("--version", action="version", version=f"tamberlind {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    shot = commands.add_parser("screenshot", help="save a PNG of a page",
                               description="Loads URL and saves a PNG screenshot of it to FILE.")
    shot.add_argument("url", type=_url, metavar="URL")
    shot.add_argument("file", metavar="FILE")
    shot.add_argument("--full-page", action="store_true",
                      help="the whole page, not only the viewport")
    shot.add_argument("--viewport", type=_viewport, metavar="WxH",
                      help="the viewport size in CSS pixels (default 1280x720)")

    pdf = commands.add_parser("pdf", help="print a page to PDF",
                              description="Loads URL and prints it to a PDF file FILE.")
    pdf.add_argument("url", type=_url, metavar="URL")
    pdf.add_argument("file", metavar="FILE")

    crawl = commands.add_parser(
        "crawl", help="follow links from a page, one JSON line per page",
        description="Loads URL, then the pages it links to, and so on, several at a time. Writes "
                    "one JSON line per page: url, status, title, links (how many it has), "
                    "text_length and time (seconds), or url, error and time. On a terminal, "
                    "with tqdm installed, a progress bar counts pages out of --max-pages.")
    crawl.add_argument("url", type=_url, metavar="URL")
    crawl.add_argument("--same-origin", action="store_true",
                       help="follow only links to URL's origin (scheme, host and port)")
    crawl.add_argument("--max-pages", type=_positive, default=100, metavar="N",
                       help="stop after N pages (default 100)")
    crawl.add_argument("--concurrency", type=_positive, default=8, metavar="N",
                       help="pages loaded at once (default 8)")
    crawl.add_argument("--out", metavar="FILE.jsonl", help="write the lines here, not to stdout")
    return parser


def _fail(message: str) -> int:
    print(f"tamberlind: {message}", file=sys.stderr)
    return 1


async def _launch(pages: int = 1) -> Engine:
    # Eight pages per browser; enough browsers for the pages asked for at once.
    return await Engine.launch(max_browsers=max(1, math.ceil(pages / 8)), max_pages_per_browser=8)


async def _screenshot(args: argparse.Namespace) -> int:
    async with await _launch() as engine:
        options: dict[str, Any] = {"viewport": args.viewport} if args.viewport else {}
        async with await engine.new_page(**options) as page:
            await page.goto(args.url)
            await page.screenshot(path=args.file, full_page=args.full_page)
    return 0


async def _pdf(args: argparse.Namespace) -> int:
    async with await _launch() as engine:
        async with await engine.new_page() as page:
            await page.goto(args.url)
            # As the page looks: its backgrounds, and its own @page size where it sets one.
            await page.pdf(path=args.file, print_background=True, prefer_css_page_size=True)
    return 0


def _origin(url: str) -> tuple[str, str]:
    parts = urlsplit(url)
    return parts.scheme, parts.netloc


def _progress(total: int) -> Any:
    """A progress bar on a terminal, when tqdm is installed: pages done out of ``total`` (the
    most the crawl will load), with the rate and the time left."""
    try:
        from tqdm.auto import tqdm
    except ImportError:
        return None
    return tqdm(total=total, unit="page", disable=None, file=sys.stderr)


async def _crawl(args: argparse.Namespace, out: TextIO) -> int:
    start_url = urldefrag(args.url).url
    origin = _origin(start_url)
    seen = {start_url}
    frontier: deque[str] = deque([start_url])
    in_flight = 0
    more = asyncio.Event()
    # When each page was handed out, then when its job began: the time of failed pages too.
    began: dict[str, float] = {}

    async def urls() -> AsyncIterator[str]:
        # New links come from the results, so the source waits while pages are loading and
        # ends when nothing is loading and nothing is left to load.
        nonlocal in_flight
        issued = 0
        while issued < args.max_pages:
            if frontier:
                issued += 1
                in_flight += 1
                url = frontier.popleft()
                began[url] = time.monotonic()
                yield url
            elif in_flight == 0:
                return
            else:
                more.clear()
                await more.wait()

    async def visit(page: Page, url: str) -> dict[str, Any]:
        began[url] = time.monotonic()
        await page.goto(url)
        return await page.evaluate(_PAGE_FACTS)

    started = time.monotonic()
    pages = failed = 0
    bar = _progress(args.max_pages)
    try:
        async with await _launch(args.concurrency) as engine:
            async with engine.map(visit, urls(), concurrency=args.concurrency) as results:
                async for r in results:
                    in_flight -= 1
                    pages += 1
                    seconds = round(time.monotonic() - began.pop(r.item, started), 3)
                    if r.ok:
                        facts = r.value
                        assert facts is not None
                        links = [urldefrag(link).url for link in facts.pop("links")]
                        line = {"url": r.item, **facts, "links": len(links), "time": seconds}
                        if facts["status"] is not None and facts["status"] >= 400:
                            failed += 1
                        for link in links:
                            if urlsplit(link).scheme not in _SCHEMES or link in seen:
                                continue
                            if args.same_origin and _origin(link) != origin:
                                continue
                            seen.add(link)
                            frontier.append(link)
                    else:
                        failed += 1
                        line = {"url": r.item, "error": str(r.error), "time": seconds}
                    out.write(json.dumps(line) + "\n")
                    more.set()
                    if bar is not None:
                        bar.update(1)
    finally:
        if bar is not None:
            # A crawl that found fewer pages than --max-pages ends its bar full.
            bar.total = pages
            bar.refresh()
            bar.close()
    elapsed = time.monotonic() - started
    print(f"crawled {pages} page{'s' if pages != 1 else ''} in {elapsed:.1f} s "
          f"({pages / elapsed if elapsed else 0:.1f} pages/s), {failed} failed", file=sys.stderr)
    return 1 if failed else 0


async def _run(args: argparse.Namespace) -> int:
    if args.command == "screenshot":
        return await _screenshot(args)
    if args.command == "pdf":
        return await _pdf(args)
    if args.out is None:
        return await _crawl(args, sys.stdout)
    with open(args.out, "w", encoding="utf-8") as out:
        return await _crawl(args, out)


class _Terminated(Exception):
    """SIGTERM arrived; the run was cancelled and has cleaned up."""


async def _run_until_terminated(args: argparse.Namespace) -> int:
    # SIGTERM (a service manager, `timeout`, a container stopping) cancels the run as Ctrl-C
    # does, so the engine closes its browsers and removes their profiles on the way out;
    # the default action would kill this process and leave both behind.
    loop = asyncio.get_running_loop()
    task = asyncio.current_task()
    assert task is not None
    terminated = False

    def on_term() -> None:
        nonlocal terminated
        if not terminated:  # a second signal must not cut the clean-up short
            terminated = True
            task.cancel()

    try:
        previous = signal.signal(signal.SIGTERM, lambda *_: loop.call_soon_threadsafe(on_term))
    except ValueError:  # not the main thread: leave the signal to whoever owns it
        return await _run(args)
    try:
        return await _run(args)
    except asyncio.CancelledError:
        if terminated:
            raise _Terminated from None
        raise
    finally:
        signal.signal(signal.SIGTERM, previous)


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line; returns the exit status."""
    args = _parser().parse_args(argv)  # exits with status 2 on bad usage
    try:
        return asyncio.run(_run_until_terminated(args))
    except (Error, OSError) as e:
        return _fail(str(e))
    except KeyboardInterrupt:
        return 130
    except _Terminated:
        return 128 + signal.SIGTERM


if __name__ == "__main__":
    sys.exit(main())
