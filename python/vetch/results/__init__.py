"""Result kinds: everything the package knows about the states of one analysis, in one module.

A kind (`ResultKind`) gathers the merge rule, the summary with uncertainties, the conversion to
and from `hist` histograms and the plots of the states of one analysis name. The built-in
kinds are `bulk` and `centrality`; a new kind is one module that builds a `ResultKind` and a
line in `KINDS`. States of analyses without a kind are merged by the generic rule of
`vetch.merge`, summarised as they are and not plotted.

States stay plain dicts (they travel between processes and files); `finalize` marks the ones
it normalises with ``"finalized": True`` so that they are never normalised twice and never
merged as raw.
"""

from __future__ import annotations

import copy
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import _vetch

from .._hist_states import is_hist
from .._plots import Context
from . import bulk, centrality
from .class_hists import classes_to_hist, is_classes_state
from .common import FINALIZED, State, is_finalized
from .finalized import Finalized, wrap

__all__ = [
    "FINALIZED",
    "KINDS",
    "ResultKind",
    "finalize",
    "from_hist",
    "is_finalized",
    "kind",
    "register_finalize",
    "to_hist",
]


@dataclass(frozen=True)
class ResultKind:
    name: str
    merge: Callable[[Sequence[State]], dict[str, Any]]
    summarize: Callable[[State, Mapping[str, Any] | None], dict[str, Any]]
    #: `hist` histograms of a state; the group's other states give the variances where they
    #: keep the event-by-event spread.
    to_hist: Callable[[State, Mapping[str, Any] | None], dict[str, Any]]
    from_hist: Callable[..., dict[str, Any]]
    #: The plots of a state; the group's other states give the uncertainties where they keep
    #: the event-by-event spread.
    plot: Callable[[State, Path, Context, Mapping[str, Any] | None], list[Path]]
    #: Every histogram as a 1-D or 2-D `hist.Hist` by name (for files such as ROOT's).
    flat_hists: Callable[[State, Mapping[str, Any] | None], dict[str, Any]]
    #: Keys that tell a state of this kind from others when no analysis name is at hand.
    keys: frozenset[str]
    #: Names of the axes of the histogram that `from_hist` takes.
    axes: tuple[str, ...]


KINDS: dict[str, ResultKind] = {
    module.NAME: ResultKind(
        name=module.NAME,
        merge=module.merge,
        summarize=module.summarize,
        to_hist=module.to_hist,
        from_hist=module.from_hist,
        plot=module.plot,
        flat_hists=module.flat_hists,
        keys=module.STATE_KEYS,
        axes=module.AXES,
    )
    for module in (bulk, centrality)
}


def kind(name: str) -> ResultKind | None:
    """The kind of the states of the analysis `name`, if the package knows it."""
    return KINDS.get(name)


def kind_of_state(state: object) -> ResultKind | None:
    """The kind that a state's keys show, for a state given without its analysis name."""
    if isinstance(state, Mapping):
        for candidate in KINDS.values():
            if candidate.keys <= state.keys():
                return candidate
    return None


# --- finalize ---------------------------------------------------------------------------


def finalize(results: Mapping[str, Mapping[str, Any]]) -> Finalized:
    """Finalized copies of merged states, ``{group: {analysis: state}}``; `results` stays raw.

    Each analysis's own ``finalize`` normalises its entries (and only its entries) in a copy;
    every dict state it finalizes is marked ``"finalized": True``. States already marked are
    copied as they are, so finalizing twice changes nothing. The dicts returned show
    themselves in a line (`vetch.results.finalized`).
    """
    finished: dict[str, dict[str, Any]] = {
        group: copy.deepcopy(dict(entries)) for group, entries in results.items()
    }
    names = dict.fromkeys(name for entries in finished.values() for name in entries)
    for name in names:
        pending = {
            group: {name: entries[name]}
            for group, entries in finished.items()
            if name in entries and not is_finalized(entries[name])
        }
        if not pending:
            continue
        function = _FINALIZERS.get(name) or _vetch.create_analysis(name).finalize
        returned = function(pending)
        done = pending if returned is None else returned
        for group, entries in done.items():
            state = dict(entries)[name]
            if isinstance(state, dict) and _has_events(state):
                state[FINALIZED] = True
            finished[group][name] = state
    return Finalized(
        {group: {name: wrap(name, s) for name, s in entries.items()} for group, entries in finished.items()}
    )


FinalizeFunction = Callable[[dict[str, dict[str, Any]]], Any]
_FINALIZERS: dict[str, FinalizeFunction] = {}


def register_finalize(name: str, function: FinalizeFunction | None) -> None:
    """Finalize the states of `name` with `function` instead of the registered analysis's own.

    For analyses that live in Python only (columnar ones, for example): `function` takes
    ``{group: {name: state}}``, completes the states in place and returns None or that dict.
    None restores the registered analysis's ``finalize``.
    """
    if function is None:
        _FINALIZERS.pop(name, None)
    else:
        _FINALIZERS[name] = function


def _keep_sums(results: dict[str, dict[str, Any]]) -> None:
    """The event-by-event sums of "bulk_spread" and "centrality_spread" are final as they are:
    the summaries and plots of "bulk" and "centrality" take their uncertainties from them."""


#: Analyses that only serve the uncertainties of others, each with the analysis it serves: kept
#: in the results, left out of summaries.
COMPANIONS: dict[str, str] = {bulk.SPREAD: bulk.NAME, centrality.SPREAD: centrality.NAME}
#: The companion of each analysis that has one.
COMPANION_OF: dict[str, str] = {owner: companion for companion, owner in COMPANIONS.items()}

for _spread in COMPANIONS:
    register_finalize(_spread, _keep_sums)


def _has_events(state: Mapping[str, Any]) -> bool:
    # The built-in analyses leave a state without events as it is: nothing was normalised.
    return "n_events" not in state or bool(state["n_events"])


# --- hist -------------------------------------------------------------------------------


def to_hist(results_or_state: Any, name: str | None = None) -> Any:
    """`hist.Hist` objects of the histograms of the built-in analyses.

    Given one state (raw or finalized; its kind is found from `name` or its keys): a dict of
    histogram name to `hist.Hist`. Given ``{analysis: state}``: a dict per analysis; given
    ``{group: {analysis: state}}``: a dict per group of those. Analyses without histograms
    are left out. Raw states give counts, finalized ones the normalised values; the variances
    come from the event-by-event spread where the dict holds the companion states that keep
    it ("bulk_spread", "centrality_spread"), else from Poisson counts, and a finalized state's
    are scaled by the square of its normalisation.
    """
    found = kind(name) if name is not None else kind_of_state(results_or_state)
    if found is not None:
        return found.to_hist(results_or_state, None)
    if is_classes_state(results_or_state):
        return classes_to_hist(results_or_state)
    if not isinstance(results_or_state, Mapping):
        raise TypeError(f"to_hist takes a state or a dict of states, not {type(results_or_state).__name__}")
    converted: dict[str, Any] = {}
    for key, value in results_or_state.items():
        inner = kind(key) if isinstance(key, str) else None
        if inner is not None and kind_of_state(value) is inner:
            converted[key] = inner.to_hist(value, results_or_state)
        elif is_classes_state(value):
            converted[key] = classes_to_hist(value)
        elif isinstance(value, Mapping) and kind_of_state(value) is None:
            nested = to_hist(value)
            if nested:
                converted[key] = nested
        elif is_hist(value):
            converted[key] = value  # a Python analysis's own histogram
    return converted


def from_hist(h: Any, n_events: int | None = None) -> dict[str, Any]:
    """The raw state of a histogram made by `to_hist`; its kind is read from its axes."""
    axes = tuple(axis.name for axis in h.axes)
    for candidate in KINDS.values():
        if candidate.axes == axes:
            return candidate.from_hist(h, n_events=n_events)
    raise ValueError(f"no analysis makes a histogram with the axes {axes}")
