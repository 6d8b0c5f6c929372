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
import os
import threading
import warnings
from collections.abc import Callable, Generator, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal

from ._analyses import (
    DEFAULT_ANALYSES,
    AnalysisRef,
    _columnar_class,
    _ensure_registered,
    attach_spreads,
    prepare_analyses,
    with_spreads,
)
from ._batches import (
    MERGE_FAN_IN,
    _Batch,
    _BatchResult,
    _Chunk,
    _is_dask,
    _merge_named,
    _read_batch,
    _read_into,
    _read_with_columns,
    _ReadTask,
    _unshared,
)
from ._compact import unpacked
from ._inputs import DEFAULT_INPUT_TIMEOUT, Expanded, InputError, InputPath, display, expand_inputs
from ._order import MergeTree, plan_chunks
from ._progress import _marks, _Progress, _size
from ._reading import Blocks, FileReport, ReadOptions

# Re-exported: callers import the errors from here too.
from .errors import FileError as FileError
from .errors import ReadWarning as ReadWarning
from .errors import RunError as RunError
from .errors import UsageError
from .errors import WorkerWarning as WorkerWarning
from .quantities import STANDARD_QUANTITIES, check_quantities
from .results import finalize as finalize  # finalize lives with the result kinds

if TYPE_CHECKING:
    from ._event_classes import EventClasses


#: Seconds that a run on a Dask cluster waits for a live worker before it gives up.
DEFAULT_WORKER_TIMEOUT = 60.0

Group = str | Callable[[str], str]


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
        from ._display import run_result_repr

        return run_result_repr(self)

    def _repr_html_(self) -> str:
        from ._display import run_result_html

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
    input), as `vetch._inputs.expand_inputs` says; a file given twice is read once. The reading
    options are those of `vetch._reading.ReadOptions`.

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

    Raises `FileError` when the file cannot be read whole (see `vetch._reading.ReadOptions`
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


def _prepare_with_classes(
    analyses: Iterable[str | AnalysisRef],
    quantities: Sequence[str],
    classes: EventClasses | str | os.PathLike[str] | None,
    settings: Mapping[str, Mapping[str, float] | None],
    *,
    distributed: bool,
) -> tuple[AnalysisRef, ...]:
    """`prepare_analyses`, plus the analyses that run per event class as one more reference."""
    from ._classed import classed_analyses

    given = [AnalysisRef.parse(a) for a in analyses]
    plain = [r.name for r in given if r.target is None]
    overall, classed = classed_analyses(plain, quantities, classes, **settings)
    kept = [r for r in given if r.target is not None or r.name in overall]
    refs = prepare_analyses(kept, quantities, distributed=distributed) if kept or classed is None else ()
    refs = tuple(with_spreads(refs))
    return refs if classed is None else (*refs, classed)


# --- registering Python analyses in every process -----------------------------------------


# --- columnar analyses: one read of a file feeds them and the block-wise ones --------------


# --- reading a batch of files on a worker -------------------------------------------------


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


def _client_workers(client: Any) -> int:
    if _is_dask(client):
        try:
            threads: dict[str, int] = client.nthreads()
            return max(1, sum(threads.values()))
        except Exception:
            return os.cpu_count() or 1
    workers: int = getattr(client, "_max_workers", None) or os.cpu_count() or 1
    return workers


# --- inputs and reading options -----------------------------------------------------------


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
