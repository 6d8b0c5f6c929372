"""How much state the analyses per event class need, judged from their settings before any file
is read.

Flow, spectra and fluctuations keep their sums per event class, per species and (flow and
fluctuations) per subsample: their bins multiply, and settings that each look harmless (a fine
pT axis, many subsamples, many classes) can ask for gigabytes in every worker. The estimate
here counts the doubles of the native sums of one worker (the layout of
``src/analyses/flow_observables.hpp``, ``measured_flow.hpp``, ``spectra_observables.hpp`` and
``fluctuations_observables.hpp``) for `TYPICAL_SPECIES` species, and a run whose estimate passes
`STATE_LIMIT` is refused with the settings to lower.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from dataclasses import dataclass

import numpy as np

from .errors import UsageError

#: The most state the analyses per class may need in one worker (a state is also copied into
#: its Python form and merged with others, so the memory a worker uses is a few times this).
STATE_LIMIT = 256 << 20
#: Species a file usually holds (the species are only known as the file is read): those of a
#: thermal hadron mix, plus all charged particles that flow also follows.
TYPICAL_SPECIES = 12

_DOUBLE = 8

#: The defaults of the native settings that the estimate depends on.
_FLOW_DEFAULTS = {"pt_bins": 15, "y_bins": 16, "subsamples": 20}
_SPECTRA_DEFAULTS = {"pt_bins": 30, "mt_bins": 20, "dndy_bins": 32}
_FLUCTUATION_DEFAULTS = {"subsamples": 20}

#: Per species and pT bin the flow sums hold: this event's sums (4 + 5 reference), six moments
#: for v2 and for v3, the measured-flow event sums (2 counts and 2 x 3 complex harmonics) ...
_FLOW_PER_PT_BIN = 4 + 5 + 2 * 6 + 2 + 2 * 3 * 2
#: ... and per subsample the cumulant sums (4) and the measured weights and cumulants (2 x 3).
_FLOW_PER_PT_BIN_AND_SUBSAMPLE = 4 + 2 * 3
#: Per rapidity bin: this event's count and cos sum, and six moments of v1.
_FLOW_PER_Y_BIN = 2 + 6
#: All charged particles also keep the count, scalar-product and event-plane sums (3 x 3).
_FLOW_CHARGED_PER_PT_BIN_AND_SUBSAMPLE = 3 * 3
#: Per bin of a spectrum: this event's count, a touched flag, the sums over events and of squares.
_SPECTRA_PER_BIN = 3 * _DOUBLE + 1
#: Fluctuations per subsample: four quantities, powers 0 to 6.
_FLUCTUATIONS_PER_SUBSAMPLE = 4 * 7


@dataclass(frozen=True)
class StateNeed:
    """What one analysis per class needs: bytes, the factors that make them, what to lower."""

    analysis: str
    bytes: int
    factors: str
    lower: str


def _settings(given: Mapping[str, float], defaults: Mapping[str, int]) -> dict[str, int]:
    return {name: int(given.get(name, default)) for name, default in defaults.items()}


def state_needs(
    analyses: tuple[str, ...],
    classes: int,
    flow: Mapping[str, float],
    spectra: Mapping[str, float],
    fluctuations: Mapping[str, float],
) -> list[StateNeed]:
    """The state of each analysis per class that runs, for `classes` event classes (settings
    already checked by the native analyses: whole numbers where they count bins)."""
    needs = []
    species = TYPICAL_SPECIES + 1
    if "flow" in analyses:
        f = _settings(flow, _FLOW_DEFAULTS)
        pt, y, r = f["pt_bins"], f["y_bins"], f["subsamples"]
        per_species = pt * (_FLOW_PER_PT_BIN + r * _FLOW_PER_PT_BIN_AND_SUBSAMPLE) + y * _FLOW_PER_Y_BIN
        per_class = species * per_species + pt * r * _FLOW_CHARGED_PER_PT_BIN_AND_SUBSAMPLE
        needs.append(
            StateNeed(
                "flow",
                _DOUBLE * classes * per_class,
                f"pt_bins {pt} × {species} species × {classes} classes × {r} subsamples",
                "pt_bins, subsamples or classes",
            )
        )
    if "spectra" in analyses:
        s = _settings(spectra, _SPECTRA_DEFAULTS)
        bins = s["pt_bins"] + s["mt_bins"] + s["dndy_bins"]
        needs.append(
            StateNeed(
                "spectra",
                _SPECTRA_PER_BIN * bins * TYPICAL_SPECIES * classes,
                f"{bins} bins (pt_bins {s['pt_bins']}, mt_bins {s['mt_bins']}, dndy_bins "
                f"{s['dndy_bins']}) × {TYPICAL_SPECIES} species × {classes} classes",
                "pt_bins, mt_bins, dndy_bins or classes",
            )
        )
    if "fluctuations" in analyses:
        r = _settings(fluctuations, _FLUCTUATION_DEFAULTS)["subsamples"]
        needs.append(
            StateNeed(
                "fluctuations",
                _DOUBLE * _FLUCTUATIONS_PER_SUBSAMPLE * r * classes,
                f"{r} subsamples × {classes} classes",
                "subsamples or classes",
            )
        )
    return needs


def check_state_size(needs: list[StateNeed], limit: int = STATE_LIMIT) -> None:
    """Refuse settings whose state passes `limit`, naming the settings to lower."""
    total = sum(need.bytes for need in needs)
    if total <= limit:
        return
    largest = max(needs, key=lambda need: need.bytes)
    together = "" if largest.bytes == total else f" ({size_text(total)} with the other analyses per class)"
    raise UsageError(
        f"{largest.analysis} settings need about {size_text(largest.bytes)} of state per worker "
        f"({largest.factors}){together}; the limit is {size_text(limit)}: use fewer {largest.lower}"
    )


def check_setting_values(what: str, settings: object) -> None:
    """Refuse settings that are no mapping of names to finite numbers (the native analyses
    check the ranges)."""
    if settings is None:
        return
    if not isinstance(settings, Mapping):
        raise UsageError(
            f"{what}: the settings are {type(settings).__name__}, not a mapping of names to numbers"
        )
    for name, value in settings.items():
        if not isinstance(name, str):
            raise UsageError(f"{what}: the setting name {name!r} is no text")
        number = isinstance(value, int | float | np.integer | np.floating) and not isinstance(value, bool)
        if not number or not math.isfinite(float(value)):
            raise UsageError(f"{what} setting {name!s} must be a finite number, not {value!r}")


def size_text(n: int) -> str:
    """'3.1 GiB', '256 MiB', '12 KiB'."""
    for unit, shift in (("GiB", 30), ("MiB", 20), ("KiB", 10)):
        if n >= 1 << shift:
            value = n / (1 << shift)
            return f"{value:.1f} {unit}" if value < 10 and value != int(value) else f"{value:.0f} {unit}"
    return f"{n} bytes"
