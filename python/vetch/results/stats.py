"""Numbers with statistical uncertainties, as the summaries report them."""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import Any

import numpy as np

#: How the uncertainties are computed where the run kept the event-by-event spread.
EVENT_SPREAD = (
    "statistical, from the event-by-event spread: a per-event figure is the mean of its value "
    "x over the N events, with standard error sqrt((sum x^2 - (sum x)^2 / N) / (N (N - 1))); a "
    "ratio of per-event sums (a mean pT) has the standard error of a ratio estimator, "
    "sqrt(N / (N - 1) * sum (s - r n)^2) / sum n, which takes the covariance of numerator and "
    "denominator into account"
)

#: How the uncertainties are computed where the run kept no event-by-event spread.
POISSON = (
    "statistical, Poisson: a count N of unit-weight particles has variance N, so a per-event "
    "figure N / n_events has uncertainty sqrt(N) / n_events; the run kept no event-by-event "
    "spread, so fluctuations beyond Poisson (of the impact parameter, above all) are not "
    "included"
)


def measurement(value: float | None, uncertainty: float | None) -> dict[str, float | None]:
    """A value and its statistical uncertainty, as written to the summary."""
    return {"value": _number(value), "uncertainty": _number(uncertainty)}


def per_event(count: float, n_events: int, scale: float = 1.0) -> dict[str, float | None]:
    """count / (n_events * scale) with its Poisson uncertainty; None when there are no events."""
    if not n_events:
        return measurement(None, None)
    denominator = n_events * scale
    return measurement(count / denominator, math.sqrt(max(count, 0.0)) / denominator)


def spread_mean(sums: Sequence[float], n_events: int, scale: float = 1.0) -> dict[str, float | None]:
    """(total / n_events) / scale and its standard error from the event-by-event spread.

    `sums` holds the sums over the events of a per-event value and of its square; fewer than
    two events give no uncertainty, and then no value either.
    """
    total, squares = sums
    value, error = spread_arrays(np.asarray(total, float), np.asarray(squares, float), n_events)
    return measurement(float(value) / scale, float(error) / scale)


def spread_arrays(total: np.ndarray, squares: np.ndarray, n_events: int) -> tuple[np.ndarray, np.ndarray]:
    """Per-event means of per-bin sums and their standard errors from the event-by-event spread.

    NaN for both where there are fewer than two events.
    """
    total = np.asarray(total, dtype=float)
    if n_events < 2:
        nan = np.full_like(total, np.nan)
        return nan, nan.copy()
    mean = total / n_events
    variance = np.maximum(np.asarray(squares, dtype=float) - total * mean, 0.0) / (n_events * (n_events - 1))
    return mean, np.sqrt(variance)


def summed_variance(total: np.ndarray, squares: np.ndarray, n_events: int) -> np.ndarray:
    """The variance of counts summed over `n_events` events, from the sums over the events of
    each count and of its square: n / (n - 1) * (sum x^2 - (sum x)^2 / n)."""
    total = np.asarray(total, dtype=float)
    squares = np.asarray(squares, dtype=float)
    return np.asarray(np.maximum(squares - total * total / n_events, 0.0) * n_events / (n_events - 1))


def jackknife_error(samples: np.ndarray) -> Any:
    """sqrt((K - 1) / K * sum (x_k - mean x)^2) over axis 0 of K delete-one samples; NaN with
    fewer than two."""
    samples = np.asarray(samples, dtype=float)
    k = samples.shape[0]
    if k < 2:
        return np.full(samples.shape[1:], np.nan)
    mean = samples.mean(axis=0)
    return np.sqrt((k - 1) / k * ((samples - mean) ** 2).sum(axis=0))


def ratio_of_sums(
    numerator: float, denominator: float, nn: float, ss: float, ns: float, n_events: int
) -> dict[str, float | None]:
    """r = sum s / sum n over events, with the standard error of a ratio estimator.

    `nn`, `ss`, `ns` are the sums over events of n^2, s^2 and n s; the variance is
    N / (N - 1) * sum (s - r n)^2 / (sum n)^2 over the N events.
    """
    if n_events < 2 or denominator <= 0:
        return measurement(None, None)
    r = numerator / denominator
    residual = max(ss - 2 * r * ns + r * r * nn, 0.0)
    return measurement(r, math.sqrt(n_events / (n_events - 1) * residual) / denominator)


def histogram_mean(centres: np.ndarray, counts: np.ndarray) -> dict[str, float | None]:
    """Mean of a histogrammed variable at its bin centres and the standard error of that mean.

    The error is the spread of the histogram over sqrt(N): sqrt(sum N_i (c_i - mean)^2) / N.
    """
    total = float(counts.sum())
    if total <= 0:
        return measurement(None, None)
    mean = float((counts * centres).sum() / total)
    spread = float((counts * (centres - mean) ** 2).sum())
    return measurement(mean, math.sqrt(spread) / total)


def sums_mean(count: float, total: float, total_squares: float) -> dict[str, float | None]:
    """Mean and standard error of the mean from a count, a sum and a sum of squares."""
    if count <= 0:
        return measurement(None, None)
    mean = total / count
    variance = max(total_squares / count - mean * mean, 0.0)
    return measurement(mean, math.sqrt(variance / count))


def _number(value: Any) -> float | None:
    if value is None:
        return None
    value = float(value)
    return value if math.isfinite(value) else None
