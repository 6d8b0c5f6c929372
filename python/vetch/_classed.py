"""The analyses that run per event class, in one read: what `vetch.run` creates for every file,
with every setting checked before any file is read."""

from __future__ import annotations

import os
import warnings
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import _vetch

from . import _native
from ._analyses import CLASSED_ANALYSES, CLASSES_NAME, PACKAGE_ANALYSES, AnalysisRef
from ._event_classes import (
    CHARGED_MULTIPLICITY,
    DEFAULT_ETA_WINDOW,
    MULTIPLICITY_FIELDS,
    EventClasses,
    _number,
)
from ._state_size import check_setting_values, check_state_size, state_needs
from .errors import CalibrationWarning, UsageError
from .results import COMPANION_OF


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
    state than a worker may hold (`vetch._state_size`) with `classes` event classes."""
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
