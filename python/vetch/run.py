"""Reading many files in parallel and merging their analysis states.

The files are cut into chunks that depend on the file list alone (`vetch._order`). Chunks are
read on threads (the default: `BinaryReader.read` releases the interpreter lock), which take
them one by one from a common queue, or in worker processes (`vetch._processes`) or on Dask
workers (`vetch._dask`), which get batches of consecutive chunks (about BATCHES_PER_WORKER
per worker). A worker reads the files of a chunk one after another, each through a fresh
`DispatchingAccessor`: one instance of each built-in analysis reads all of them (it only adds
up what it receives), a Python analysis gets a fresh instance per file. The chunk states are
merged in a tree fixed by chunk position, with the analyses' merge functions
(`vetch.merge`), so the same files give the same bits however the reads are scheduled.
"""

from __future__ import annotations

import concurrent.futures as cf
import contextlib
import dataclasses
import importlib
import io
import os
import pickle
import sys
import threading
import warnings
from collections.abc import Callable, Generator, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Literal

import _vetch

from . import _native, columnar
from ._code import ModuleCode, ensure_loaded, locate
from ._compact import pack, unpacked
from ._order import MergeTree, Value, plan_chunks

# Re-exported: callers import the errors from here too.
from .errors import FileError as FileError
from .errors import ReadWarning as ReadWarning
from .errors import RunError as RunError
from .errors import UsageError
from .inputs import DEFAULT_INPUT_TIMEOUT, Expanded, InputError, InputPath, display, expand_inputs
from .merge import merge_function, merge_generic, register_merge
from .quantities import ANALYSIS_FIELDS, STANDARD_QUANTITIES, check_quantities
from .reading import Blocks, FileReport, ReadOptions, read_into
from .results import COMPANION_OF, COMPANIONS
from .results import finalize as finalize  # finalize lives with the result kinds

if TYPE_CHECKING:
    from .classes import EventClasses

#: Quantities that the built-in analyses read.
REQUIRED_QUANTITIES: dict[str, tuple[str, ...]] = ANALYSIS_FIELDS
BUILTIN_ANALYSES = tuple(REQUIRED_QUANTITIES)
DEFAULT_ANALYSES = BUILTIN_ANALYSES

#: States merged at once; the merge is a tree of such groups, so none holds every state.
MERGE_FAN_IN = 16
#: Seconds that a run on a Dask cluster waits for a live worker before it gives up.
DEFAULT_WORKER_TIMEOUT = 60.0

Group = str | Callable[[str], str]


@dataclass(frozen=True)
class AnalysisRef:
    """An analysis by registered name, or a Python factory by module path.

    Written as text: ``bulk``, ``package.module:factory``, or ``NAME=package.module:factory``;
    an analysis given by module path is named by that text unless NAME is given.
    """

    name: str
    target: str | None = None  # "package.module:factory"
    #: The module's code as the run pinned it (`vetch._code`); workers load exactly this.
    code: ModuleCode | None = field(default=None, compare=False, repr=False)

    @classmethod
    def parse(cls, text: str | AnalysisRef) -> AnalysisRef:
        if isinstance(text, AnalysisRef):
            return text
        if text in COMPANIONS:
            return SpreadRef(text)
        name, sep, target = text.partition("=")
        if not sep:
            name, target = text, text
        if not name or (":" not in target and sep):
            raise UsageError(
                f"Bad analysis {text!r}: expected NAME, package.module:factory or NAME=package.module:factory"
            )
        return cls(name, target if ":" in target else None)

    def factory(self) -> Any:
        """Import the factory that `target` names (modules in the current folder included)."""
        assert self.target is not None
        module_name, _, attribute = self.target.partition(":")
        _find_modules_in_current_folder()
        try:
            obj: Any = importlib.import_module(module_name)
            for part in attribute.split("."):
                obj = getattr(obj, part)
        except (ImportError, AttributeError) as exc:
            raise UsageError(f"Cannot load analysis {self.target!r}: {exc}") from exc
        if not callable(obj):
            raise UsageError(f"Cannot load analysis {self.target!r}: {attribute} is not callable")
        return obj

    def create(self) -> _vetch.Analysis:
        """A new analysis of this name from the registry."""
        return _vetch.create_analysis(self.name)

    def accumulates(self) -> bool:
        """Whether one instance may read many files one after another (a native analysis)."""
        return self.target is None and self.name in BUILTIN_ANALYSES


@dataclass(frozen=True)
class SpreadRef(AnalysisRef):
    """The companion of "bulk" or "centrality" that keeps the event-by-event spread of what it
    counts (for the uncertainties of every per-event figure); `run` adds it beside them."""

    def create(self) -> _vetch.Analysis:
        return _native.create_spread(COMPANIONS[self.name])

    def accumulates(self) -> bool:
        return True


class RunResult(dict[str, dict[str, dict[str, Any]]]):
    """The merged states, ``{group: {analysis name: state}}``, ready for ``finalize``.

    `files` lists the files that were read, `failures` a `FileError` per file that was not,
    `partial` the files of which only the complete events were read (``keep_complete_events``),
    and `warnings` what the caller should tell the user (one line each).
    """

    def __init__(
        self,
        results: Mapping[str, dict[str, dict[str, Any]]] | None = None,
        *,
        files: Sequence[str] = (),
        failures: Sequence[FileError] = (),
    ) -> None:
        super().__init__(results or {})
        self.files = list(files)
        self.failures = list(failures)
        self.partial: list[str] = []
        self.warnings: list[str] = []

    def __repr__(self) -> str:
        from .display import run_result_repr

        return run_result_repr(self)

    def _repr_html_(self) -> str:
        from .display import run_result_html

        return run_result_html(self)


def run(
    files: Iterable[InputPath],
    quantities: Sequence[str] = STANDARD_QUANTITIES,
    analyses: Iterable[str | AnalysisRef] = DEFAULT_ANALYSES,
    *,
    jobs: int | None = None,
    executor: Literal["threads", "processes"] = "threads",
    client: Any = None,
    group: Group = "all",
    strict: bool = False,
    progress: bool | None = None,
    allow_trailing: bool = False,
    keep_complete_events: bool = False,
    check: bool = True,
    blocks: Blocks = "last",
    classes: EventClasses | str | os.PathLike[str] | None = None,
    flow: Mapping[str, float] | None = None,
    spectra: Mapping[str, float] | None = None,
    fluctuations: Mapping[str, float] | None = None,
    worker_timeout: float = DEFAULT_WORKER_TIMEOUT,
    input_timeout: float = DEFAULT_INPUT_TIMEOUT,
) -> RunResult:
    """Read `files`, merge the states of each analysis per group, and return them.

    `jobs` files are read at once (default: one per CPU, at most one per file) on threads or,
    with ``executor="processes"``, in worker processes. A `client` (a Dask ``Client``, or any
    ``concurrent.futures`` executor) runs the reads instead, and `jobs` is then ignored.
    `group` is the group name of every file, or a function of its path giving the name.
    On a Dask cluster, a run without a live worker says so at once (a `WorkerWarning`) and
    waits `worker_timeout` seconds for one; then the files not read fail, each with that
    reason (on a cluster that stays empty: `RunError`). A file that kills every Dask worker
    that reads it fails alone: the other files of its batch are read again without it.
    The states are merged in an order fixed by the files' positions, so the same files give
    bit-identical states on every executor and however the reads are scheduled.
    A file that fails is reported in ``failures`` of the result while the other files are
    still read; with `strict`, the first failure is raised as a `FileError` instead. A file
    fails on any exception raised while it is read, ``SystemExit`` from an analysis included;
    in worker processes, a worker that dies fails the file it was reading, and a new worker
    reads the rest. A named pipe that no writer opens within `input_timeout` seconds fails
    like any file that cannot be read. When no file can be read, `RunError` is raised.
    `progress` shows a bar on stderr (default: when stderr is a terminal).

    `files` may name folders (their particle files), ``@list.txt`` files and ``-`` (standard
    input), as `vetch.inputs.expand_inputs` says; a file given twice is read once. The reading
    options are those of `vetch.reading.ReadOptions`.

    Event classes and flow (`vetch.classes`): `classes` (an `EventClasses` or the path of
    its JSON file) runs "bulk" and "centrality" per class as well, in the same read; the
    analyses "flow", "spectra" and "fluctuations" always run per class (one class "all" without
    `classes`), with the settings `flow`, `spectra` and `fluctuations`. Their results are the
    analysis "classes".
    """
    distributed = client is not None or executor == "processes"
    expanded = _expand_files(files, distributed)
    paths = expanded.paths
    names = check_quantities(quantities)
    refs = _prepare_with_classes(
        analyses,
        names,
        classes,
        {"flow": flow, "spectra": spectra, "fluctuations": fluctuations},
        distributed=distributed,
    )
    if executor not in ("threads", "processes"):
        raise UsageError(f"Unknown executor {executor!r}: use 'threads' or 'processes'")
    if not worker_timeout > 0:
        raise UsageError(f"Bad worker_timeout {worker_timeout!r}: give a number of seconds above 0")
    read_task = _ReadTask(
        ReadOptions(allow_trailing, keep_complete_events, check, blocks, input_timeout=input_timeout)
    )
    options = _RunOptions(jobs, executor, client, strict, float(worker_timeout))
    group_of = group if callable(group) else (lambda _path, name=group: name)

    groups = [group_of(path) for path in paths]
    sizes = [_size(path) for path in paths]
    chunks = _plan_chunks(paths, groups, sizes)
    tree = MergeTree(len(chunks), MERGE_FAN_IN, _merge_named)
    failures: list[tuple[int, FileError]] = []
    done: list[int] = []
    reports: list[FileReport] = []
    with _Progress(paths, progress) as bar:
        batches = _batch_results(chunks, sizes, names, refs, options, read_task, bar.on_file(), bar.watcher())
        with contextlib.closing(batches):
            for batch in batches:
                if strict and batch.failures:
                    raise batch.failures[0][1]
                failures.extend(batch.failures)
                done.extend(batch.done)
                reports.extend(batch.reports)
                for level, index, value in batch.nodes:
                    tree.add(level, index, value)
                for index in (*batch.done, *(index for index, _ in batch.failures)):
                    bar.advance(index)
    if not done:
        raise RunError([f for _, f in sorted(failures, key=lambda item: item[0])])
    result = RunResult(
        _unshared(unpacked(tree.result())),
        files=[paths[i] for i in sorted(done)],
        failures=[f for _, f in sorted(failures, key=lambda item: item[0])],
    )
    result.warnings.extend(expanded.warnings)
    position = {path: i for i, path in enumerate(paths)}
    _collect_reports(result, sorted(reports, key=lambda report: position.get(report.path, len(paths))))
    return result


def read_file(
    path: InputPath,
    quantities: Sequence[str] = STANDARD_QUANTITIES,
    analyses: Iterable[str | AnalysisRef] = DEFAULT_ANALYSES,
    *,
    allow_trailing: bool = False,
    keep_complete_events: bool = False,
    check: bool = True,
    blocks: Blocks = "last",
) -> dict[str, dict[str, Any]]:
    """Read one file with fresh analyses and return ``{analysis name: state}``.

    Raises `FileError` when the file cannot be read whole (see `vetch.reading.ReadOptions`
    for the options); what the read accepted with a warning is issued as a `ReadWarning`.
    """
    refs = _ensure_registered(with_spreads([AnalysisRef.parse(a) for a in analyses]))
    options = ReadOptions(allow_trailing, keep_complete_events, check, blocks)
    try:
        if any(_columnar_class(ref) for ref in refs):
            states, report = _read_with_columns(path, list(quantities), refs, options)
        else:
            created = [(ref.name, ref.create()) for ref in refs]
            attach_spreads(dict(created))
            report = _read_into(path, list(quantities), [analysis for _, analysis in created], options)
            states = {name: analysis.to_state_dict() for name, analysis in created}
    except FileError as exc:
        raise FileError.wrap(display(path), exc) from None
    for message in report.warnings:
        warnings.warn(message, ReadWarning, stacklevel=2)
    return states


class WorkerWarning(UserWarning):
    """A Dask cluster has no live worker: the run waits `timeout` seconds for one."""

    def __init__(self, address: str, timeout: float) -> None:
        self.address = address
        self.timeout = timeout
        super().__init__(f"{self.waiting()} (worker_timeout sets how long)")

    def waiting(self) -> str:
        return (
            f"the Dask scheduler at {self.address} has no live worker; "
            f"waiting up to {self.timeout:g} s for one"
        )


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


def _prepare_with_classes(
    analyses: Iterable[str | AnalysisRef],
    quantities: Sequence[str],
    classes: EventClasses | str | os.PathLike[str] | None,
    settings: Mapping[str, Mapping[str, float] | None],
    *,
    distributed: bool,
) -> tuple[AnalysisRef, ...]:
    """`prepare_analyses`, plus the analyses that run per event class as one more reference."""
    from .classes import classed_analyses

    given = [AnalysisRef.parse(a) for a in analyses]
    plain = [r.name for r in given if r.target is None]
    overall, classed = classed_analyses(plain, quantities, classes, **settings)
    kept = [r for r in given if r.target is not None or r.name in overall]
    refs = prepare_analyses(kept, quantities, distributed=distributed) if kept or classed is None else ()
    refs = tuple(with_spreads(refs))
    return refs if classed is None else (*refs, classed)


def attach_spreads(analyses: Mapping[str, Any]) -> None:
    """Let each "bulk" and "centrality" among `analyses` feed its companion, when that is among
    them too (they must read through one accessor): the particles are then read once for both."""
    for companion, owner in COMPANIONS.items():
        if owner in analyses and companion in analyses:
            _native.attach_spread(analyses[owner], analyses[companion])


def with_spreads(refs: Sequence[AnalysisRef]) -> list[AnalysisRef]:
    """`refs` and, after them, the companion that keeps the event-by-event spread of each
    "bulk" and "centrality" among them."""
    given = {ref.name for ref in refs}
    spreads = [
        SpreadRef(COMPANION_OF[ref.name])
        for ref in refs
        if ref.target is None and ref.name in COMPANION_OF and COMPANION_OF[ref.name] not in given
    ]
    return [*refs, *spreads]


def prepare_analyses(
    analyses: Iterable[str | AnalysisRef], quantities: Sequence[str], *, distributed: bool = False
) -> tuple[AnalysisRef, ...]:
    """Parse and check the analyses before any file is read; register Python factories here.

    Raises UsageError (a ValueError) for an unknown or unloadable analysis, a name given twice, a built-in
    analysis whose quantities are missing, or (when `distributed`) an analysis that exists
    only in this process's registry.
    """
    refs = tuple(AnalysisRef.parse(a) for a in analyses)
    if not refs:
        raise UsageError("No analyses given")
    seen: set[str] = set()
    for ref in refs:
        if ref.name in seen:
            raise UsageError(f"Analysis {ref.name!r} given twice")
        seen.add(ref.name)
    refs = _ensure_registered(refs)
    if distributed:
        for ref in refs:
            if ref.code is not None and ref.code.files is not None:
                ref.code.check_shippable()
    from .classes import PACKAGE_ANALYSES

    known = set(_vetch.list_analyses())
    for ref in refs:
        if isinstance(ref, SpreadRef):
            continue  # the quantities of the analysis it accompanies are checked
        if ref.target is not None:
            if factory := _columnar_class(ref):
                columnar.check(ref.name, factory, quantities)
            else:
                _check_mergeable(ref.name)
            continue
        if ref.name in PACKAGE_ANALYSES:
            continue  # analyses per event class are checked by `vetch.classes`
        if ref.name not in known:
            raise UsageError(_unknown_analysis(ref.name, known | set(PACKAGE_ANALYSES) | set(COMPANIONS)))
        if ref.name in REQUIRED_QUANTITIES:
            missing = [q for q in REQUIRED_QUANTITIES[ref.name] if q not in quantities]
            if missing:
                raise UsageError(
                    f"Analysis {ref.name!r} needs the quantities {', '.join(missing)}, "
                    "which the quantity list lacks"
                )
        elif distributed:
            raise UsageError(
                f"Analysis {ref.name!r} is registered in this process only; give it as "
                "package.module:factory to run it in worker processes"
            )
    return refs


def _unknown_analysis(name: str, known: set[str]) -> str:
    from .known_names import unknown

    # The companions of "bulk" and "centrality" run by themselves: no one asks for them.
    names = sorted(n for n in known if n not in COMPANIONS)
    return unknown(f"No such analysis: {name}", name, names) + "; or give package.module:factory"


def _check_mergeable(name: str) -> None:
    """Refuse, before reading, a Python analysis whose histograms cannot be merged."""
    from .hist_states import check_mergeable
    from .merge import merge_function

    check_mergeable(name, lambda: _vetch.create_analysis(name), merge_function(name))


# --- registering Python analyses in every process -----------------------------------------

_registered: dict[str, tuple[str, str | None]] = {}
_registering = threading.Lock()


def _ensure_registered(refs: Iterable[AnalysisRef]) -> tuple[AnalysisRef, ...]:
    """Register the Python analyses of `refs` in this process, as their pinned code says.

    A reference without code is pinned here to its module as it is on disk now; the returned
    references carry their code. An analysis is registered again whenever its code differs
    from the one registered under its name (an edit between two runs).
    """
    pinned = tuple(_pinned(ref) for ref in refs)
    with _registering:
        for ref in pinned:
            if ref.target is None:
                continue
            key = (ref.target, None if ref.code is None else ref.code.digest)
            reloaded = ref.code is not None and ensure_loaded(ref.code)
            # Something may have cleared the registry since (``_vetch._clear_registry``).
            if not reloaded and _registered.get(ref.name) == key and ref.name in _vetch.list_analyses():
                continue
            factory = ref.factory()
            _vetch.register_python_analysis(ref.name, factory)
            merge = getattr(factory, "merge_states", None) or columnar.merge_of(factory)
            if callable(merge):
                register_merge(ref.name, merge)
            _registered[ref.name] = key
    return pinned


def _pinned(ref: AnalysisRef) -> AnalysisRef:
    if ref.target is None or ref.code is not None:
        return ref
    _find_modules_in_current_folder()
    return dataclasses.replace(ref, code=locate(ref.target.partition(":")[0]))


# --- columnar analyses: one read of a file feeds them and the block-wise ones --------------


def _columnar_class(ref: AnalysisRef) -> Any:
    """The class of a columnar analysis, or None for any other analysis."""
    if ref.target is None:
        return None
    factory = ref.factory()
    return factory if columnar.is_columnar(factory) else None


def _read_with_columns(
    path: InputPath, quantities: list[str], refs: Sequence[AnalysisRef], options: ReadOptions
) -> tuple[dict[str, Any], FileReport]:
    """One read of a file feeds its columnar analyses chunks and the others its blocks (with
    `blocks="last"` the last particle block of each event, as in a run without columnar ones)."""
    analyses = [(ref.name, _columnar_class(ref) or ref.create()) for ref in refs]
    attach_spreads(dict(analyses))
    return columnar.read_file(path, quantities, analyses, options)


# --- reading a batch of files on a worker -------------------------------------------------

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
    step in seconds) has it say how far it has read its files (`vetch._dask.reporting`).
    Merging errors (states that do not merge) are raised: they are the run's failure, not a
    file's.
    """
    if report is not None:
        from ._dask import reporting

        with reporting(batch, report):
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
    from .classes import CLASSES_NAME

    if name == CLASSES_NAME and isinstance(state.get("classes"), dict):
        for entries in state["classes"].values():
            for inner, entry in entries.items():
                if merge_function(inner) is merge_generic:
                    entries[inner] = pack(entry) or entry
        return state
    return (pack(state) or state) if merge_function(name) is merge_generic else state


def _accumulates(ref: AnalysisRef) -> bool:
    return ref.accumulates()


# --- scheduling ---------------------------------------------------------------------------

#: Batches per worker process or Dask worker: enough to even out files of unequal sizes,
#: few enough that merging the batch states costs nothing next to the reading. (Threads
#: need no batches: they take chunks one by one from a common queue.)
BATCHES_PER_WORKER = 8
#: A worker that dies loses the states of its batch, which is then read again.
MAX_BATCH_FILES = 256


def _plan_chunks(paths: list[str], groups: list[str], sizes: list[int]) -> list[_Chunk]:
    return [
        (position, [(i, paths[i], groups[i]) for i in indices])
        for position, indices in enumerate(plan_chunks(groups, sizes))
    ]


def _plan_batches(chunks: list[_Chunk], sizes: list[int], workers: int) -> list[_Batch]:
    """Consecutive chunks in batches of about equal bytes, BATCHES_PER_WORKER per worker.

    A batch ends at a whole node of the merge tree where it can (`_aligned`), so that its
    worker merges its chunks into few nodes and the caller merges few.
    """
    target = max(sum(sizes) // (workers * BATCHES_PER_WORKER), 1)
    align = _aligned(len(chunks), workers)
    batches: list[_Batch] = []
    batch: list[_Chunk] = []
    filled = files = 0
    for position, chunk in chunks:
        batch.append((position, chunk))
        filled += sum(sizes[index] for index, _, _ in chunk)
        files += len(chunk)
        whole_node = (position + 1) % align == 0
        if (filled >= target and whole_node) or files >= MAX_BATCH_FILES:
            batches.append(_Batch(batch, len(chunks), MERGE_FAN_IN))
            batch, filled, files = [], 0, 0
    if batch:
        batches.append(_Batch(batch, len(chunks), MERGE_FAN_IN))
    return batches


def _aligned(count: int, workers: int) -> int:
    """Chunks in the largest merge-tree node that fits in a batch of the planned size."""
    per_batch = max(count // (workers * BATCHES_PER_WORKER), 1)
    align = 1
    while align * MERGE_FAN_IN <= per_batch:
        align *= MERGE_FAN_IN
    return align


def _batch_results(
    chunks: list[_Chunk],
    sizes: list[int],
    quantities: list[str],
    refs: tuple[AnalysisRef, ...],
    options: _RunOptions,
    read_task: _ReadTask,
    on_file: Callable[[int], None] | None = None,
    watch: Callable[[Callable[[], dict[int, int]]], None] | None = None,
) -> Generator[_BatchResult]:
    """A `_BatchResult` per batch of chunks, in the order the batches finish.

    Threads in this process take the chunks one by one from a common queue; worker processes
    and clients get planned batches. `on_file` is called with the index of each file read in
    this process; `watch`, when given, with a function that tells how far other processes
    have read their files.
    """
    task = (quantities, refs, options.strict, read_task)
    if options.client is not None:
        from ._dask import on_client

        batches = _plan_batches(chunks, sizes, _client_workers(options.client))
        yield from on_client(
            options.client,
            batches,
            *task,
            timeout=options.worker_timeout,
            watch=watch,
            report_every=_Progress.WATCH_INTERVAL,
        )
        return
    workers = max(1, min(options.jobs or os.cpu_count() or 1, len(sizes)))
    if options.executor == "processes":
        from ._processes import on_processes

        batches = _plan_batches(chunks, sizes, workers)
        yield from on_processes(
            batches, min(workers, len(batches)), *task, watch=watch, report_every=_Progress.WATCH_INTERVAL
        )
    elif workers == 1 or len(chunks) == 1:
        # In this thread, where Ctrl-C reaches the read.
        yield _read_batch(_Batch(chunks, len(chunks), MERGE_FAN_IN), *task, reading=_marks(on_file))
    else:
        yield from _on_threads(chunks, workers, *task, on_file=on_file)


@dataclass(frozen=True)
class _RunOptions:
    """Where and how `run` reads its files."""

    jobs: int | None
    executor: str
    client: Any
    strict: bool
    worker_timeout: float


def _on_threads(
    chunks: list[_Chunk],
    workers: int,
    quantities: list[str],
    refs: tuple[AnalysisRef, ...],
    strict: bool,
    read_task: _ReadTask,
    on_file: Callable[[int], None] | None,
) -> Iterator[_BatchResult]:
    stop = threading.Event()
    with cf.ThreadPoolExecutor(workers, thread_name_prefix="vetch-read") as pool:
        futures = [
            pool.submit(
                _read_batch,
                _Batch([chunk], len(chunks), MERGE_FAN_IN),
                quantities,
                refs,
                strict,
                read_task,
                stop=stop,
                reading=_marks(on_file),
            )
            for chunk in chunks
        ]
        try:
            for future in cf.as_completed(futures):
                # An error that is no file's failure (states that do not merge) is the run's.
                yield future.result()
        except BaseException:
            read_task.cancel_reads()  # Ctrl-C, SIGTERM: the reads stop at their next check
            raise
        finally:
            # Each thread ends with the file it reads; leaving the block waits for that.
            stop.set()
            for future in futures:
                future.cancel()


def _marks(on_file: Callable[[int], None] | None) -> Callable[[int], None] | None:
    """A `reading` callback for one worker that calls `on_file` once a file is read."""
    if on_file is None:
        return None
    current = -1

    def mark(index: int) -> None:
        nonlocal current
        if index < 0 <= current:
            on_file(current)
        current = index

    return mark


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


def _is_dask(client: Any) -> bool:
    return type(client).__module__.split(".")[0] == "distributed"


def _client_workers(client: Any) -> int:
    if _is_dask(client):
        try:
            threads: dict[str, int] = client.nthreads()
            return max(1, sum(threads.values()))
        except Exception:
            return os.cpu_count() or 1
    workers: int = getattr(client, "_max_workers", None) or os.cpu_count() or 1
    return workers


def read_positions(wanted: Mapping[str, int]) -> dict[int, int]:
    """How far this process has read the files of `wanted` (real path -> index): the offsets of
    its open descriptors of them, from /proc (empty where there is none)."""
    found: dict[int, int] = {}
    try:
        descriptors = os.listdir("/proc/self/fd")
    except OSError:
        return found
    for fd in descriptors:
        try:
            index = wanted.get(os.readlink(f"/proc/self/fd/{fd}"))
            if index is None:
                continue
            with open(f"/proc/self/fdinfo/{fd}") as info:
                position = int(info.readline().split()[1])  # "pos:\t<offset>"
        except (OSError, ValueError, IndexError):
            continue  # closed meanwhile, or no offset to tell
        found[index] = max(found.get(index, 0), position)
    return found


class _Progress:
    """A tqdm bar over bytes and files on stderr, or nothing; files are counted once each.

    Within a file the bar moves too: a watcher thread adds how far the files being read in
    this process have been read (`read_positions`), and in the worker processes as they
    report it (`watch`), so a large file does not hold it still."""

    #: Seconds between two looks at how far the files being read have come.
    WATCH_INTERVAL = 0.5

    def __init__(self, paths: list[str], enabled: bool | None) -> None:
        self._files = len(paths)
        self._sizes: list[int] = []
        self._counted: set[int] = set()
        self._lock = threading.Lock()  # reading threads advance it
        self._bar: Any = None
        self._within = 0  # bytes shown for files not yet counted
        self._stop = threading.Event()
        self._sources: list[Callable[[], dict[int, int]]] = []
        self._real = {os.path.realpath(p): i for i, p in enumerate(paths)}
        if enabled is None:
            enabled = sys.stderr.isatty()
        if enabled:
            try:
                from tqdm import tqdm
            except ImportError:
                return
            self._sizes = [_size(p) for p in paths]
            self._bar = tqdm(
                total=sum(self._sizes),
                unit="B",
                unit_scale=True,
                unit_divisor=1024,
                desc="reading",
                file=sys.stderr,
                dynamic_ncols=True,
            )
            self._bar.set_postfix_str(f"0/{len(paths)} files")
            threading.Thread(target=self._watch, name="vetch-progress", daemon=True).start()

    def advance(self, index: int) -> None:
        if self._bar is None:
            return
        with self._lock:
            if index in self._counted:
                return
            self._counted.add(index)
            self._show(self._within)
            self._bar.set_postfix_str(f"{len(self._counted)}/{self._files} files")

    def _show(self, within: int) -> None:
        """The bar at the bytes of the files read whole plus `within` of those being read; it
        never moves back (a file counted whole may have been shown in part already)."""
        shown = sum(self._sizes[i] for i in self._counted) + within
        if shown > self._bar.n:
            self._bar.update(shown - self._bar.n)

    def _watch(self) -> None:
        while not self._stop.wait(self.WATCH_INTERVAL):
            positions = read_positions(self._real)
            for source in list(self._sources):
                for index, position in source().items():
                    positions[index] = max(positions.get(index, 0), position)
            with self._lock:
                if self._stop.is_set():
                    return  # the bar is closed or closing
                self._within = sum(
                    min(position, self._sizes[index])
                    for index, position in positions.items()
                    if index not in self._counted
                )
                self._show(self._within)

    def watch(self, source: Callable[[], dict[int, int]]) -> None:
        """Add how far `source` says files have been read (``{file index: bytes}``) to the bar."""
        if self._bar is not None:
            self._sources.append(source)

    def watcher(self) -> Callable[[Callable[[], dict[int, int]]], None] | None:
        """What to give the functions that tell how far other processes have read, when there
        is a bar."""
        return None if self._bar is None else self.watch

    def on_file(self) -> Callable[[int], None] | None:
        """What to call as each file is read, when there is a bar."""
        return None if self._bar is None else self.advance

    def __enter__(self) -> _Progress:
        return self

    def __exit__(self, *exc: object) -> None:
        self._stop.set()
        if self._bar is not None:
            with self._lock:
                self._bar.close()


def _size(path: str) -> int:
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


# --- inputs and reading options -----------------------------------------------------------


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


def _expand_files(files: Iterable[InputPath], distributed: bool) -> Expanded:
    """The files to read, each once; absolute when other processes or machines read them."""
    given = [os.fspath(f) for f in files]
    if not given:
        raise UsageError("No files to read")
    try:
        expanded = expand_inputs(given, absolute=distributed, missing_ok=True)
    except InputError as exc:
        raise UsageError(str(exc)) from None
    if distributed and "-" in expanded.paths:
        raise UsageError(
            "Standard input ('-') is read in this process only, not with executor='processes' or "
            "a client: save the stream to a file and give that"
        )
    return expanded


def _collect_reports(result: RunResult, reports: list[FileReport]) -> None:
    for report in reports:
        result.warnings.extend(report.warnings)
        if report.partial:
            result.partial.append(report.path)
    several = sum(r.particle_blocks_skipped for r in reports)
    if several:
        result.warnings.append(
            f"some events have several particle blocks (the event written at several times): "
            f"the analyses saw only the last block of each event, {several} earlier ones were "
            "skipped (blocks='all' feeds every block)"
        )


def _find_modules_in_current_folder() -> None:
    """Let analysis modules in the current folder load, as under ``python -m vetch``."""
    here = os.getcwd()
    if here not in sys.path and "" not in sys.path:
        sys.path.append(here)
