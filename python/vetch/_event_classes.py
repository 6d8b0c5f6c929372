"""Event classes: their definition by edges in one event variable, checked, stored as JSON and
applied to a value. The user's module is `vetch.classes`, which says what they are."""

from __future__ import annotations

import itertools
import json
import math
import os
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

IMPACT_PARAMETER = "impact_parameter"
CHARGED_MULTIPLICITY = "charged_multiplicity"
VARIABLES = (IMPACT_PARAMETER, CHARGED_MULTIPLICITY)
_SHORT_NAMES = {"b": IMPACT_PARAMETER, "nch": CHARGED_MULTIPLICITY, "multiplicity": CHARGED_MULTIPLICITY}

DEFAULT_PERCENTILES: tuple[float, ...] = (0, 5, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100)
DEFAULT_ETA_WINDOW: tuple[float, float] = (-0.5, 0.5)

#: The quantities that classes by charged multiplicity read (pdg and ncoll tell spectators).
MULTIPLICITY_FIELDS = ("charge", "px", "py", "pz", "pdg", "ncoll")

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
        from ._display import event_classes_repr

        return event_classes_repr(self)

    def _repr_html_(self) -> str:
        from ._display import event_classes_html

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
