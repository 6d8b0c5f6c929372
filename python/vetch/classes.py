"""Event classes: centrality classes by impact parameter or by charged multiplicity.

A class definition is a list of edges in one event variable:

* ``impact_parameter``: the impact parameter of the event's end block, in fm; the most
  central class has the smallest b;
* ``charged_multiplicity``: the number of charged particles with ``eta_min <= eta <
  eta_max`` (default ``|eta| < 0.5``); the most central class has the most particles.

Edges come either straight from the user (`EventClasses.from_edges`) or from percentiles of
the cross-section, read off the run's own distribution by `calibrate`: a pass that reads only
what it needs (for b the end blocks, seeking over every particle record; for the
multiplicity the charged particles). A calibration is stored as JSON with its provenance
(`EventClasses.save`, `EventClasses.load`) and reused by `vetch.run(..., classes=...)` and
``vetch analyze --classes``. Applying it with other settings than it was made with (another
variable, window or percentiles) is refused, and the message says which setting differs.

Class i holds the values in [edge i, edge i + 1), the last class also its upper edge; the
ends of a calibration at percentiles 0 and 100 are open (an event beyond the extremes of the
calibration sample still falls into the first or last class), and its percentiles are those of
the calibration sample, which are percentiles of the cross-section only if that sample is
minimum bias (`calibrate` warns when a sample of b does not follow b db). The charged
multiplicity leaves out spectator nucleons (2212 and 2112 with ncoll 0) unless
``include_spectators`` is set; calibrations stored before that setting existed counted
them, and keep doing so. During
a run, an event's particles are held until its end block decides its class: see
`vetch._native.create_event_classes`. Events without an end block, and events outside the
edges, are counted in the state ("n_without_end_block", "n_out_of_range").
"""

from __future__ import annotations

import concurrent.futures as cf
import dataclasses
import datetime
import itertools
import json
import math
import os
import warnings
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

import _vetch

from . import __version__, _native, pdg
from . import fluctuations as fluctuations_kind
from .errors import UsageError
from .merge import merge_states, register_merge
from .results import COMPANION_OF, register_finalize
from .results import kind as result_kind
from .results.common import is_finalized
from .run import AnalysisRef

IMPACT_PARAMETER = "impact_parameter"
CHARGED_MULTIPLICITY = "charged_multiplicity"
VARIABLES = (IMPACT_PARAMETER, CHARGED_MULTIPLICITY)
_SHORT_NAMES = {"b": IMPACT_PARAMETER, "nch": CHARGED_MULTIPLICITY, "multiplicity": CHARGED_MULTIPLICITY}

DEFAULT_PERCENTILES: tuple[float, ...] = (0, 5, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100)
DEFAULT_ETA_WINDOW: tuple[float, float] = (-0.5, 0.5)

#: Analyses that run per class, and the quantities each one reads.
CLASSED_ANALYSES: dict[str, tuple[str, ...]] = {
    "bulk": ("p0", "pz", "px", "py", "pdg"),
    "centrality": ("pdg", "px", "py", "pz", "ncoll", "charge"),
    "flow": ("p0", "px", "py", "pz", "pdg", "charge", "ncoll"),
    "spectra": ("p0", "px", "py", "pz", "pdg"),
    "fluctuations": ("p0", "px", "py", "pz", "pdg", "charge", "ncoll"),
    "bulk_spread": ("p0", "pz", "px", "py", "pdg"),
    "centrality_spread": ("pdg", "px", "py", "pz", "ncoll", "charge"),
}
#: Analyses that exist only per class (not in the `_vetch` registry).
PACKAGE_ANALYSES = ("flow", "spectra", "fluctuations")
#: The quantities that classes by charged multiplicity read (pdg and ncoll tell spectators).
MULTIPLICITY_FIELDS = ("charge", "px", "py", "pz", "pdg", "ncoll")

CLASSES_NAME = "classes"

#: What the labels of calibrated classes measure.
PERCENTILES_OF_SAMPLE = (
    "percentiles of the calibration sample (its events ordered from most to least central); "
    "they are percentiles of the cross-section only if that sample is minimum bias"
)
_FORMAT = "vetch-event-classes"


def variable_of(text: str) -> str:
    """The class variable for its name or short name (b, nch)."""
    variable = _SHORT_NAMES.get(text, text)
    if variable not in VARIABLES:
        raise ValueError(
            f"Unknown class variable {text!r}: use impact_parameter (b) or charged_multiplicity (nch)"
        )
    return variable


@dataclass(frozen=True)
class EventClasses:
    """Class edges in one variable, rising, with a label per class."""

    variable: str
    edges: tuple[float, ...]
    labels: tuple[str, ...]
    eta_window: tuple[float, float] = DEFAULT_ETA_WINDOW
    percentiles: tuple[float, ...] | None = None
    provenance: Mapping[str, Any] = field(default_factory=dict, compare=False)
    #: Whether spectator nucleons (2212 and 2112 with ncoll 0) count in the charged
    #: multiplicity; they sit at beam rapidity and say nothing of the overlap.
    include_spectators: bool = False

    def __post_init__(self) -> None:
        variable_of(self.variable)
        check_edges(self.edges)
        if len(self.labels) != len(self.edges) - 1:
            raise ValueError(f"event classes: {len(self.edges) - 1} classes but {len(self.labels)} labels")
        if len(set(self.labels)) != len(self.labels):
            raise ValueError("event classes: labels must differ from each other")
        low, high = self.eta_window
        if not high > low:
            raise ValueError(f"event classes: the pseudorapidity window {low}..{high} is empty")

    @classmethod
    def from_edges(
        cls,
        variable: str,
        edges: Sequence[float],
        labels: Sequence[str] | None = None,
        *,
        eta_window: tuple[float, float] = DEFAULT_ETA_WINDOW,
    ) -> EventClasses:
        """Classes from edges given in the variable's unit (fm for b)."""
        variable = variable_of(variable)
        edges = tuple(float(e) for e in edges)
        check_edges(edges)
        unit = " fm" if variable == IMPACT_PARAMETER else ""
        if labels is None:
            labels = [f"{_number(lo)}-{_number(hi)}{unit}" for lo, hi in itertools.pairwise(edges)]
        return cls(variable, edges, tuple(labels), tuple(eta_window))  # type: ignore[arg-type]

    @classmethod
    def from_percentiles(
        cls,
        variable: str,
        values: Sequence[float] | np.ndarray,
        percentiles: Sequence[float] = DEFAULT_PERCENTILES,
        *,
        eta_window: tuple[float, float] = DEFAULT_ETA_WINDOW,
        provenance: Mapping[str, Any] | None = None,
    ) -> EventClasses:
        """Classes holding the given percentiles of the cross-section, 0 being most central.

        `values` are the variable's values of every event of the run. Percentile edges fall
        between events: each class then holds its share of the events, up to ties (several
        events with the value of an edge all go to the class above it).
        """
        variable = variable_of(variable)
        percentiles = tuple(float(p) for p in percentiles)
        check_percentiles(percentiles)
        data = np.asarray(values, dtype=float)
        if data.size == 0:
            raise ValueError("event classes: no events to take percentiles of")
        if variable == IMPACT_PARAMETER:
            edges = np.percentile(data, percentiles)
            labels = [f"{_number(lo)}-{_number(hi)}%" for lo, hi in itertools.pairwise(percentiles)]
        else:
            # Most central = most particles: percentile p of the cross-section is the
            # (100 - p)th percentile of the multiplicity.
            edges = np.percentile(data, [100.0 - p for p in reversed(percentiles)])
            rising = list(reversed(percentiles))
            labels = [f"{_number(lo)}-{_number(hi)}%" for hi, lo in itertools.pairwise(rising)]
        for i in range(1, len(edges)):
            if not edges[i] > edges[i - 1]:
                raise ValueError(
                    f"event classes: the classes {labels[i - 1]} and {labels[i]} meet at the same "
                    f"{variable.replace('_', ' ')} ({_number(float(edges[i]))}): too few events "
                    "or too many ties for classes this fine"
                )
        return cls(
            variable,
            tuple(float(e) for e in edges),
            tuple(labels),
            tuple(eta_window),  # type: ignore[arg-type]
            percentiles,
            dict(provenance or {}),
        )

    @property
    def open_ends(self) -> tuple[bool, bool]:
        """Whether values below the first edge and above the last still fall into the first
        and last class: so where an edge is percentile 0 or 100 of a calibration, the most
        extreme value of its sample rather than a limit of the variable."""
        if self.percentiles is None:
            return (False, False)
        first, last = self.percentiles[0] == 0.0, self.percentiles[-1] == 100.0
        # Most central is the smallest b but the largest multiplicity.
        return (first, last) if self.variable == IMPACT_PARAMETER else (last, first)

    @property
    def describes(self) -> str:
        """What the labels measure, as the JSON and summaries say it."""
        if self.percentiles is None:
            return f"edges in {self.variable.replace('_', ' ')} given by the user"
        return PERCENTILES_OF_SAMPLE

    def __repr__(self) -> str:
        from .display import event_classes_repr

        return event_classes_repr(self)

    def _repr_html_(self) -> str:
        from .display import event_classes_html

        return event_classes_html(self)

    # --- storing ---------------------------------------------------------------------------

    def to_json(self) -> dict[str, Any]:
        return {
            "format": _FORMAT,
            "version": 1,
            "variable": self.variable,
            "edges": list(self.edges),
            "labels": list(self.labels),
            "eta_window": list(self.eta_window),
            "percentiles": None if self.percentiles is None else list(self.percentiles),
            "labels_describe": self.describes,
            "include_spectators": self.include_spectators,
            "provenance": dict(self.provenance),
        }

    @classmethod
    def from_json(cls, data: Mapping[str, Any], source: str = "event classes") -> EventClasses:
        if not isinstance(data, Mapping) or data.get("format") != _FORMAT:
            raise ValueError(f"{source}: not an event-class file (written by 'vetch calibrate')")
        try:
            percentiles = data.get("percentiles")
            return cls(
                str(data["variable"]),
                tuple(float(e) for e in data["edges"]),
                tuple(str(label) for label in data["labels"]),
                (float(data["eta_window"][0]), float(data["eta_window"][1])),
                None if percentiles is None else tuple(float(p) for p in percentiles),
                dict(data.get("provenance") or {}),
                # Files written before spectators were told apart counted them.
                bool(data.get("include_spectators", True)),
            )
        except (KeyError, TypeError, IndexError) as exc:
            raise ValueError(f"{source}: incomplete event-class file ({exc!r})") from None
        except ValueError as exc:
            raise ValueError(f"{source}: {exc}") from None

    def save(self, path: str | os.PathLike[str]) -> None:
        Path(path).write_text(json.dumps(self.to_json(), indent=2) + "\n")

    @classmethod
    def load(cls, path: str | os.PathLike[str]) -> EventClasses:
        try:
            data = json.loads(Path(path).read_text())
        except json.JSONDecodeError as exc:
            raise ValueError(f"{os.fspath(path)}: not JSON ({exc})") from None
        return cls.from_json(data, os.fspath(path))

    # --- applying --------------------------------------------------------------------------

    def require(
        self,
        *,
        variable: str | None = None,
        percentiles: Sequence[float] | None = None,
        eta_window: tuple[float, float] | None = None,
        quantities: Sequence[str] | None = None,
        source: str = "event classes",
    ) -> None:
        """Refuse a calibration made with other settings than those asked for now."""
        made = self.provenance

        def refuse(what: str, then: Any, now: Any) -> None:
            raise ValueError(
                f"{source}: calibrated with {what} {then}, but {now} is asked; calibrate again "
                "with the settings of this run"
            )

        if variable is not None and variable_of(variable) != self.variable:
            refuse("the variable", self.variable, variable_of(variable))
        asked = None if percentiles is None else tuple(float(p) for p in percentiles)
        if asked is not None and self.percentiles is not None and asked != self.percentiles:
            refuse("the percentiles", list(self.percentiles), list(asked))
        window = None if eta_window is None else tuple(float(x) for x in eta_window)
        if window is not None and self.variable == CHARGED_MULTIPLICITY and window != self.eta_window:
            refuse("the pseudorapidity window", list(self.eta_window), list(window))
        if quantities is not None and made.get("quantities") not in (None, list(quantities)):
            refuse("the quantity list", ",".join(made["quantities"]), ",".join(quantities))


def check_edges(edges: Sequence[float]) -> None:
    """Edges must be at least two, finite and strictly rising (no empty or overlapping class)."""
    if len(edges) < 2:
        raise ValueError("event classes: at least two edges are needed (one class)")
    for i, edge in enumerate(edges):
        if not math.isfinite(edge):
            raise ValueError(f"event classes: edge {i} ({edge}) is not finite")
        if i and not edge > edges[i - 1]:
            raise ValueError(
                f"event classes: edges must rise strictly, but edge {i} ({_number(edge)}) is not "
                f"above edge {i - 1} ({_number(edges[i - 1])})"
            )


def check_percentiles(percentiles: Sequence[float]) -> None:
    """Percentiles must rise strictly within 0 to 100."""
    if len(percentiles) < 2:
        raise ValueError("event classes: at least two percentiles are needed (one class)")
    for i, p in enumerate(percentiles):
        if not 0.0 <= p <= 100.0:
            raise ValueError(f"event classes: percentile {_number(p)} is outside 0 to 100")
        if i and not p > percentiles[i - 1]:
            raise ValueError(
                f"event classes: percentiles must rise strictly, but {_number(p)} follows "
                f"{_number(percentiles[i - 1])}"
            )


def _number(value: float) -> str:
    return f"{value:g}"


# --- calibration --------------------------------------------------------------------------


def event_values(
    files: Iterable[str | os.PathLike[str]],
    quantities: Sequence[str],
    variable: str,
    *,
    eta_window: tuple[float, float] = DEFAULT_ETA_WINDOW,
    jobs: int | None = None,
    include_spectators: bool = False,
) -> tuple[np.ndarray, dict[str, Any]]:
    """Every event's value of the class variable over all files, and counts of what was seen.

    For b: the end blocks, found by seeking over the particle records. For the multiplicity:
    the charged particles in the window, counted in one native pass per file.
    """
    variable = variable_of(variable)
    paths = [os.fspath(f) for f in files]
    if not paths:
        raise ValueError("No files to read")
    if variable == CHARGED_MULTIPLICITY:
        missing = [q for q in MULTIPLICITY_FIELDS if q not in quantities]
        if missing:
            raise ValueError(
                f"classes by charged multiplicity need the quantities {', '.join(missing)}, "
                "which the quantity list lacks"
            )

    def one(path: str) -> tuple[np.ndarray, int]:
        try:
            if variable == IMPACT_PARAMETER:
                _, impact, _ = _native.scan_end_blocks(path, list(quantities))
                return impact, 0
            analysis = _native.create_event_classes(
                CHARGED_MULTIPLICITY,
                [0.0, 2.0**53],
                ["all"],
                eta_window,
                [],
                record_values=True,
                include_spectators=include_spectators,
            )
            accessor = _vetch.DispatchingAccessor()
            accessor.register_analysis(analysis)
            _vetch.BinaryReader(path, list(quantities), accessor).read()
            _native.end_of_input(accessor)
            state = analysis.to_state_dict()
            return np.asarray(state["values"]), int(state["n_without_end_block"])
        except RuntimeError as exc:
            raise RuntimeError(f"{path}: {exc}") from None

    workers = max(1, min(jobs or os.cpu_count() or 1, len(paths)))
    with cf.ThreadPoolExecutor(workers) as pool:
        parts = list(pool.map(one, paths))
    values = np.concatenate([p[0] for p in parts]) if parts else np.zeros(0)
    return values, {"events": int(values.size), "without_end_block": sum(p[1] for p in parts)}


def calibrate(
    files: Iterable[str | os.PathLike[str]],
    quantities: Sequence[str],
    by: str = IMPACT_PARAMETER,
    percentiles: Sequence[float] = DEFAULT_PERCENTILES,
    *,
    eta_window: tuple[float, float] = DEFAULT_ETA_WINDOW,
    jobs: int | None = None,
    include_spectators: bool = False,
) -> EventClasses:
    """Class edges at `percentiles` of the run's own distribution of `by`, with provenance.

    Percentile 0 and 100 are open ends: an event beyond the sample's extremes still falls into
    the first or last class. The percentiles are those of this sample: a `CalibrationWarning`
    says when a sample of impact parameters does not follow b db (not minimum bias).
    """
    variable = variable_of(by)
    check_percentiles(tuple(float(p) for p in percentiles))
    paths = [os.fspath(f) for f in files]
    values, counts = event_values(
        paths, quantities, variable, eta_window=eta_window, jobs=jobs, include_spectators=include_spectators
    )
    if variable == IMPACT_PARAMETER:
        _warn_unless_minimum_bias(values)
    counts_per_bin, bin_edges = np.histogram(values, bins=50) if values.size else (np.zeros(0), np.zeros(1))
    provenance = {
        "files": [{"path": os.path.abspath(p), "size": os.path.getsize(p)} for p in paths],
        "quantities": list(quantities),
        "events": counts["events"],
        "events_without_end_block": counts["without_end_block"],
        "created": datetime.datetime.now(datetime.UTC).isoformat(timespec="seconds"),
        "vetch": __version__,
        "distribution": {"edges": bin_edges.tolist(), "counts": counts_per_bin.tolist()},
    }
    classes = EventClasses.from_percentiles(
        variable, values, percentiles, eta_window=eta_window, provenance=provenance
    )
    return dataclasses.replace(classes, include_spectators=include_spectators)


class CalibrationWarning(UserWarning):
    """A calibration sample whose percentiles may not be those of the cross-section."""


#: Kolmogorov-Smirnov distance beyond which b does not follow b db: the 0.1 % level, c(a)/sqrt(n).
_KS_LEVEL = 1.95


def _warn_unless_minimum_bias(impact: np.ndarray) -> None:
    """Warn when impact parameters do not follow b db from 0 to their largest value."""
    b = np.sort(np.asarray(impact, dtype=float))
    b = b[np.isfinite(b)]
    if b.size < 20 or not b[-1] > 0:
        return
    expected = (b / b[-1]) ** 2  # the cumulative distribution of b db on [0, b_max]
    n = b.size
    distance = max(
        float(np.max(np.arange(1, n + 1) / n - expected)), float(np.max(expected - np.arange(n) / n))
    )
    if distance * math.sqrt(n) > _KS_LEVEL:
        warnings.warn(
            f"the impact parameters of the calibration sample ({n} events, b = {b[0]:.3g} to "
            f"{b[-1]:.3g} fm) do not follow b db from 0 to {b[-1]:.3g} fm: the sample does not look "
            "minimum bias, and its percentiles are not those of the cross-section",
            CalibrationWarning,
            stacklevel=3,
        )


# --- running per class --------------------------------------------------------------------


@dataclass(frozen=True)
class ClassedAnalyses(AnalysisRef):
    """The analyses to run per class in one read: what `vetch.run` creates for every file.

    Without `classes`, one class "all" takes every event (flow and spectra still see whole
    events). `flow` and `spectra` are their settings as (name, value) pairs (see
    `vetch.flow` and `vetch.spectra`); the binning becomes part of the state.
    """

    name: str = CLASSES_NAME
    analyses: tuple[str, ...] = ()
    classes: EventClasses | None = None
    flow: tuple[tuple[str, float], ...] = ()
    spectra: tuple[tuple[str, float], ...] = ()
    fluctuations: tuple[tuple[str, float], ...] = ()

    def quantities(self) -> tuple[str, ...]:
        needed = [q for a in self.analyses for q in CLASSED_ANALYSES[a]]
        if self.classes is not None and self.classes.variable == CHARGED_MULTIPLICITY:
            needed += MULTIPLICITY_FIELDS
        return tuple(dict.fromkeys(needed))

    def accumulates(self) -> bool:
        return True  # native; events close at the end of every file

    def create(self) -> _vetch.Analysis:
        classes = self.classes
        return _native.create_event_classes(
            "none" if classes is None else classes.variable,
            [] if classes is None else list(classes.edges),
            ["all"] if classes is None else list(classes.labels),
            DEFAULT_ETA_WINDOW if classes is None else classes.eta_window,
            list(self.analyses),
            dict(self.flow),
            dict(self.spectra),
            open_ends=(False, False) if classes is None else classes.open_ends,
            include_spectators=False if classes is None else classes.include_spectators,
            fluctuations=dict(self.fluctuations),
        )


def classed_analyses(
    analyses: Iterable[str],
    quantities: Sequence[str],
    classes: EventClasses | str | os.PathLike[str] | None = None,
    *,
    flow: Mapping[str, float] | None = None,
    spectra: Mapping[str, float] | None = None,
    fluctuations: Mapping[str, float] | None = None,
) -> tuple[list[str], ClassedAnalyses | None]:
    """Split `analyses` into those run once over all events and one `ClassedAnalyses`.

    With `classes`, "bulk" and "centrality" run per class as well (besides once over all
    events); "flow" and "spectra" always run inside it. Every setting is checked here, before
    any file is read.
    """
    for kind, settings in (("flow", flow), ("spectra", spectra), ("fluctuations", fluctuations)):
        _check_settings(kind, settings)
    names = list(analyses)
    per_class = [n for n in names if n in PACKAGE_ANALYSES]
    overall = [n for n in names if n not in PACKAGE_ANALYSES]
    if isinstance(classes, str | os.PathLike):
        classes = EventClasses.load(classes)
    if classes is not None:
        per_class = [name for n in COMPANION_OF if n in overall for name in (n, COMPANION_OF[n])] + per_class
    if not per_class and classes is None:
        return overall, None
    classed = ClassedAnalyses(
        analyses=tuple(dict.fromkeys(per_class)),
        classes=classes,
        flow=tuple(sorted((flow or {}).items())),
        spectra=tuple(sorted((spectra or {}).items())),
        fluctuations=tuple(sorted((fluctuations or {}).items())),
    )
    missing = [q for q in classed.quantities() if q not in quantities]
    if missing:
        raise ValueError(
            f"Analysis {CLASSES_NAME!r} ({', '.join(classed.analyses) or 'classes only'}) needs the "
            f"quantities {', '.join(missing)}, which the quantity list lacks"
        )
    try:
        classed.create()  # bad settings fail here, before reading
    except UsageError:
        raise
    except ValueError as exc:
        raise UsageError(str(exc)) from None
    return overall, classed


def _check_settings(kind: str, settings: Mapping[str, float] | None) -> None:
    """Refuse settings that are no mapping of names to numbers (the analyses check the rest)."""
    if settings is None:
        return
    if not isinstance(settings, Mapping):
        raise UsageError(
            f"{kind}: the settings are {type(settings).__name__}, not a mapping of names to numbers"
        )
    for name, value in settings.items():
        if not isinstance(name, str):
            raise UsageError(f"{kind}: the setting name {name!r} is no text")
        if not isinstance(value, int | float | np.integer | np.floating):
            raise UsageError(f"{kind}: the setting {name} is {value!r}, not a number")


# --- merging and finalizing ---------------------------------------------------------------

_COUNTS = ("n_events", "n_without_end_block", "n_out_of_range")


def merge_classes(states: Sequence[Mapping[str, Any]]) -> dict[str, Any]:
    """Merge "classes" states: same definition and binning; counts add; per class and analysis
    the analysis's own merge; recorded values are joined."""
    states = list(states)
    for i, state in enumerate(states):
        for key in ("meta", "classes", *_COUNTS):
            if key not in state:
                raise ValueError(f"classes: state {i} lacks {key!r}")
        if is_finalized(state):
            raise ValueError(f"classes: state {i} is finalized; merge the raw states")
    reference = states[0]["meta"]
    for i, state in enumerate(states[1:], start=1):
        if state["meta"] != reference:
            differing = [k for k in reference if reference[k] != state["meta"].get(k)]
            raise ValueError(
                f"classes: cannot merge states with different class definitions "
                f"({', '.join(differing)} differs between states 0 and {i})"
            )
    merged: dict[str, Any] = {"meta": json.loads(json.dumps(reference))}
    for key in _COUNTS:
        merged[key] = sum(int(s[key]) for s in states)
    merged["classes"] = {
        label: {
            name: merge_states(name, [s["classes"][label][name] for s in states])
            for name in states[0]["classes"][label]
        }
        for label in states[0]["classes"]
    }
    if any("values" in s for s in states):
        merged["values"] = np.concatenate([np.asarray(s.get("values", [])) for s in states])
    return merged


def finalize_classes(state: dict[str, Any]) -> dict[str, Any]:
    """Finalize every analysis of every class, in place; returns `state`.

    The classes form a results dict of their own, ``{label: {analysis: state}}``: "bulk" and
    "centrality" are finalized as everywhere else, "flow" by `vetch.flow.finalize_flow` and
    "spectra" by `vetch.spectra.finalize_spectra`.
    """
    from .flow import finalize_flow
    from .fluctuations import finalize_fluctuations
    from .results import finalize
    from .spectra import finalize_spectra

    per_class = state["classes"]
    builtin = {
        label: {name: s for name, s in entries.items() if name not in PACKAGE_ANALYSES}
        for label, entries in per_class.items()
    }
    done = finalize(builtin)
    for label, entries in per_class.items():
        entries.update(done[label])
        if "flow" in entries:
            entries["flow"] = finalize_flow(entries["flow"])
        if "spectra" in entries:
            entries["spectra"] = finalize_spectra(entries["spectra"])
        if "fluctuations" in entries:
            entries["fluctuations"] = finalize_fluctuations(entries["fluctuations"])
    return state


def _finalize_groups(results: dict[str, dict[str, Any]]) -> None:
    for entries in results.values():
        finalize_classes(entries[CLASSES_NAME])


def summarize_classes(state: Mapping[str, Any]) -> dict[str, Any]:
    """Key figures of a finalized "classes" state, per class."""
    per_class: dict[str, Any] = {}
    for label, entries in state["classes"].items():
        figures: dict[str, Any] = {}
        for name in ("centrality", "bulk"):
            found = result_kind(name)
            entry = entries.get(name)
            if found is not None and isinstance(entry, Mapping) and found.keys <= entry.keys():
                figures["n_events"] = entry["n_events"]
                figures[name] = found.summarize(entry, entries)
        flow = entries.get("flow")
        if isinstance(flow, Mapping) and "reference" in flow:
            figures["n_events"] = flow["n_events"]
            figures["reference_flow"] = dict(flow["reference"])
        fluctuations = entries.get("fluctuations")
        if isinstance(fluctuations, Mapping) and "quantities" in fluctuations:
            figures["n_events"] = fluctuations["n_events"]
            figures["fluctuations"] = {
                name: entry["cbwc"] for name, entry in fluctuations["quantities"].items()
            }
        spectra = entries.get("spectra")
        if isinstance(spectra, Mapping) and "slope_window" in spectra:
            figures["n_events"] = spectra["n_events"]
            figures["species"] = {
                str(code): {"name": pdg.name(code)}
                | {
                    key: entry.get(key)
                    for key in ("mean_pt", "mean_pt_error", "inverse_slope", "inverse_slope_error")
                }
                for code, entry in spectra["species"].items()
                if code in (211, -211, 321, -321, 2212, -2212)
            }
        per_class[label] = figures
    meta = dict(state["meta"])
    if meta.get("labels") and all(str(label).endswith("%") for label in meta["labels"]):
        meta["labels_describe"] = PERCENTILES_OF_SAMPLE
    return {
        "meta": meta,
        **{key: state[key] for key in _COUNTS},
        "classes": per_class,
    }


register_merge(CLASSES_NAME, merge_classes)
register_merge(fluctuations_kind.NAME, fluctuations_kind.merge)
register_finalize(CLASSES_NAME, _finalize_groups)
