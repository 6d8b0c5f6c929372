"""Calibrating event classes: the values of an event variable over a sample, read only as far
as needed (for b the end blocks, for the multiplicity the charged particles), and edges at
percentiles of that sample."""

from __future__ import annotations

import concurrent.futures as cf
import dataclasses
import datetime
import math
import os
import warnings
from collections.abc import Iterable, Sequence
from typing import Any

import numpy as np

import _vetch

from . import _native
from ._event_classes import (
    CHARGED_MULTIPLICITY,
    DEFAULT_ETA_WINDOW,
    DEFAULT_PERCENTILES,
    IMPACT_PARAMETER,
    MULTIPLICITY_FIELDS,
    EventClasses,
    _window,
    check_percentiles,
    variable_of,
)
from ._inputs import STDIN, open_input
from ._reading import ReadOptions, read_into
from ._remote import is_url
from ._version import __version__
from .errors import CalibrationWarning, FileError
from .quantities import STANDARD_QUANTITIES


def event_values(
    files: Iterable[str | os.PathLike[str]],
    quantities: Sequence[str],
    variable: str,
    *,
    eta_window: tuple[float, float] = DEFAULT_ETA_WINDOW,
    jobs: int | None = None,
    include_spectators: bool = False,
    estimator_eta: tuple[float, float] | None = None,
) -> tuple[np.ndarray, dict[str, Any]]:
    """Every event's value of the class variable over all files, and counts of what was seen.

    For b: the end blocks, found by seeking over the particle records. For the multiplicity:
    the charged particles in the window (`estimator_eta`: on both sides), counted in one
    native pass per file.
    """
    eta_window, both_sides = _window(eta_window, estimator_eta)
    variable = variable_of(variable)
    paths = [os.fspath(f) for f in files]
    if not paths:
        raise ValueError("No files to read")
    if variable == CHARGED_MULTIPLICITY:
        missing = [q for q in MULTIPLICITY_FIELDS if q not in quantities]
        if missing:
            raise ValueError(
                f"classes by charged multiplicity need the quantities {', '.join(missing)}, "
                "which the quantity list lacks"
            )

    def one(path: str) -> tuple[np.ndarray, int]:
        if variable == IMPACT_PARAMETER:
            return _impact_parameters(path, quantities), 0
        analysis = _native.create_event_classes(
            CHARGED_MULTIPLICITY,
            [0.0, 2.0**53],
            ["all"],
            eta_window,
            [],
            record_values=True,
            include_spectators=include_spectators,
            both_sides=both_sides,
        )
        accessor = _vetch.DispatchingAccessor()
        accessor.register_analysis(analysis)
        # Read as every reading API reads: compressed files, standard input and URLs alike,
        # with the same checks and the same FileError for a file that cannot be read whole.
        read_into(path, list(quantities), accessor, ReadOptions(blocks="all"))
        _native.end_of_input(accessor)
        state = analysis.to_state_dict()
        return np.asarray(state["values"]), int(state["n_without_end_block"])

    workers = max(1, min(jobs or os.cpu_count() or 1, len(paths)))
    with cf.ThreadPoolExecutor(workers) as pool:
        parts = list(pool.map(one, paths))
    values = np.concatenate([p[0] for p in parts]) if parts else np.zeros(0)
    return values, {"events": int(values.size), "without_end_block": sum(p[1] for p in parts)}


def _impact_parameters(path: str, quantities: Sequence[str]) -> np.ndarray:
    """The impact parameters of a file's end blocks: a regular file's found by seeking over
    its records, a stream's (standard input, a compressed file, a URL) read through."""
    with open_input(path) as source:
        if source.size is None and not source.head:
            raise FileError(
                source.path, source.stream_error() or "empty input (0 bytes), not a particle file", 0
            )
        try:
            _, impact, _ = _native.scan_end_blocks(source.native_path, list(quantities))
        except RuntimeError as exc:
            # A stream whose decompression failed ends early: that failure is the reason.
            stream_error = source.stream_error() if source.size is None else None
            raise FileError(source.path, stream_error or _scan_failure(str(exc))) from None
        if source.size is None and (stream_error := source.stream_error()) is not None:
            raise FileError(source.path, stream_error)
    return np.asarray(impact)


def _scan_failure(native: str) -> str:
    """A failure of the end-block scan as a reason."""
    if native.startswith(("read_chunk: failed", "read_pod: failed")):
        return "the file ends inside its header or a block (cut short, or no particle file)"
    if native.startswith("overflow: "):
        return "a block gives a size beyond any file (corrupt file)"
    return native


def _provenance_size(path: str) -> int | None:
    """A regular file's size for the provenance; None for standard input and URLs."""
    try:
        return os.path.getsize(path) if path != STDIN and not is_url(path) else None
    except OSError:
        return None


def calibrate(
    files: Iterable[str | os.PathLike[str]],
    quantities: Sequence[str] = STANDARD_QUANTITIES,
    by: str = IMPACT_PARAMETER,
    percentiles: Sequence[float] = DEFAULT_PERCENTILES,
    *,
    eta_window: tuple[float, float] = DEFAULT_ETA_WINDOW,
    jobs: int | None = None,
    include_spectators: bool = False,
    estimator_eta: tuple[float, float] | None = None,
) -> EventClasses:
    """Class edges at `percentiles` of the run's own distribution of `by`, with provenance.

    `estimator_eta` = (low, high) counts the charged particles with ``low <= |eta| < high``,
    forward and backward, instead of those in `eta_window`.

    Percentile 0 and 100 are open ends: an event beyond the sample's extremes still falls into
    the first or last class. The percentiles are those of this sample: a `CalibrationWarning`
    says when a sample of impact parameters does not follow b db (not minimum bias).
    """
    variable = variable_of(by)
    check_percentiles(tuple(float(p) for p in percentiles))
    paths = [os.fspath(f) for f in files]
    values, counts = event_values(
        paths, quantities, variable, eta_window=eta_window, jobs=jobs,
        include_spectators=include_spectators, estimator_eta=estimator_eta,
    )  # fmt: skip
    if variable == IMPACT_PARAMETER:
        _warn_unless_minimum_bias(values)
    counts_per_bin, bin_edges = np.histogram(values, bins=50) if values.size else (np.zeros(0), np.zeros(1))
    provenance = {
        "files": [
            {"path": p if p == STDIN or is_url(p) else os.path.abspath(p), "size": _provenance_size(p)}
            for p in paths
        ],
        "quantities": list(quantities),
        "events": counts["events"],
        "events_without_end_block": counts["without_end_block"],
        "created": datetime.datetime.now(datetime.UTC).isoformat(timespec="seconds"),
        "vetch": __version__,
        "distribution": {"edges": bin_edges.tolist(), "counts": counts_per_bin.tolist()},
    }
    classes = EventClasses.from_percentiles(
        variable, values, percentiles, eta_window=eta_window, estimator_eta=estimator_eta,
        provenance=provenance,
    )  # fmt: skip
    return dataclasses.replace(classes, include_spectators=include_spectators)


#: Kolmogorov-Smirnov distance beyond which b does not follow b db: the 0.1 % level, c(a)/sqrt(n).
_KS_LEVEL = 1.95


def _warn_unless_minimum_bias(impact: np.ndarray) -> None:
    """Warn when impact parameters do not follow b db from 0 to their largest value."""
    b = np.sort(np.asarray(impact, dtype=float))
    b = b[np.isfinite(b)]
    if b.size < 20 or not b[-1] > 0:
        return
    expected = (b / b[-1]) ** 2  # the cumulative distribution of b db on [0, b_max]
    n = b.size
    distance = max(
        float(np.max(np.arange(1, n + 1) / n - expected)), float(np.max(expected - np.arange(n) / n))
    )
    if distance * math.sqrt(n) > _KS_LEVEL:
        warnings.warn(
            f"the impact parameters of the calibration sample ({n} events, b = {b[0]:.3g} to "
            f"{b[-1]:.3g} fm) do not follow b db from 0 to {b[-1]:.3g} fm: the sample does not look "
            "minimum bias, and its percentiles are not those of the cross-section",
            CalibrationWarning,
            stacklevel=3,
        )
