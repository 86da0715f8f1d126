"""What :meth:`tamberlind.async_api.Engine.stats` returns: frozen snapshots of the pool.

The engine counts as it works (an atomic add per event, no extra lock on the way to a page) and
``stats()`` reads everything in one step under the pool's lock, so the numbers of one snapshot
belong together. ``as_dict()`` gives the same names as plain dicts and lists, ready for JSON.
"""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass
from typing import Any, Literal

__all__ = ["BrowserStats", "EngineStats", "LatencyStats", "TotalStats"]

BrowserState = Literal["launching", "ready", "draining", "dead"]


class _AsDict:
    __slots__ = ()

    def as_dict(self) -> dict[str, Any]:
        """The same fields as plain dicts and lists."""
        fields: dict[str, Any] = dataclasses.asdict(self)  # type: ignore[call-overload]
        return fields


@dataclass(frozen=True)
class LatencyStats(_AsDict):
    """A distribution of durations in milliseconds since the engine started. The percentiles are
    read from buckets at most 1/16 of their value wide; ``None`` until there is a sample."""

    count: int
    p50: float | None
    p90: float | None
    p99: float | None


@dataclass(frozen=True)
class BrowserStats(_AsDict):
    """One browser of the pool.

    ``state`` is "launching" (no ``pid`` yet), "ready", "draining" (being recycled: it serves its
    open pages but takes no new ones) or "dead" (it exited; it leaves once its pages are closed).
    ``leases`` counts its pages out now (grants under way included), ``jobs`` the pages it has
    served. ``rss_mib`` is its process tree's resident memory at the last measurement (taken while
    requests arrive, or by the ``max_browser_rss_mb`` rule), or ``None`` if never measured.
    """

    pid: int | None
    state: BrowserState
    age_s: float
    leases: int
    jobs: int
    rss_mib: float | None


@dataclass(frozen=True)
class TotalStats(_AsDict):
    """Totals since the engine started.

    ``queue_full`` counts requests refused because ``max_waiters`` requests were already waiting;
    ``browsers_died`` counts browsers that exited by themselves (crashed or killed), not those the
    engine closed; ``recycled`` counts browsers replaced by each rule (``jobs``, ``age``, ``idle``,
    ``memory``; one rule per browser, the first that applied in that order). ``lease_wait_ms`` is
    measured from the request to its page, ``lease_duration_ms`` from then to the page's close.
    """

    leases_granted: int
    acquire_timeouts: int
    queue_full: int
    browsers_launched: int
    browsers_died: int
    recycled: dict[str, int]
    lease_wait_ms: LatencyStats
    lease_duration_ms: LatencyStats


@dataclass(frozen=True)
class EngineStats(_AsDict):
    """The pool at one moment: its browsers, the prepared pages waiting for a request
    (``spare_pages``), the requests waiting for a page (``waiting``, the oldest for
    ``oldest_wait_s`` seconds) and those being granted (``granting``), and the totals so far."""

    browsers: list[BrowserStats]
    spare_pages: int
    waiting: int
    oldest_wait_s: float
    granting: int
    totals: TotalStats

    @classmethod
    def _from_dict(cls, d: dict[str, Any]) -> EngineStats:
        t = d["totals"]
        totals = TotalStats(
            **{
                **t,
                "lease_wait_ms": LatencyStats(**t["lease_wait_ms"]),
                "lease_duration_ms": LatencyStats(**t["lease_duration_ms"]),
            }
        )
        return cls(
            **{
                **d,
                "browsers": [BrowserStats(**b) for b in d["browsers"]],
                "totals": totals,
            }
        )
