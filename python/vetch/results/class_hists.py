"""`hist` forms of the per-class results: flow, spectra, and "bulk"/"centrality" per class.

Every figure that has bins becomes a `hist.Hist` with Weight storage whose values are the
figure and whose variances are the squares of its standard errors, as the results give them
(the event-by-event spread, or the jackknife for Q-cumulants): a flow coefficient is no
count, so its variance cannot come from the bin contents, and the Weight storage carries the
error that was computed. A bin without a figure holds NaN in both.

`classes_to_hist` gives one histogram per figure with a leading ``class`` axis (a string
category, the class labels in order); `per_class_hists` the 1-D and 2-D histograms of each
class on their own, as the ROOT file holds them.

Names: flow ``v1/SPECIES`` (over y), ``v2/SPECIES``, ``v3/SPECIES``, ``v2{2}/SPECIES``,
``v2{4}/SPECIES`` and, for n = 2, 3, 4, ``vn{2,gap}/SPECIES``, ``vn{SP}/SPECIES``,
``vn{EP}/SPECIES`` (over pT); ``reference`` (the reference figures of every method, from v2{2}
to the subevent cumulants and NSC(m,n), over a ``figure`` category axis) and ``dv1/dy`` (over a
``species`` category axis); fluctuations ``cbwc/QUANTITY`` and ``pooled/QUANTITY`` (the
cumulants C1 ... C6 and their ratios over a ``figure`` axis); spectra
``invariant_yield/SPECIES``, ``mt_spectrum/SPECIES``, ``dN/dy/SPECIES``; SPECIES is "charged"
or the species key of `vetch._pdg.key`. A raw "spectra"
state gives its counts instead (``pt_counts/SPECIES`` and so on, with the variance of each
count from the event-by-event spread where the state keeps it); a raw "flow" state holds
sums, not figures, and gives the coefficients computed from them, as `vetch.finalize` would.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from typing import Any

import numpy as np

from .. import _pdg as pdg
from . import stats
from .common import is_finalized

#: Keys that every "classes" state has.
CLASSES_KEYS = frozenset({"meta", "classes", "n_events", "n_without_end_block", "n_out_of_range"})

_FLOW = {  # figure -> (edges key, axis name, axis label, histogram label)
    "v1": ("y_edges", "y", "rapidity $y$", "$v_1$ (reaction plane)"),
    "v2": ("pt_edges", "pt", "$p_T$ [GeV]", "$v_2$ (reaction plane)"),
    "v3": ("pt_edges", "pt", "$p_T$ [GeV]", "$v_3$ (reaction plane)"),
    "v2{2}": ("pt_edges", "pt", "$p_T$ [GeV]", "$v_2\\{2\\}$"),
    "v2{4}": ("pt_edges", "pt", "$p_T$ [GeV]", "$v_2\\{4\\}$"),
}
_SPECTRA = {
    "invariant_yield": ("pt_edges", "pt", "$p_T$ [GeV]", "$1/(2\\pi p_T)\\,d^2N/(dp_T\\,dy)$ [GeV$^{-2}$]"),
    "mt_spectrum": ("mt_edges", "mt", "$m_T - m_0$ [GeV]", "$1/m_T\\,dN/(dm_T\\,dy)$ [GeV$^{-2}$]"),
    "dN/dy": ("y_edges", "y", "rapidity $y$", "$dN/dy$ per event"),
}


def is_classes_state(state: object) -> bool:
    return isinstance(state, Mapping) and state.keys() >= CLASSES_KEYS


def species_key(key: int | str) -> str:
    """The name of a species in histogram names: "charged", else its particle name."""
    return key if isinstance(key, str) else pdg.key(int(key))


def variable_axis(edges: Any, name: str, label: str) -> Any:
    import hist

    return hist.axis.Variable(np.asarray(edges, dtype=float), name=name, label=label, underflow=False,
                              overflow=False)  # fmt: skip


def weighted(axes: list[Any], value: Any, error: Any, *, name: str, label: str, **metadata: Any) -> Any:
    """A Weight-storage histogram holding `value` with variance `error`²."""
    import hist

    h = hist.Hist(*axes, storage=hist.storage.Weight(), name=name, label=label, metadata=metadata)
    view = h.view()
    view.value = np.asarray(value, dtype=float)
    view.variance = np.square(np.asarray(error, dtype=float))
    return h


#: Flow as measured, over pT per species: figure -> histogram label.
_MEASURED_FLOW = {
    f"v{n}{{{method}}}": f"$v_{n}\\{{{text}\\}}$ ({what})"
    for n in (2, 3, 4)
    for method, text, what in (
        ("2,gap", "2,|\\Delta\\eta|>\\mathrm{gap}", "cumulant with a gap"),
        ("SP", "\\mathrm{SP}", "scalar product"),
        ("EP", "\\mathrm{EP}", "event plane"),
    )
}


def figure_axis(names: list[str], name: str = "figure", label: str = "figure") -> Any:
    import hist

    return hist.axis.StrCategory(names, name=name, label=label)


def flow_hists(state: Mapping[str, Any]) -> dict[str, Any]:
    """The coefficients of a finalized "flow" state."""
    meta = state["meta"]
    n_events = int(state["n_events"])
    found: dict[str, Any] = {}
    reference = reference_figures(state)
    if "reference" in state:
        found["reference"] = weighted(
            [figure_axis(list(reference))],
            [v for v, _ in reference.values()],
            [e for _, e in reference.values()],
            name="reference",
            label="reference flow of all charged particles, by method",
            analysis="flow", figure="reference", n_events=n_events, finalized=True,
        )  # fmt: skip
    nan = {"value": math.nan, "error": math.nan}
    slopes = {species_key(key): state["species"].get(key, {}).get("dv1/dy", nan) for key in SLOPE_SPECIES}
    if any("dv1/dy" in entry for entry in state["species"].values()):
        found["dv1/dy"] = weighted(
            [figure_axis(list(slopes), "species", "species")],
            [s["value"] for s in slopes.values()],
            [s["error"] for s in slopes.values()],
            name="dv1/dy",
            label=r"$dv_1/dy$ at midrapidity",
            analysis="flow", figure="dv1/dy", n_events=n_events, finalized=True,
        )  # fmt: skip
    for key, entry in state["species"].items():
        for figure, label in _MEASURED_FLOW.items():
            if figure not in entry.get("measured", {}):
                continue
            name = f"{figure}/{species_key(key)}"
            found[name] = weighted(
                [variable_axis(meta["pt_edges"], "pt", "$p_T$ [GeV]")],
                entry["measured"][figure]["value"],
                entry["measured"][figure]["error"],
                name=name,
                label=f"{label}, {_species_label(key)}",
                analysis="flow", figure=figure, species=key, n_events=n_events, finalized=True,
            )  # fmt: skip
        for figure, (edges, axis, axis_label, label) in _FLOW.items():
            if figure not in entry:
                continue
            name = f"{figure}/{species_key(key)}"
            found[name] = weighted(
                [variable_axis(meta[edges], axis, axis_label)],
                entry[figure]["value"],
                entry[figure]["error"],
                name=name,
                label=f"{label}, {_species_label(key)}",
                analysis="flow",
                figure=figure,
                species=key,
                n_events=int(state["n_events"]),
                finalized=True,
            )
    return found


#: The reference figures of flow, in the order of the ``figure`` axis of ``reference``: the
#: same in every class (NaN where a class does not measure one), so that classes line up.
REFERENCE_FIGURES = (
    "v2{2}", "v2{4}",
    *(f"v{n}{{{m}}}" for m in ("2,gap", "SP") for n in (2, 3, 4)),
    *(f"R{n}{{EP}}" for n in (2, 3, 4)),
    "v3{2}", "v4{2}", "NSC(3,2)", "NSC(4,2)",
    *(f"v{n}{{{m}}}" for m in ("4,2-sub", "4,3-sub") for n in (2, 3)),
)  # fmt: skip
#: The species of the ``species`` axis of ``dv1/dy``, the same in every class.
SLOPE_SPECIES: tuple[int | str, ...] = ("charged", 211, -211, 321, -321, 2212, -2212)


def reference_figures(state: Mapping[str, Any]) -> dict[str, tuple[float, float]]:
    """Every reference figure of a finalized "flow" state, (value, error), by name, in the
    order of `REFERENCE_FIGURES`; NaN for those the state lacks."""
    found: dict[str, tuple[float, float]] = {}
    reference = state.get("reference", {})
    measured = state.get("measured", {})
    for name in REFERENCE_FIGURES:
        if name in reference:
            found[name] = (float(reference[name]), float(reference[f"{name}_error"]))
        elif isinstance(measured.get(name), Mapping):
            found[name] = (float(measured[name]["value"]), float(measured[name]["error"]))
        else:
            found[name] = (math.nan, math.nan)
    return found


def fluctuations_hists(state: Mapping[str, Any]) -> dict[str, Any]:
    """The cumulants and ratios of a finalized "fluctuations" state, per quantity and method."""
    found: dict[str, Any] = {}
    for quantity, methods in state["quantities"].items():
        for method, figures in methods.items():
            name = f"{method}/{quantity}"
            what = "bin-width corrected" if method == "cbwc" else "pooled over the class"
            found[name] = weighted(
                [figure_axis(list(figures))],
                [f["value"] for f in figures.values()],
                [f["error"] for f in figures.values()],
                name=name,
                label=f"cumulants of the {quantity.replace('_', '-')} number ({what})",
                analysis="fluctuations", figure=method, quantity=quantity,
                n_events=int(state["n_events"]), finalized=True,
            )  # fmt: skip
    return found


#: Raw spectra counts -> the finalized figure whose axis they share.
_COUNTED = {"pt_counts": "invariant_yield", "mt_counts": "mt_spectrum", "y_counts": "dN/dy"}


def spectra_hists(state: Mapping[str, Any]) -> dict[str, Any]:
    """Per-event spectra of a finalized "spectra" state, or the counts of a raw one."""
    meta = state["meta"]
    n_events = int(state["n_events"])
    finalized = "slope_window" in state
    found: dict[str, Any] = {}
    for key, entry in state["species"].items():
        for figure, (edges, axis, axis_label, label) in _SPECTRA.items():
            counts = next(c for c, f in _COUNTED.items() if f == figure)
            if finalized and figure in entry:
                value, error = entry[figure]["value"], entry[figure]["error"]
            elif not finalized and counts in entry:
                value = np.asarray(entry[counts], dtype=float)
                error = np.sqrt(_count_variances(value, entry.get(f"{counts}_sq"), n_events))
                figure, label = counts, "particles"
            else:
                continue
            name = f"{figure}/{species_key(key)}"
            found[name] = weighted(
                [variable_axis(meta[edges], axis, axis_label)],
                value,
                error,
                name=name,
                label=f"{label}, {_species_label(key)}",
                analysis="spectra",
                figure=figure,
                species=key,
                n_events=n_events,
                finalized=finalized,
            )
    return found


def _count_variances(counts: np.ndarray, squares: Any, n_events: int) -> np.ndarray:
    """The variance of a count summed over events: from the spread when kept, else Poisson."""
    if squares is None or n_events < 2:
        return counts
    return stats.summed_variance(counts, squares, n_events)


def _species_label(key: int | str) -> str:
    return "all charged" if key == "charged" else pdg.label(int(key))


def per_class_hists(state: Mapping[str, Any]) -> dict[str, dict[str, dict[str, Any]]]:
    """``{class label: {analysis: {name: hist}}}`` of a "classes" state, raw or finalized."""
    from ..flow import finalize_flow
    from ..fluctuations import finalize_fluctuations
    from . import bulk, centrality

    kinds = {module.NAME: module for module in (bulk, centrality)}

    result: dict[str, dict[str, dict[str, Any]]] = {}
    for label, entries in state["classes"].items():
        converted: dict[str, dict[str, Any]] = {}
        for name, entry in entries.items():
            if not isinstance(entry, Mapping):
                continue
            if name == "flow":
                # A raw state holds sums, not coefficients: they are computed from them here.
                hists = flow_hists(entry if "methods" in entry else finalize_flow(dict(entry)))
            elif name == "spectra":
                hists = spectra_hists(entry)
            elif name == "fluctuations":
                finalized = entry if "quantities" in entry else finalize_fluctuations(entry)
                hists = fluctuations_hists(finalized)
            elif name in kinds and entry.keys() >= kinds[name].STATE_KEYS:
                hists = kinds[name].flat_hists(entry, entries)
            else:
                continue
            if hists:
                converted[name] = hists
        result[str(label)] = converted
    return result


def classes_to_hist(state: Mapping[str, Any]) -> dict[str, dict[str, Any]]:
    """``{analysis: {name: hist}}``: every histogram of every class with a leading ``class`` axis.

    A class without a histogram that others have (a species it never saw) holds zeros there.
    """
    import hist

    labels = [str(label) for label in state["meta"].get("labels", state["classes"])]
    per_class = per_class_hists(state)
    combined: dict[str, dict[str, Any]] = {}
    names = {
        (a, n): h for hists in per_class.values() for a, found in hists.items() for n, h in found.items()
    }
    for (analysis, name), example in names.items():
        classed = hist.Hist(
            hist.axis.StrCategory(labels, name="class", label="event class"),
            *example.axes,
            storage=hist.storage.Weight(),
            name=example.name,
            label=example.label,
            metadata={**(example.metadata or {}), "finalized": is_finalized(state) or
                      bool((example.metadata or {}).get("finalized"))},
        )  # fmt: skip
        view = classed.view()
        for i, label in enumerate(labels):
            h = per_class.get(label, {}).get(analysis, {}).get(name)
            if h is not None:
                view.value[i] = h.view().value
                view.variance[i] = h.view().variance
        combined.setdefault(analysis, {})[name] = classed
    return combined
