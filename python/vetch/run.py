"""Reading many files in parallel and merging their analysis states.

The files are read on threads (the default: `BinaryReader.read` releases the interpreter
lock), which take them one by one from a common queue, or in worker processes or on Dask
workers, which get batches of consecutive files (about BATCHES_PER_WORKER per worker). A
worker reads its files one after another, each through a fresh `DispatchingAccessor`, and
returns one merged state per group and analysis: one instance of each built-in analysis
reads all of its files (it only adds up what it receives), a Python analysis gets a fresh
instance per file. The caller merges these states per group and analysis name with the
analyses' merge functions (`vetch.merge`).
"""

from __future__ import annotations

import concurrent.futures as cf
import contextlib
import ctypes
import importlib
import multiprocessing
import os
import signal
import sys
import threading
import time
import warnings
from collections import deque
from collections.abc import Callable, Generator, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from multiprocessing import connection
from typing import TYPE_CHECKING, Any, Literal

import _vetch

from . import _native, columnar

# Re-exported: callers import the errors from here too.
from .errors import FileError as FileError
from .errors import ReadWarning as ReadWarning
from .errors import RunError as RunError
from .errors import UsageError
from .inputs import Expanded, InputError, InputPath, display, expand_inputs
from .merge import merge_function, register_merge
from .quantities import ANALYSIS_FIELDS, check_quantities
from .reading import Blocks, FileReport, ReadOptions, read_into
from .results import finalize as finalize  # finalize lives with the result kinds

if TYPE_CHECKING:
    from .classes import EventClasses

#: Quantities that the built-in analyses read.
REQUIRED_QUANTITIES: dict[str, tuple[str, ...]] = ANALYSIS_FIELDS
BUILTIN_ANALYSES = tuple(REQUIRED_QUANTITIES)
DEFAULT_ANALYSES = BUILTIN_ANALYSES

#: States merged at once; the merge is a tree of such groups, so none holds every state.
MERGE_FAN_IN = 16

Group = str | Callable[[str], str]


@dataclass(frozen=True)
class AnalysisRef:
    """An analysis by registered name, or a Python factory by module path.

    Written as text: ``bulk``, ``package.module:factory``, or ``NAME=package.module:factory``;
    an analysis given by module path is named by that text unless NAME is given.
    """

    name: str
    target: str | None = None  # "package.module:factory"

    @classmethod
    def parse(cls, text: str | AnalysisRef) -> AnalysisRef:
        if isinstance(text, AnalysisRef):
            return text
        if text in SPREADS:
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
        return _native.create_spread(self.name.removesuffix(SPREAD_SUFFIX))

    def accumulates(self) -> bool:
        return True


#: The name of an analysis's companion that keeps its event-by-event spread ends with this.
SPREAD_SUFFIX = "_spread"
SPREAD_OF = ("bulk", "centrality")
SPREADS = frozenset(name + SPREAD_SUFFIX for name in SPREAD_OF)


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
    quantities: Sequence[str],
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
) -> RunResult:
    """Read `files`, merge the states of each analysis per group, and return them.

    `jobs` files are read at once (default: one per CPU, at most one per file) on threads or,
    with ``executor="processes"``, in worker processes. A `client` (a Dask ``Client``, or any
    ``concurrent.futures`` executor) runs the reads instead, and `jobs` is then ignored.
    `group` is the group name of every file, or a function of its path giving the name.
    A file that fails is reported in ``failures`` of the result while the other files are
    still read; with `strict`, the first failure is raised as a `FileError` instead. A file
    fails on any exception raised while it is read, ``SystemExit`` from an analysis included;
    in worker processes, a worker that dies fails the file it was reading, and a new worker
    reads the rest. When no file can be read, `RunError` is raised. `progress` shows a bar on
    stderr (default: when stderr is a terminal).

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
    read_task = _ReadTask(ReadOptions(allow_trailing, keep_complete_events, check, blocks))
    if client is not None:
        _ship_analysis_modules(client, refs)
    group_of = group if callable(group) else (lambda _path, name=group: name)

    groups = [group_of(path) for path in paths]
    reducer = _Reducer()
    failures: list[tuple[int, FileError]] = []
    done: list[int] = []
    reports: list[FileReport] = []
    with _Progress(paths, progress) as bar:
        batches = _batch_results(
            paths, groups, names, refs, jobs, executor, client, strict, read_task, bar.on_file()
        )
        with contextlib.closing(batches):
            for batch in batches:
                if strict and batch.failures:
                    raise batch.failures[0][1]
                failures.extend(batch.failures)
                done.extend(batch.done)
                reports.extend(batch.reports)
                for group, states in batch.states.items():
                    reducer.add(group, states)
                for index in (*batch.done, *(index for index, _ in batch.failures)):
                    bar.advance(index)
    if not done:
        raise RunError([f for _, f in sorted(failures, key=lambda item: item[0])])
    result = RunResult(
        reducer.result(),
        files=[paths[i] for i in sorted(done)],
        failures=[f for _, f in sorted(failures, key=lambda item: item[0])],
    )
    _collect_reports(result, expanded.warnings, reports)
    return result


def read_file(
    path: InputPath,
    quantities: Sequence[str],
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
    refs = with_spreads([AnalysisRef.parse(a) for a in analyses])
    _ensure_registered(refs)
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
    for name in SPREAD_OF:
        if name in analyses and name + SPREAD_SUFFIX in analyses:
            _native.attach_spread(analyses[name], analyses[name + SPREAD_SUFFIX])


def with_spreads(refs: Sequence[AnalysisRef]) -> list[AnalysisRef]:
    """`refs` and, after them, the companion that keeps the event-by-event spread of each
    "bulk" and "centrality" among them."""
    given = {ref.name for ref in refs}
    spreads = [
        SpreadRef(ref.name + SPREAD_SUFFIX)
        for ref in refs
        if ref.target is None and ref.name in SPREAD_OF and ref.name + SPREAD_SUFFIX not in given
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
    _ensure_registered(refs)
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
            raise UsageError(_unknown_analysis(ref.name, known | set(PACKAGE_ANALYSES) | SPREADS))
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
    names = sorted(n for n in known if not n.endswith("_spread"))
    return unknown(f"No such analysis: {name}", name, names) + "; or give package.module:factory"


def _check_mergeable(name: str) -> None:
    """Refuse, before reading, a Python analysis whose histograms cannot be merged."""
    from .hist_states import check_mergeable
    from .merge import merge_function

    check_mergeable(name, lambda: _vetch.create_analysis(name), merge_function(name))


# --- registering Python analyses in every process -----------------------------------------

_registered: dict[str, str] = {}
_registering = threading.Lock()


def _ensure_registered(refs: Iterable[AnalysisRef]) -> None:
    with _registering:
        for ref in refs:
            if ref.target is None:
                continue
            # Something may have cleared the registry since (``_vetch._clear_registry``).
            if _registered.get(ref.name) == ref.target and ref.name in _vetch.list_analyses():
                continue
            factory = ref.factory()
            _vetch.register_python_analysis(ref.name, factory)
            merge = getattr(factory, "merge_states", None) or columnar.merge_of(factory)
            if callable(merge):
                register_merge(ref.name, merge)
            _registered[ref.name] = ref.target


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
    attach_spreads({name: analysis for name, analysis in analyses if name in (*SPREAD_OF, *SPREADS)})
    return columnar.read_file(path, quantities, analyses, options)


# --- reading a batch of files on a worker -------------------------------------------------

#: A file of the run as a worker gets it: (index in the run, path, group).
_Item = tuple[int, str, str]


@dataclass
class _BatchResult:
    """What a worker returns for a batch: the merged states of the files it read, per group."""

    states: dict[str, dict[str, dict[str, Any]]] = field(default_factory=dict)
    done: list[int] = field(default_factory=list)
    failures: list[tuple[int, FileError]] = field(default_factory=list)
    reports: list[FileReport] = field(default_factory=list)


def _read_batch(
    items: Iterable[_Item],
    quantities: list[str],
    refs: tuple[AnalysisRef, ...],
    strict: bool,
    read_task: _ReadTask,
    *,
    stop: threading.Event | None = None,
    reading: Callable[[int], None] | None = None,
) -> _BatchResult:
    """Read a batch of files and merge their states per group; this is what a worker runs.

    A file that fails is reported in ``failures`` (with `strict`, the batch stops there). A
    `stop` event that is set ends the batch before its next file. `reading` is told the index
    of each file before it is read and -1 after. Merging errors (states that do not merge) are
    raised: they are the run's failure, not a file's.
    """
    result = _BatchResult()
    try:
        _ensure_registered(refs)
    except Exception as exc:
        result.failures = [(index, FileError.wrap(path, exc)) for index, path, _ in items]
        return result
    parts: dict[str, list[dict[str, dict[str, Any]]]] = {}
    _read_items(items, quantities, refs, strict, read_task, stop, reading, result, parts)
    result.states = {group: _merge_parts(states) for group, states in parts.items()}
    return result


def _read_items(
    items: Iterable[_Item],
    quantities: list[str],
    refs: tuple[AnalysisRef, ...],
    strict: bool,
    read_task: _ReadTask,
    stop: threading.Event | None,
    reading: Callable[[int], None] | None,
    result: _BatchResult,
    parts: dict[str, list[dict[str, dict[str, Any]]]],
) -> None:
    accumulators: dict[str, _Accumulator] = {}
    for item in items:
        if stop is not None and stop.is_set():
            return
        index, path, group = item
        accumulator = accumulators.get(group)
        if accumulator is None:
            accumulator = accumulators[group] = _Accumulator(refs)
        if reading is not None:
            reading(index)
        error = None
        try:
            report = accumulator.read(path, quantities, read_task)
        except KeyboardInterrupt:
            raise
        except BaseException as exc:  # SystemExit from an analysis too: it fails this file
            error = FileError.wrap(display(path), exc)
        finally:
            if reading is not None:
                reading(-1)
        if error is None:
            accumulator.files.append(item)
            accumulator.reports.append(report)
            accumulator.merge_pending()
            continue
        result.failures.append((index, error))
        if strict:
            return
        # These analyses took in part of the failed file: the files that they read before are
        # read again by fresh ones.
        del accumulators[group]
        if accumulator.files:
            _read_items(accumulator.files, quantities, refs, strict, read_task, stop, reading, result, parts)
    for group, accumulator in accumulators.items():
        if accumulator.files:
            parts.setdefault(group, []).append(accumulator.states())
            result.done.extend(index for index, _, _ in accumulator.files)
            result.reports.extend(accumulator.reports)


class _Accumulator:
    """The analyses that read the files of one group in a batch, one file after another.

    A built-in analysis only adds up what it receives, so one instance reads every file and its
    state is taken once, at the end: the cost per file is then that of opening and reading it.
    A Python analysis gets a fresh instance per file, as `read_file` gives it, and the states
    of those are merged here.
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
        self.files: list[_Item] = []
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

    def states(self) -> dict[str, dict[str, Any]]:
        return {
            ref.name: self._shared[ref.name].to_state_dict()
            if ref.name in self._shared
            else merge_function(ref.name)(self._pending[ref.name])
            for ref in self._refs
        }


def _accumulates(ref: AnalysisRef) -> bool:
    return ref.accumulates()


def _merge_parts(parts: list[dict[str, dict[str, Any]]]) -> dict[str, dict[str, Any]]:
    if len(parts) == 1:
        return parts[0]
    return {name: merge_function(name)([part[name] for part in parts]) for name in parts[0]}


# --- scheduling ---------------------------------------------------------------------------

#: Batches per worker process or Dask worker: enough to even out files of unequal sizes,
#: few enough that merging the batch states costs nothing next to the reading. (Threads
#: need no batches: they take files one by one from a common queue.)
BATCHES_PER_WORKER = 8
#: A worker that dies loses the states of its batch, which is then read again.
MAX_BATCH_FILES = 256


def _plan_batches(paths: list[str], groups: list[str], workers: int) -> list[list[_Item]]:
    """Consecutive files in batches of about equal bytes, BATCHES_PER_WORKER per worker."""
    sizes = [_size(path) for path in paths]
    target = max(sum(sizes) // (workers * BATCHES_PER_WORKER), 1)
    batches: list[list[_Item]] = []
    batch: list[_Item] = []
    filled = 0
    for index, path in enumerate(paths):
        batch.append((index, path, groups[index]))
        filled += sizes[index]
        if filled >= target or len(batch) >= MAX_BATCH_FILES:
            batches.append(batch)
            batch, filled = [], 0
    if batch:
        batches.append(batch)
    return batches


def _batch_results(
    paths: list[str],
    groups: list[str],
    quantities: list[str],
    refs: tuple[AnalysisRef, ...],
    jobs: int | None,
    executor: str,
    client: Any,
    strict: bool,
    read_task: _ReadTask,
    on_file: Callable[[int], None] | None = None,
) -> Generator[_BatchResult]:
    """A `_BatchResult` per batch of files, in the order the batches finish.

    Threads in this process take the files one by one from a common queue, each into its
    own analyses, and return one state each; worker processes and clients get planned
    batches. `on_file` is called with the index of each file read in this process.
    """
    task = (quantities, refs, strict, read_task)
    if client is not None:
        yield from _on_client(client, _plan_batches(paths, groups, _client_workers(client)), *task)
        return
    items = [(index, path, groups[index]) for index, path in enumerate(paths)]
    workers = max(1, min(jobs or os.cpu_count() or 1, len(paths)))
    if executor == "processes":
        batches = _plan_batches(paths, groups, workers)
        yield from _on_processes(batches, min(workers, len(batches)), *task)
    elif workers == 1:
        # In this thread, where Ctrl-C reaches the read.
        yield _read_batch(items, *task, reading=_marks(on_file))
    else:
        yield from _on_threads(items, workers, *task, on_file=on_file)


def _on_threads(
    items: list[_Item],
    workers: int,
    quantities: list[str],
    refs: tuple[AnalysisRef, ...],
    strict: bool,
    read_task: _ReadTask,
    on_file: Callable[[int], None] | None,
) -> Iterator[_BatchResult]:
    stop = threading.Event()
    queue = iter(items)  # next() of a list iterator is atomic: the threads share it
    with cf.ThreadPoolExecutor(workers, thread_name_prefix="vetch-read") as pool:
        futures = [
            pool.submit(
                _read_batch, queue, quantities, refs, strict, read_task, stop=stop, reading=_marks(on_file)
            )
            for _ in range(workers)
        ]
        try:
            for future in cf.as_completed(futures):
                # Which files a thread took is known to it only: an error that is no file's
                # failure (states that do not merge) is the run's.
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


def _on_client(
    client: Any,
    batches: list[list[_Item]],
    quantities: list[str],
    refs: tuple[AnalysisRef, ...],
    strict: bool,
    read_task: _ReadTask,
) -> Iterator[_BatchResult]:
    is_dask = _is_dask(client)
    options = {"pure": False} if is_dask else {}
    futures = {
        client.submit(_read_batch, b, quantities, refs, strict, read_task, **options): b for b in batches
    }
    try:
        for future in _as_completed(client, futures, is_dask):
            yield _batch_outcome(future, futures[future])
    finally:
        pending = [f for f in futures if not f.done()]
        if pending and is_dask:
            client.cancel(pending)
        for future in pending:
            future.cancel()


def _batch_outcome(future: Any, batch: list[_Item]) -> _BatchResult:
    """The result of a finished batch; a batch that failed as a whole fails each of its files."""
    try:
        result: _BatchResult = future.result()
    except ValueError:
        raise  # states that do not merge: the run fails, as when they are merged here
    except Exception as exc:
        return _BatchResult(failures=[(index, FileError.wrap(path, exc)) for index, path, _ in batch])
    return result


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


def _as_completed(client: Any, futures: Mapping[Any, Any], is_dask: bool) -> Iterable[Any]:
    if is_dask:
        from distributed import as_completed

        return as_completed(list(futures))  # type: ignore[no-untyped-call]
    if isinstance(client, cf.Executor):
        return cf.as_completed(futures)
    return list(futures)  # anything else with submit: wait in submission order


# --- worker processes ---------------------------------------------------------------------

#: prctl option that sends a signal to this process when the thread that started it ends.
_PR_SET_PDEATHSIG = 1
#: Seconds that workers get to exit after the last batch, and after SIGTERM before SIGKILL.
_WORKER_GRACE = 2.0


def _on_processes(
    batches: list[list[_Item]],
    workers: int,
    quantities: list[str],
    refs: tuple[AnalysisRef, ...],
    strict: bool,
    read_task: _ReadTask,
) -> Iterator[_BatchResult]:
    pool = _WorkerPool(workers, quantities, refs, strict, read_task)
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
    batch: list[_Item] | None = None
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
    ) -> None:
        # Not fork: the caller may run threads, and a forked child would inherit their locks.
        self._context = multiprocessing.get_context("spawn")
        self._reading: Any = self._context.RawArray("q", size)
        self._task = (quantities, refs, strict, read_task)
        self._workers: list[_Worker | None] = [None] * size

    def results(self, batches: list[list[_Item]]) -> Iterator[_BatchResult]:
        queue: deque[tuple[list[_Item], int]] = deque((batch, 0) for batch in batches)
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
        process = self._context.Process(
            target=_worker_main,
            args=(theirs, self._reading, slot, os.getpid(), *self._task),
            name=f"vetch-read-{slot}",
            daemon=True,
        )
        process.start()
        theirs.close()
        worker = _Worker(process, ours)
        self._workers[slot] = worker
        return worker

    def _replace(
        self, slot: int, worker: _Worker, queue: deque[tuple[list[_Item], int]]
    ) -> Iterator[_BatchResult]:
        """A worker died: fail the file it was reading, queue the rest of its batch again."""
        worker.process.join()
        worker.connection.close()
        self._workers[slot] = None
        how = _exit_description(worker.process.exitcode)
        reading = self._reading[slot]
        batch = worker.batch or []
        culprit = next((item for item in batch if item[0] == reading), None)
        if culprit is not None:
            rest = [item for item in batch if item is not culprit]
            if rest:
                queue.appendleft((rest, worker.deaths))
            error = FileError(culprit[1], f"worker process died while reading this file ({how})")
            yield _BatchResult(failures=[(culprit[0], error)])
        elif worker.deaths == 0:
            queue.appendleft((batch, 1))  # it died between files: try the batch once more
        else:
            message = f"worker processes died twice between the files of this file's batch ({how})"
            yield _BatchResult(failures=[(index, FileError(path, message)) for index, path, _ in batch])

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
) -> None:
    """A worker process: read the batches that arrive until None (or the parent's end) comes."""
    _exit_with_parent(parent)
    # Ctrl-C reaches the whole process group; the parent stops the workers itself.
    signal.signal(signal.SIGINT, signal.SIG_IGN)

    def mark(index: int) -> None:
        reading[slot] = index

    while True:
        try:
            batch = connection.recv()
        except (EOFError, OSError):
            return
        if batch is None:
            return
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


class _Reducer:
    """Merges states per (group, analysis) as they arrive, MERGE_FAN_IN at a time."""

    def __init__(self) -> None:
        self._pending: dict[str, dict[str, list[dict[str, Any]]]] = {}

    def add(self, group: str, states: Mapping[str, dict[str, Any]]) -> None:
        slots = self._pending.setdefault(group, {})
        for name, state in states.items():
            pending = slots.setdefault(name, [])
            pending.append(state)
            if len(pending) >= MERGE_FAN_IN:
                pending[:] = [merge_function(name)(pending)]

    def result(self) -> dict[str, dict[str, dict[str, Any]]]:
        return {
            group: {name: merge_function(name)(pending) for name, pending in slots.items()}
            for group, slots in self._pending.items()
        }


class _Progress:
    """A tqdm bar over bytes and files on stderr, or nothing; files are counted once each."""

    def __init__(self, paths: list[str], enabled: bool | None) -> None:
        self._files = len(paths)
        self._sizes: list[int] = []
        self._counted: set[int] = set()
        self._lock = threading.Lock()  # reading threads advance it
        self._bar: Any = None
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

    def advance(self, index: int) -> None:
        if self._bar is None:
            return
        with self._lock:
            if index in self._counted:
                return
            self._counted.add(index)
            self._bar.update(self._sizes[index])
            self._bar.set_postfix_str(f"{len(self._counted)}/{self._files} files")

    def on_file(self) -> Callable[[int], None] | None:
        """What to call as each file is read, when there is a bar."""
        return None if self._bar is None else self.advance

    def __enter__(self) -> _Progress:
        return self

    def __exit__(self, *exc: object) -> None:
        if self._bar is not None:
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
        raise UsageError("Standard input can be read on threads only, not in other processes")
    return expanded


def _collect_reports(result: RunResult, input_warnings: list[str], reports: list[FileReport]) -> None:
    result.warnings.extend(input_warnings)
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


def _ship_analysis_modules(client: Any, refs: Iterable[AnalysisRef]) -> None:
    """Send the analysis modules that are single files of this machine to Dask workers."""
    if not _is_dask(client):
        return
    import importlib.util

    for ref in refs:
        if ref.target is None:
            continue
        module = ref.target.partition(":")[0]
        found = importlib.util.find_spec(module.partition(".")[0])
        origin = getattr(found, "origin", None)
        # A top-level module file (not a package, not installed): workers cannot import it.
        if origin and origin.endswith(".py") and "site-packages" not in origin and "." not in module:
            client.upload_file(origin)
