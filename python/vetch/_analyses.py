"""The analyses of a run: references by name or module path, their checks before any file is
read, the companions that keep the event-by-event spread, and the registration of Python
analyses in every process (with their code pinned, `vetch._code`)."""

from __future__ import annotations

import dataclasses
import importlib
import os
import sys
import threading
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

import _vetch

from . import _native, columnar
from ._code import ModuleCode, ensure_loaded, locate
from .errors import UsageError
from .merge import merge_function, register_merge
from .quantities import ANALYSIS_FIELDS
from .results import COMPANION_OF, COMPANIONS

# --- the analyses the package knows by name -------------------------------------------------

#: Quantities that each analysis known by name reads: the native ones of `_vetch`, their
#: companions (which read what their owner reads), and those that run per event class.
FIELDS: dict[str, tuple[str, ...]] = {
    **ANALYSIS_FIELDS,
    **{companion: ANALYSIS_FIELDS[owner] for companion, owner in COMPANIONS.items()},
    "flow": ("p0", "px", "py", "pz", "pdg", "charge", "ncoll"),
    "spectra": ("p0", "px", "py", "pz", "pdg"),
    "fluctuations": ("p0", "px", "py", "pz", "pdg", "charge", "ncoll"),
}
#: Analyses of `_vetch`'s registry that run once over the events of every file.
BUILTIN_ANALYSES = tuple(ANALYSIS_FIELDS)
DEFAULT_ANALYSES = BUILTIN_ANALYSES
#: Analyses that run only per event class, inside the analysis "classes".
PACKAGE_ANALYSES = ("flow", "spectra", "fluctuations")
#: The analysis that holds the analyses run per class, and its results.
CLASSES_NAME = "classes"
#: Quantities that each analysis may read per class.
CLASSED_ANALYSES: dict[str, tuple[str, ...]] = {
    name: FIELDS[name] for name in (*BUILTIN_ANALYSES, *PACKAGE_ANALYSES, *COMPANIONS)
}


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
        if ref.name in FIELDS:
            missing = [q for q in FIELDS[ref.name] if q not in quantities]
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
    from ._known_names import unknown

    # The companions of "bulk" and "centrality" run by themselves: no one asks for them.
    names = sorted(n for n in known if n not in COMPANIONS)
    return unknown(f"No such analysis: {name}", name, names) + "; or give package.module:factory"


def _check_mergeable(name: str) -> None:
    """Refuse, before reading, a Python analysis whose histograms cannot be merged."""
    from ._hist_states import check_mergeable

    check_mergeable(name, lambda: _vetch.create_analysis(name), merge_function(name))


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


def _columnar_class(ref: AnalysisRef) -> Any:
    """The class of a columnar analysis, or None for any other analysis."""
    if ref.target is None:
        return None
    factory = ref.factory()
    return factory if columnar.is_columnar(factory) else None


def _find_modules_in_current_folder() -> None:
    """Let analysis modules in the current folder load, as under ``python -m vetch``."""
    here = os.getcwd()
    if here not in sys.path and "" not in sys.path:
        sys.path.append(here)
