#!/usr/bin/env python3
"""What one evaluation of the in-page selector engine costs, measured inside the page.

The page driver evaluates the engine afresh on every poll of an element wait, so one poll costs
a compile of the engine text plus one resolution of the selector. This script builds a page of
2,000 elements (1,000 rows, each a div around a button; the last button is named "Go") and times,
with performance.now() in the page, RUNS evaluations of the engine text called with mode
"attached", taking the median:

  role         role=button[name="Go"]   the figure this script is about: every element's role
               is tested and every button's accessible name computed; only "Go" is checked for
               being rendered
  role_scan    role=nosuchrole          the walk over all elements with the role test alone
  role_labels  as role, with one <label> elsewhere on the page, so that every button's name
               also consults its `labels` list
  role_pseudo  as role, with a style sheet holding a ::before rule (for another element), so
               that every button's name also reads its ::before and ::after content
  role_any     role=button >> nth=-1    every button, no name: the rendering check on each
  css          css=.row:last-child > button
  text         text="Go"
  css_ext      .row:has-text("Go") > button:visible   CSS with this engine's pseudo-classes,
               which it resolves compound by compound instead of leaving to the browser
  xpath        //button[.="Go"]
  regex        text=/^go$/i                            a pattern prunes no subtree
  role_states  role=button[pressed=false][disabled=false][name="Go"s]
  first_strict, first_loose    role=button[name="Item 0"], the first button: a locator (strict)
               must look on for a second match, through every button's name; the page's
               selector-first methods (loose) stop at the first. The same for css (css_first_*,
               .row:first-child > button): querySelectorAll where querySelector would do. This
               is what strict mode costs in the page; it adds no round trip.
  violation    .row > button as a locator: all 1,000 match, so the engine lists the first ten
               with a short locator for each (the error path only)
  compile      the engine text compiled, not called: the floor under every poll (near zero
               once warm, since V8 keeps the compiled script for an identical source text)

When the role figure exceeds 5 ms, "dominant" names its largest share: the compile, the walk
with the role test (role_scan minus compile), or the accessible names (role minus role_scan).

The driver keeps the engine in each isolated world and calls it by name, so neither the compile
nor the engine's size is part of a call any more. "calls" shows it from Python: the bytes of the
command a locator read sends (the engine installed) against the engine's own size, and the
median round trip of a `text_content` read, with `by_name_ms` (the in-page cost of calling the
kept engine with the css selector) beside `css` (compiling the text and calling it, as every
poll once did).

Prints one JSON line (times in ms; performance.now() is coarsened to 0.1 ms in the page, so the
small figures are rough). Exits non-zero when a selector other than role_scan does not find the
"Go" button, or role_scan finds anything.

Run: PYTHONPATH=<package dir> TAMBERLIND_NO_SANDBOX=1 python3 benchmarks/selector_engine_cost.py
"""

from __future__ import annotations

import asyncio
import json
import logging
import os
import sys
from pathlib import Path

import tamberlind._native as native

ENGINE_JS = Path(__file__).resolve().parent.parent / "cpp" / "cdp" / "js" / "selector_engine.js"
ROWS = 1000
RUNS = 200
WARMUP = 20
BUDGET_MS = 5.0

SELECTORS = {
    "role": 'role=button[name="Go"]',
    "role_scan": "role=nosuchrole",
    "role_labels": 'role=button[name="Go"]',
    "role_pseudo": 'role=button[name="Go"]',
    "role_any": "role=button >> nth=-1",
    "css": "css=.row:last-child > button",
    "text": 'text="Go"',
    "css_ext": '.row:has-text("Go") > button:visible',
    "xpath": '//button[.="Go"]',
    "regex": "text=/^go$/i",
    "role_states": 'role=button[pressed=false][disabled=false][name="Go"s]',
    "first_strict": 'role=button[name="Item 0"]',
    "first_loose": 'role=button[name="Item 0"]',
    "css_first_strict": ".row:first-child > button",
    "css_first_loose": ".row:first-child > button",
    "violation": ".row > button",
}
# Called as the page's selector-first methods call the engine: the first of several matches.
LOOSE = {"first_loose", "css_first_loose"}
# What each finds, when not the "Go" button.
FINDS = {name: "Item 0" for name in ("first_strict", "first_loose", "css_first_strict",
                                      "css_first_loose")}

# `extra` is markup added after the rows (and counted in the element figure).
BUILD = """([rows, extra]) => {
  let html = '';
  const row = (name) => '<div class="row"><button>' + name + '</button></div>';
  for (let i = 0; i < rows - 1; i++) html += row('Item ' + i);
  html += row('Go');
  document.body.innerHTML = html + extra;
  return document.body.querySelectorAll('*').length;
}"""

EXTRA = {
    "role_labels": '<label for="nothing">Elsewhere</label>',
    "role_pseudo": '<style>.note::before { content: "Note: " }</style>',
}

# Indirect eval compiles the engine text in the global scope, as the driver's evaluation does.
MEASURE = """([src, sel, runs, warmup, loose]) => {
  const once = () => {
    const t0 = performance.now();
    const fn = (0, eval)('(' + src + ')');
    const r = sel === null ? null : fn(sel, 'attached', undefined, loose);
    return [performance.now() - t0, r];
  };
  let found = null;
  for (let i = 0; i < warmup; i++) found = once()[1];
  const times = [];
  for (let i = 0; i < runs; i++) times.push(once()[0]);
  times.sort((a, b) => a - b);
  return { median: times[runs >> 1], p90: times[Math.floor(runs * 0.9)], found };
}"""


# The engine compiled once and kept, then called by name: what a poll costs in the page now.
BY_NAME = """([src, sel, runs, warmup]) => {
  const fn = (0, eval)('(' + src + ')');
  const times = [];
  for (let i = 0; i < warmup + runs; i++) {
    const t0 = performance.now();
    fn(sel, 'attached');
    if (i >= warmup) times.push(performance.now() - t0);
  }
  times.sort((a, b) => a - b);
  return times[runs >> 1];
}"""


async def measure(page: native.Page, src: str, selector: str | None, loose: bool = False) -> dict:
    return await page.evaluate(MEASURE, [src, selector, RUNS, WARMUP, loose])


class _Sizes(logging.Handler):
    """The sizes of the Runtime.evaluate commands the engine sends."""

    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.sizes: list[int] = []

    def emit(self, record: logging.LogRecord) -> None:
        if record.getMessage().startswith("cdp command") and \
                getattr(record, "method", None) == "Runtime.evaluate":
            self.sizes.append(int(getattr(record, "bytes", 0)))


async def calls(engine: native.Engine, src: str) -> dict:
    """What a locator read sends and costs once the engine is in the page's world."""
    sizes = _Sizes()
    logger = logging.getLogger("tamberlind")
    logger.addHandler(sizes)
    logger.setLevel(logging.DEBUG)  # read by the engine when a page is asked for
    try:
        page = native.Page(await engine.new_page())
        try:
            await page.goto("data:text/html,<p id=p>hello</p>")
            locator = page.locator("#p")
            await locator.text_content()  # the world gets the engine
            sizes.sizes.clear()
            times = []
            loop = asyncio.get_running_loop()
            for _ in range(RUNS):
                t0 = loop.time()
                await locator.text_content()
                times.append((loop.time() - t0) * 1000)
        finally:
            await page.close()
    finally:
        logger.removeHandler(sizes)
        logger.setLevel(logging.NOTSET)
    times.sort()
    return {
        "engine_bytes": len(src.encode()),
        "command_bytes_max": max(sizes.sizes),
        "text_content_median_ms": round(times[len(times) // 2], 3),
    }


async def main() -> int:
    os.environ.setdefault("TAMBERLIND_CHROMIUM", "/usr/lib/chromium/chromium-headless-shell")
    src = ENGINE_JS.read_text()
    engine = await native.Engine.launch(max_browsers=1)
    try:
        page = native.Page(await engine.new_page())
        try:
            results: dict[str, dict] = {}
            elements = await page.evaluate(BUILD, [ROWS, ""])
            for name, selector in SELECTORS.items():
                if name in EXTRA:
                    await page.evaluate(BUILD, [ROWS, EXTRA[name]])
                results[name] = await measure(page, src, selector, name in LOOSE)
                await page.evaluate(BUILD, [ROWS, ""])
            results["compile"] = await measure(page, src, None)
            by_name = await page.evaluate(BY_NAME, [src, SELECTORS["css"], RUNS, WARMUP])
        finally:
            await page.close()
        call_figures = await calls(engine, src)
    finally:
        await engine.close()

    missing = {"ok": False, "reason": "no element matches selector"}
    expected = {"compile": None, "role_scan": missing}
    for name, text in FINDS.items():
        expected[name] = {"ok": True, "text": text}

    def as_found(found: object) -> object:
        # A strict violation comes back with its list; only its count matters here.
        if isinstance(found, dict) and found.get("strict"):
            return {"strict": found.get("count")}
        return found

    expected["violation"] = {"strict": ROWS}
    wrong = {
        name: as_found(r["found"])
        for name, r in results.items()
        if as_found(r["found"]) != expected.get(name, {"ok": True, "text": "Go"})
    }
    figures = {name: round(r["median"], 3) for name, r in results.items()}
    report = {
        "elements": elements,
        "runs": RUNS,
        "role_selector": SELECTORS["role"],
        "median_ms": figures,
        "p90_ms": {name: round(r["p90"], 3) for name, r in results.items()},
        "dominant": None,
        "calls": {**call_figures, "by_name_ms": round(by_name, 3)},
    }
    if figures["role"] > BUDGET_MS:
        shares = {
            "engine compile": figures["compile"],
            "walk and role test": figures["role_scan"] - figures["compile"],
            "accessible names": figures["role"] - figures["role_scan"],
        }
        report["dominant"] = max(shares, key=shares.get)
    if wrong:
        report["wrong"] = wrong
    print(json.dumps(report))
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
