"""Numbers with statistical uncertainties, as the summaries report them."""

from __future__ import annotations

import math
from typing import Any

import numpy as np

#: How every uncertainty of the built-in summaries is computed, as the summaries say it.
POISSON = (
    "statistical, Poisson: a count N of unit-weight particles has variance N, so a per-event "
    "figure N / n_events has uncertainty sqrt(N) / n_events; event-by-event fluctuations "
    "beyond Poisson are not in the state and not included"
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
