"""The result kind "classes": merging the states of the analyses per event class, finalizing
them, and their summary per class."""

from __future__ import annotations

import json
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from .. import _pdg as pdg
from .. import fluctuations as fluctuations_kind
from .._analyses import CLASSES_NAME, PACKAGE_ANALYSES
from .._event_classes import PERCENTILES_OF_SAMPLE, _number
from ..merge import merge_states, register_merge
from . import kind as result_kind
from . import register_finalize
from .common import is_finalized
from .finalized import wrap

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
    from ..flow import finalize_flow
    from ..fluctuations import finalize_fluctuations
    from ..spectra import finalize_spectra
    from . import finalize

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
