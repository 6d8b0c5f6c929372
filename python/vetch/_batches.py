"""Reading a batch of files on a worker (a thread, a worker process or a Dask worker).

A batch is consecutive chunks of the run (`vetch._order`); a worker reads the files of a chunk
one after another, each through a fresh `DispatchingAccessor`: one instance of each built-in
analysis reads all of them (it only adds up what it receives), a Python analysis gets a fresh
instance per file. The chunk states are merged in the tree fixed by chunk position."""

from __future__ import annotations

import io
import pickle
import threading
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import _vetch

from . import _native, columnar
from ._analyses import AnalysisRef, _columnar_class, _ensure_registered, attach_spreads
from ._compact import pack
from ._inputs import InputPath, display
from ._order import MergeTree, Value
from ._progress import reporting
from ._reading import FileReport, ReadOptions, read_into
from .errors import FileError
from .merge import merge_function, merge_generic

if TYPE_CHECKING:
    pass

#: States merged at once; the merge is a tree of such groups, so none holds every state.
MERGE_FAN_IN = 16


def _read_into(
    path: InputPath, quantities: list[str], analyses: Sequence[Any], options: ReadOptions, cancel: Any = None
) -> FileReport:
    """Feed the blocks of one file to `analyses` (which may have read other files before)."""
    return _read_with(_dispatching(analyses), path, quantities, options, cancel)


def _dispatching(analyses: Sequence[Any]) -> Any:
    accessor = _vetch.DispatchingAccessor()
    for analysis in analyses:
        accessor.register_analysis(analysis)
    return accessor


def _read_with(
    accessor: Any, path: InputPath, quantities: list[str], options: ReadOptions, cancel: Any = None
) -> FileReport:
    """Feed the blocks of one file to the analyses of a dispatching accessor."""
    report = read_into(path, quantities, accessor, options, cancel)
    # The reader makes no call at the end of a file: an event held for its end block closes now.
    _native.end_of_input(accessor)
    return report


def _read_with_columns(
    path: InputPath, quantities: list[str], refs: Sequence[AnalysisRef], options: ReadOptions
) -> tuple[dict[str, Any], FileReport]:
    """One read of a file feeds its columnar analyses chunks and the others its blocks (with
    `blocks="last"` the last particle block of each event, as in a run without columnar ones)."""
    analyses = [(ref.name, _columnar_class(ref) or ref.create()) for ref in refs]
    attach_spreads(dict(analyses))
    return columnar.read_file(path, quantities, analyses, options)


#: A file of the run as a worker gets it: (index in the run, path, group).
_Item = tuple[int, str, str]


#: A chunk of the run (`vetch._order`): its position and its files, all of one group.
_Chunk = tuple[int, list[_Item]]


@dataclass
class _Batch:
    """Consecutive chunks for one worker, and the shape of the run's merge tree."""

    chunks: list[_Chunk]
    count: int  # chunks in the whole run
    fan_in: int

    def items(self) -> list[_Item]:
        return [item for _, items in self.chunks for item in items]

    def without(self, item: _Item) -> _Batch:
        """This batch less one file; its chunk stays (perhaps empty) in its place."""
        chunks = [(position, [i for i in items if i != item]) for position, items in self.chunks]
        return _Batch(chunks, self.count, self.fan_in)

    def empty_nodes(self) -> list[tuple[int, int, Value]]:
        """Its chunks as read with no file: what a batch whose files all failed gives."""
        return [(0, position, {}) for position, _ in self.chunks]


@dataclass
class _BatchResult:
    """What a worker returns for a batch: the merge-tree nodes of its chunks, merged as far as
    they go within the batch, and which files it read or failed."""

    nodes: list[tuple[int, int, Value]] = field(default_factory=list)
    done: list[int] = field(default_factory=list)
    failures: list[tuple[int, FileError]] = field(default_factory=list)
    reports: list[FileReport] = field(default_factory=list)


def _read_batch(
    batch: _Batch,
    quantities: list[str],
    refs: tuple[AnalysisRef, ...],
    strict: bool,
    read_task: _ReadTask,
    *,
    stop: threading.Event | None = None,
    reading: Callable[[int], None] | None = None,
    report: tuple[str, float] | None = None,
) -> _BatchResult:
    """Read a batch of chunks and merge their states in the run's tree; what a worker runs.

    A file that fails is reported in ``failures`` (with `strict`, the batch stops there). A
    `stop` event that is set ends the batch before its next file. `reading` is told the index
    of each file before it is read and -1 after. On a Dask worker, `report` (a topic and a
    step in seconds) has it say how far it has read its files (`vetch._progress.reporting`).
    Merging errors (states that do not merge) are raised: they are the run's failure, not a
    file's.
    """
    if report is not None:
        with reporting(batch.items(), report):
            return _read_batch(batch, quantities, refs, strict, read_task, stop=stop, reading=reading)
    result = _BatchResult()
    try:
        refs = _ensure_registered(refs)
    except Exception as exc:
        result.nodes = batch.empty_nodes()
        result.failures = [(index, FileError.wrap(path, exc)) for index, path, _ in batch.items()]
        return result
    tree = MergeTree(batch.count, batch.fan_in, _merge_named)
    for position, items in batch.chunks:
        if stop is not None and stop.is_set():
            break
        states = _read_chunk(items, quantities, refs, strict, read_task, stop, reading, result)
        if (stop is not None and stop.is_set()) or (strict and result.failures):
            break
        tree.add(0, position, {items[0][2]: states} if states is not None else {})
    result.nodes = tree.nodes()
    return result


def _read_chunk(
    items: list[_Item],
    quantities: list[str],
    refs: tuple[AnalysisRef, ...],
    strict: bool,
    read_task: _ReadTask,
    stop: threading.Event | None,
    reading: Callable[[int], None] | None,
    result: _BatchResult,
) -> dict[str, dict[str, Any]] | None:
    """The states of a chunk's files read in order by one set of analyses, None if none was read.

    A file that fails is left out, and the files before it are read again by fresh analyses:
    its analyses took in part of it. So a chunk's state is always that of its readable files,
    read in order, however and wherever they failed.
    """
    todo = list(items)
    while todo:
        accumulator = _Accumulator(refs)
        failure = None
        for item in todo:
            if stop is not None and stop.is_set():
                return None
            error = _read_item(accumulator, item, quantities, read_task, reading)
            if error is not None:
                failure = (item, error)
                break
        if failure is None:
            result.done.extend(index for index, _, _ in todo)
            result.reports.extend(accumulator.reports)
            return accumulator.states()
        result.failures.append((failure[0][0], failure[1]))
        if strict:
            return None
        todo.remove(failure[0])
    return None


def _read_item(
    accumulator: _Accumulator,
    item: _Item,
    quantities: list[str],
    read_task: _ReadTask,
    reading: Callable[[int], None] | None,
) -> FileError | None:
    """Read one file into `accumulator`; the error that fails it, if any."""
    index, path, _ = item
    if reading is not None:
        reading(index)
    try:
        report = accumulator.read(path, quantities, read_task)
    except KeyboardInterrupt:
        raise
    except BaseException as exc:  # SystemExit from an analysis too: it fails this file
        return FileError.wrap(display(path), exc)
    finally:
        if reading is not None:
            reading(-1)
    accumulator.reports.append(report)
    accumulator.merge_pending()
    return None


def _unshared(states: Value) -> Value:
    """`states` with no object in two places: equal states then pickle to equal bytes, whether
    their parts came through one process or several (pickle writes a shared object once)."""
    buffer = io.BytesIO()
    pickler = pickle.Pickler(buffer, protocol=pickle.HIGHEST_PROTOCOL)
    pickler.fast = True  # no memo: each object written where it stands
    try:
        pickler.dump(states)
    except (pickle.PicklingError, TypeError, AttributeError, ValueError):
        return states  # a Python analysis's state that does not pickle: kept as it is
    unshared: Value = pickle.loads(buffer.getvalue())
    return unshared


def _merge_named(name: str, states: list[dict[str, Any]]) -> dict[str, Any]:
    merged: dict[str, Any] = merge_function(name)(states)
    return merged


class _Accumulator:
    """The analyses that read the files of one chunk, one file after another.

    A built-in analysis only adds up what it receives, so one instance reads every file and its
    state is taken once, at the end: the cost per file is then that of opening and reading it.
    A Python analysis gets a fresh instance per file, as `read_file` gives it, and the states
    of those are merged here, in file order.
    """

    def __init__(self, refs: tuple[AnalysisRef, ...]) -> None:
        self._refs = refs
        # Columnar analyses read the file through their own reader, which feeds the others too.
        self._columnar = any(_columnar_class(ref) for ref in refs)
        self._shared = {ref.name: ref.create() for ref in refs if _accumulates(ref) and not self._columnar}
        attach_spreads(self._shared)
        self._pending: dict[str, list[dict[str, Any]]] = {
            ref.name: [] for ref in refs if ref.name not in self._shared
        }
        self.reports: list[FileReport] = []
        # When every analysis reads all the files, one accessor serves them all.
        self._accessor = None if self._pending else _dispatching([self._shared[r.name] for r in refs])

    def read(self, path: str, quantities: list[str], read_task: _ReadTask) -> FileReport:
        if self._columnar:
            states, report = _read_with_columns(path, quantities, self._refs, read_task.options)
            for name, state in states.items():
                self._pending[name].append(state)
            return report
        if self._accessor is not None:
            return _read_with(self._accessor, path, quantities, read_task.options, read_task.cancel)
        fresh = {r.name: r.create() for r in self._refs if r.name in self._pending}
        analyses = [self._shared[r.name] if r.name in self._shared else fresh[r.name] for r in self._refs]
        report = _read_into(path, quantities, analyses, read_task.options, read_task.cancel)
        states = {name: analysis.to_state_dict() for name, analysis in fresh.items()}
        for name, state in states.items():
            self._pending[name].append(state)
        return report

    def merge_pending(self) -> None:
        for name, pending in self._pending.items():
            if len(pending) >= MERGE_FAN_IN:
                pending[:] = [merge_function(name)(pending)]

    def states(self) -> dict[str, Any]:
        """The states of the chunk; those of the built-in analyses packed where they merge by
        the generic rule (`vetch._compact`), until the run has merged them all."""
        return {
            ref.name: _packed(ref.name, self._shared[ref.name].to_state_dict())
            if ref.name in self._shared
            else merge_function(ref.name)(self._pending[ref.name])
            for ref in self._refs
        }


def _packed(name: str, state: dict[str, Any]) -> Any:
    """`state` of the built-in analysis `name` packed where the generic rule merges it: itself,
    or the states per class of "classes"."""
    from ._analyses import CLASSES_NAME

    if name == CLASSES_NAME and isinstance(state.get("classes"), dict):
        for entries in state["classes"].values():
            for inner, entry in entries.items():
                if merge_function(inner) is merge_generic:
                    entries[inner] = pack(entry) or entry
        return state
    return (pack(state) or state) if merge_function(name) is merge_generic else state


def _accumulates(ref: AnalysisRef) -> bool:
    return ref.accumulates()


def _batch_outcome(future: Any, batch: _Batch) -> _BatchResult:
    """The result of a finished batch; a batch that failed as a whole fails each of its files."""
    try:
        result: _BatchResult = future.result()
    except ValueError:
        raise  # states that do not merge: the run fails, as when they are merged here
    except Exception as exc:
        return _failed_batch(batch, exc)
    return result


def _failed_batch(batch: _Batch, exc: BaseException) -> _BatchResult:
    return _BatchResult(
        nodes=batch.empty_nodes(),
        failures=[(index, FileError.wrap(path, exc)) for index, path, _ in batch.items()],
    )


class _ReadTask:
    """The reading options sent with every file, and (on threads) the flag that stops reads.

    The flag stays behind when the task is pickled for another process: such a worker stops
    on its own signals.
    """

    def __init__(self, options: ReadOptions) -> None:
        self.options = options
        self.cancel: Any = _native.CancelFlag()

    def cancel_reads(self) -> None:
        if self.cancel is not None:
            self.cancel.set()

    def __getstate__(self) -> dict[str, Any]:
        return {"options": self.options, "cancel": None}


def _is_dask(client: Any) -> bool:
    return type(client).__module__.split(".")[0] == "distributed"
