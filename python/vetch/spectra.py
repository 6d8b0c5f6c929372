"""Spectra users quote, from the merged sums of the "spectra" analysis.

Per species, with N events and the rapidity window [y_min, y_max) of width dy:

* ``invariant_yield``: 1/(2 pi pT) d2N/(dpT dy) per event, pT taken at the bin centre;
* ``mt_spectrum``: 1/mT dN/(dmT dy) per event against mT - m0, mT at the bin centre;
* ``dN/dy``: dN/dy per event over the rapidity axis;
* ``mean_pt``: the exact mean pT in the rapidity window at any pT, from the sums (not from
  the histogram);
* ``inverse_slope``: T of the thermal form at fixed rapidity, dN/dmT = A mT^2
  exp(-(mT - m0)/T), fitted to the counts in the window `SLOPE_WINDOW` of mT - m0 (0.2 to 1.0
  GeV unless given) by maximum likelihood, the model integrated over each bin (no bin-centre
  bias); the error is where the profile log-likelihood falls by 1/2;
* ``mass``: the mean mass of the species' particles (m0), from the particles themselves.

Uncertainties: every per-event spectrum bin has the standard error from the event-by-event
spread (the state keeps each bin's sum of squares over events); the mean pT has the standard
error of a ratio estimator from the events' counts and pT sums, which includes their
covariance (`vetch.results.stats.EVENT_SPREAD`). States written before these sums were kept
fall back to Poisson counts and the spread of pT over sqrt(n), and ``methods`` says so.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np

from .results import stats

SLOPE_WINDOW: tuple[float, float] = (0.2, 1.0)

METHODS = {
    "spectra": "standard error of each per-event bin from the event-by-event spread",
    "mean_pt": "standard error of a ratio estimator from the event-by-event spread",
    "inverse_slope": "maximum-likelihood fit of A mT^2 exp(-(mT - m0)/T) integrated over each "
    "mT bin; error where the profile log-likelihood falls by 1/2",
}
_POISSON_METHODS = {
    **METHODS,
    "spectra": "Poisson counts (the state keeps no event-by-event spread)",
    "mean_pt": "spread of pT over sqrt(n) (the state keeps no event-by-event spread)",
}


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
    spread = all("pt_counts_sq" in entry for entry in state["species"].values())
    for code, entry in state["species"].items():
        n = float(entry["n"])
        mass = entry["sum_mass"] / n if n else math.nan
        result: dict[str, Any] = {"mass": mass}
        if n_events:
            pt = 0.5 * (pt_edges[1:] + pt_edges[:-1])
            mt = mass + 0.5 * (mt_edges[1:] + mt_edges[:-1])
            result["invariant_yield"] = _per_event(
                entry, "pt_counts", n_events, 2 * math.pi * pt * np.diff(pt_edges) * dy
            )
            result["mt_spectrum"] = _per_event(entry, "mt_counts", n_events, np.diff(mt_edges) * dy * mt)
            result["dN/dy"] = _per_event(entry, "y_counts", n_events, np.diff(y_edges))
            slope, slope_error = inverse_slope(
                mt_edges, np.asarray(entry["mt_counts"], dtype=float), mass, slope_window
            )
            result["inverse_slope"] = slope
            result["inverse_slope_error"] = slope_error
        mean = _mean_pt(entry, n_events)
        result["mean_pt"] = mean["value"] if mean["value"] is not None else math.nan
        result["mean_pt_error"] = mean["uncertainty"] if mean["uncertainty"] is not None else math.nan
        species[code] = result
    return {
        "n_events": n_events,
        "meta": meta,
        "slope_window": list(slope_window),
        "methods": METHODS if spread else _POISSON_METHODS,
        "species": species,
    }


def _per_event(entry: dict[str, Any], key: str, n_events: int, scale: np.ndarray) -> dict[str, np.ndarray]:
    counts = np.asarray(entry[key], dtype=float)
    if f"{key}_sq" in entry:
        mean, error = stats.spread_arrays(counts, np.asarray(entry[f"{key}_sq"], dtype=float), n_events)
    else:
        mean, error = counts / n_events, np.sqrt(counts) / n_events
    with np.errstate(divide="ignore", invalid="ignore"):
        return {"value": mean / scale, "error": error / scale}


def _mean_pt(entry: dict[str, Any], n_events: int) -> dict[str, float | None]:
    n, sum_pt = float(entry["n"]), float(entry["sum_pt"])
    if "event_moments" in entry:
        nn, ss, ns = entry["event_moments"]
        return stats.ratio_of_sums(sum_pt, n, nn, ss, ns, n_events)
    if n < 2:
        return stats.measurement(None, None)
    return stats.sums_mean(n, sum_pt, float(entry["sum_pt2"]))


def inverse_slope(
    mt_edges: np.ndarray, counts: np.ndarray, mass: float, window: tuple[float, float] = SLOPE_WINDOW
) -> tuple[float, float]:
    """T and its error from the mT - m0 counts of the bins inside `window`.

    NaN for both with fewer than 3 filled bins or no maximum of the likelihood inside
    0.005 < T < 5 GeV."""
    low, high = mt_edges[:-1], mt_edges[1:]
    use = (low >= window[0] - 1e-12) & (high <= window[1] + 1e-12)
    if (counts[use] > 0).sum() < 3 or not math.isfinite(mass) or mass < 0:
        return math.nan, math.nan
    a, b, n = mass + low[use], mass + high[use], counts[use]

    # Both take many values of T at once: every search below evaluates a few dozen at a time.
    def log_likelihood(t: np.ndarray) -> np.ndarray:
        # The multinomial likelihood of the bins: the normalisation A is profiled out.
        weights, _ = _integrals(a, b, t)
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.asarray(np.sum(n * np.log(weights / weights.sum(axis=1, keepdims=True)), axis=1))

    def score(t: np.ndarray) -> np.ndarray:
        weights, slopes = _integrals(a, b, t)
        total = weights.sum(axis=1)
        return np.asarray(np.sum(n * slopes / weights, axis=1) - n.sum() * slopes.sum(axis=1) / total)

    grid = np.geomspace(0.005, 5.0, 200)
    values = log_likelihood(grid)
    best = int(np.argmax(values))
    if best in (0, len(grid) - 1):
        return math.nan, math.nan
    # The maximum is where the score (the derivative, in closed form) changes sign: found to
    # the last bits, so that equal counts give equal slopes whatever the order of their sums.
    t_best = _sign_change(score, grid[best - 1], grid[best + 1])
    if not math.isfinite(t_best):
        t_best = 0.5 * (grid[best - 1] + grid[best + 1])
    peak = float(log_likelihood(np.array([t_best]))[0])

    def below_peak(t: np.ndarray) -> np.ndarray:
        return log_likelihood(t) - (peak - 0.5)

    lower = _sign_change(below_peak, grid[0], t_best)
    upper = _sign_change(below_peak, t_best, grid[-1])
    if not (math.isfinite(lower) and math.isfinite(upper)):
        return t_best, math.nan
    return t_best, 0.5 * (upper - lower)


def _integrals(a: np.ndarray, b: np.ndarray, t: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Per value of T (rows) and bin [a, b) (columns): the integral of x^2 exp(-(x - c)/t) and
    its derivative by t, relative to the common scale c = a[0], from the closed-form primitives
    of polynomial times exponential."""
    c = a[0]
    t = np.asarray(t, dtype=float).reshape(-1, 1)

    def primitives(x: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        u = x - c
        decay = -t * np.exp(-u / t)
        # x^2 = (u + c)^2, and for the derivative x^2 u / t^2 = (u^3 + 2c u^2 + c^2 u) / t^2.
        value = decay * (x * x + 2 * t * x + 2 * t * t)
        cubic = u**3 + 2 * c * u**2 + c * c * u
        first = 3 * u**2 + 4 * c * u + c * c
        second = 6 * u + 4 * c
        slope = decay * (cubic + t * first + t * t * second + 6 * t**3) / (t * t)
        return value, slope

    (value_b, slope_b), (value_a, slope_a) = primitives(b), primitives(a)
    return value_b - value_a, slope_b - slope_a


#: Points per step of the search for a sign change: each step narrows the bracket this much.
_SECTION_POINTS = 33


def _sign_change(f: Any, low: float, high: float) -> float:
    """Where f (of an array of points) changes sign between low and high, to the last
    representable bits; NaN when it does not change sign there."""
    ends = f(np.array([low, high]))
    if not np.all(np.isfinite(ends)) or ends[0] * ends[1] > 0:
        return math.nan
    if ends[0] == 0:
        return low
    first_positive = bool(ends[0] > 0)
    while True:
        points = np.linspace(low, high, _SECTION_POINTS)
        if not np.all(np.diff(points) > 0):
            break  # the bracket holds no more distinct doubles to split at
        values = f(points)
        if np.any(values == 0):
            return float(points[int(np.argmax(values == 0))])
        # The first point past the change (the high end always is: its sign differs).
        past = int(np.argmax((values > 0) != first_positive))
        if past == 0:
            return low  # f(low) changed sign between two calls: nothing left to split
        low, high = float(points[past - 1]), float(points[past])
    return 0.5 * (low + high)
