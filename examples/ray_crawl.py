#!/usr/bin/env python3
"""Crawl a documentation site with engines on Ray actors, writing one JSON line per page.

    python3 examples/ray_crawl.py [--actors N] [--max-pages N] [--out F]
    python3 examples/ray_crawl.py --address auto --url http://docs.example.internal/index.html

Without --url it serves the Python documentation installed on this machine (Debian:
`apt-get install python3.11-doc`; --docs DIR for any other folder of HTML) on 127.0.0.1 and
crawls that with a Ray started here. With --address it joins a running cluster and, without
--actors, starts one actor on every node started with --resources='{"tamberlind": 1}'; the site
must then be reachable from those nodes. Links are followed within the start page's folder. Each
line says which actor process loaded the page; the pool statistics go to stderr at the end.
Needs `pip install 'tamberlind[ray]'`.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import functools
import json
import os
import socket
import sys
import threading
from collections import deque
from collections.abc import AsyncIterator, Iterator
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any, TextIO
from urllib.parse import urldefrag

import ray

from tamberlind.async_api import Page
from tamberlind.ray import Cluster

DOCS = Path("/usr/share/doc/python3.11/html")

FACTS = """() => ({
    title: document.title,
    links: Array.from(document.querySelectorAll('a[href]'), a => a.href),
})"""


async def visit(page: Page, url: str) -> dict[str, Any]:
    """The job, run on an actor: load the page, read its title and links."""
    response = await page.goto(url)
    facts: dict[str, Any] = await page.evaluate(FACTS)
    facts["status"] = response.status if response is not None else None
    facts["actor"] = f"{socket.gethostname()}:{os.getpid()}"
    return facts


async def crawl(cluster: Cluster, start: str, max_pages: int, out: TextIO) -> int:
    root = start.rsplit("/", 1)[0] + "/"
    seen = {start}
    frontier = deque([start])
    loading = 0
    found_more = asyncio.Event()
    failed = 0

    async def urls() -> AsyncIterator[str]:
        # Links come from the results: wait while pages load, stop when none loads and none is
        # left. The cluster reads this only as its actors have room.
        nonlocal loading
        for _ in range(max_pages):
            while not frontier:
                if loading == 0:
                    return
                found_more.clear()
                await found_more.wait()
            loading += 1
            yield frontier.popleft()

    async for r in cluster.map(visit, urls(), progress=out is not sys.stdout):
        loading -= 1
        if r.value is not None:  # the job returned (it always returns a value)
            line = {"url": r.item, "status": r.value["status"], "title": r.value["title"],
                    "links": len(r.value["links"]), "actor": r.value["actor"]}
            for link in (urldefrag(link).url for link in r.value["links"]):
                if link.startswith(root) and link.endswith(".html") and link not in seen:
                    seen.add(link)
                    frontier.append(link)
        else:
            failed += 1
            line = {"url": r.item, "error": f"{type(r.error).__name__}: {r.error}",
                    "attempts": r.attempts}
        out.write(json.dumps(line) + "\n")
        found_more.set()
    return failed


@contextlib.contextmanager
def serve(folder: Path) -> Iterator[str]:
    """`folder` served on 127.0.0.1; yields the URL of its index.html."""
    handler = functools.partial(
        type("Quiet", (SimpleHTTPRequestHandler,), {"log_message": lambda *a: None}),
        directory=str(folder))
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/index.html"
    finally:
        server.shutdown()
        server.server_close()


async def run(args: argparse.Namespace, start: str, out: TextIO) -> int:
    async with await Cluster.start(args.actors, max_browsers=1,
                                   max_pages_per_browser=args.pages_per_actor) as cluster:
        failed = await crawl(cluster, start, args.max_pages, out)
        stats = await cluster.stats()
        print(json.dumps({"actors": len(stats.actors),
                          "totals": stats.as_dict()["total"]["totals"]}), file=sys.stderr)
    return failed


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--url", help="start page (default: the local documentation, served here)")
    parser.add_argument("--docs", type=Path, default=DOCS, help="folder to serve without --url")
    parser.add_argument("--address", help="Ray cluster to join (`auto`: the one started here)")
    parser.add_argument("--actors", type=int,
                        help="actors to start (default: 2 on a local Ray, one per node offering"
                             " the tamberlind resource on a cluster)")
    parser.add_argument("--pages-per-actor", type=int, default=4)
    parser.add_argument("--max-pages", type=int, default=200)
    parser.add_argument("--out", help="JSON lines file (default: stdout)")
    args = parser.parse_args()
    if args.address is None and args.actors is None:
        args.actors = 2
    if args.url is None and not (args.docs / "index.html").exists():
        parser.error(f"{args.docs} has no index.html: apt-get install python3.11-doc, or pass"
                     " --docs DIR or --url URL")

    ray.init(address=args.address, log_to_driver=False)
    try:
        with contextlib.ExitStack() as stack:
            start = args.url or stack.enter_context(serve(args.docs))
            out = stack.enter_context(open(args.out, "w")) if args.out else sys.stdout
            failed = asyncio.run(run(args, urldefrag(start).url, out))
    finally:
        ray.shutdown()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
