"""Reading many files in parallel and merging their analysis states.

Every file is read by a fresh `DispatchingAccessor` with fresh analyses, on a thread (the
default: `BinaryReader.read` releases the interpreter lock), a worker process, or a Dask
worker; the states come back to the caller, which merges them per group and analysis
name with `vetch.merge.merge_states`.
"""

from __future__ import annotations

import concurrent.futures as cf
import importlib
import multiprocessing
import os
import sys
import threading
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal

import _vetch

from . import _native
from .merge import merge_function, register_merge
from .quantities import ANALYSIS_FIELDS, check_quantities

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
        name, sep, target = text.partition("=")
        if not sep:
            name, target = text, text
        if not name or (":" not in target and sep):
            raise ValueError(
                f"Bad analysis {text!r}: expected NAME, package.module:factory or NAME=package.module:factory"
            )
        return cls(name, target if ":" in target else None)

    def factory(self) -> Any:
        """Import the factory that `target` names."""
        assert self.target is not None
        module_name, _, attribute = self.target.partition(":")
        try:
            obj: Any = importlib.import_module(module_name)
            for part in attribute.split("."):
                obj = getattr(obj, part)
        except (ImportError, AttributeError) as exc:
            raise ValueError(f"Cannot load analysis {self.target!r}: {exc}") from exc
        if not callable(obj):
            raise ValueError(f"Cannot load analysis {self.target!r}: {attribute} is not callable")
        return obj

    def create(self) -> _vetch.Analysis:
        """A new analysis of this name from the registry."""
        return _vetch.create_analysis(self.name)


class FileError(RuntimeError):
    """Reading one file failed; `path` names it and `error` says why."""

    def __init__(self, path: str, error: str) -> None:
        super().__init__(f"{path}: {error}")
        self.path = path
        self.error = error

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), (self.path, self.error))

    @classmethod
    def wrap(cls, path: str, exc: BaseException) -> FileError:
        if isinstance(exc, FileError):
            return exc
        message = str(exc) or type(exc).__name__
        # The native errors are RuntimeErrors whose message says everything already.
        if type(exc) is not RuntimeError:
            message = f"{type(exc).__name__}: {message}"
        return cls(path, message)


class RunError(RuntimeError):
    """No file could be read; `failures` holds a `FileError` per file."""

    def __init__(self, failures: Sequence[FileError]) -> None:
        count = len(failures)
        super().__init__(f"all {count} file{'s' * (count != 1)} failed; first: {failures[0]}")
        self.failures = list(failures)

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), (self.failures,))


class RunResult(dict[str, dict[str, dict[str, Any]]]):
    """The merged states, ``{group: {analysis name: state}}``, ready for ``finalize``.

    `files` lists the files that were read, `failures` a `FileError` per file that was not.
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


def run(
    files: Iterable[str | os.PathLike[str]],
    quantities: Sequence[str],
    analyses: Iterable[str | AnalysisRef] = DEFAULT_ANALYSES,
    *,
    jobs: int | None = None,
    executor: Literal["threads", "processes"] = "threads",
    client: Any = None,
    group: Group = "all",
    strict: bool = False,
    progress: bool | None = None,
    classes: EventClasses | str | os.PathLike[str] | None = None,
    flow: Mapping[str, float] | None = None,
    spectra: Mapping[str, float] | None = None,
) -> RunResult:
    """Read `files`, merge the states of each analysis per group, and return them.

    `jobs` files are read at once (default: one per CPU, at most one per file) on threads or,
    with ``executor="processes"``, in worker processes. A `client` (a Dask ``Client``, or any
    ``concurrent.futures`` executor) runs the reads instead, and `jobs` is then ignored.
    `group` is the group name of every file, or a function of its path giving the name.
    A file that fails is reported in ``failures`` of the result while the other files are
    still read; with `strict`, the first failure is raised as a `FileError` instead. When no
    file can be read, `RunError` is raised. `progress` shows a bar on stderr (default: when
    stderr is a terminal).

    Event classes and flow (`vetch.classes`): `classes` (an `EventClasses` or the path of
    its JSON file) runs "bulk" and "centrality" per class as well, in the same read; the
    analyses "flow" and "spectra" always run per class (one class "all" without `classes`),
    with the binning settings `flow` and `spectra`. Their results are the analysis "classes".
    """
    paths = [os.fspath(f) for f in files]
    if not paths:
        raise ValueError("No files to read")
    names = check_quantities(quantities)
    refs = _prepare_with_classes(
        analyses, names, classes, flow, spectra, distributed=client is not None or executor == "processes"
    )
    if executor not in ("threads", "processes"):
        raise ValueError(f"Unknown executor {executor!r}: use 'threads' or 'processes'")
    group_of = group if callable(group) else (lambda _path, name=group: name)

    reducer = _Reducer()
    failures: list[tuple[int, FileError]] = []
    done: list[int] = []
    with _Progress(paths, progress) as bar:
        for index, outcome in _outcomes(paths, names, refs, jobs, executor, client, strict):
            if isinstance(outcome, FileError):
                failures.append((index, outcome))
            else:
                done.append(index)
                reducer.add(group_of(paths[index]), outcome)
            bar.advance(index)
    if not done:
        raise RunError([f for _, f in sorted(failures, key=lambda item: item[0])])
    return RunResult(
        reducer.result(),
        files=[paths[i] for i in sorted(done)],
        failures=[f for _, f in sorted(failures, key=lambda item: item[0])],
    )


def read_file(
    path: str | os.PathLike[str],
    quantities: Sequence[str],
    analyses: Iterable[str | AnalysisRef] = DEFAULT_ANALYSES,
) -> dict[str, dict[str, Any]]:
    """Read one file with fresh analyses and return ``{analysis name: state}``."""
    refs = [AnalysisRef.parse(a) for a in analyses]
    _ensure_registered(refs)
    accessor = _vetch.DispatchingAccessor()
    created = [(ref.name, ref.create()) for ref in refs]
    for _, analysis in created:
        accessor.register_analysis(analysis)
    _vetch.BinaryReader(os.fspath(path), list(quantities), accessor).read()
    _native.end_of_input(accessor)
    return {name: analysis.to_state_dict() for name, analysis in created}


def finalize(results: dict[str, dict[str, dict[str, Any]]]) -> dict[str, dict[str, dict[str, Any]]]:
    """Finalize merged states in place with each analysis's own ``finalize``."""
    from .classes import CLASSES_NAME, finalize_classes

    names = dict.fromkeys(name for states in results.values() for name in states)
    for name in names:
        if name == CLASSES_NAME:
            for states in results.values():
                if CLASSES_NAME in states:
                    finalize_classes(states[CLASSES_NAME])
            continue
        results = _vetch.create_analysis(name).finalize(results)
    return results


def _prepare_with_classes(
    analyses: Iterable[str | AnalysisRef],
    quantities: Sequence[str],
    classes: EventClasses | str | os.PathLike[str] | None,
    flow: Mapping[str, float] | None,
    spectra: Mapping[str, float] | None,
    *,
    distributed: bool,
) -> tuple[AnalysisRef, ...]:
    """`prepare_analyses`, plus the analyses that run per event class as one more reference."""
    from .classes import classed_analyses

    given = [AnalysisRef.parse(a) for a in analyses]
    plain = [r.name for r in given if r.target is None]
    overall, classed = classed_analyses(plain, quantities, classes, flow=flow, spectra=spectra)
    kept = [r for r in given if r.target is not None or r.name in overall]
    refs = prepare_analyses(kept, quantities, distributed=distributed) if kept or classed is None else ()
    return refs if classed is None else (*refs, classed)


def prepare_analyses(
    analyses: Iterable[str | AnalysisRef], quantities: Sequence[str], *, distributed: bool = False
) -> tuple[AnalysisRef, ...]:
    """Parse and check the analyses before any file is read; register Python factories here.

    Raises ValueError for an unknown or unloadable analysis, a name given twice, a built-in
    analysis whose quantities are missing, or (when `distributed`) an analysis that exists
    only in this process's registry.
    """
    refs = tuple(AnalysisRef.parse(a) for a in analyses)
    if not refs:
        raise ValueError("No analyses given")
    seen: set[str] = set()
    for ref in refs:
        if ref.name in seen:
            raise ValueError(f"Analysis {ref.name!r} given twice")
        seen.add(ref.name)
    _ensure_registered(refs)
    known = set(_vetch.list_analyses())
    for ref in refs:
        if ref.target is not None:
            continue
        if ref.name not in known:
            raise ValueError(f"No such analysis: {ref.name}")
        if ref.name in REQUIRED_QUANTITIES:
            missing = [q for q in REQUIRED_QUANTITIES[ref.name] if q not in quantities]
            if missing:
                raise ValueError(
                    f"Analysis {ref.name!r} needs the quantities {', '.join(missing)}, "
                    "which the quantity list lacks"
                )
        elif distributed:
            raise ValueError(
                f"Analysis {ref.name!r} is registered in this process only; give it as "
                "package.module:factory to run it in worker processes"
            )
    return refs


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
            merge = getattr(factory, "merge_states", None)
            if callable(merge):
                register_merge(ref.name, merge)
            _registered[ref.name] = ref.target


def _read_task(path: str, quantities: list[str], refs: tuple[AnalysisRef, ...]) -> dict[str, Any]:
    """One file, as run on a worker; failures come back as a picklable `FileError`."""
    try:
        return read_file(path, quantities, refs)
    except Exception as exc:
        raise FileError.wrap(path, exc) from None


# --- scheduling -----------------------------------------------------------------------


def _outcomes(
    paths: list[str],
    quantities: list[str],
    refs: tuple[AnalysisRef, ...],
    jobs: int | None,
    executor: str,
    client: Any,
    strict: bool,
) -> Iterator[tuple[int, dict[str, Any] | FileError]]:
    """(index, states or FileError) per file, in the order the reads finish."""
    if client is not None:
        yield from _submitted(client, paths, quantities, refs, strict)
        return
    workers = max(1, min(jobs or os.cpu_count() or 1, len(paths)))
    if workers == 1 and executor == "threads":
        for index, path in enumerate(paths):
            try:
                yield index, _read_task(path, quantities, refs)
            except FileError as exc:
                if strict:
                    raise
                yield index, exc
        return
    pool: cf.Executor
    if executor == "processes":
        # Not fork: the caller may run threads, and a forked child would inherit their locks.
        pool = cf.ProcessPoolExecutor(workers, mp_context=multiprocessing.get_context("spawn"))
    else:
        pool = cf.ThreadPoolExecutor(workers, thread_name_prefix="vetch-read")
    with pool:
        try:
            yield from _submitted(pool, paths, quantities, refs, strict)
        except BaseException:
            pool.shutdown(wait=True, cancel_futures=True)
            raise


def _submitted(
    client: Any, paths: list[str], quantities: list[str], refs: tuple[AnalysisRef, ...], strict: bool
) -> Iterator[tuple[int, dict[str, Any] | FileError]]:
    is_dask = type(client).__module__.split(".")[0] == "distributed"
    options = {"pure": False} if is_dask else {}
    futures = {
        client.submit(_read_task, path, quantities, refs, **options): i for i, path in enumerate(paths)
    }
    try:
        for future in _as_completed(client, futures, is_dask):
            index = futures[future]
            try:
                states = future.result()
            except Exception as exc:
                error = FileError.wrap(paths[index], exc)
                if strict:
                    raise error from None
                yield index, error
            else:
                yield index, states
    finally:
        pending = [f for f in futures if not f.done()]
        if pending and is_dask:
            client.cancel(pending)
        for future in pending:
            future.cancel()


def _as_completed(client: Any, futures: Mapping[Any, int], is_dask: bool) -> Iterable[Any]:
    if is_dask:
        from distributed import as_completed

        return as_completed(list(futures))  # type: ignore[no-untyped-call]
    if isinstance(client, cf.Executor):
        return cf.as_completed(futures)
    return list(futures)  # anything else with submit: wait in submission order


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
    """A tqdm bar over bytes and files on stderr, or nothing."""

    def __init__(self, paths: list[str], enabled: bool | None) -> None:
        self._sizes = [_size(p) for p in paths]
        self._count = 0
        self._bar: Any = None
        if enabled is None:
            enabled = sys.stderr.isatty()
        if enabled:
            try:
                from tqdm import tqdm
            except ImportError:
                return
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
        self._count += 1
        if self._bar is not None:
            self._bar.update(self._sizes[index])
            self._bar.set_postfix_str(f"{self._count}/{len(self._sizes)} files")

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
