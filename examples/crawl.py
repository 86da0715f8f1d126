#!/usr/bin/env python3
"""Crawl a site with engine.map: every page's title and links, eight pages at a time.

    python3 examples/crawl.py [URL] [--max-pages N]

Without a URL it makes a small site of linked pages in a temporary folder, serves it on
127.0.0.1 and crawls that. Only links to the start page's origin are followed. At the end it
prints what the pool did (engine.stats()).
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import functools
import json
import tempfile
import threading
from collections import deque
from collections.abc import AsyncIterator, Iterator
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import TypedDict
from urllib.parse import urldefrag, urlsplit

from tamberlind.async_api import Engine, Page


class Visited(TypedDict):
    title: str
    links: list[str]


async def visit(page: Page, url: str) -> Visited:
    """One job: load the page and read its title and links."""
    await page.goto(url)
    visited: Visited = await page.evaluate(
        "() => ({title: document.title,"
        " links: Array.from(document.querySelectorAll('a[href]'), a => a.href)})"
    )
    return visited


async def crawl(engine: Engine, start: str, max_pages: int) -> None:
    origin = urlsplit(start)[:2]
    seen = {start}
    frontier = deque([start])
    loading = 0
    found_more = asyncio.Event()

    async def urls() -> AsyncIterator[str]:
        # The links come from the results: wait while pages load, stop when none loads and
        # none is left.
        nonlocal loading
        for _ in range(max_pages):
            while not frontier:
                if loading == 0:
                    return
                found_more.clear()
                await found_more.wait()
            loading += 1
            yield frontier.popleft()

    async for r in engine.map(visit, urls(), concurrency=8):
        loading -= 1
        if r.value is not None:  # the job returned (it always returns a value)
            print(f"{r.item}  {r.value['title']!r}  ({len(r.value['links'])} links)")
            for link in (urldefrag(link).url for link in r.value["links"]):
                if urlsplit(link)[:2] == origin and link not in seen:
                    seen.add(link)
                    frontier.append(link)
        else:
            print(f"{r.item}  failed after {r.attempts} attempt(s): {r.error}")
        found_more.set()


@contextlib.contextmanager
def sample_site(pages: int = 30) -> Iterator[str]:
    """A site of `pages` pages, each linking to the next three, served on 127.0.0.1."""
    with tempfile.TemporaryDirectory() as folder:
        for n in range(pages):
            links = "".join(f'<a href="p{(n + k) % pages}.html">page {(n + k) % pages}</a> '
                            for k in (1, 2, 3))
            Path(folder, f"p{n}.html").write_text(
                f"<!doctype html><title>Page {n}</title><p>Sample page {n}.</p>{links}")
        handler = functools.partial(
            type("Quiet", (SimpleHTTPRequestHandler,), {"log_message": lambda *a: None}),
            directory=folder)
        server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            yield f"http://127.0.0.1:{server.server_address[1]}/p0.html"
        finally:
            server.shutdown()
            server.server_close()


async def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("url", nargs="?")
    parser.add_argument("--max-pages", type=int, default=100)
    args = parser.parse_args()
    with contextlib.ExitStack() as stack:
        start = args.url or stack.enter_context(sample_site())
        async with await Engine.launch(max_browsers=1, max_pages_per_browser=8) as engine:
            await crawl(engine, urldefrag(start).url, args.max_pages)
            print(json.dumps(engine.stats().as_dict()["totals"], indent=2))


if __name__ == "__main__":
    asyncio.run(main())
