"""Spectra users quote, from the merged sums of the "spectra" analysis.

Per species, with N events, the rapidity window [y_min, y_max) of width dy, and errors from
Poisson counts:

* ``invariant_yield``: 1/(2 pi pT) d2N/(dpT dy) per event, pT taken at the bin centre;
* ``mt_spectrum``: 1/mT dN/(dmT dy) per event against mT - m0, mT at the bin centre;
* ``inverse_slope``: T of a fit of A mT exp(-(mT - m0)/T), the thermal form at fixed
  rapidity, to ``mt_spectrum`` in the window `SLOPE_WINDOW` of mT - m0 (0.2 to 1.0 GeV
  unless given): a straight line through ln(counts / mT^2) weighted with the counts, bins
  taken at their centres; ``inverse_slope_error`` is the fit's standard error;
* ``mean_pt``: the exact mean pT in the rapidity window at any pT, from the sums (not from
  the histogram), with the standard error of the mean;
* ``dN/dy``: dN/dy per event over the rapidity axis;
* ``mass``: the mean mass of the species' particles (m0), from the particles themselves.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np

SLOPE_WINDOW: tuple[float, float] = (0.2, 1.0)


def finalize_spectra(
    state: dict[str, Any], slope_window: tuple[float, float] = SLOPE_WINDOW
) -> dict[str, Any]:
    """Per-event spectra, inverse slopes and mean pT from a merged "spectra" state (a new dict)."""
    n_events = int(state["n_events"])
    meta = state["meta"]
    pt_edges, mt_edges, y_edges = (
        np.asarray(meta[k], dtype=float) for k in ("pt_edges", "mt_edges", "y_edges")
    )
    y_low, y_high = meta["y_window"]
    dy = y_high - y_low
    species: dict[Any, Any] = {}
    for code, entry in state["species"].items():
        n = float(entry["n"])
        mass = entry["sum_mass"] / n if n else math.nan
        result: dict[str, Any] = {"mass": mass}
        if n_events:
            pt_counts = np.asarray(entry["pt_counts"], dtype=float)
            mt_counts = np.asarray(entry["mt_counts"], dtype=float)
            y_counts = np.asarray(entry["y_counts"], dtype=float)
            pt = 0.5 * (pt_edges[1:] + pt_edges[:-1])
            norm = 2 * math.pi * pt * np.diff(pt_edges) * dy * n_events
            with np.errstate(divide="ignore", invalid="ignore"):
                result["invariant_yield"] = {"value": pt_counts / norm, "error": np.sqrt(pt_counts) / norm}
            mt = mass + 0.5 * (mt_edges[1:] + mt_edges[:-1])
            mt_norm = np.diff(mt_edges) * dy * n_events * mt
            result["mt_spectrum"] = {"value": mt_counts / mt_norm, "error": np.sqrt(mt_counts) / mt_norm}
            y_norm = np.diff(y_edges) * n_events
            result["dN/dy"] = {"value": y_counts / y_norm, "error": np.sqrt(y_counts) / y_norm}
            slope, slope_error = inverse_slope(mt_edges, mt_counts, mass, slope_window)
            result["inverse_slope"] = slope
            result["inverse_slope_error"] = slope_error
        if n:
            mean = entry["sum_pt"] / n
            variance = max(entry["sum_pt2"] / n - mean * mean, 0.0)
            result["mean_pt"] = mean
            result["mean_pt_error"] = math.sqrt(variance / n) if n > 1 else math.nan
        else:
            result["mean_pt"] = result["mean_pt_error"] = math.nan
        species[code] = result
    return {"n_events": n_events, "meta": meta, "slope_window": list(slope_window), "species": species}


def inverse_slope(
    mt_edges: np.ndarray, counts: np.ndarray, mass: float, window: tuple[float, float] = SLOPE_WINDOW
) -> tuple[float, float]:
    """T and its error from the mT - m0 counts in `window`; NaN with fewer than 3 filled bins."""
    k = 0.5 * (mt_edges[1:] + mt_edges[:-1])
    use = (k >= window[0]) & (k <= window[1]) & (counts > 0)
    if use.sum() < 3 or not math.isfinite(mass):
        return math.nan, math.nan
    x = k[use]
    y = np.log(counts[use] / (mass + x) ** 2)
    w = counts[use]
    x_mean = np.sum(w * x) / np.sum(w)
    y_mean = np.sum(w * y) / np.sum(w)
    sxx = np.sum(w * (x - x_mean) ** 2)
    slope = np.sum(w * (x - x_mean) * (y - y_mean)) / sxx
    if not slope < 0:
        return math.nan, math.nan
    slope_error = 1.0 / math.sqrt(sxx)
    return float(-1.0 / slope), float(slope_error / (slope * slope))
