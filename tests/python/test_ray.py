"""Engines on Ray actors: every item once, across an actor's death, errors as values, and nothing
left behind by close()."""

from __future__ import annotations

import asyncio
import contextlib
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

ray = pytest.importorskip("ray")

import pytest_asyncio  # noqa: E402

import tamberlind  # noqa: E402
from conftest import until  # noqa: E402
from tamberlind.async_api import JobResult  # noqa: E402
from tamberlind.ray import Cluster, ClusterStats  # noqa: E402

# One Ray instance and one cluster for the module: starting them is the slow part.
pytestmark = pytest.mark.asyncio(loop_scope="module")

ITEMS = 40
PAGES_PER_ACTOR = 2  # one browser of two pages per actor: four places in all


@pytest.fixture(scope="module")
def ray_instance():
    """A local Ray of two CPUs. Its files go beside the suite's temporary directory, not into it:
    what the engines leave there is what the leak check looks for."""
    with ray_files_beside_the_suite():
        ray.init(num_cpus=2, include_dashboard=False, configure_logging=False,
                 log_to_driver=False)
        yield
        ray.shutdown()


@contextlib.contextmanager
def ray_files_beside_the_suite():
    """Ray's own files (sessions, sockets, logs) in a folder of their own, removed afterwards."""
    folder = tempfile.mkdtemp(prefix="ray-", dir=os.path.dirname(tempfile.gettempdir()))
    before = os.environ.get("RAY_TMPDIR")
    os.environ["RAY_TMPDIR"] = folder
    try:
        yield
    finally:
        if before is None:
            del os.environ["RAY_TMPDIR"]
        else:
            os.environ["RAY_TMPDIR"] = before
        shutil.rmtree(folder, ignore_errors=True)


@pytest_asyncio.fixture(scope="module", loop_scope="module")
async def cluster(ray_instance):
    c = await Cluster.start(2, max_browsers=1, max_pages_per_browser=PAGES_PER_ACTOR)
    yield c
    await c.close()


# ---- what the tests look at on this machine ----------------------------------------------------


def _children() -> dict[int, list[int]]:
    kids: dict[int, list[int]] = {}
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            text = stat.read_text()
        except OSError:
            continue
        parent = int(text[text.rindex(")") + 2 :].split()[1])
        kids.setdefault(parent, []).append(int(stat.parent.name))
    return kids


def _tree(pid: int) -> set[int]:
    """`pid` and every process under it."""
    kids = _children()
    found, todo = set(), [pid]
    while todo:
        p = todo.pop()
        found.add(p)
        todo.extend(kids.get(p, []))
    return found


def _running(pids: set[int]) -> set[int]:
    """Those of `pids` still running (a zombie waiting for its parent to reap it is not)."""
    alive = set()
    for pid in pids:
        try:
            text = Path(f"/proc/{pid}/stat").read_text()
        except OSError:
            continue
        if text[text.rindex(")") + 2] != "Z":
            alive.add(pid)
    return alive


def _profiles_of(pid: int) -> list[str]:
    return [p.name for p in Path(tempfile.gettempdir()).glob(f"tamberlind-{pid}-*")]


async def _pids(cluster: Cluster) -> list[int]:
    async def pid(_page, _item):
        return os.getpid()

    return sorted({r.value async for r in cluster.map(pid, range(8))})


def _pages_open(stats: ClusterStats) -> int:
    return sum(b.leases for b in stats.total.browsers)


# ---- the tests ---------------------------------------------------------------------------------


@pytest.mark.parametrize(("ordered", "source"), [(False, "iterable"), (True, "async iterable")],
                         ids=["as finished, from an iterable", "ordered, from an async iterable"])
async def test_map_gives_every_item_once_taking_items_only_for_free_places(
        cluster, server, gates, ordered, source):
    # The first four items are held at the server: with every place taken, the source must not
    # be read further until one frees.
    gate = gates.url(gates.new())
    taken = 0

    def numbers():
        nonlocal taken
        for n in range(ITEMS):
            taken += 1
            yield n

    async def numbers_async():
        for n in numbers():
            await asyncio.sleep(0)
            yield n

    items = numbers if source == "iterable" else numbers_async

    async def job(page, n):
        await page.goto(gate if n < 4 else f"{server}/basic.html?n={n}")
        return [n, await page.evaluate("location.search"), os.getpid()]

    run = cluster.map(job, items(), ordered=ordered)
    first = asyncio.ensure_future(run.__anext__())
    await until(lambda: gates.arrived(gate.rsplit("=", 1)[1]) == 4, "four jobs at the gate")
    await asyncio.sleep(0.3)
    assert taken == 4 and not first.done()
    gates.release(gate.rsplit("=", 1)[1])
    results = [await first] + [r async for r in run]

    assert all(isinstance(r, JobResult) and r.ok and r.attempts == 1 for r in results)
    items_seen = [r.item for r in results]
    assert sorted(items_seen) == list(range(ITEMS))
    if ordered:
        assert items_seen == list(range(ITEMS))
    assert all(r.value[0] == r.item for r in results)
    assert [r.value[1] for r in results if r.item == 7] == ["?n=7"]
    assert len({r.value[2] for r in results}) == 2  # both actors ran jobs


async def test_a_job_error_comes_back_with_its_item_and_only_browser_failures_are_retried(
        cluster):
    before = await _pids(cluster)

    class Unpicklable(Exception):
        def __init__(self, n):
            super().__init__(f"cannot travel {n}")
            self.lock = threading.Lock()

    async def job(page, n):
        kind = n % 4
        if kind == 0:
            raise ValueError(f"bad item {n}")
        if kind == 1:
            raise tamberlind.TimeoutError(f"slow item {n}")
        if kind == 2:
            raise Unpicklable(n)
        return n * 10

    results = {r.item: r async for r in cluster.map(job, range(12), retries=2)}
    assert sorted(results) == list(range(12))
    for n, r in results.items():
        kind = n % 4
        if kind == 0:
            assert type(r.error) is ValueError and str(r.error) == f"bad item {n}"
            assert (r.value, r.attempts) == (None, 1)
        elif kind == 1:
            assert isinstance(r.error, tamberlind.TimeoutError) and r.attempts == 3
        elif kind == 2:
            # Stands in for the exception that cannot be sent back, naming it.
            assert isinstance(r.error, tamberlind.Error) and r.attempts == 1
            assert "Unpicklable: cannot travel" in str(r.error)
        else:
            assert r.ok and r.value == n * 10
    # No job error was taken for an actor's death: the same two processes ran everything.
    assert await _pids(cluster) == before

    def failing_source():
        yield 1
        raise KeyError("no more items")

    with pytest.raises(KeyError, match="no more items"):
        async for _ in cluster.map(job, failing_source()):
            pass


async def test_killing_an_actor_mid_run_loses_no_item_and_reports_none_twice(cluster, server):
    victim = cluster.actors[0]
    victim_pid = ray.get(victim.ready.remote())["pid"]

    async def job(page, n):
        await page.goto(f"{server}/slow?ms=150&n={n}")
        return n

    results = []
    victim_tree: set[int] = set()
    async for r in cluster.map(job, range(ITEMS)):
        results.append(r)
        if len(results) == 6:
            victim_tree = _tree(victim_pid)
            ray.kill(victim, no_restart=False)

    assert sorted(r.item for r in results) == list(range(ITEMS))
    assert all(r.ok and r.value == r.item for r in results)
    # The items the victim held ran again elsewhere; each counts the page lost with the actor.
    assert any(r.attempts == 2 for r in results)

    # Its process tree went with it: the browser exits when the engine's pipe closes.
    assert len(victim_tree) > 2
    await until(lambda: not _running(victim_tree), "the killed actor's processes to exit")
    # Ray restarted it: both actors run jobs again, one of them in a new process, and that new
    # process's engine swept the profile the killed one left.
    pids = await _pids(cluster)
    assert len(pids) == 2 and victim_pid not in pids
    await until(lambda: not _profiles_of(victim_pid), "the killed actor's profile to be swept")


async def test_when_no_actor_is_left_every_item_taken_is_reported_and_the_loop_raises(
        ray_instance, server):
    lone = await Cluster.start(1, max_restarts=0, max_browsers=1, max_pages_per_browser=2)
    taken = []

    def items():
        for n in range(ITEMS):
            taken.append(n)
            yield n

    async def job(page, n):
        await page.goto(f"{server}/slow?ms=300&n={n}")
        return n

    results = []
    pid = ray.get(lone.actors[0].ready.remote())["pid"]
    with pytest.raises(tamberlind.Error, match="no actor of the cluster is left"):
        async for r in lone.map(job, items()):
            results.append(r)
            if len(results) == 2:
                tree = _tree(pid)
                ray.kill(lone.actors[0], no_restart=True)
    assert sorted(r.item for r in results) == taken and len(taken) < ITEMS
    failed = [r for r in results if not r.ok]
    assert failed and all(isinstance(r.error, ray.exceptions.RayActorError) for r in failed)
    # Its browsers went with it; its profile stays until the cluster closes, or the next
    # engine process on this machine launches a browser.
    await until(lambda: not _running(tree), "the killed actor's processes to exit")
    assert _profiles_of(pid)
    await lone.close()
    assert not _profiles_of(pid)


async def test_closing_a_run_cancels_its_jobs_on_the_actors(cluster, gates):
    name = gates.new()
    gate = gates.url(name)

    async def job(page, n):
        await page.goto(gate)
        return n

    run = cluster.map(job, range(ITEMS))
    waiting = asyncio.ensure_future(run.__anext__())
    await until(lambda: gates.arrived(name) == 2 * PAGES_PER_ACTOR, "every place at the gate")
    await run.aclose()
    with pytest.raises(StopAsyncIteration):
        await waiting

    async def no_page_open():
        return _pages_open(await cluster.stats()) == 0

    # The held jobs are cancelled inside the actors, and their pages closed there; no item is
    # started after the run has closed.
    await until(no_page_open, "the held pages to be closed")
    assert gates.arrived(name) == 2 * PAGES_PER_ACTOR


async def test_stats_give_each_actor_and_their_sum(cluster, server):
    before = await cluster.stats()

    async def job(page, n):
        await page.goto(f"{server}/basic.html?n={n}")

    assert all([r.ok async for r in cluster.map(job, range(10))])
    stats = await cluster.stats()
    assert len(stats.actors) == 2 and all(s is not None for s in stats.actors)
    for name in ("leases_granted", "browsers_launched", "browsers_died"):
        assert getattr(stats.total.totals, name) == sum(
            getattr(s.totals, name) for s in stats.actors)
    assert stats.total.totals.lease_duration_ms.count == sum(
        s.totals.lease_duration_ms.count for s in stats.actors)
    assert stats.total.browsers == [b for s in stats.actors for b in s.browsers]
    assert stats.total.totals.leases_granted - before.total.totals.leases_granted >= 10
    assert stats.as_dict()["total"]["totals"]["leases_granted"] == stats.total.totals.leases_granted


@pytest.mark.parametrize(
    ("args", "error", "text"),
    [
        ({"actors": None}, ValueError, "no node does"),
        ({"actors": 0}, ValueError, "at least 1"),
        ({"actors": 1, "max_tabs": 2}, TypeError, "max_tabs"),
        ({"actors": 1, "max_browsers": 0}, ValueError, "max_browsers"),
    ],
    ids=["no node offers the resource", "no actors", "unknown setting", "setting refused"],
)
async def test_start_refuses_what_cannot_work(ray_instance, args, error, text):
    with pytest.raises(error, match=text):
        await Cluster.start(**args)


async def test_close_leaves_no_browser_actor_or_profile(ray_instance, server):
    cluster = await Cluster.start(1, max_browsers=1, max_pages_per_browser=2)
    (actor,) = cluster.actors
    pid = ray.get(actor.ready.remote())["pid"]

    async def job(page, n):
        await page.goto(f"{server}/basic.html?n={n}")
        return n

    assert sorted([r.value async for r in cluster.map(job, range(4))]) == [0, 1, 2, 3]
    tree = _tree(pid)
    assert len(tree) > 2 and _profiles_of(pid)
    await cluster.close()
    # The browsers' helper processes, killed with their browser, may take a moment to be torn
    # down after it has been reaped.
    await until(lambda: not _running(tree), "every process of the actor to end")
    assert not _profiles_of(pid)
    with pytest.raises(ray.exceptions.ActorDiedError):
        await actor.ready.remote()
    with pytest.raises(tamberlind.Error, match="closed"):
        cluster.map(job, range(1))


async def test_a_process_that_ended_but_was_not_reaped_no_longer_runs():
    from tamberlind.ray import _process_exists

    child = subprocess.Popen(["sleep", "30"])
    try:
        assert _process_exists(child.pid)
        os.kill(child.pid, signal.SIGKILL)
        # Not waited for: it stays a zombie, which close() must not wait on.
        deadline = time.monotonic() + 10
        while _process_exists(child.pid) and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        assert not _process_exists(child.pid)
        assert child.poll() is not None  # and it was a zombie, not gone
    finally:
        child.kill()
        child.wait()
