"""``engine.map``: one async job per item, each on a fresh page, with retries and a bound on how
many run at once.

A feeder task takes items one at a time, and only when a place is free, so an endless or lazily
made source (an async generator fed by the results themselves, as a crawl is) is read no faster
than the jobs run. Each item runs in a task of its own: it leases a page, runs the job, closes the
page, and on a retryable failure does it all again on a new page. Finished items go to a queue
that the ``async for`` reads.

The tasks never refer to the object the caller iterates, so leaving the loop early (``break``)
drops that object at once, and dropping it cancels every job still running; their pages close as
the cancellations unwind. ``aclose()`` (or ``async with``) does the same and waits for the pages.
"""

from __future__ import annotations

import asyncio
import dataclasses
import sys
from collections.abc import AsyncIterable, Awaitable, Callable, Iterable, Mapping, Sized
from typing import TYPE_CHECKING, Any, AsyncIterator, Generic, TypeVar

from ._errors import TargetClosedError, TimeoutError

if TYPE_CHECKING:
    from types import TracebackType

    from .async_api import Engine, Page

__all__ = ["JobResult", "JobRun"]

ItemT = TypeVar("ItemT")
ValueT = TypeVar("ValueT")

# The failures worth a new page: the time ran out, or the page's browser went away.
_RETRYABLE = (TimeoutError, TargetClosedError)


@dataclasses.dataclass(frozen=True)
class JobResult(Generic[ItemT, ValueT]):
    """What became of one item of :meth:`Engine.map`.

    ``value`` is what the job returned (``None`` if it failed); ``error`` the exception that ended
    it (``None`` if it succeeded); ``attempts`` how many pages it took, retries included.
    """

    item: ItemT
    value: ValueT | None
    error: BaseException | None
    attempts: int

    @property
    def ok(self) -> bool:
        """True when the job returned a value."""
        return self.error is None


class _End:
    """Put in the queue once every item has a result."""


class _SourceFailed:
    """Put in the queue when iterating the items raised."""

    def __init__(self, error: BaseException) -> None:
        self.error = error


class _Shared:
    """What the tasks share. Nothing here refers to the `JobRun` the caller holds."""

    def __init__(self, concurrency: int) -> None:
        self.places = asyncio.Semaphore(concurrency)
        self.results: asyncio.Queue[tuple[int, JobResult[Any, Any]] | _End | _SourceFailed] = (
            asyncio.Queue()
        )
        self.tasks: set[asyncio.Task[None]] = set()
        self.running = 0
        self.exhausted = False

    def finish_one(self) -> None:
        self.running -= 1
        self.places.release()
        if self.exhausted and self.running == 0:
            self.results.put_nowait(_End())

    def cancel(self) -> None:
        for task in self.tasks:
            task.cancel()


async def _run_item(
    shared: _Shared,
    engine: Engine,
    job: Callable[[Page, Any], Awaitable[Any]],
    options: dict[str, Any],
    retries: int,
    index: int,
    item: Any,
) -> None:
    try:
        result = await _attempts(engine, job, options, retries, item)
        shared.results.put_nowait((index, result))
    finally:
        shared.finish_one()


async def _attempts(
    engine: Engine,
    job: Callable[[Page, Any], Awaitable[Any]],
    options: dict[str, Any],
    retries: int,
    item: Any,
) -> JobResult[Any, Any]:
    attempt = 0
    while True:
        attempt += 1
        try:
            page = await engine.new_page(**options)
        except _RETRYABLE as e:
            if attempt > retries:
                return JobResult(item, None, e, attempt)
            continue
        except Exception as e:  # noqa: BLE001 - the item's result, whatever it is
            return JobResult(item, None, e, attempt)
        try:
            value = await job(page, item)
        except _RETRYABLE as e:
            if attempt > retries:
                return JobResult(item, None, e, attempt)
        except Exception as e:  # noqa: BLE001
            return JobResult(item, None, e, attempt)
        else:
            return JobResult(item, value, None, attempt)
        finally:
            await page.close()


def item_reader(items: Iterable[Any] | AsyncIterable[Any]) -> Callable[[], Awaitable[Any]]:
    """Reads ``items`` one at a time, plain or asynchronous alike: each call gives the next one,
    or raises ``StopAsyncIteration`` once they have run out."""
    if isinstance(items, AsyncIterable):
        return items.__aiter__().__anext__
    iterator = iter(items)

    async def next_item() -> Any:
        try:
            return next(iterator)
        except StopIteration:
            raise StopAsyncIteration from None

    return next_item


async def _feed(
    shared: _Shared,
    items: Iterable[Any] | AsyncIterable[Any],
    start: Callable[[int, Any], None],
) -> None:
    """Starts one item per free place until the items run out."""
    next_item = item_reader(items)
    index = 0
    try:
        while True:
            await shared.places.acquire()
            try:
                item = await next_item()
            except StopAsyncIteration:
                shared.places.release()
                break
            shared.running += 1
            start(index, item)
            index += 1
    except Exception as e:  # noqa: BLE001 - reported to the reader, which raises it
        shared.results.put_nowait(_SourceFailed(e))
        return
    shared.exhausted = True
    if shared.running == 0:
        shared.results.put_nowait(_End())


def _progress_bar(items: object, enabled: bool) -> Any:
    if not enabled:
        return None
    try:
        from tqdm.auto import tqdm
    except ImportError as e:
        raise ModuleNotFoundError(
            "progress=True needs tqdm: pip install 'tamberlind[progress]'", name="tqdm"
        ) from e
    total = len(items) if isinstance(items, Sized) else None
    # disable=None: drawn on a terminal only.
    return tqdm(total=total, unit="item", disable=None, file=sys.stderr)


def check_map_arguments(
    job: Any, items: Any, page_options: Any, **counts: tuple[int, int]
) -> None:
    """Refuses what ``map`` cannot run: ``counts`` maps each integer argument's name to its
    value and the least it may be."""
    if not callable(job):
        raise TypeError(f"map() job must be an async function, not {type(job).__name__}")
    if not isinstance(items, (Iterable, AsyncIterable)):
        raise TypeError(f"map() items must be iterable, not {type(items).__name__}")
    for name, (value, least) in counts.items():
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError(f"map() {name} must be int, not {type(value).__name__}")
        if value < least:
            raise ValueError(f"{name} must be at least {least}, not {value}")
    if page_options is not None and not isinstance(page_options, dict):
        raise TypeError(f"map() page_options must be a dict, not {type(page_options).__name__}")


class ResultStream(AsyncIterator[JobResult[ItemT, ValueT]]):
    """What the caller of a ``map`` iterates: results as they finish, or in input order, read
    from a source that ``_begin`` starts on the first ``__anext__``. The source has ``results``
    (a queue of ``(index, JobResult)``, `_End` and `_SourceFailed`), ``tasks`` and
    ``cancel()``."""

    def __init__(self, items: Any, *, ordered: bool, progress: bool) -> None:
        self._ordered = ordered
        self._bar = _progress_bar(items, progress)
        self._buffered: dict[int, JobResult[ItemT, ValueT]] = {}
        self._next_index = 0

    # Class defaults, so that `__del__` works even when a subclass's checks refuse the arguments
    # before anything is set.
    _source: Any = None
    _closed = False

    def _begin(self) -> Any:
        raise NotImplementedError

    def __aiter__(self) -> ResultStream[ItemT, ValueT]:
        return self

    async def __anext__(self) -> JobResult[ItemT, ValueT]:
        if self._closed:
            raise StopAsyncIteration
        if self._source is None:
            self._source = self._begin()
        source = self._source
        try:
            while True:
                if self._ordered and self._next_index in self._buffered:
                    result = self._buffered.pop(self._next_index)
                    self._next_index += 1
                    return self._deliver(result)
                entry = await source.results.get()
                if isinstance(entry, _End):
                    self._finish()
                    raise StopAsyncIteration
                if isinstance(entry, _SourceFailed):
                    self._finish()
                    raise entry.error
                index, result = entry
                if not self._ordered:
                    return self._deliver(result)
                self._buffered[index] = result
        except asyncio.CancelledError:
            self._finish()
            raise

    def _deliver(self, result: JobResult[ItemT, ValueT]) -> JobResult[ItemT, ValueT]:
        if self._bar is not None:
            self._bar.update(1)
        return result

    def _finish(self) -> None:
        """Cancels whatever still runs; the pages close as the cancellations unwind."""
        self._closed = True
        if self._source is not None:
            self._source.cancel()
        if self._bar is not None:
            self._bar.close()
            self._bar = None

    async def aclose(self) -> None:
        """Cancels the jobs still running and waits until they have ended."""
        tasks = list(self._source.tasks) if self._source is not None else []
        self._finish()
        await asyncio.gather(*tasks, return_exceptions=True)

    async def __aenter__(self) -> ResultStream[ItemT, ValueT]:
        return self

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        await self.aclose()

    def __del__(self) -> None:
        # Left by `break` (or dropped unfinished): nothing may keep running for a caller that has
        # gone. Cancelling needs no await; the tasks close their pages on their own.
        if not self._closed and self._source is not None:
            try:
                self._finish()
            except RuntimeError:
                pass  # the loop is closed, and its tasks with it


class JobRun(ResultStream[ItemT, ValueT]):
    """The results of :meth:`Engine.map`, as they finish (or in input order with
    ``ordered=True``). Iterate it with ``async for``; leaving the loop early, cancelling it, or
    ``aclose()`` cancels the jobs still running and closes their pages."""

    def __init__(
        self,
        engine: Engine,
        job: Callable[[Page, ItemT], Awaitable[ValueT]],
        items: Iterable[ItemT] | AsyncIterable[ItemT],
        *,
        concurrency: int | None,
        retries: int,
        page_options: Mapping[str, Any] | None,
        progress: bool,
        ordered: bool,
    ) -> None:
        if concurrency is None and callable(job):
            settings = engine.settings()
            concurrency = settings["max_browsers"] * settings["max_pages_per_browser"]
        check_map_arguments(job, items, page_options, concurrency=(concurrency, 1),
                            retries=(retries, 0))
        super().__init__(items, ordered=ordered, progress=progress)
        self._engine = engine
        self._job = job
        self._items = items
        self._concurrency = concurrency
        self._retries = retries
        self._options = dict(page_options or {})

    def _begin(self) -> _Shared:
        shared = _Shared(self._concurrency)
        engine, job, options, retries = self._engine, self._job, self._options, self._retries

        def start(index: int, item: Any) -> None:
            task = asyncio.ensure_future(
                _run_item(shared, engine, job, options, retries, index, item)
            )
            shared.tasks.add(task)
            task.add_done_callback(shared.tasks.discard)

        feeder = asyncio.ensure_future(_feed(shared, self._items, start))
        shared.tasks.add(feeder)
        feeder.add_done_callback(shared.tasks.discard)
        return shared
