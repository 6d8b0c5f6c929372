"""Worker processes for `vetch.run`: each reads one batch at a time, and one that dies fails
only the file that it was reading. Each says, in shared memory, how far it has read the file
it reads, so that the progress bar moves within large files."""

from __future__ import annotations

import contextlib
import ctypes
import multiprocessing
import os
import signal
import sys
import threading
import time
from collections import deque
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from multiprocessing import connection
from typing import Any

from ._analyses import AnalysisRef
from ._batches import _Batch, _batch_outcome, _BatchResult, _read_batch, _ReadTask
from ._progress import read_positions
from .errors import FileError

#: prctl option that sends a signal to this process when the thread that started it ends.
_PR_SET_PDEATHSIG = 1
#: Seconds that workers get to exit after the last batch, and after SIGTERM before SIGKILL.
_WORKER_GRACE = 2.0


def on_processes(
    batches: list[_Batch],
    workers: int,
    quantities: list[str],
    refs: tuple[AnalysisRef, ...],
    strict: bool,
    read_task: _ReadTask,
    *,
    watch: Callable[[Callable[[], dict[int, int]]], None] | None = None,
    report_every: float = 0.5,
) -> Iterator[_BatchResult]:
    """The results of `batches` read by `workers` processes. With `watch`, the workers report
    every `report_every` seconds how far they have read their files, and `watch` is given
    the function that tells it: ``{file index: bytes read}``."""
    pool = _WorkerPool(workers, quantities, refs, strict, read_task, report_every if watch else None)
    if watch is not None:
        watch(pool.positions)
    try:
        yield from pool.results(batches)
    except BaseException:
        pool.close(kill=True)  # Ctrl-C, SIGTERM, a strict failure: stop every worker now
        raise
    pool.close(kill=False)


@dataclass
class _Worker:
    process: Any  # multiprocessing's SpawnProcess
    connection: Any  # multiprocessing's Connection
    batch: _Batch | None = None
    deaths: int = 0  # deaths of workers, outside of any file, with this batch


class _WorkerPool:
    """Worker processes that read one batch at a time and record, in shared memory, which file
    each is reading.

    A worker that dies (killed by a signal, out of memory, `os._exit` in an analysis) fails only
    the file that it was reading; the other files of its batch go back to the queue and a new
    worker takes its place. Workers die with the process that started them.
    """

    def __init__(
        self,
        size: int,
        quantities: list[str],
        refs: tuple[AnalysisRef, ...],
        strict: bool,
        read_task: _ReadTask,
        report_every: float | None = None,
    ) -> None:
        # Not fork: the caller may run threads, and a forked child would inherit their locks.
        self._context = multiprocessing.get_context("spawn")
        self._reading: Any = self._context.RawArray("q", size)
        # Per slot: the index of a file being read and how far, as its worker last saw them.
        self._progress: Any = self._context.RawArray("q", 2 * size)
        self._report_every = report_every
        self._task = (quantities, refs, strict, read_task)
        self._workers: list[_Worker | None] = [None] * size

    def results(self, batches: list[_Batch]) -> Iterator[_BatchResult]:
        queue: deque[tuple[_Batch, int]] = deque((batch, 0) for batch in batches)
        while True:
            for slot, worker in enumerate(self._workers):
                if queue and (worker is None or worker.batch is None):
                    if worker is None or not worker.process.is_alive():
                        worker = self._start(slot)  # a worker that died idle is replaced as well
                    worker.batch, worker.deaths = queue.popleft()
                    with contextlib.suppress(OSError):  # if it died, its sentinel says so below
                        worker.connection.send(worker.batch)
            busy = {
                waitable: slot
                for slot, worker in enumerate(self._workers)
                if worker is not None and worker.batch is not None
                for waitable in (worker.connection, worker.process.sentinel)
            }
            if not busy:
                return
            for slot in dict.fromkeys(busy[ready] for ready in connection.wait(list(busy))):
                worker = self._workers[slot]
                assert worker is not None and worker.batch is not None
                message = self._receive(worker)
                if message is not None:
                    batch, worker.batch = worker.batch, None
                    kind, payload = message
                    if kind == "error":
                        yield _batch_outcome(_Failed(payload), batch)
                    else:
                        yield payload
                elif not worker.process.is_alive():
                    yield from self._replace(slot, worker, queue)

    def _receive(self, worker: _Worker) -> tuple[str, Any] | None:
        try:
            if worker.connection.poll():
                message: tuple[str, Any] = worker.connection.recv()
                return message
        except (EOFError, OSError):
            pass
        return None

    def _start(self, slot: int) -> _Worker:
        old = self._workers[slot]
        if old is not None:
            old.process.join()
            old.connection.close()
        ours, theirs = self._context.Pipe()
        self._reading[slot] = -1
        self._progress[2 * slot] = -1
        process = self._context.Process(
            target=_worker_main,
            args=(theirs, self._reading, slot, os.getpid(), *self._task, self._progress, self._report_every),
            name=f"vetch-read-{slot}",
            daemon=True,
        )
        process.start()
        theirs.close()
        worker = _Worker(process, ours)
        self._workers[slot] = worker
        return worker

    def _replace(
        self, slot: int, worker: _Worker, queue: deque[tuple[_Batch, int]]
    ) -> Iterator[_BatchResult]:
        """A worker died: fail the file it was reading, queue the rest of its batch again."""
        worker.process.join()
        worker.connection.close()
        self._workers[slot] = None
        how = _exit_description(worker.process.exitcode)
        reading = self._reading[slot]
        batch = worker.batch
        assert batch is not None
        culprit = next((item for item in batch.items() if item[0] == reading), None)
        if culprit is not None:
            rest = batch.without(culprit)
            error = FileError(culprit[1], f"worker process died while reading this file ({how})")
            if rest.items():
                queue.appendleft((rest, worker.deaths))
                yield _BatchResult(failures=[(culprit[0], error)])
            else:
                yield _BatchResult(nodes=rest.empty_nodes(), failures=[(culprit[0], error)])
        elif worker.deaths == 0:
            queue.appendleft((batch, 1))  # it died between files: try the batch once more
        else:
            message = f"worker processes died twice between the files of this file's batch ({how})"
            yield _BatchResult(
                nodes=batch.empty_nodes(),
                failures=[(index, FileError(path, message)) for index, path, _ in batch.items()],
            )

    def positions(self) -> dict[int, int]:
        """How far the workers have read the files they read: ``{file index: bytes}``."""
        found: dict[int, int] = {}
        for slot in range(len(self._workers)):
            index, position = self._progress[2 * slot], self._progress[2 * slot + 1]
            # Its worker may have moved to another file between the two looks.
            if index >= 0 and self._progress[2 * slot] == index:
                found[index] = max(found.get(index, 0), position)
        return found

    def close(self, *, kill: bool) -> None:
        workers = [w for w in self._workers if w is not None]
        self._workers = [None] * len(self._workers)
        for worker in workers:
            if kill:
                worker.process.terminate()
            else:
                with contextlib.suppress(OSError):
                    worker.connection.send(None)
        for worker in workers:
            worker.process.join(_WORKER_GRACE)
            if worker.process.is_alive():
                worker.process.kill()
                worker.process.join()
            worker.connection.close()


class _Failed:
    """A finished future that raised `error`, for `_batch_outcome`."""

    def __init__(self, error: BaseException) -> None:
        self._error = error

    def result(self) -> Any:
        raise self._error


def _exit_description(exitcode: int | None) -> str:
    if exitcode is not None and exitcode < 0:
        try:
            name = signal.Signals(-exitcode).name
        except ValueError:
            return f"signal {-exitcode}"
        return f"signal {-exitcode}, {name}"
    return f"exit status {exitcode}"


def _worker_main(
    connection: Any,
    reading: Any,
    slot: int,
    parent: int,
    quantities: list[str],
    refs: tuple[AnalysisRef, ...],
    strict: bool,
    read_task: _ReadTask,
    progress: Any = None,
    report_every: float | None = None,
) -> None:
    """A worker process: read the batches that arrive until None (or the parent's end) comes."""
    _exit_with_parent(parent)
    # Ctrl-C reaches the whole process group; the parent stops the workers itself.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    files: dict[str, int] = {}  # the real paths of the batch being read, by index
    if progress is not None and report_every is not None:
        threading.Thread(
            target=_report_positions,
            args=(files, reading, slot, progress, report_every),
            name="vetch-progress",
            daemon=True,
        ).start()

    def mark(index: int) -> None:
        reading[slot] = index

    while True:
        try:
            batch = connection.recv()
        except (EOFError, OSError):
            return
        if batch is None:
            return
        files.clear()
        files.update((os.path.realpath(path), index) for index, path, _ in batch.items())
        try:
            message: tuple[str, Any] = (
                "result",
                _read_batch(batch, quantities, refs, strict, read_task, reading=mark),
            )
            connection.send(message)
        except BaseException as exc:  # SystemExit from a merge function too: this batch's error
            described = RuntimeError(f"{type(exc).__name__}: {exc}")
            try:
                connection.send(("error", exc if isinstance(exc, Exception) else described))
            except Exception:  # the error itself does not pickle
                connection.send(("error", described))


def _report_positions(files: dict[str, int], reading: Any, slot: int, progress: Any, every: float) -> None:
    """Every `every` seconds, put how far this worker has read its file in `progress`."""
    while True:
        time.sleep(every)
        index = reading[slot]
        if index < 0:
            progress[2 * slot] = -1
            continue
        try:
            wanted = {path: i for path, i in files.items() if i == index}
        except RuntimeError:  # a new batch came in meanwhile
            continue
        position = read_positions(wanted).get(index)
        if position is not None:
            progress[2 * slot] = -1  # no reader pairs the old index with the new position
            progress[2 * slot + 1] = position
            progress[2 * slot] = index


def _exit_with_parent(parent: int) -> None:
    """Make this process end when `parent` ends, even when that one is killed."""
    watched = False
    if sys.platform.startswith("linux"):
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            zero = ctypes.c_ulong(0)
            watched = libc.prctl(_PR_SET_PDEATHSIG, ctypes.c_ulong(signal.SIGKILL), zero, zero, zero) == 0
        except (OSError, AttributeError):
            pass
    if not watched:
        threading.Thread(target=_watch_parent, args=(parent,), daemon=True, name="vetch-parent").start()
    if os.getppid() != parent:  # it ended before the watch began
        os._exit(1)


def _watch_parent(parent: int) -> None:
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(1)
