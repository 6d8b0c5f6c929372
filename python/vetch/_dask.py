"""Reading batches on a client: a Dask cluster, or any executor with ``submit``.

On Dask, the run watches the cluster while it waits: without a live worker it says so at
once and waits `worker_timeout` seconds, then fails the files not read with one reason; a
batch whose workers all died (``KilledWorker``) has its files tried one at a time, so that
only the file that kills its worker fails, and the rest of the batch is read again.

With a progress bar, each Dask worker tells how far it has read the files of its batch as
events of a topic of the run's own (`Worker.log_event`), every few tenths of a second; the
client takes them in as they come (`Client.subscribe_topic`).

A client that the command line starts tells the scheduler the versions of Dask's packages
as each is installed (`versions_as_installed`), without importing those its process has not
loaded: Dask imports each to read its version, pandas and pyarrow among them, and those two
imports alone take most of the time that connecting takes.
"""

from __future__ import annotations

import concurrent.futures as cf
import contextlib
import importlib.metadata
import sys
import time
import uuid
import warnings
from collections.abc import Callable, Iterator
from concurrent.futures import CancelledError
from typing import Any

from ._analyses import AnalysisRef
from ._batches import _Batch, _batch_outcome, _BatchResult, _failed_batch, _is_dask, _read_batch, _ReadTask
from .errors import FileError, WorkerWarning

#: Seconds between looks at the cluster while no batch finishes.
POLL_SECONDS = 0.5


@contextlib.contextmanager
def versions_as_installed() -> Iterator[None]:
    """While in it, clients that connect report the versions of packages this process has not
    imported from their installed metadata: the same strings, without the imports."""
    from distributed import versions

    importing = versions.get_versions

    def report(packages: Any = None) -> dict[str, Any]:
        wanted = [*versions.required_packages, *versions.optional_packages, *(packages or [])]
        names = [entry if isinstance(entry, str) else entry[0] for entry in wanted]
        found: dict[str, str | None] = versions.get_package_info(
            [entry for entry, name in zip(wanted, names, strict=True) if name in sys.modules]
        )
        for name in names:
            if name not in found:
                found[name] = _installed_version(name)
        return {"host": versions.get_system_info(), "packages": found}

    versions.get_versions = report
    try:
        yield
    finally:
        versions.get_versions = importing


def _installed_version(name: str) -> str | None:
    try:
        return importlib.metadata.version(name)
    except importlib.metadata.PackageNotFoundError:
        return None  # what Dask reports for a package it cannot import


def on_client(
    client: Any,
    batches: list[_Batch],
    quantities: list[str],
    refs: tuple[AnalysisRef, ...],
    strict: bool,
    read_task: _ReadTask,
    *,
    timeout: float,
    watch: Callable[[Callable[[], dict[int, int]]], None] | None = None,
    report_every: float = 0.5,
) -> Iterator[_BatchResult]:
    task = (quantities, refs, strict, read_task)
    if _is_dask(client):
        if watch is None:
            yield from _DaskRun(client, task, timeout).results(batches)
            return
        with _progress_events(client, watch, report_every) as report:
            yield from _DaskRun(client, task, timeout, report).results(batches)
        return
    futures = {client.submit(_read_batch, batch, *task): batch for batch in batches}
    try:
        done = cf.as_completed(futures) if isinstance(client, cf.Executor) else list(futures)
        for future in done:
            yield _batch_outcome(future, futures[future])
    finally:
        for future in futures:
            future.cancel()


class _DaskRun:
    """The batches of one run on a Dask client, and what it saw of the cluster."""

    def __init__(
        self, client: Any, task: tuple[Any, ...], timeout: float, report: tuple[str, float] | None = None
    ) -> None:
        self._client = client
        self._task = task
        self._report = report
        self._timeout = timeout
        self._pending: dict[Any, _Batch] = {}
        self._idle_since: float | None = None
        self._tried_again: list[_Batch] = []
        self._address = getattr(getattr(client, "scheduler", None), "address", None) or "its address"

    def results(self, batches: list[_Batch]) -> Iterator[_BatchResult]:
        self._has_workers()  # says at once when there is none
        unsent = [batch for batch in batches if self._submit(batch) is None]
        for batch in unsent:
            yield _unread(batch, self._lost())
        try:
            while self._pending:
                finished = self._wait(list(self._pending))
                if finished is None:
                    yield from self._give_up()
                    return
                for future in finished:
                    yield from self._outcome(future, self._pending.pop(future))
        finally:
            self._cancel_pending()

    def _cancel_pending(self) -> None:
        futures, self._pending = list(self._pending), {}
        if futures:
            with contextlib.suppress(Exception):  # a client that lost its scheduler cancels nothing
                self._client.cancel(futures)

    def _submit(self, batch: _Batch) -> Any:
        """The future of `batch`, pending; None when the client can submit no more."""
        try:
            future = self._client.submit(_read_batch, batch, *self._task, report=self._report, pure=False)
        except Exception:  # the client closed after losing its scheduler
            return None
        self._pending[future] = batch
        return future

    def _lost(self) -> str:
        return f"not read: the run lost its Dask scheduler at {self._address}"

    def _wait(self, futures: list[Any]) -> list[Any] | None:
        """Finished futures among `futures`; None once no worker lived for the whole timeout."""
        from distributed import wait

        while True:
            try:
                done = wait(futures, timeout=POLL_SECONDS, return_when="FIRST_COMPLETED").done  # type: ignore[no-untyped-call]
            except TimeoutError:
                done = set()
            except CancelledError:  # the client lost its scheduler: these are not read
                done = {f for f in futures if f.status == "cancelled"} or set(futures)
            if done:
                return [f for f in futures if f in done]
            if not self._has_workers() and time.monotonic() - (self._idle_since or 0) >= self._timeout:
                return None

    def _has_workers(self) -> bool:
        """Whether the cluster has a live worker; the first time it has none, say so."""
        try:
            live = bool(self._client.nthreads())
        except Exception:  # the scheduler is gone: as good as no worker
            live = False
        if live:
            self._idle_since = None
        elif self._idle_since is None:
            self._idle_since = time.monotonic()
            warnings.warn(WorkerWarning(self._address, self._timeout), stacklevel=2)
        return live

    def _give_up(self) -> Iterator[_BatchResult]:
        reason = f"not read: the Dask scheduler at {self._address} had no live worker for {self._timeout:g} s"
        batches = list(self._pending.values())
        self._cancel_pending()
        for batch in batches:
            yield _unread(batch, reason)

    def _outcome(self, future: Any, batch: _Batch) -> Iterator[_BatchResult]:
        if future.status in ("cancelled", "pending", "lost"):
            yield _unread(batch, self._lost())
            return
        if not _killed_worker(future.exception()):
            yield _batch_outcome(future, batch)
            return
        items = batch.items()
        if len(items) == 1:
            yield _killed(batch, items)
            return
        culprits = [item for item in items if self._kills_its_worker(batch, item)]
        rest = batch
        for item in culprits:
            rest = rest.without(item)
        if culprits:
            yield _killed(_Batch([], batch.count, batch.fan_in), culprits)
        if not rest.items():
            yield _BatchResult(nodes=rest.empty_nodes())
            return
        if not culprits:
            # Every file alone read fine: its workers died of something beside it (a file of
            # another batch on the same worker). It is tried once more, not twice.
            if any(rest is b for b in self._tried_again):
                reason = RuntimeError("Dask workers died while reading this batch (KilledWorker)")
                yield _failed_batch(rest, reason)
                return
            self._tried_again.append(rest)
        if self._submit(rest) is None:
            yield _unread(rest, self._lost())

    def _kills_its_worker(self, batch: _Batch, item: Any) -> bool:
        """Read one file of `batch` alone (its state is dropped): does it kill its workers?"""
        probe = _Batch([(0, [item])], batch.count, batch.fan_in)
        future = self._submit(probe)
        if future is None:
            return False  # the batch is then not read, for the same reason
        try:
            finished = self._wait([future])
        finally:
            self._pending.pop(future, None)
        return finished is not None and future.status == "error" and _killed_worker(future.exception())


@contextlib.contextmanager
def _progress_events(
    client: Any, watch: Callable[[Callable[[], dict[int, int]]], None], every: float
) -> Iterator[tuple[str, float]]:
    """The topic (and step) on which the workers of this run report how far they have read."""
    topic = f"vetch-progress-{uuid.uuid4().hex}"
    positions: dict[int, int] = {}

    def take(event: tuple[float, list[list[int]]]) -> None:
        for index, position in event[1]:
            positions[index] = max(positions.get(index, 0), position)

    client.subscribe_topic(topic, take)
    watch(lambda: dict(positions))
    try:
        yield topic, every
    finally:
        with contextlib.suppress(Exception):  # a client that lost its scheduler
            client.unsubscribe_topic(topic)


def _killed_worker(error: BaseException | None) -> bool:
    return type(error).__name__ == "KilledWorker"


def _unread(batch: _Batch, reason: str) -> _BatchResult:
    return _BatchResult(
        nodes=batch.empty_nodes(),
        failures=[(index, FileError(path, reason)) for index, path, _ in batch.items()],
    )


def _killed(batch: _Batch, items: list[Any]) -> _BatchResult:
    reason = "Dask workers died while reading this file, each that tried it (KilledWorker)"
    return _BatchResult(
        nodes=batch.empty_nodes(), failures=[(index, FileError(path, reason)) for index, path, _ in items]
    )
