"""The checks of every state a results file holds, by kind: types, shapes, signs and binning,
so that what a file says is never taken before it is checked (`vetch._payload`)."""

from __future__ import annotations

import math
import re
from collections.abc import Callable
from typing import Any

import numpy as np

from .results.bulk import PT_SUMS

#: The analysis name of the states per event class.
CLASSES = "classes"
_CLASS_VARIABLES = ("impact_parameter", "charged_multiplicity")
_PDG = re.compile(r"-?[0-9]{1,10}")


class _Invalid(Exception):
    """A value that the schema refuses: where it is and why."""

    def __init__(self, where: str, problem: str) -> None:
        super().__init__(f"{where}: {problem}")


def check_state(name: str, state: Any, where: str) -> Any:
    """A raw state checked by the schema of its analysis, in the analysis's own types."""
    if isinstance(state, dict) and state.get("finalized") is True:
        raise _Invalid(where, "a finalized state where raw states belong")
    check = _KINDS.get(name)
    if check is not None:
        return check(state, where)
    # Other analyses have no schema here; an event count and exact pT sums are checked all
    # the same (the summary of "bulk" takes the sums from any analysis of its group).
    if isinstance(state, dict):
        if "n_events" in state:
            _count(state["n_events"], f"{where}['n_events']")
        state = dict(state)
        _pt_sums(state, where)
    return state


def _bulk(state: Any, where: str) -> dict[str, Any]:
    _object(state, where, ("n_events", "meta", "spectra"))
    _count(state["n_events"], f"{where}['n_events']")
    meta = _object(state["meta"], f"{where}['meta']", ("pt_edges", "y_edges"))
    for key in ("pt_edges", "y_edges"):
        _edges(meta[key], f"{where}['meta'][{key!r}]")
    spectra = {}
    for code, entry in _species(state["spectra"], f"{where}['spectra']").items():
        here = f"{where}['spectra'][{code}]"
        _object(entry, here, ("x_edges", "y_edges", "x_bins", "y_bins", "counts"))
        x_bins, y_bins = (_count(entry[k], f"{here}[{k!r}]") for k in ("x_bins", "y_bins"))
        for key, bins in (("x_edges", x_bins), ("y_edges", y_bins)):
            if len(_edges(entry[key], f"{here}[{key!r}]")) != bins + 1:
                raise _Invalid(f"{here}[{key!r}]", f"{len(entry[key])} edges for {bins} bins")
        counts = _array(entry["counts"], f"{here}['counts']", x_bins * y_bins, signed=False)
        spectra[code] = {**entry, "counts": counts.tolist()}
    _pt_sums(state, where)
    return {**state, "spectra": spectra}


def _centrality(state: Any, where: str) -> dict[str, Any]:
    keys = ("n_events", "n_spectators", "n_charged_total", "dNch_deta", "meta")
    _object(state, where, keys)
    for key in keys[:3]:
        _count(state[key], f"{where}[{key!r}]")
    meta = _object(state["meta"], f"{where}['meta']", ("eta_edges",))
    edges = _edges(meta["eta_edges"], f"{where}['meta']['eta_edges']")
    histogram = _object(state["dNch_deta"], f"{where}['dNch_deta']", ("counts",))
    counts = _array(histogram["counts"], f"{where}['dNch_deta']['counts']", len(edges) - 1, signed=False)
    _pt_sums(state, where)
    return {**state, "dNch_deta": {**histogram, "counts": counts}}


_FLOW_SUMS = ("events", "n", "nn", "ns", "s", "ss")


_FLOW_SIGNED = ("ns", "s")


_CUMULANTS = ("w2", "w2_d2", "w4", "w4_d4")


_REFERENCE = ("w2", "w2_c2", "w4", "w4_c4")


def _flow(state: Any, where: str) -> dict[str, Any]:
    _object(state, where, ("n_events", "meta", "reference", "species"))
    _count(state["n_events"], f"{where}['n_events']")
    meta = _object(state["meta"], f"{where}['meta']", ("pt_edges", "y_edges", "subsamples"))
    pt_bins = len(_edges(meta["pt_edges"], f"{where}['meta']['pt_edges']")) - 1
    y_bins = len(_edges(meta["y_edges"], f"{where}['meta']['y_edges']")) - 1
    subsamples = _count(meta["subsamples"], f"{where}['meta']['subsamples']")
    reference = _arrays(
        state["reference"], f"{where}['reference']", _REFERENCE, subsamples, ("w2_c2", "w4_c4")
    )
    species = {}
    for code, entry in _species(state["species"], f"{where}['species']", also=("charged",)).items():
        here = f"{where}['species'][{code!r}]"
        _object(entry, here, ("cumulants", "v1", "v2", "v3"))
        species[code] = {
            **entry,
            "cumulants": _arrays(
                entry["cumulants"],
                f"{here}['cumulants']",
                _CUMULANTS,
                subsamples * pt_bins,
                ("w2_d2", "w4_d4"),
            ),
            **{
                harmonic: _arrays(entry[harmonic], f"{here}[{harmonic!r}]", _FLOW_SUMS, bins, _FLOW_SIGNED)
                for harmonic, bins in (("v1", y_bins), ("v2", pt_bins), ("v3", pt_bins))
            },
        }
        if "measured" in entry:
            measured = entry["measured"]
            keys = ("w", "cumulant", *(("count", "sp", "ep") if "sp" in measured else ()))
            size = subsamples * _MEASURED_HARMONICS * pt_bins
            species[code]["measured"] = _arrays(measured, f"{here}['measured']", keys, size, _MEASURED_SIGNED)
    checked = {**state, "reference": reference, "species": species}
    if "measured_reference" in state:
        checked["measured_reference"] = _measured_reference(
            state["measured_reference"], f"{where}['measured_reference']", subsamples
        )
    if "subevent_cumulants" in state:
        checked["subevent_cumulants"] = _subevent_cumulants(
            state["subevent_cumulants"], f"{where}['subevent_cumulants']", subsamples
        )
    return checked


_MEASURED_HARMONICS = 3


_MEASURED_SIGNED = ("cumulant", "sp", "ep", "n2", "n3", "n4", "sc32", "sc42")


def _measured_reference(value: Any, where: str, subsamples: int) -> dict[str, Any]:
    _object(value, where, ("gap", "two", "four"))
    parts = {
        "gap": (("w", "cumulant", "events", "sp", "ep"), subsamples * _MEASURED_HARMONICS),
        "two": (("w", "n2", "n3", "n4"), subsamples),
        "four": (("w", "sc32", "sc42"), subsamples),
    }
    return {
        part: _arrays(value[part], f"{where}[{part!r}]", keys, size, _MEASURED_SIGNED)
        for part, (keys, size) in parts.items()
    }


_SUBEVENT_HARMONICS = 2


_SUBEVENT_SIGNED = ("four", "two", "two_ba", "two_bc")


def _subevent_cumulants(value: Any, where: str, subsamples: int) -> dict[str, Any]:
    _object(value, where, ("two", "three"))
    parts = {"two": ("w4", "four", "w2", "two"), "three": ("w4", "four", "w_ba", "two_ba", "w_bc", "two_bc")}
    size = subsamples * _SUBEVENT_HARMONICS
    return {
        part: _arrays(value[part], f"{where}[{part!r}]", keys, size, _SUBEVENT_SIGNED)
        for part, keys in parts.items()
    }


def _spectra(state: Any, where: str) -> dict[str, Any]:
    _object(state, where, ("n_events", "meta", "species"))
    _count(state["n_events"], f"{where}['n_events']")
    meta = _object(state["meta"], f"{where}['meta']", ("mt_edges", "pt_edges", "y_edges"))
    bins = {
        key: len(_edges(meta[f"{key}_edges"], f"{where}['meta']['{key}_edges']")) - 1
        for key in ("mt", "pt", "y")
    }
    species = {}
    for code, entry in _species(state["species"], f"{where}['species']").items():
        here = f"{where}['species'][{code}]"
        _object(entry, here, ("mt_counts", "pt_counts", "y_counts", "n", "sum_mass", "sum_pt", "sum_pt2"))
        arrays = {
            f"{key}_counts": _array(entry[f"{key}_counts"], f"{here}['{key}_counts']", size, signed=False)
            for key, size in bins.items()
        }
        for key, size in bins.items():
            if f"{key}_counts_sq" in entry:  # sums of squares over events, kept since they exist
                arrays[f"{key}_counts_sq"] = _array(
                    entry[f"{key}_counts_sq"], f"{here}['{key}_counts_sq']", size, signed=False
                )
        for key in ("n", "sum_mass", "sum_pt", "sum_pt2"):
            _number(entry[key], f"{here}[{key!r}]", signed=False)
        if "event_moments" in entry:
            arrays["event_moments"] = _array(
                entry["event_moments"], f"{here}['event_moments']", 3, signed=False
            )
        species[code] = {**entry, **arrays}
    return {**state, "species": species}


def _moments(value: Any, where: str, size: int) -> dict[str, list[float]]:
    """{"sum", "sum2"} of per-event counts, as lists (as the analyses report them)."""
    _object(value, where, ("sum", "sum2"))
    return {k: _array(value[k], f"{where}[{k!r}]", size, signed=False).tolist() for k in ("sum", "sum2")}


def _pair(value: Any, where: str, size: int = 2) -> list[float]:
    return [float(x) for x in _array(value, where, size, signed=False)]


def _window(value: Any, where: str, bins: int) -> list[float]:
    first, end = _array(value, where, 2, signed=False).tolist()
    if not (first == int(first) and end == int(end) and first < end <= bins):
        raise _Invalid(where, "not a range of bins")
    return [first, end]


def _bulk_spread(state: Any, where: str) -> dict[str, Any]:
    _object(state, where, ("n_events", "meta", "species", "mid_products"))
    _count(state["n_events"], f"{where}['n_events']")
    meta = _object(state["meta"], f"{where}['meta']", ("pt_edges", "y_edges", "mid_y_bins", "ratio_codes"))
    pt_bins = len(_edges(meta["pt_edges"], f"{where}['meta']['pt_edges']")) - 1
    y_bins = len(_edges(meta["y_edges"], f"{where}['meta']['y_edges']")) - 1
    _window(meta["mid_y_bins"], f"{where}['meta']['mid_y_bins']", y_bins)
    codes = _array(meta["ratio_codes"], f"{where}['meta']['ratio_codes']", None, signed=True)
    species = {}
    for code, entry in _species(state["species"], f"{where}['species']").items():
        here = f"{where}['species'][{code}]"
        _object(entry, here, ("counts", "y", "pt_mid", "total", "mid", "mid_pt"))
        species[code] = {
            "counts": _moments(entry["counts"], f"{here}['counts']", pt_bins * y_bins),
            "y": _moments(entry["y"], f"{here}['y']", y_bins),
            "pt_mid": _moments(entry["pt_mid"], f"{here}['pt_mid']", pt_bins),
            "total": _pair(entry["total"], f"{here}['total']"),
            "mid": _pair(entry["mid"], f"{here}['mid']"),
            "mid_pt": _pair(entry["mid_pt"], f"{here}['mid_pt']", 3),
        }
    products = _pair(state["mid_products"], f"{where}['mid_products']", codes.size**2)
    return {**state, "species": species, "mid_products": products}


def _centrality_spread(state: Any, where: str) -> dict[str, Any]:
    _object(state, where, ("n_events", "meta", "charged", "spectators", "mid", "dNch_deta"))
    _count(state["n_events"], f"{where}['n_events']")
    meta = _object(state["meta"], f"{where}['meta']", ("eta_edges", "mid_eta_bins"))
    bins = len(_edges(meta["eta_edges"], f"{where}['meta']['eta_edges']")) - 1
    _window(meta["mid_eta_bins"], f"{where}['meta']['mid_eta_bins']", bins)
    return {
        **state,
        **{key: _pair(state[key], f"{where}[{key!r}]") for key in ("charged", "spectators", "mid")},
        "dNch_deta": _moments(state["dNch_deta"], f"{where}['dNch_deta']", bins),
    }


def _fluctuations(state: Any, where: str) -> dict[str, Any]:
    _object(state, where, ("n_events", "meta", "estimator", "sums"))
    _count(state["n_events"], f"{where}['n_events']")
    meta = _object(state["meta"], f"{where}['meta']", ("subsamples", "quantities"))
    subsamples = _count(meta["subsamples"], f"{where}['meta']['subsamples']")
    quantities = _strings(meta["quantities"], f"{where}['meta']['quantities']")
    estimator = _array(state["estimator"], f"{where}['estimator']", None, signed=False)
    if not bool(np.all(np.diff(estimator) > 0)):
        raise _Invalid(f"{where}['estimator']", "values that do not rise")
    named = state.get("cumulant_estimator", "k-statistics")
    if named != "k-statistics":
        raise _Invalid(f"{where}['cumulant_estimator']", f"{_short(named)} is no estimator")
    size = estimator.size * subsamples * len(quantities) * 7
    return {
        **state,
        "estimator": estimator,
        "sums": _array(state["sums"], f"{where}['sums']", size, signed=True),
    }


def _classes(state: Any, where: str) -> dict[str, Any]:
    counts = ("n_events", "n_without_end_block", "n_out_of_range")
    _object(state, where, ("meta", "classes", *counts))
    for key in counts:
        _count(state[key], f"{where}[{key!r}]")
    meta = _object(state["meta"], f"{where}['meta']", ("variable", "edges", "labels", "analyses"))
    if meta["variable"] not in _CLASS_VARIABLES:
        raise _Invalid(f"{where}['meta']['variable']", f"{_short(meta['variable'])} is no class variable")
    edges = _edges(meta["edges"], f"{where}['meta']['edges']")
    labels = _strings(meta["labels"], f"{where}['meta']['labels']")
    analyses = _strings(meta["analyses"], f"{where}['meta']['analyses']")
    if len(labels) != len(edges) - 1 or len(set(labels)) != len(labels):
        raise _Invalid(f"{where}['meta']['labels']", f"{len(labels)} labels for {len(edges) - 1} classes")
    if not set(analyses) <= {*_KINDS} - {CLASSES}:
        raise _Invalid(f"{where}['meta']['analyses']", "an analysis that does not run per class")
    per_class = state["classes"]
    if not isinstance(per_class, dict) or list(per_class) != labels:
        raise _Invalid(f"{where}['classes']", "not an object of the classes that 'meta' lists")
    checked = {}
    for label, entries in per_class.items():
        here = f"{where}['classes'][{label!r}]"
        if not isinstance(entries, dict) or sorted(entries) != sorted(analyses):
            raise _Invalid(here, "not an object of the analyses that 'meta' lists")
        checked[label] = {name: check_state(name, s, f"{here}[{name!r}]") for name, s in entries.items()}
    return {**state, "classes": checked}


_KINDS: dict[str, Callable[[Any, str], dict[str, Any]]] = {
    "bulk": _bulk,
    "centrality": _centrality,
    "flow": _flow,
    "spectra": _spectra,
    "fluctuations": _fluctuations,
    "bulk_spread": _bulk_spread,
    "centrality_spread": _centrality_spread,
    CLASSES: _classes,
}


#: Analyses whose states come back from JSON in the types the analyses report (keys included).
TYPED_ANALYSES = frozenset(_KINDS)


def _pt_sums(state: dict[str, Any], where: str) -> None:
    """Exact per-species pT sums that a state may hold (``{pdg: {"count", "sum_pt",
    "sum_pt2"}}``, see `vetch.results.bulk`), checked and keyed by PDG code."""
    if PT_SUMS in state:
        sums = _species(state[PT_SUMS], f"{where}[{PT_SUMS!r}]")
        for code, entry in sums.items():
            here = f"{where}[{PT_SUMS!r}][{code}]"
            _object(entry, here, ("count", "sum_pt", "sum_pt2"))
            for key in ("count", "sum_pt", "sum_pt2"):
                _number(entry[key], f"{here}[{key!r}]", signed=False)
        state[PT_SUMS] = sums


def _get(mapping: Any, key: str, where: str) -> Any:
    if not isinstance(mapping, dict):
        raise _Invalid(where or "the payload", f"a {_type(mapping)}, not an object")
    if key not in mapping:
        raise _Invalid(f"{where}[{key!r}]" if where else key, "missing")
    return mapping[key]


def _object(value: Any, where: str, required: tuple[str, ...]) -> dict[str, Any]:
    if not isinstance(value, dict):
        raise _Invalid(where, f"a {_type(value)}, not an object")
    missing = [key for key in required if key not in value]
    if missing:
        raise _Invalid(where, f"lacks {', '.join(map(repr, missing))}")
    return value


def _strings(value: Any, where: str) -> list[str]:
    if not isinstance(value, list) or not all(isinstance(v, str) for v in value):
        raise _Invalid(where, "not a list of text")
    return value


#: The largest count that the analyses' 64-bit counters hold; a file's device and inode
#: numbers may use all 64 bits.
COUNT_LIMIT = 2**63 - 1
_ID_LIMIT = 2**64 - 1


def _count(value: Any, where: str, limit: int = COUNT_LIMIT) -> int:
    if type(value) is not int or value < 0:
        raise _Invalid(where, f"{_short(value)} is no count (a whole number, 0 or more)")
    if value > limit:
        raise _Invalid(where, f"{_short(value)} is more than a count can be (at most {limit})")
    return value


def _number(value: Any, where: str, *, signed: bool) -> float:
    if type(value) not in (int, float) and not isinstance(value, np.integer | np.floating):
        raise _Invalid(where, f"{_short(value)} is no number")
    if not math.isfinite(value) or (not signed and value < 0):
        raise _Invalid(where, f"{_short(value)} is not a finite number{'' if signed else ', 0 or more'}")
    return float(value)


def _edges(value: Any, where: str) -> list[float]:
    edges = _array(value, where, None, signed=True)
    if edges.size < 2 or not bool(np.all(np.diff(edges) > 0)):
        raise _Invalid(where, "not rising bin edges (at least two)")
    return [float(x) for x in edges]


def _array(value: Any, where: str, size: int | None, *, signed: bool) -> np.ndarray:
    """A one-dimensional float64 array of finite numbers (of `size` numbers, if given)."""
    if isinstance(value, np.ndarray):
        if value.ndim != 1 or value.dtype.kind not in "iuf":
            raise _Invalid(where, f"an array of shape {value.shape} and type {value.dtype}, not numbers")
        array = value.astype(np.float64)
    elif isinstance(value, list) and all(type(v) in (int, float) for v in value):
        array = np.asarray(value, dtype=np.float64)
    else:
        raise _Invalid(where, "not a list of numbers")
    if size is not None and array.size != size:
        raise _Invalid(where, f"{array.size} numbers where {size} belong")
    if not bool(np.all(np.isfinite(array))) or (not signed and bool(np.any(array < 0))):
        raise _Invalid(where, "numbers that are not finite" + ("" if signed else " or are negative"))
    return array


def _arrays(
    value: Any, where: str, keys: tuple[str, ...], size: int, signed: tuple[str, ...]
) -> dict[str, np.ndarray]:
    _object(value, where, keys)
    return {**value, **{k: _array(value[k], f"{where}[{k!r}]", size, signed=k in signed) for k in keys}}


def _species(value: Any, where: str, also: tuple[str, ...] = ()) -> dict[Any, Any]:
    """A species-keyed object with its keys as integer PDG codes (JSON writes them as text)."""
    if not isinstance(value, dict):
        raise _Invalid(where, f"a {_type(value)}, not an object of species")
    keyed: dict[Any, Any] = {}
    for key, entry in value.items():
        if key in also:
            code: Any = key
        elif type(key) is int:
            code = key
        elif isinstance(key, str) and _PDG.fullmatch(key):
            code = int(key)
        else:
            raise _Invalid(where, f"the key {_short(key)} is no PDG code")
        if code in keyed:
            raise _Invalid(where, f"the species {code} is listed twice")
        keyed[code] = entry
    return keyed


def _type(value: Any) -> str:
    return {dict: "object", list: "list", str: "text", type(None): "null"}.get(
        type(value), type(value).__name__
    )


def _short(value: Any) -> str:
    text = repr(value)
    return text if len(text) <= 40 else text[:37] + "..."
