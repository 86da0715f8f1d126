"""Engines on a Ray cluster: one engine per actor, jobs fanned out to them from the driver.

``pip install 'tamberlind[ray]'``. Each :class:`EngineActor` is an async actor that owns one
:class:`~tamberlind.async_api.Engine` and runs jobs on it exactly as ``engine.map`` does (a fresh
page per attempt, a time-out or a dead browser tried again on a new page). The driver keeps all
the bookkeeping: it takes items only while some actor has a free place, sends each item to the
actor with the most free places, and when an actor dies (its process killed, its node lost) sends
the items that actor held to another actor, or to the same one once Ray has restarted it. An item
is reported once, whatever happens to the actors that ran it.

The job goes into Ray's object store once per ``map``; each call carries only a reference to it,
and each actor loads it once. A job's exception comes back as a value with its item, so the
driver never mistakes it for the death of the actor.
"""

from __future__ import annotations

import asyncio
import dataclasses
import inspect
import os
import uuid
from collections import deque
from collections.abc import AsyncIterable, Awaitable, Callable, Iterable, Mapping
from typing import TYPE_CHECKING, Any, TypeVar

import ray
from ray import cloudpickle
from ray.exceptions import ActorDiedError, RayActorError, RayError, RayTaskError
from ray.util.scheduling_strategies import NodeAffinitySchedulingStrategy

from . import _native
from ._errors import Error, TimeoutError
from ._runner import (
    JobResult,
    ResultStream,
    _attempts,
    _End,
    _SourceFailed,
    check_map_arguments,
    item_reader,
)
from ._stats import EngineStats
from .async_api import Engine, _ClosedOnExit

if TYPE_CHECKING:
    from .async_api import Page, PageOptions

__all__ = ["RESOURCE", "Cluster", "ClusterRun", "ClusterStats", "EngineActor", "JobResult"]

ItemT = TypeVar("ItemT")
ValueT = TypeVar("ValueT")

#: The custom resource a node offers for each engine it can carry (``ray start
#: --resources='{"tamberlind": 1}'``).
RESOURCE = "tamberlind"

_ENGINE_SETTINGS = frozenset(
    name for name in inspect.signature(Engine.launch).parameters if name not in ("cls", "self")
)


# ---- the actor ---------------------------------------------------------------------------------


@ray.remote
class EngineActor:
    """An async actor owning one engine, launched with ``settings`` (``Engine.launch``'s keywords)
    on first use. ``concurrency`` bounds the jobs it runs at once (by default what its pool
    carries: ``max_browsers * max_pages_per_browser``)."""

    def __init__(self, settings: dict[str, Any], concurrency: int | None = None) -> None:
        self._settings = dict(settings)
        self._concurrency = concurrency
        self._engine: Engine | None = None
        self._launching: asyncio.Task[Engine] | None = None
        self._closed = False
        # Jobs by map key, each loaded once from the object store by whichever call comes first.
        self._jobs: dict[str, asyncio.Task[Any]] = {}

    async def _the_engine(self) -> Engine:
        if self._closed:
            raise Error("the engine actor is closed")
        if self._engine is None:
            if self._launching is None:
                self._launching = asyncio.ensure_future(Engine.launch(**self._settings))
            try:
                self._engine = await asyncio.shield(self._launching)
            except BaseException:
                if self._launching.done():
                    self._launching = None  # a failed launch is tried again by the next call
                raise
        return self._engine

    async def ready(self) -> dict[str, Any]:
        """Launches the engine if need be; returns what the driver schedules by."""
        engine = await self._the_engine()
        settings = engine.settings()
        return {
            "capacity": self._concurrency
            or settings["max_browsers"] * settings["max_pages_per_browser"],
            "pid": os.getpid(),
            "node_id": ray.get_runtime_context().get_node_id(),
        }

    async def run(
        self,
        key: str,
        job_box: list[ray.ObjectRef],
        item: Any,
        retries: int,
        options: dict[str, Any],
    ) -> tuple[Any, BaseException | None, int]:
        """Runs one item: ``(value, error, attempts)``. The job's reference comes inside a list so
        that Ray passes the reference itself and the job is not fetched again for every item."""
        loading = self._jobs.get(key)
        if loading is None:
            loading = self._jobs[key] = asyncio.ensure_future(_fetch(job_box[0]))
        job = await asyncio.shield(loading)
        engine = await self._the_engine()
        result = await _attempts(engine, job, options, retries, item)
        return result.value, _sendable(result.error), result.attempts

    def forget(self, key: str) -> None:
        """Drops a finished map's job."""
        self._jobs.pop(key, None)

    async def stats(self) -> dict[str, Any]:
        return (await self._the_engine()).stats().as_dict()

    async def close(self) -> None:
        """Closes the engine (its browsers end); later calls fail."""
        self._closed = True
        engine, self._engine = self._engine, None
        if engine is None and self._launching is not None:
            try:
                engine = await self._launching
            except Exception:  # noqa: BLE001 - a launch that failed has nothing to close
                engine = None
        if engine is not None:
            await engine.close()


async def _fetch(ref: ray.ObjectRef) -> Any:
    return await ref


def _sendable(error: BaseException | None) -> BaseException | None:
    """The job's exception, or a stand-in when it cannot be pickled (it holds a page, a lock, a
    socket): the driver then still learns what failed, and the item is not taken for lost."""
    if error is None:
        return None
    try:
        cloudpickle.dumps(error)
    except Exception as e:  # noqa: BLE001 - any failure to pickle
        return Error(f"{type(error).__name__}: {error} (not picklable: {e})")
    return error


# ---- the driver's view of the actors -----------------------------------------------------------


class _Slot:
    """One actor as the driver schedules it."""

    __slots__ = ("capacity", "gone", "handle", "node_id", "pid", "probing", "running", "up")

    def __init__(self, handle: Any) -> None:
        self.handle = handle
        self.capacity = 0
        self.running = 0
        self.up = False  # answering; False while Ray restarts it
        self.gone = False  # dead for good (restarts spent, or closed)
        self.probing: asyncio.Task[None] | None = None
        self.pid: int | None = None
        self.node_id: str | None = None

    def learn(self, info: dict[str, Any]) -> None:
        self.capacity = info["capacity"]
        self.pid = info["pid"]
        self.node_id = info["node_id"]
        self.up = True

    @property
    def free(self) -> int:
        return self.capacity - self.running if self.up and not self.gone else 0


def _cause(error: BaseException) -> BaseException:
    """The exception raised inside the actor, rather than Ray's wrapper around it."""
    if isinstance(error, RayTaskError) and isinstance(error.cause, BaseException):
        return error.cause
    return error


@dataclasses.dataclass(frozen=True)
class ClusterStats:
    """The engines of a cluster at one moment: ``actors`` holds each actor's
    :class:`~tamberlind._stats.EngineStats` (``None`` for one that did not answer: dead or being
    restarted), ``total`` their sum (``None`` if none answered): every browser, the counts
    added, ``oldest_wait_s`` the longest. Latency percentiles of separate engines do not add up:
    ``total``'s give the ``count`` and leave ``p50``/``p90``/``p99`` as ``None``; read them per
    actor. An actor that Ray restarted counts from its restart."""

    actors: list[EngineStats | None]
    total: EngineStats | None

    def as_dict(self) -> dict[str, Any]:
        return dataclasses.asdict(self)


def _sum_stats(stats: list[dict[str, Any]]) -> EngineStats | None:
    """The engines' statistics added up field by field (so that a field the engine gains later is
    summed too): lists joined, counts added, the longest wait kept, percentiles left out."""
    if not stats:
        return None

    def add(key: str, values: list[Any]) -> Any:
        first = values[0]
        if isinstance(first, dict):
            if {"count", "p50"} <= first.keys():
                return {k: (sum(v[k] for v in values) if k == "count" else None) for k in first}
            return {k: add(k, [v.get(k, 0) for v in values]) for k in first}
        if isinstance(first, list):
            return [x for v in values for x in v]
        if any(v is None for v in values):
            return None
        if key == "oldest_wait_s":
            return max(values)
        return sum(values)

    return EngineStats._from_dict(add("", stats))


class Cluster(_ClosedOnExit):
    """Engines on Ray actors, one engine each. Make one with :meth:`start`; ``async with`` closes
    it."""

    __slots__ = ("_closed", "_runs", "_slots")

    def __init__(self, slots: list[_Slot]) -> None:
        self._slots = slots
        self._runs: set[_Dispatch] = set()
        self._closed = False

    @classmethod
    async def start(
        cls,
        actors: int | None = None,
        *,
        concurrency: int | None = None,
        max_restarts: int = 3,
        actor_options: Mapping[str, Any] | None = None,
        start_timeout: float = 120,
        **engine_settings: Any,
    ) -> Cluster:
        """Starts the actors and waits until each has its engine.

        Args:
            actors: ``None`` starts one actor on every node that offers the custom resource
                ``"tamberlind"``; an integer starts that many, each holding one unit of it when
                the cluster offers it (so Ray spreads them over the nodes that do), on this
                machine when no node offers it.
            concurrency: jobs one actor runs at once (default: its pool's pages,
                ``max_browsers * max_pages_per_browser``).
            max_restarts: how often Ray restarts an actor that died (``-1``: always).
            actor_options: more of Ray's actor options (``num_cpus``, ``memory``,
                ``runtime_env``, ...).
            start_timeout: seconds to wait for every actor to be placed and ready; an actor
                Ray cannot place (too few CPUs or too little memory) would otherwise wait forever.
            **engine_settings: :meth:`Engine.launch`'s settings, for every actor's engine.

        Ray is started on this machine (``ray.init()``) if this process is not connected yet.
        Unknown settings raise ``TypeError``; a setting the engine refuses raises the engine's
        error, and no actor is left running.
        """
        unknown = sorted(set(engine_settings) - _ENGINE_SETTINGS)
        if unknown:
            raise TypeError(f"Cluster.start() got unknown engine settings: {', '.join(unknown)}")
        if actors is not None and (isinstance(actors, bool) or not isinstance(actors, int)):
            raise TypeError(
                f"Cluster.start() actors must be int or None, not {type(actors).__name__}")
        if actors is not None and actors < 1:
            raise ValueError(f"actors must be at least 1, not {actors}")
        if concurrency is not None:
            if isinstance(concurrency, bool) or not isinstance(concurrency, int):
                raise TypeError(
                    f"Cluster.start() concurrency must be int or None, not"
                    f" {type(concurrency).__name__}")
            if concurrency < 1:
                raise ValueError(f"concurrency must be at least 1, not {concurrency}")
        if not ray.is_initialized():
            ray.init()

        # The driver resends the items of a dead actor itself: Ray retrying them as well would
        # run them twice over.
        fixed = {"max_restarts": max_restarts, "max_task_retries": 0}
        handles = [
            # `options` is made by ray.remote, which type checkers do not see.
            EngineActor.options(  # type: ignore[attr-defined]
                **{**placement, **(actor_options or {}), **fixed}
            ).remote(engine_settings, concurrency)
            for placement in _placements(actors)
        ]
        slots = [_Slot(h) for h in handles]
        cluster = cls(slots)
        try:
            infos = await asyncio.wait_for(
                asyncio.gather(*(h.ready.remote() for h in handles)), start_timeout
            )
        except asyncio.TimeoutError:
            await cluster.close()
            raise TimeoutError(
                f"the {len(handles)} engine actors were not all ready within {start_timeout} s;"
                " Ray could not place them all (see `ray status`)"
            ) from None
        except BaseException as e:
            await cluster.close()
            if isinstance(e, RayError):
                raise _cause(e) from None
            raise
        for slot, info in zip(slots, infos):
            slot.learn(info)
        return cluster

    @property
    def actors(self) -> list[Any]:
        """The actor handles, in the order they were started."""
        return [s.handle for s in self._slots]

    def map(
        self,
        job: Callable[[Page, ItemT], Awaitable[ValueT]],
        items: Iterable[ItemT] | AsyncIterable[ItemT],
        *,
        ordered: bool = False,
        retries: int = 1,
        progress: bool = False,
        page_options: PageOptions | None = None,
        max_actor_failures: int = 3,
    ) -> ClusterRun[ItemT, ValueT]:
        """Runs ``await job(page, item)`` for every item on the actors' engines and yields a
        :class:`JobResult` per item, as ``engine.map`` does::

            async for r in cluster.map(scrape, urls):
                print(r.item, r.value if r.ok else r.error)

        ``job`` is shipped by Ray's serialisation (a function defined in ``__main__`` or a
        closure is sent by value, one in an installed module by name). Items are taken only
        while an actor has a free place, so at most the actors' places are in flight; the rest of
        ``items`` (an iterable or async iterable) is not read ahead. Inside an actor, a
        :class:`~tamberlind.TimeoutError` or :class:`~tamberlind.TargetClosedError` is tried
        again on a new page up to ``retries`` more times; any other exception is the item's
        result. An item whose actor dies under it is sent to another actor (or the same one once
        restarted); after ``max_actor_failures`` such deaths it is reported with the last one (a
        job that kills every actor it runs on would otherwise take the cluster down in turn).
        A job may therefore run more than once, but each item is reported exactly once.
        ``attempts`` counts the pages tried, one for each actor that died under the item.
        """
        if self._closed:
            raise Error("the cluster is closed")
        return ClusterRun(
            self,
            job,
            items,
            ordered=ordered,
            retries=retries,
            progress=progress,
            page_options=page_options,
            max_actor_failures=max_actor_failures,
        )

    async def stats(self) -> ClusterStats:
        """Each actor's engine statistics and their sum."""
        live = [s for s in self._slots if not s.gone]
        answers = await asyncio.gather(
            *(s.handle.stats.remote() for s in live), return_exceptions=True
        )
        by_slot = {id(s): a for s, a in zip(live, answers) if not isinstance(a, BaseException)}
        raw = [by_slot.get(id(s)) for s in self._slots]
        return ClusterStats(
            [None if d is None else EngineStats._from_dict(d) for d in raw],
            _sum_stats([d for d in raw if d is not None]),
        )

    async def close(self, timeout: float = 30) -> None:
        """Stops every map still running, closes every engine (their browsers end), then ends the
        actors and waits until Ray reports them dead. Never fails."""
        self._closed = True
        for run in list(self._runs):
            run.cancel()
        if not ray.is_initialized():
            return  # Ray has shut down, and the actors with it
        slots = [s for s in self._slots if not s.gone]
        for s in slots:
            s.up = False
            if s.probing is not None:
                s.probing.cancel()

        here = ray.get_runtime_context().get_node_id()

        async def end(slot: _Slot) -> None:
            try:
                await asyncio.wait_for(slot.handle.close.remote(), timeout)
            except (Exception, asyncio.TimeoutError):  # noqa: BLE001 - it is killed next anyway
                pass
            ray.kill(slot.handle, no_restart=True)
            slot.gone = True
            # A call to a killed actor fails with ActorDiedError once Ray has seen it exit.
            loop = asyncio.get_running_loop()
            end_by = loop.time() + timeout
            while loop.time() < end_by:
                try:
                    await asyncio.wait_for(slot.handle.forget.remote(""), 1)
                except ActorDiedError:
                    break
                except (RayError, asyncio.TimeoutError):
                    pass
                await asyncio.sleep(0.05)
            # Ray reports the death before the process has quite exited; on this machine, wait
            # for the process itself. (Its engine has closed its browsers; their helpers may take a
            # moment longer to be torn down.)
            if slot.pid is not None and slot.node_id == here:
                while loop.time() < end_by and _process_exists(slot.pid):
                    await asyncio.sleep(0.02)

        await asyncio.gather(*(end(s) for s in slots))
        # An actor killed outright on this machine left its browsers' profiles behind; no engine
        # process may start here again to remove them.
        await asyncio.get_running_loop().run_in_executor(None, _native.sweep_stale_profiles)

    # -- scheduling, shared by every map of the cluster

    def _best_slot(self) -> _Slot | None:
        best = max(self._slots, key=lambda s: s.free, default=None)
        return best if best is not None and best.free > 0 else None

    def _alive(self) -> bool:
        return any(not s.gone for s in self._slots)

    def _pump_all(self) -> None:
        for run in list(self._runs):
            run.pump()

    def _actor_failed(self, slot: _Slot) -> None:
        """An actor's call failed as actors fail: stop sending it work until it answers again."""
        if slot.gone or self._closed:
            return
        slot.up = False
        if slot.probing is None or slot.probing.done():
            slot.probing = asyncio.ensure_future(self._probe(slot))

    async def _probe(self, slot: _Slot) -> None:
        # Ray queues calls to an actor it is restarting and runs them on the new one; it fails
        # them with ActorDiedError once the actor will not come back.
        delay = 0.05
        while not self._closed:
            try:
                info = await slot.handle.ready.remote()
            except ActorDiedError as e:
                self._actor_gone(slot, e)
                return
            except RayActorError:
                await asyncio.sleep(delay)  # unreachable for now: its restart is under way
                delay = min(delay * 2, 2.0)
                continue
            except RayError as e:  # the restarted actor could not launch its engine
                self._actor_gone(slot, _cause(e))
                return
            slot.learn(info)
            self._pump_all()
            return

    def _actor_gone(self, slot: _Slot, error: BaseException) -> None:
        slot.gone = True
        slot.up = False
        if not self._alive():
            for run in list(self._runs):
                run.fail_pending(error)
        self._pump_all()


def _process_exists(pid: int) -> bool:
    """Whether ``pid`` still runs: a zombie has ended, and only waits for its parent."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return True  # no /proc to tell
    # The state follows the command name, which is in parentheses and may hold anything.
    state = stat[stat.rfind(b")") + 2:][:1]
    return state != b"Z"


def _placements(actors: int | None) -> list[dict[str, Any]]:
    """Ray options placing each actor."""
    offering = [
        n for n in ray.nodes() if n.get("Alive") and n.get("Resources", {}).get(RESOURCE, 0) >= 1
    ]
    if actors is None:
        if not offering:
            raise ValueError(
                f"actors=None starts one actor per node offering the resource {RESOURCE!r}, and"
                f" no node does: start nodes with --resources='{{\"{RESOURCE}\": 1}}', or pass"
                " actors=N to start N actors"
            )
        # One per node; soft, so that Ray may restart it elsewhere if that node is lost.
        return [
            {
                "resources": {RESOURCE: 1},
                "scheduling_strategy": NodeAffinitySchedulingStrategy(n["NodeID"], soft=True),
            }
            for n in offering
        ]
    if offering:
        units = sum(int(n["Resources"][RESOURCE]) for n in offering)
        if actors > units:
            raise ValueError(
                f"{actors} actors asked for, but the cluster offers only {units} of the resource"
                f" {RESOURCE!r}"
            )
        return [{"resources": {RESOURCE: 1}, "scheduling_strategy": "SPREAD"}] * actors
    here = ray.get_runtime_context().get_node_id()
    return [{"scheduling_strategy": NodeAffinitySchedulingStrategy(here, soft=False)}] * actors


# ---- one map -----------------------------------------------------------------------------------


class _Flight:
    """One item from the time it is taken until it is reported."""

    __slots__ = ("attempts", "deaths", "index", "item", "ref", "reported", "slot")

    def __init__(self, index: int, item: Any) -> None:
        self.index = index
        self.item = item
        self.attempts = 0  # pages tried on actors that died under it
        self.deaths = 0
        self.ref: Any = None  # the call whose answer counts; any other is late and dropped
        self.slot: _Slot | None = None
        self.reported = False


class _Dispatch:
    """A map's state and tasks. Nothing here refers to the `ClusterRun` the caller holds, so
    leaving the loop early drops that object, and dropping it cancels the work."""

    def __init__(
        self,
        cluster: Cluster,
        job: Callable[..., Awaitable[Any]],
        items: Iterable[Any] | AsyncIterable[Any],
        retries: int,
        options: dict[str, Any],
        max_actor_failures: int,
    ) -> None:
        self.cluster = cluster
        self.key = uuid.uuid4().hex
        self.job_box = [ray.put(job)]
        self.retries = retries
        self.options = options
        self.max_actor_failures = max_actor_failures
        self.results: asyncio.Queue[tuple[int, JobResult[Any, Any]] | _End | _SourceFailed] = (
            asyncio.Queue()
        )
        self.pending: deque[_Flight] = deque()  # taken, waiting for a place
        self.flights: dict[int, _Flight] = {}  # taken and not yet reported
        self.room = asyncio.Event()
        self.tasks: set[asyncio.Task[None]] = set()
        self.feeder_done = False  # the source ran out, or stopped being read
        self.failure: BaseException | None = None  # set when no actor is left
        self.ended = False
        cluster._runs.add(self)
        self._spawn(self._feed(items))

    def _spawn(self, coro: Awaitable[None]) -> None:
        task = asyncio.ensure_future(coro)
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)

    async def _feed(self, items: Iterable[Any] | AsyncIterable[Any]) -> None:
        """Takes one item whenever an actor has a free place and nothing waits to be resent."""
        next_item = item_reader(items)
        index = 0
        self.pump()
        try:
            while True:
                await self.room.wait()
                if self.failure is not None:
                    break
                try:
                    item = await next_item()
                except StopAsyncIteration:
                    break
                flight = _Flight(index, item)
                self.flights[index] = flight
                index += 1
                if self.failure is not None:
                    # The last actor went while the source was read: reported as never run.
                    self._report(flight, JobResult(item, None, self.failure, 0))
                    break
                self.pending.append(flight)
                self.pump()
        except Exception as e:  # noqa: BLE001 - reported to the reader, which raises it
            self._end(_SourceFailed(e))
            return
        self.feeder_done = True
        self._end_if_done()

    def pump(self) -> None:
        """Sends waiting items to the actors with free places, resent items first."""
        while self.pending:
            slot = self.cluster._best_slot()
            if slot is None:
                break
            self._send(self.pending.popleft(), slot)
        if self.failure is not None or (not self.pending and self.cluster._best_slot() is not None):
            self.room.set()  # (with no actor left, so that the feeder wakes and stops)
        else:
            self.room.clear()

    def _send(self, flight: _Flight, slot: _Slot) -> None:
        slot.running += 1
        ref = slot.handle.run.remote(self.key, self.job_box, flight.item, self.retries,
                                     self.options)
        flight.ref = ref
        flight.slot = slot
        self._spawn(self._answer(flight, slot, ref))

    async def _answer(self, flight: _Flight, slot: _Slot, ref: Any) -> None:
        try:
            try:
                value, error, attempts = await ref
            finally:
                slot.running -= 1
        except asyncio.CancelledError:
            _cancel(ref)  # the actor's task is cancelled too, and its page closed
            raise
        except RayActorError as e:
            if flight.ref is ref and not flight.reported:
                flight.deaths += 1
                flight.attempts += 1
                self.cluster._actor_failed(slot)
                if flight.deaths >= self.max_actor_failures or not self.cluster._alive():
                    self._report(flight, JobResult(flight.item, None, e, flight.attempts))
                else:
                    self.pending.appendleft(flight)
        except RayError as e:
            # The call failed without the actor dying: the job's value could not be pickled
            # there, or the answer could not be unpickled here. The item's result, not a retry.
            if flight.ref is ref:
                self._report(flight, JobResult(flight.item, None, _cause(e), flight.attempts + 1))
        else:
            if flight.ref is ref:
                self._report(flight, JobResult(flight.item, value, error,
                                               flight.attempts + attempts))
        self.cluster._pump_all()

    def _report(self, flight: _Flight, result: JobResult[Any, Any]) -> None:
        if flight.reported:
            return  # a late answer for an item already reported
        flight.reported = True
        del self.flights[flight.index]
        self.results.put_nowait((flight.index, result))
        self._end_if_done()

    def _end_if_done(self) -> None:
        # Once the feeder has stopped: an item it is still reading is reported before the end.
        if self.flights or not self.feeder_done:
            return
        if self.failure is not None:
            self._end(_SourceFailed(Error(f"no actor of the cluster is left: {self.failure}")))
        else:
            self._end(_End())

    def _end(self, entry: _End | _SourceFailed) -> None:
        if not self.ended:
            self.ended = True
            self.results.put_nowait(entry)

    def fail_pending(self, error: BaseException) -> None:
        """No actor is left: the items waiting for one are reported with the last death, and no
        more are taken."""
        self.failure = error
        self.room.set()  # wakes the feeder, which stops
        while self.pending:
            flight = self.pending.popleft()
            self._report(flight, JobResult(flight.item, None, error, flight.attempts))
        self._end_if_done()

    def cancel(self) -> None:
        self.cluster._runs.discard(self)
        self._end(_End())  # a reader still waiting stops
        for task in list(self.tasks):
            task.cancel()
        for flight in self.flights.values():
            if flight.ref is not None:
                _cancel(flight.ref)
        for slot in self.cluster._slots:
            if not slot.gone and ray.is_initialized():
                try:
                    slot.handle.forget.remote(self.key)
                except Exception:  # noqa: BLE001 - best effort: the actor may be gone
                    pass


def _cancel(ref: Any) -> None:
    try:
        ray.cancel(ref)
    except Exception:  # noqa: BLE001 - already finished, or Ray is shutting down
        pass


class ClusterRun(ResultStream[ItemT, ValueT]):
    """The results of :meth:`Cluster.map` as they finish (or in input order with
    ``ordered=True``). Leaving the loop early, cancelling it, or ``aclose()`` cancels the jobs
    still running on the actors."""

    def __init__(
        self,
        cluster: Cluster,
        job: Callable[[Page, ItemT], Awaitable[ValueT]],
        items: Iterable[ItemT] | AsyncIterable[ItemT],
        *,
        ordered: bool,
        retries: int,
        progress: bool,
        page_options: Mapping[str, Any] | None,
        max_actor_failures: int,
    ) -> None:
        check_map_arguments(job, items, page_options, retries=(retries, 0),
                            max_actor_failures=(max_actor_failures, 1))
        super().__init__(items, ordered=ordered, progress=progress)
        self._cluster = cluster
        self._job = job
        self._items = items
        self._retries = retries
        self._options = dict(page_options or {})
        self._max_actor_failures = max_actor_failures

    def _begin(self) -> _Dispatch:
        return _Dispatch(self._cluster, self._job, self._items, self._retries, self._options,
                         self._max_actor_failures)
