"""Anisotropic flow coefficients from the merged sums of the "flow" analysis.

The analysis (native, run per event class through ``vetch.run(..., analyses=["flow"])``)
measures, per species and for all charged particles (key ``"charged"``):

* relative to the reaction plane: v1(y), v2(pT), v3(pT) as the mean of cos(n (phi - Psi_RP))
  over the particles of a bin. Generators of this kind put the impact parameter along the +x
  axis, so Psi_RP = 0 by default; the ``plane_angle`` setting (radians) turns it, and pi
  flips the sign of the odd harmonics. The uncertainty is the standard error from the
  event-by-event spread: with n_e particles and s_e = sum cos in a bin of event e,
  v = sum s_e / sum n_e and var(v) = E/(E-1) sum (s_e - v n_e)^2 / (sum n_e)^2 over the E
  events with particles in the bin, which needs only the sums of n, s, n^2, s^2 and n s over
  events and E (no uncertainty, NaN, from fewer than two events);
* from Q-cumulants, which need no reaction plane and are what experiments quote: the
  reference flow v2{2} = sqrt(c2{2}), v2{4} = (-c2{4})^(1/4) of the charged particles in the
  window (``eta_min``..``eta_max``, ``ref_pt_min``..``ref_pt_max``), with
  c2{2} = <<2>>, c2{4} = <<4>> - 2 <<2>>^2, and differential v2'{2}(pT) = d2{2} / sqrt(c2{2}),
  v2'{4}(pT) = -d2{4} / (-c2{4})^(3/4) with d2{2} = <<2'>>, d2{4} = <<4'>> - 2 <<2'>><<2>>
  (the standard direct formulas in Q-, p- and q-vectors; event averages weighted with the
  numbers of pairs and quadruplets). Their uncertainty comes from subsamples: every event
  goes to subsample (event number mod K), K = ``subsamples`` (10); the coefficient is
  computed in each subsample and the standard error of the mean over the subsamples whose
  cumulant has the needed sign is quoted.

A coefficient whose bin holds no particle, or whose cumulant has the wrong sign, is NaN.
"""

from __future__ import annotations

from typing import Any

import numpy as np

HARMONICS = ("v1", "v2", "v3")


def finalize_flow(state: dict[str, Any]) -> dict[str, Any]:
    """The coefficients with uncertainties from a merged "flow" state (a new dict)."""
    reference = state["reference"]
    c2_k, c4_k = _reference_cumulants(reference, axis=None)
    c2, c4 = _reference_cumulants(reference, axis=0)
    ref = {
        "c2{2}": float(c2),
        "c2{4}": float(c4),
        "v2{2}": float(_v22(c2)),
        "v2{2}_error": float(_spread(_v22(c2_k))),
        "v2{4}": float(_v24(c4)),
        "v2{4}_error": float(_spread(_v24(c4_k))),
    }
    species: dict[Any, Any] = {}
    for key, entry in state["species"].items():
        result: dict[str, Any] = {}
        for harmonic in HARMONICS:
            value, error = rp_coefficient(entry[harmonic])
            result[harmonic] = {"value": value, "error": error}
        d2 = _differential(entry["cumulants"], reference, c2_k, c4_k, c2, c4)
        result.update(d2)
        species[key] = result
    return {
        "n_events": state["n_events"],
        "meta": state["meta"],
        "reference": ref,
        "species": species,
    }


def rp_coefficient(moments: dict[str, Any]) -> tuple[np.ndarray, np.ndarray]:
    """v = sum s / sum n per bin and its standard error from the event-by-event spread."""
    n = np.asarray(moments["n"], dtype=float)
    s = np.asarray(moments["s"], dtype=float)
    nn, ss, ns = (np.asarray(moments[k], dtype=float) for k in ("nn", "ss", "ns"))
    events = np.asarray(moments["events"], dtype=float)
    with np.errstate(invalid="ignore", divide="ignore"):
        v = s / n
        correction = np.where(events >= 2, events / (events - 1), np.nan)
        variance = correction * np.maximum(ss - 2 * v * ns + v * v * nn, 0.0) / (n * n)
    return v, np.sqrt(variance)


def _reference_cumulants(reference: dict[str, Any], axis: int | None) -> tuple[np.ndarray, np.ndarray]:
    """c2{2} and c2{4}: per subsample (axis None) or over all (axis 0)."""
    w2, w2c2, w4, w4c4 = (np.asarray(reference[k], dtype=float) for k in ("w2", "w2_c2", "w4", "w4_c4"))
    if axis is not None:
        w2, w2c2, w4, w4c4 = (x.sum(axis=axis) for x in (w2, w2c2, w4, w4c4))
    with np.errstate(invalid="ignore", divide="ignore"):
        two = w2c2 / w2
        four = w4c4 / w4
    return two, four - 2 * two * two


def _differential(
    cumulants: dict[str, Any],
    reference: dict[str, Any],
    c2_k: np.ndarray,
    c4_k: np.ndarray,
    c2: np.ndarray,
    c4: np.ndarray,
) -> dict[str, Any]:
    k = len(np.asarray(reference["w2"]))
    w2, w2d2, w4, w4d4 = (
        np.asarray(cumulants[key], dtype=float).reshape(k, -1) for key in ("w2", "w2_d2", "w4", "w4_d4")
    )
    two_k = np.asarray(reference["w2_c2"], dtype=float) / np.where(
        np.asarray(reference["w2"], dtype=float) > 0, np.asarray(reference["w2"], dtype=float), np.nan
    )
    two = float(np.sum(reference["w2_c2"]) / np.sum(reference["w2"])) if np.sum(reference["w2"]) else np.nan

    def coefficients(
        w2: np.ndarray, w2d2: np.ndarray, w4: np.ndarray, w4d4: np.ndarray, two: Any, c2: Any, c4: Any
    ) -> tuple[np.ndarray, np.ndarray]:
        with np.errstate(invalid="ignore", divide="ignore"):
            d2 = w2d2 / w2
            d4 = w4d4 / w4 - 2 * d2 * two
            v22 = d2 / np.sqrt(np.where(c2 > 0, c2, np.nan))
            v24 = -d4 / np.where(c4 < 0, -c4, np.nan) ** 0.75
        return v22, v24

    v22, v24 = coefficients(w2.sum(0), w2d2.sum(0), w4.sum(0), w4d4.sum(0), two, c2, c4)
    per_k = [coefficients(w2[i], w2d2[i], w4[i], w4d4[i], two_k[i], c2_k[i], c4_k[i]) for i in range(k)]
    return {
        "v2{2}": {"value": v22, "error": _spread(np.array([p[0] for p in per_k]))},
        "v2{4}": {"value": v24, "error": _spread(np.array([p[1] for p in per_k]))},
    }


def _v22(c2: np.ndarray) -> np.ndarray:
    with np.errstate(invalid="ignore"):
        return np.sqrt(np.where(c2 > 0, c2, np.nan))


def _v24(c4: np.ndarray) -> np.ndarray:
    with np.errstate(invalid="ignore"):
        return np.where(c4 < 0, -c4, np.nan) ** 0.25


def _spread(values: np.ndarray) -> Any:
    """Standard error of the mean over subsamples (axis 0), from those that are finite."""
    values = np.asarray(values, dtype=float)
    finite = np.isfinite(values)
    count = finite.sum(axis=0)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = np.where(finite, values, 0.0).sum(axis=0) / count
        squares = np.where(finite, (values - mean) ** 2, 0.0).sum(axis=0)
        error = np.sqrt(squares / (count * (count - 1)))
    return np.where(count >= 2, error, np.nan)
