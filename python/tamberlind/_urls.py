"""URL matching for routes and URL waits: a glob string, a compiled regular expression, or a
predicate on the URL.

Globs: ``*`` matches within one path segment (no ``/``), ``**`` across segments, ``{a,b}`` either
alternative; every other character, ``?`` included, stands for itself, since URLs carry query
strings. A string without wildcards therefore matches exactly that URL.
"""

from __future__ import annotations

import logging
import re
from typing import Callable, Union

URLMatch = Union[str, "re.Pattern[str]", Callable[[str], bool]]

_log = logging.getLogger("tamberlind.urls")


def glob_to_regex(glob: str) -> str:
    """The regular expression (anchored at both ends) that matches what ``glob`` matches."""
    out = ["^"]
    i = 0
    depth = 0  # inside {…}
    while i < len(glob):
        c = glob[i]
        if c == "*":
            if glob.startswith("**", i):
                out.append(".*")
                i += 2
                continue
            out.append("[^/]*")
        elif c == "{":
            depth += 1
            out.append("(?:")
        elif c == "}" and depth:
            depth -= 1
            out.append(")")
        elif c == "," and depth:
            out.append("|")
        elif c == "\\" and i + 1 < len(glob):
            i += 1
            out.append(re.escape(glob[i]))
        else:
            out.append(re.escape(c))
        i += 1
    if depth:
        raise ValueError(f"unbalanced '{{' in URL glob {glob!r}")
    out.append("$")
    return "".join(out)


class URLMatcher:
    """Decides whether a URL matches a glob, a regular expression or a predicate.

    A regular expression matches when it is found anywhere in the URL (``re.search``), as users
    of such patterns expect. A predicate that raises counts as not matching; the exception is
    logged.
    """

    __slots__ = ("source", "_test", "fetch_pattern")

    def __init__(self, url: URLMatch) -> None:
        self.source = url
        if isinstance(url, str):
            pattern = re.compile(glob_to_regex(url), re.DOTALL)
            self._test: Callable[[str], bool] = lambda u: pattern.match(u) is not None
            self.fetch_pattern = _fetch_pattern(url)
        elif isinstance(url, re.Pattern):
            self._test = lambda u: url.search(u) is not None
            self.fetch_pattern = "*"
        elif callable(url):
            self._test = url
            self.fetch_pattern = "*"
        else:
            raise TypeError(
                f"a URL to match must be a str, a compiled pattern or a callable, not "
                f"{type(url).__name__}"
            )

    def __call__(self, url: str) -> bool:
        try:
            return bool(self._test(url))
        except Exception:
            _log.exception("URL predicate %r raised for %s", self.source, url)
            return False

    def __repr__(self) -> str:
        return f"URLMatcher({self.source!r})"


def _fetch_pattern(glob: str) -> str:
    """A browser request-pattern (``*`` any run of characters, ``?`` any one, ``\\`` escapes)
    that matches at least every URL the glob matches, so the browser pauses only candidates."""
    out: list[str] = []
    i = 0
    while i < len(glob):
        c = glob[i]
        if c in "*{":
            # A wildcard or an alternative: anything may stand here.
            if c == "{":
                end = glob.find("}", i)
                i = len(glob) if end < 0 else end
            if not out or out[-1] != "*":
                out.append("*")
        elif c == "\\" and i + 1 < len(glob):
            i += 1
            out.append(_fetch_literal(glob[i]))
        else:
            out.append(_fetch_literal(c))
        i += 1
    return "".join(out)


def _fetch_literal(c: str) -> str:
    return "\\" + c if c in "*?\\" else c
