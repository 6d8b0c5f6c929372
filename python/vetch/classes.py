"""Event classes: centrality classes by impact parameter or by charged multiplicity.

A class definition is a list of edges in one event variable:

* ``impact_parameter``: the impact parameter of the event's end block, in fm; the most
  central class has the smallest b;
* ``charged_multiplicity``: the number of charged particles with ``eta_min <= eta <
  eta_max`` (default ``|eta| < 0.5``); the most central class has the most particles. Like
  forward and backward detectors, the window may lie on both sides: ``estimator_eta=(2.8,
  5.1)`` counts the particles with ``2.8 <= |eta| < 5.1`` (`EventClasses.both_sides`).

A window that overlaps what an analysis of the same run measures (flow's subevents and
reference window, the acceptance of fluctuations and spectra) biases that analysis: events
that happen to have many particles there are called central. `classed_analyses` warns
(`CalibrationWarning`) when it does.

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

from . import _native, pdg
from . import fluctuations as fluctuations_kind
from ._version import __version__
from .errors import FileError, UsageError
from .inputs import STDIN, open_input
from .merge import merge_states, register_merge
from .quantities import STANDARD_QUANTITIES
from .reading import ReadOptions, read_into
from .remote import is_url
from .results import COMPANION_OF, register_finalize
from .results import kind as result_kind
from .results.common import is_finalized
from .results.finalized import wrap
from .run import AnalysisRef
from .state_size import check_setting_values, check_state_size, state_needs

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
    #: Whether the multiplicity window is ``eta_min <= |eta| < eta_max``, on both sides.
    both_sides: bool = False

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
        if self.both_sides and not low >= 0:
            raise ValueError(
                f"event classes: a window on both sides ({_number(low)}<=|eta|<{_number(high)}) "
                "needs a lower edge of 0 or more"
            )

    @property
    def window_text(self) -> str:
        """The multiplicity window as messages write it: ``2.8<|eta|<5.1`` or ``-0.5<eta<0.5``."""
        return _window_text(self.eta_window, self.both_sides)

    @classmethod
    def from_edges(
        cls,
        variable: str,
        edges: Sequence[float],
        labels: Sequence[str] | None = None,
        *,
        eta_window: tuple[float, float] = DEFAULT_ETA_WINDOW,
        estimator_eta: tuple[float, float] | None = None,
    ) -> EventClasses:
        """Classes from edges given in the variable's unit (fm for b); `estimator_eta` is a
        multiplicity window on both sides (``low <= |eta| < high``) instead of `eta_window`."""
        eta_window, both_sides = _window(eta_window, estimator_eta)
        variable = variable_of(variable)
        edges = tuple(float(e) for e in edges)
        check_edges(edges)
        unit = " fm" if variable == IMPACT_PARAMETER else ""
        if labels is None:
            labels = [f"{_number(lo)}-{_number(hi)}{unit}" for lo, hi in itertools.pairwise(edges)]
        window = (float(eta_window[0]), float(eta_window[1]))
        return cls(variable, edges, tuple(labels), window, both_sides=both_sides)

    @classmethod
    def from_percentiles(
        cls,
        variable: str,
        values: Sequence[float] | np.ndarray,
        percentiles: Sequence[float] = DEFAULT_PERCENTILES,
        *,
        eta_window: tuple[float, float] = DEFAULT_ETA_WINDOW,
        estimator_eta: tuple[float, float] | None = None,
        provenance: Mapping[str, Any] | None = None,
    ) -> EventClasses:
        """Classes holding the given percentiles of the cross-section, 0 being most central.

        `values` are the variable's values of every event of the run. Percentile edges fall
        between events: each class then holds its share of the events, up to ties (several
        events with the value of an edge all go to the class above it).
        """
        eta_window, both_sides = _window(eta_window, estimator_eta)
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
            both_sides=both_sides,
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
            "both_sides": self.both_sides,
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
                bool(data.get("both_sides", False)),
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
        estimator_eta: tuple[float, float] | None = None,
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
        window = None if eta_window is None else (float(eta_window[0]), float(eta_window[1]))
        if window is not None and self.variable == CHARGED_MULTIPLICITY and window != self.eta_window:
            refuse("the pseudorapidity window", list(self.eta_window), list(window))
        if window is None and estimator_eta is not None:
            window = (float(estimator_eta[0]), float(estimator_eta[1]))
        if window is not None and self.variable == CHARGED_MULTIPLICITY:
            sides = estimator_eta is not None
            if sides != self.both_sides or window != self.eta_window:
                refuse("the window", self.window_text, _window_text(window, sides))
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


def _window_text(window: tuple[float, float], both_sides: bool) -> str:
    low, high = _number(window[0]), _number(window[1])
    return f"{low}<|eta|<{high}" if both_sides else f"{low}<eta<{high}"


def _window(
    eta_window: tuple[float, float], estimator_eta: tuple[float, float] | None
) -> tuple[tuple[float, float], bool]:
    """The multiplicity window and whether it lies on both sides, from the two keywords."""
    if estimator_eta is None:
        return (float(eta_window[0]), float(eta_window[1])), False
    if tuple(eta_window) != DEFAULT_ETA_WINDOW:
        raise ValueError(
            "event classes: give eta_window (one window) or estimator_eta (both sides), not both"
        )
    low, high = (float(x) for x in estimator_eta)
    return (low, high), True


# --- calibration --------------------------------------------------------------------------


def event_values(
    files: Iterable[str | os.PathLike[str]],
    quantities: Sequence[str],
    variable: str,
    *,
    eta_window: tuple[float, float] = DEFAULT_ETA_WINDOW,
    jobs: int | None = None,
    include_spectators: bool = False,
    estimator_eta: tuple[float, float] | None = None,
) -> tuple[np.ndarray, dict[str, Any]]:
    """Every event's value of the class variable over all files, and counts of what was seen.

    For b: the end blocks, found by seeking over the particle records. For the multiplicity:
    the charged particles in the window (`estimator_eta`: on both sides), counted in one
    native pass per file.
    """
    eta_window, both_sides = _window(eta_window, estimator_eta)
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
        if variable == IMPACT_PARAMETER:
            return _impact_parameters(path, quantities), 0
        analysis = _native.create_event_classes(
            CHARGED_MULTIPLICITY,
            [0.0, 2.0**53],
            ["all"],
            eta_window,
            [],
            record_values=True,
            include_spectators=include_spectators,
            both_sides=both_sides,
        )
        accessor = _vetch.DispatchingAccessor()
        accessor.register_analysis(analysis)
        # Read as every reading API reads: compressed files, standard input and URLs alike,
        # with the same checks and the same FileError for a file that cannot be read whole.
        read_into(path, list(quantities), accessor, ReadOptions(blocks="all"))
        _native.end_of_input(accessor)
        state = analysis.to_state_dict()
        return np.asarray(state["values"]), int(state["n_without_end_block"])

    workers = max(1, min(jobs or os.cpu_count() or 1, len(paths)))
    with cf.ThreadPoolExecutor(workers) as pool:
        parts = list(pool.map(one, paths))
    values = np.concatenate([p[0] for p in parts]) if parts else np.zeros(0)
    return values, {"events": int(values.size), "without_end_block": sum(p[1] for p in parts)}


def _impact_parameters(path: str, quantities: Sequence[str]) -> np.ndarray:
    """The impact parameters of a file's end blocks: a regular file's found by seeking over
    its records, a stream's (standard input, a compressed file, a URL) read through."""
    with open_input(path) as source:
        if source.size is None and not source.head:
            raise FileError(
                source.path, source.stream_error() or "empty input (0 bytes), not a particle file", 0
            )
        try:
            _, impact, _ = _native.scan_end_blocks(source.native_path, list(quantities))
        except RuntimeError as exc:
            # A stream whose decompression failed ends early: that failure is the reason.
            stream_error = source.stream_error() if source.size is None else None
            raise FileError(source.path, stream_error or _scan_failure(str(exc))) from None
        if source.size is None and (stream_error := source.stream_error()) is not None:
            raise FileError(source.path, stream_error)
    return np.asarray(impact)


def _scan_failure(native: str) -> str:
    """A failure of the end-block scan as a reason."""
    if native.startswith(("read_chunk: failed", "read_pod: failed")):
        return "the file ends inside its header or a block (cut short, or no particle file)"
    if native.startswith("overflow: "):
        return "a block gives a size beyond any file (corrupt file)"
    return native


def _provenance_size(path: str) -> int | None:
    """A regular file's size for the provenance; None for standard input and URLs."""
    try:
        return os.path.getsize(path) if path != STDIN and not is_url(path) else None
    except OSError:
        return None


def calibrate(
    files: Iterable[str | os.PathLike[str]],
    quantities: Sequence[str] = STANDARD_QUANTITIES,
    by: str = IMPACT_PARAMETER,
    percentiles: Sequence[float] = DEFAULT_PERCENTILES,
    *,
    eta_window: tuple[float, float] = DEFAULT_ETA_WINDOW,
    jobs: int | None = None,
    include_spectators: bool = False,
    estimator_eta: tuple[float, float] | None = None,
) -> EventClasses:
    """Class edges at `percentiles` of the run's own distribution of `by`, with provenance.

    `estimator_eta` = (low, high) counts the charged particles with ``low <= |eta| < high``,
    forward and backward, instead of those in `eta_window`.

    Percentile 0 and 100 are open ends: an event beyond the sample's extremes still falls into
    the first or last class. The percentiles are those of this sample: a `CalibrationWarning`
    says when a sample of impact parameters does not follow b db (not minimum bias).
    """
    variable = variable_of(by)
    check_percentiles(tuple(float(p) for p in percentiles))
    paths = [os.fspath(f) for f in files]
    values, counts = event_values(
        paths, quantities, variable, eta_window=eta_window, jobs=jobs,
        include_spectators=include_spectators, estimator_eta=estimator_eta,
    )  # fmt: skip
    if variable == IMPACT_PARAMETER:
        _warn_unless_minimum_bias(values)
    counts_per_bin, bin_edges = np.histogram(values, bins=50) if values.size else (np.zeros(0), np.zeros(1))
    provenance = {
        "files": [
            {"path": p if p == STDIN or is_url(p) else os.path.abspath(p), "size": _provenance_size(p)}
            for p in paths
        ],
        "quantities": list(quantities),
        "events": counts["events"],
        "events_without_end_block": counts["without_end_block"],
        "created": datetime.datetime.now(datetime.UTC).isoformat(timespec="seconds"),
        "vetch": __version__,
        "distribution": {"edges": bin_edges.tolist(), "counts": counts_per_bin.tolist()},
    }
    classes = EventClasses.from_percentiles(
        variable, values, percentiles, eta_window=eta_window, estimator_eta=estimator_eta,
        provenance=provenance,
    )  # fmt: skip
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
            both_sides=False if classes is None else classes.both_sides,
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
        check_setting_values(kind, settings)
    names = list(analyses)
    per_class = [n for n in names if n in PACKAGE_ANALYSES]
    overall = [n for n in names if n not in PACKAGE_ANALYSES]
    if isinstance(classes, str | os.PathLike):
        classes = EventClasses.load(classes)
    if classes is not None:
        per_class = [name for n in COMPANION_OF if n in overall for name in (n, COMPANION_OF[n])] + per_class
    if not per_class and classes is None:
        return overall, None
    for what, given in (("flow", flow), ("spectra", spectra), ("fluctuations", fluctuations)):
        check_setting_values(what, given or {})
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
        created = classed.create()  # bad settings fail here, before reading
    except ValueError as exc:
        raise UsageError(str(exc)) from None
    if classes is not None and classes.variable == CHARGED_MULTIPLICITY:
        _warn_on_overlap(classes, created.to_state_dict())
    check_settings(
        classed.analyses, 1 if classes is None else len(classes.labels), flow, spectra, fluctuations
    )
    return overall, classed


def check_settings(
    analyses: Iterable[str],
    classes: int,
    flow: Mapping[str, float] | None = None,
    spectra: Mapping[str, float] | None = None,
    fluctuations: Mapping[str, float] | None = None,
) -> None:
    """Refuse settings of the analyses per class that are no finite numbers, or that need more
    state than a worker may hold (`vetch.state_size`) with `classes` event classes."""
    given = {"flow": flow or {}, "spectra": spectra or {}, "fluctuations": fluctuations or {}}
    for what, settings in given.items():
        check_setting_values(what, settings)
    # Settings that are each in range may still together ask for more memory than a worker has;
    # counts that are no whole numbers are left to the native analyses to refuse.
    counted = {what: {k: v for k, v in s.items() if float(v).is_integer()} for what, s in given.items()}
    needs = state_needs(
        tuple(analyses), classes, counted["flow"], counted["spectra"], counted["fluctuations"]
    )
    check_state_size(needs)


#: The windows that each analysis measures, from the settings in its state's "meta", as
#: (low, high, in rapidity): a rapidity window is compared as the same window in
#: pseudorapidity, which it is for particles well above their mass.
_MEASURED_WINDOWS: dict[str, Any] = {
    "flow": lambda meta: [
        (-meta["measured"]["subevent_eta_max"], meta["measured"]["subevent_eta_max"], False),
        (*meta["eta_window"], False),
    ],
    "fluctuations": lambda meta: [(*meta["y_window"], True)],
    "spectra": lambda meta: [(*meta["y_window"], True)],
}


def _warn_on_overlap(classes: EventClasses, state: Mapping[str, Any]) -> None:
    """Warn when the multiplicity window shares particles with what an analysis measures."""
    low, high = classes.eta_window
    estimator = [(-high, -low), (low, high)] if classes.both_sides else [(low, high)]
    first: Mapping[str, Any] = next(iter(state["classes"].values()), {})
    for name, windows in _MEASURED_WINDOWS.items():
        if name not in first:
            continue
        measured = _union([(float(a), float(b)) for a, b, _ in windows(first[name]["meta"])])
        rapidity = any(y for _, _, y in windows(first[name]["meta"]))
        if any(min(b, d) > max(a, c) for a, b in estimator for c, d in measured):
            variable = "y" if rapidity else "eta"
            region = ", ".join(_interval_text(a, b, variable) for a, b in measured)
            warnings.warn(
                f"the centrality estimator's window {classes.window_text} overlaps the region "
                f"{name} measures ({region}): its classes bias the figures; choose a window outside it",
                CalibrationWarning,
                stacklevel=3,
            )


def _union(intervals: list[tuple[float, float]]) -> list[tuple[float, float]]:
    merged: list[tuple[float, float]] = []
    for a, b in sorted(intervals):
        if merged and a <= merged[-1][1]:
            merged[-1] = (merged[-1][0], max(merged[-1][1], b))
        else:
            merged.append((a, b))
    return merged


def _interval_text(low: float, high: float, variable: str) -> str:
    if low == -high:
        return f"|{variable}|<{_number(high)}"
    return f"{_number(low)}<{variable}<{_number(high)}"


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
        entries.update({name: wrap(name, s) for name, s in entries.items()})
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
            figures["measured_flow"] = {
                name: {**entry, "method": measured_method(name, flow["meta"])}
                for name, entry in flow.get("measured", {}).items()
                if isinstance(entry, Mapping)
            }
            figures["dv1/dy"] = {
                str(key): flow["species"][key]["dv1/dy"]
                for key in ("charged", 211, 2212)
                if key in flow["species"] and "dv1/dy" in flow["species"][key]
            }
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
        "methods": {
            "fluctuations": "cumulants C1 ... C6 and their ratios, corrected for the width of the class "
            "(cbwc: averaged over the values of the estimator multiplicity, weighted with their events); "
            "jackknife errors",
            "dv1/dy": "straight line through v1(y) around the reaction plane at midrapidity; the fit's error",
        },
        "classes": per_class,
    }


def measured_method(name: str, meta: Mapping[str, Any]) -> str:
    """How a figure of flow as measured is made, with the windows of this run."""
    measured = meta.get("measured", {})
    gap, reach = measured.get("gap"), measured.get("subevent_eta_max")
    middle, middle_gap = measured.get("middle_eta"), measured.get("middle_gap")
    subevents = (
        f"subevents {_number(gap / 2)}<=|eta|<{_number(reach)} on either side" if gap is not None else ""
    )
    if "{4,2-sub}" in name:
        return f"four-particle cumulant, two particles from each of two {subevents}; jackknife errors"
    if "{4,3-sub}" in name:
        outer = _number(middle + middle_gap) if middle is not None else "?"
        return (
            f"four-particle cumulant from three subevents, two particles from |eta|<{_number(middle)} and "
            f"one each from {outer}<=|eta|<{_number(reach)} on either side; jackknife errors"
        )
    if "{2,gap}" in name:
        return f"two-particle cumulant between {subevents} (|delta eta| > {_number(gap)}); jackknife errors"
    if "{SP}" in name:
        return f"scalar product with the Q-vector of the other of two {subevents}; jackknife errors"
    if "{EP}" in name:
        return (
            f"event plane of the other of two {subevents}, resolution from their correlation; "
            "jackknife errors"
        )
    if name.startswith("NSC"):
        return "normalised symmetric cumulant of the reference particles, without gap; jackknife errors"
    if name.endswith("{2}"):
        return "two-particle cumulant of the reference particles, without gap; jackknife errors"
    return "jackknife over the subsamples of events"


register_merge(CLASSES_NAME, merge_classes)
register_merge(fluctuations_kind.NAME, fluctuations_kind.merge)
register_finalize(CLASSES_NAME, _finalize_groups)
