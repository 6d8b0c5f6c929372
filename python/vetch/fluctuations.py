"""Fluctuations of conserved charges from the merged sums of the "fluctuations" analysis.

The analysis (native, run per event class through ``vetch.run(..., analyses=["fluctuations"])``)
counts per event, in the acceptance ``y_min <= y < y_max``, ``pt_min <= pT < pt_max`` (|y| < 0.5,
0.4 to 2 GeV by default; spectator nucleons left out):

* ``net_proton``: protons minus antiprotons, and ``proton``: protons alone;
* ``net_charge``: positive minus negative particles;
* ``net_kaon``: K+ minus K-;

and the estimator multiplicity M: charged particles with ``estimator_eta_min <= |eta| <
estimator_eta_max`` (0.5 to 1 by default), protons and antiprotons left out, so that the
estimator shares no particle with what is measured. The state keeps, per value of M and per
replica, the sums over events of x^0 ... x^6: sums that add across files.

Cumulants: C1 = <x>, C2 = <dx^2>, C3 = <dx^3>, C4 = <dx^4> - 3 <dx^2>^2,
C5 = <dx^5> - 10 <dx^3><dx^2>, C6 = <dx^6> - 15 <dx^4><dx^2> - 10 <dx^3>^2 + 30 <dx^2>^3 (central
moments dx = x - <x>), each estimated by its k-statistic: the unbiased estimate from n events
(`k_statistics`; the moment formulas on a sample, `cumulants`, are biased by O(1/n), for C6
about -50 C2^3 / n, which in thin bins outweighs the error; states written before the state
named its estimator, ``"cumulant_estimator"``, finalize with those, as they were summarised
then, and a merge with a newer state takes the k-statistics). Ratios C2/C1, C3/C1, C3/C2,
C4/C2, C5/C1, C6/C2. The centrality-bin-width correction (``"cbwc"``) takes them in every
value of M and averages them weighted with the number of events of each value, C_r over the
values with at least r events (``cbwc_events`` counts the events that enter each order);
``"pooled"`` are those of all events of the class at once, which include the fluctuations of
the volume within the class. Bins too thin make the corrected cumulants noisy, so each figure
also gives the number of values of M and of events.

Errors: a delete-one jackknife over the replicas (``subsamples``, 20; each event's replica is a
hash of its contents), which carries the uncertainty through every nonlinear step. A figure is
missing (NaN value and error) when its denominator is zero or a replica leaves it undefined.
The jackknife variance of C5 and C6 is right on average but rests on moments up to x^10 and
x^12, which a few events far in the tail decide: at 2 10^4 events it scatters by a third (C5)
and a half (C6) from sample to sample and goes with the value, so their pulls are wider than
Gaussian and shifted low (docs/observables.md). More replicas do not change that; more events do.
"""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from .results.common import check_states, same_binning
from .results.stats import jackknife_error

NAME = "fluctuations"
POWERS = 7
ORDERS = ("C1", "C2", "C3", "C4", "C5", "C6")
RATIOS = (("C2", "C1"), ("C3", "C1"), ("C3", "C2"), ("C4", "C2"), ("C5", "C1"), ("C6", "C2"))

#: The state's key that names how its sums become cumulants; states written before it was
#: added finalize with the moment formulas, as they were summarised then.
ESTIMATOR_KEY = "cumulant_estimator"
K_STATISTICS = "k-statistics"

ERRORS_METHOD = "delete-one jackknife over replicas assigned by a hash of each event's contents"
METHODS = {
    "cumulants": "k-statistics (unbiased estimates of C1 ... C6) of the event-by-event numbers; "
    "cbwc: averaged over the values of the estimator multiplicity, weighted with their events, "
    "C_r over the values with at least r events",
    "errors": ERRORS_METHOD + "; for C5 and C6 the error is itself uncertain by tens of percent "
    "below some 10^5 events, and larger where the value is",
}
MOMENT_METHODS = {
    "cumulants": "central moments of the event-by-event numbers; cbwc: averaged over the values "
    "of the estimator multiplicity, weighted with their events (a state written before "
    "k-statistics, finalized as it was then)",
    "errors": ERRORS_METHOD,
}


def _table(state: Mapping[str, Any]) -> tuple[np.ndarray, np.ndarray]:
    """The estimator values and the sums as [values of M, replicas, quantities, powers]."""
    meta = state["meta"]
    values = np.asarray(state["estimator"], dtype=float)
    shape = (len(values), int(meta["subsamples"]), len(meta["quantities"]), POWERS)
    sums = np.asarray(state["sums"], dtype=float)
    if sums.size != math.prod(shape):
        raise ValueError(f"{NAME}: {sums.size} sums for {shape[0]} estimator values; the state is damaged")
    return values, sums.reshape(shape)


def merge(states: Sequence[Mapping[str, Any]]) -> dict[str, Any]:
    """Events add; the sums of each estimator value add, values seen in any state are united."""
    states = check_states(NAME, states, ("n_events", "meta", "estimator", "sums"))
    meta = same_binning(NAME, states, "meta", lambda s: s["meta"])
    tables = [_table(s) for s in states]
    union = np.unique(np.concatenate([values for values, _ in tables]))
    total = np.zeros((len(union), *tables[0][1].shape[1:]))
    for values, sums in tables:
        total[np.searchsorted(union, values)] += sums
    unbiased = any(s.get(ESTIMATOR_KEY) == K_STATISTICS for s in states)
    return {
        "n_events": sum(int(s["n_events"]) for s in states),
        "meta": meta,
        **({ESTIMATOR_KEY: K_STATISTICS} if unbiased else {}),
        "estimator": union,
        "sums": total.reshape(-1),
    }


def _central(sums: np.ndarray) -> tuple[np.ndarray, list[np.ndarray]]:
    """Events, mean and central moments m_2 ... m_6 (means of dx^k) from sums of x^0 ... x^6."""
    events = sums[..., 0]
    with np.errstate(invalid="ignore", divide="ignore"):
        raw = sums[..., 1:] / sums[..., :1]  # <x^k>, k = 1 ... 6
    mean = raw[..., 0]
    # Central moments from raw ones by the binomial expansion of (x - mean)^k.
    central = [mean]
    for k in range(2, POWERS):
        moment = np.zeros_like(mean)
        for j in range(k + 1):
            raw_j = np.ones_like(mean) if j == 0 else raw[..., j - 1]
            moment = moment + math.comb(k, j) * raw_j * (-mean) ** (k - j)
        central.append(moment)
    return events, central


def cumulants(sums: np.ndarray) -> np.ndarray:
    """Moment estimates of C1 ... C6 from sums of x^0 ... x^6 over events (last axis), NaN
    without events: the cumulants of the events' own distribution (biased by O(1/n))."""
    _, (mean, m2, m3, m4, m5, m6) = _central(sums)
    return np.stack(
        [
            mean,
            m2,
            m3,
            m4 - 3 * m2**2,
            m5 - 10 * m3 * m2,
            m6 - 15 * m4 * m2 - 10 * m3**2 + 30 * m2**3,
        ],
        axis=-1,
    )


def k_statistics(sums: np.ndarray) -> np.ndarray:
    """Unbiased estimates of C1 ... C6 (the k-statistics) from sums of x^0 ... x^6 over n events
    (last axis): E[k_r] = C_r for every n >= r. C_r is NaN with fewer than r events."""
    n, (mean, m2, m3, m4, m5, m6) = _central(sums)
    with np.errstate(invalid="ignore", divide="ignore"):
        d2 = n - 1
        d3 = d2 * (n - 2)
        d4 = d3 * (n - 3)
        d5 = d4 * (n - 4)
        d6 = d5 * (n - 5)
        k = [
            mean,
            n * m2 / d2,
            n**2 * m3 / d3,
            n**2 * ((n + 1) * m4 - 3 * (n - 1) * m2**2) / d4,
            n**3 * ((n + 5) * m5 - 10 * (n - 1) * m2 * m3) / d5,
            n**2
            * (
                (n + 1) * (n**2 + 15 * n - 4) * m6
                - 15 * (n - 1) ** 2 * (n + 4) * m2 * m4
                - 10 * (n - 1) * (n**2 - n + 4) * m3**2
                + 30 * n * (n - 1) * (n - 2) * m2**3
            )
            / d6,
        ]
    order = np.arange(1, POWERS)
    return np.where(n[..., None] >= order, np.stack(k, axis=-1), np.nan)


def _corrected(sums: np.ndarray, unbiased: bool = True) -> np.ndarray:
    """Cumulants per estimator value, averaged with the events of each value: [quantities, 6].
    k-statistics: C_r takes the values of M with at least r events (the k-statistic needs r).
    Moments (states written before): every value with events, a single event adding zeros."""
    events = sums[..., 0][..., None]  # [values of M, quantities, 1]
    per_value = k_statistics(sums) if unbiased else cumulants(sums)  # [values of M, quantities, 6]
    weights = np.where(np.isfinite(per_value) | (not unbiased), events, 0.0)
    weights = np.where(weights > 0, weights, 0.0)
    with np.errstate(invalid="ignore", divide="ignore"):
        weighted = np.nansum(np.where(weights > 0, per_value, 0.0) * weights, axis=0)
        return np.asarray(weighted / weights.sum(axis=0))


def _figures(per_sample: np.ndarray, full: np.ndarray) -> dict[str, np.ndarray]:
    """Value and jackknife error of each cumulant and ratio: full [q, 6], per_sample [K, q, 6]."""
    out: dict[str, np.ndarray] = {}
    named = {name: (full[..., i], per_sample[..., i]) for i, name in enumerate(ORDERS)}
    with np.errstate(invalid="ignore", divide="ignore"):
        for top, bottom in RATIOS:
            named[f"{top}/{bottom}"] = (
                named[top][0] / named[bottom][0],
                named[top][1] / named[bottom][1],
            )
    for name, (value, samples) in named.items():
        finite = np.isfinite(value) & np.all(np.isfinite(samples), axis=0)
        error = jackknife_error(samples)
        out[name] = np.stack([np.where(finite, value, np.nan), np.where(finite, error, np.nan)])
    return out


def finalize_fluctuations(state: Mapping[str, Any]) -> dict[str, Any]:
    """Cumulants, their ratios and jackknife errors per quantity (a new dict)."""
    _, sums = _table(state)  # [M, K, q, p]
    full = sums.sum(axis=1)  # [M, q, p]
    used = sums[..., 0, 0].sum(axis=0) > 0  # replicas with events
    without = full[None] - np.moveaxis(sums[:, used], 1, 0)  # [K', M, q, p]
    unbiased = state.get(ESTIMATOR_KEY) == K_STATISTICS
    corrected = _figures(np.stack([_corrected(w, unbiased) for w in without]), _corrected(full, unbiased))
    estimate = k_statistics if unbiased else cumulants
    pooled = _figures(estimate(without.sum(axis=1)), estimate(full.sum(axis=0)))
    events = full[:, 0, 0]
    lowest = range(1, POWERS) if unbiased else [1] * (POWERS - 1)  # events a value needs
    names = list(state["meta"]["quantities"])
    result: dict[str, Any] = {}
    for q, name in enumerate(names):
        result[name] = {
            kind: {
                figure: {"value": float(pair[0][q]), "error": float(pair[1][q])}
                for figure, pair in figures.items()
            }
            for kind, figures in (("cbwc", corrected), ("pooled", pooled))
        }
    return {
        "n_events": int(state["n_events"]),
        "meta": state["meta"],
        "methods": METHODS if unbiased else MOMENT_METHODS,
        "estimator_values": int(np.count_nonzero(full[:, 0, 0])),
        "cbwc_events": [int(events[events >= least].sum()) for least in lowest],
        "subsamples_with_events": int(used.sum()),
        "quantities": result,
    }
