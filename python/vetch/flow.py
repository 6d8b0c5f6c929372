"""Anisotropic flow coefficients from the merged sums of the "flow" analysis.

The analysis (native, run per event class through ``vetch.run(..., analyses=["flow"])``)
measures, per species and for all charged particles (key ``"charged"``; spectator nucleons,
2212 and 2112 with ncoll 0, are not counted as charged unless the setting
``include_spectators`` is 1, and the reference particles are charged ones):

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
  numbers of pairs and quadruplets). Their uncertainty is a delete-one jackknife over
  subsamples: every event goes to one of K = ``subsamples`` (20) subsamples by a hash of its
  contents (so that any split of a run into files spreads events over them); the coefficient
  is computed K times, each time without one subsample, and
  sqrt((K - 1) / K * sum (v_k - mean v_k)^2) is quoted, which carries the uncertainty through
  the square and fourth roots and the ratios.

Flow as measured (``"measured"``; `finalize_measured`) adds, besides v_n{2,|deta|>gap}, v_n{SP},
v_n{EP} with R_n, v_n{2} without gap and NSC(m,n), four-particle cumulants from subevents for
n = 2, 3: ``c_n{4,2-sub}`` (two particles from each of the gap's subevents) and
``c_n{4,3-sub}`` (two from the middle window |eta| < ``middle_eta``, one from each outer window
``middle_eta + middle_gap`` <= |eta| < ``subevent_eta_max``), and v_n{4,2-sub}, v_n{4,3-sub} under
the sign and significance rule of v2{4} (docs/observables.md has every formula).

When a figure is missing:

* relative to the reaction plane, a bin with fewer than `MIN_EVENTS` events with particles in
  it has no value and no error (its count of events is given beside it);
* a reference cumulant is measured only where it has the needed sign by at least
  `MIN_SIGNIFICANCE` of its jackknife errors (c2{2} > 0 for v2{2}, c2{4} < 0 for v2{4}), and
  every jackknife sample gives a finite value; otherwise value and error are NaN and the
  reason is given (``"v2{2}_missing"``, ``"v2{4}_missing"``);
* a differential bin needs its reference figure and particles in every subsample that has
  reference events.

A value and its error are always both finite or both NaN.
"""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np

from .results.stats import jackknife_error

HARMONICS = ("v1", "v2", "v3")

#: Bins relative to the reaction plane need at least this many events with particles in them.
MIN_EVENTS = 10
#: A reference cumulant must differ from zero, with the needed sign, by this many errors.
MIN_SIGNIFICANCE = 3.0


def finalize_flow(state: dict[str, Any]) -> dict[str, Any]:
    """The coefficients with uncertainties from a merged "flow" state (a new dict)."""
    reference = Reference.of(state["reference"])
    v22, v24 = reference.v22(), reference.v24()
    ref: dict[str, Any] = {
        "c2{2}": float(reference.c2(reference.full)),
        "c2{2}_error": float(jackknife_error(reference.c2(reference.without))),
        "c2{4}": float(reference.c4(reference.full)),
        "c2{4}_error": float(jackknife_error(reference.c4(reference.without))),
        "subsamples_with_events": int(reference.used.sum()),
    }
    for name, figure in (("v2{2}", v22), ("v2{4}", v24)):
        ref[name] = float(figure.value)
        ref[f"{name}_error"] = float(figure.error)
        ref[f"{name}_missing"] = figure.reason
    species: dict[Any, Any] = {}
    for key, entry in state["species"].items():
        result: dict[str, Any] = {}
        for harmonic in HARMONICS:
            value, error = rp_coefficient(entry[harmonic])
            result[harmonic] = {
                "value": value,
                "error": error,
                "events": np.asarray(entry[harmonic]["events"], dtype=float),
            }
        result.update(_differential(entry["cumulants"], reference, v22, v24))
        result["dv1/dy"] = v1_slope(np.asarray(state["meta"]["y_edges"], dtype=float), result["v1"])
        species[key] = result
    result = {
        "n_events": state["n_events"],
        "meta": state["meta"],
        "methods": METHODS,
        "reference": ref,
        "species": species,
    }
    if "measured_reference" in state:
        measured_reference, per_species = finalize_measured(state)
        result["measured"] = measured_reference
        for key, figures in per_species.items():
            species[key]["measured"] = figures
    return result


METHODS = {
    "measured": "two-particle cumulants between subevents separated by a pseudorapidity gap "
    "(v_n{2,|deta|>gap}), the scalar product of unit-free Q-vectors (v_n{SP}), the event plane "
    "of the other subevent with the two-subevent resolution (v_n{EP}), v_n{2} without gap and "
    "normalised symmetric cumulants NSC(m,n), and four-particle cumulants from two subevents "
    "(v_n{4,2-sub}: two particles from each side of the gap) and from three (v_n{4,3-sub}: two "
    "from the middle window, one from each outer one); errors by the same jackknife",
    "reaction_plane": "mean of cos(n (phi - Psi_RP)) per bin; standard error from the "
    f"event-by-event spread (ratio estimator); bins with fewer than {MIN_EVENTS} events are missing",
    "cumulants": "Q-cumulants; delete-one jackknife over subsamples assigned by a hash of each "
    f"event's contents; reference cumulants with the needed sign by {MIN_SIGNIFICANCE:g} errors only",
}


def rp_coefficient(moments: dict[str, Any]) -> tuple[np.ndarray, np.ndarray]:
    """v = sum s / sum n per bin and its standard error from the event-by-event spread.

    Both NaN in bins with fewer than `MIN_EVENTS` events with particles in them."""
    n = np.asarray(moments["n"], dtype=float)
    s = np.asarray(moments["s"], dtype=float)
    nn, ss, ns = (np.asarray(moments[k], dtype=float) for k in ("nn", "ss", "ns"))
    events = np.asarray(moments["events"], dtype=float)
    with np.errstate(invalid="ignore", divide="ignore"):
        v = s / n
        correction = events / (events - 1)
        variance = correction * np.maximum(ss - 2 * v * ns + v * v * nn, 0.0) / (n * n)
    measured = (events >= MIN_EVENTS) & np.isfinite(v) & np.isfinite(variance)
    return np.where(measured, v, np.nan), np.where(measured, np.sqrt(variance), np.nan)


#: The slope of v1 at midrapidity is fitted to the bins whose centres lie within |y| < this.
V1_SLOPE_RAPIDITY = 1.0


def v1_slope(y_edges: np.ndarray, v1: dict[str, Any]) -> dict[str, Any]:
    """dv1/dy at midrapidity: a straight line weighted with the bins' errors through the
    measured v1(y) bins with |y| < `V1_SLOPE_RAPIDITY`; the error is the fit's. Missing (with a
    reason) with fewer than three measured bins there."""
    centres = 0.5 * (y_edges[1:] + y_edges[:-1])
    value, error = np.asarray(v1["value"], dtype=float), np.asarray(v1["error"], dtype=float)
    use = (np.abs(centres) < V1_SLOPE_RAPIDITY) & np.isfinite(value) & np.isfinite(error) & (error > 0)
    if use.sum() < 3:
        return {
            "value": math.nan,
            "error": math.nan,
            "missing": f"fewer than 3 measured bins in |y| < {V1_SLOPE_RAPIDITY:g}",
        }
    x, y, w = centres[use], value[use], 1.0 / error[use] ** 2
    x_mean = np.sum(w * x) / np.sum(w)
    sxx = float(np.sum(w * (x - x_mean) ** 2))
    slope = float(np.sum(w * (x - x_mean) * y) / sxx)
    return {"value": slope, "error": 1.0 / math.sqrt(sxx), "missing": None}


@dataclass(frozen=True)
class Figure:
    """A value, its jackknife error and the per-subsample values (without each subsample)."""

    value: float
    error: float
    samples: np.ndarray
    reason: str | None


@dataclass(frozen=True)
class Reference:
    """The reference sums per subsample, the full sums, and the jackknife sums without each."""

    per_subsample: np.ndarray  # [4, K]: w2, w2 c2, w4, w4 c4
    full: np.ndarray  # [4]
    without: np.ndarray  # [4, K'] for the K' subsamples with events
    used: np.ndarray  # [K] bool: subsamples with reference pairs

    @classmethod
    def of(cls, reference: dict[str, Any]) -> Reference:
        sums = np.array([np.asarray(reference[k], dtype=float) for k in ("w2", "w2_c2", "w4", "w4_c4")])
        used = sums[0] > 0
        full = sums.sum(axis=1)
        return cls(sums, full, full[:, None] - sums[:, used], used)

    @staticmethod
    def two(sums: np.ndarray) -> Any:
        with np.errstate(invalid="ignore", divide="ignore"):
            return sums[1] / sums[0]

    def c2(self, sums: np.ndarray) -> Any:
        return self.two(sums)

    def c4(self, sums: np.ndarray) -> Any:
        with np.errstate(invalid="ignore", divide="ignore"):
            return sums[3] / sums[2] - 2 * self.two(sums) ** 2

    def v22(self) -> Figure:
        return _root_figure(self.c2(self.full), self.c2(self.without), sign=1, power=0.5, name="c2{2}")

    def v24(self) -> Figure:
        return _root_figure(self.c4(self.full), self.c4(self.without), sign=-1, power=0.25, name="c2{4}")


def _root_figure(cumulant: float, samples: np.ndarray, *, sign: int, power: float, name: str) -> Figure:
    """(sign * cumulant)^power with its jackknife error, or NaN with the reason it is missing."""
    nan = Figure(math.nan, math.nan, np.full(samples.shape, np.nan), None)
    if samples.size < 2:
        return dataclasses.replace(nan, reason="fewer than two subsamples hold events")
    cumulant_error = float(jackknife_error(samples))
    if not (sign * cumulant > MIN_SIGNIFICANCE * cumulant_error):
        needed = "positive" if sign > 0 else "negative"
        return dataclasses.replace(
            nan, reason=f"{name} = {cumulant:.3g} ± {cumulant_error:.2g} is not {needed} by "
            f"{MIN_SIGNIFICANCE:g} standard errors"
        )  # fmt: skip
    with np.errstate(invalid="ignore"):
        values = (sign * samples) ** power
    if not np.all(np.isfinite(values)):
        return dataclasses.replace(nan, reason=f"{name} has the wrong sign without some subsample")
    return Figure(float((sign * cumulant) ** power), float(jackknife_error(values)), values, None)


def _differential(
    cumulants: dict[str, Any], reference: Reference, v22: Figure, v24: Figure
) -> dict[str, Any]:
    k = reference.per_subsample.shape[1]
    sums = np.array(
        [np.asarray(cumulants[key], dtype=float).reshape(k, -1) for key in ("w2", "w2_d2", "w4", "w4_d4")]
    )  # [4, K, bins]
    full = sums.sum(axis=1)
    without = full[:, None, :] - sums[:, reference.used, :]
    ref_two_full = reference.two(reference.full)
    ref_two = reference.two(reference.without)[:, None]
    with np.errstate(invalid="ignore", divide="ignore"):
        d2_full, d2 = full[1] / full[0], without[1] / without[0]
        d4_full = full[3] / full[2] - 2 * d2_full * ref_two_full
        d4 = without[3] / without[2] - 2 * d2 * ref_two
        c2_full, c2 = reference.c2(reference.full), reference.c2(reference.without)[:, None]
        c4_full, c4 = reference.c4(reference.full), reference.c4(reference.without)[:, None]
        v22_values = (d2_full / np.sqrt(c2_full), d2 / np.sqrt(c2))
        v24_values = (-d4_full / (-c4_full) ** 0.75, -d4 / (-c4) ** 0.75)
    everywhere2 = np.all(sums[0][reference.used] > 0, axis=0)
    everywhere4 = np.all(sums[2][reference.used] > 0, axis=0)
    return {
        "v2{2}": _bins(v22_values, v22.reason is None, everywhere2),
        "v2{4}": _bins(v24_values, v24.reason is None, everywhere4),
    }


def _bins(values: tuple[np.ndarray, np.ndarray], reference_ok: bool, filled: np.ndarray) -> dict[str, Any]:
    """Differential values with jackknife errors where the bin can be measured, else NaN."""
    value, samples = values
    error = jackknife_error(samples)
    measured = reference_ok & filled & np.isfinite(value) & np.all(np.isfinite(samples), axis=0)
    measured &= np.isfinite(error)
    return {"value": np.where(measured, value, np.nan), "error": np.where(measured, error, np.nan)}


# --- flow as measured: subevents with a gap, scalar product, event plane, symmetric cumulants --

MEASURED_HARMONICS = (2, 3, 4)


def _split(sums: np.ndarray, used: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Sums over all replicas, and the sums without each used replica (axis 0)."""
    full = sums.sum(axis=0)
    return full, full[None] - sums[used]


def _ratio(numerator: np.ndarray, weights: np.ndarray, used: np.ndarray) -> tuple[Any, np.ndarray]:
    """numerator / weights over all replicas and without each used one."""
    (n_full, n_without), (w_full, w_without) = _split(numerator, used), _split(weights, used)
    with np.errstate(invalid="ignore", divide="ignore"):
        return n_full / w_full, n_without / w_without


def _measured_value(value: Any, samples: np.ndarray) -> dict[str, Any]:
    """Value and jackknife error, both NaN wherever either is undefined."""
    value = np.asarray(value, dtype=float)
    error = jackknife_error(samples)
    ok = np.isfinite(value) & np.all(np.isfinite(samples), axis=0) & np.isfinite(error)
    value, error = np.where(ok, value, np.nan), np.where(ok, error, np.nan)
    if value.ndim == 0:
        return {"value": float(value), "error": float(error)}
    return {"value": value, "error": error}


def _root(name: str, value: Any, samples: np.ndarray, power: float = 0.5) -> tuple[dict[str, Any], Figure]:
    figure = _root_figure(float(value), samples, sign=1, power=power, name=name)
    return {"value": figure.value, "error": figure.error, "missing": figure.reason}, figure


def finalize_measured(state: dict[str, Any]) -> tuple[dict[str, Any], dict[Any, dict[str, Any]]]:
    """Reference figures of flow as measured, and the differential ones per species."""
    reference = state["measured_reference"]
    k = int(state["meta"]["subsamples"])
    n_h = len(MEASURED_HARMONICS)
    gap = {key: np.asarray(reference["gap"][key], dtype=float).reshape(k, n_h) for key in reference["gap"]}
    used = gap["events"].sum(axis=1) > 0
    figures: dict[str, Any] = {"subsamples_with_events": int(used.sum())}
    cumulant = _ratio(gap["cumulant"], gap["w"], used)
    scalar = _ratio(gap["sp"], gap["events"], used)
    plane = _ratio(gap["ep"], gap["events"], used)
    roots: dict[str, list[Figure]] = {"gap": [], "sp": [], "ep": []}
    for i, n in enumerate(MEASURED_HARMONICS):
        figures[f"c{n}{{2,gap}}"] = _measured_value(cumulant[0][i], cumulant[1][:, i])
        entry, figure = _root(f"c{n}{{2,gap}}", cumulant[0][i], cumulant[1][:, i])
        figures[f"v{n}{{2,gap}}"] = entry
        roots["gap"].append(figure)
        entry, figure = _root(f"<Q{n}A Q{n}B*>", scalar[0][i], scalar[1][:, i])
        figures[f"v{n}{{SP}}"] = entry
        roots["sp"].append(figure)
        entry, figure = _root(f"<cos {n}(PsiA - PsiB)>", plane[0][i], plane[1][:, i])
        figures[f"R{n}{{EP}}"] = entry
        roots["ep"].append(figure)
    two = {key: np.asarray(reference["two"][key], dtype=float) for key in reference["two"]}
    four = {key: np.asarray(reference["four"][key], dtype=float) for key in reference["four"]}
    used_two = two["w"] > 0
    averages = {n: _ratio(two[f"n{n}"], two["w"], used_two) for n in (2, 3, 4)}
    for n in (3, 4):
        figures[f"v{n}{{2}}"], _ = _root(f"c{n}{{2}}", averages[n][0], averages[n][1])
    used_four = four["w"] > 0
    if used_four.sum() == used_two.sum() and np.array_equal(used_four, used_two):
        for m, n, key in ((3, 2, "sc32"), (4, 2, "sc42")):
            full4, without4 = _ratio(four[key], four["w"], used_four)
            denominator = averages[m][0] * averages[n][0]
            samples_denominator = averages[m][1] * averages[n][1]
            with np.errstate(invalid="ignore", divide="ignore"):
                value = (full4 - denominator) / denominator
                samples = (without4 - samples_denominator) / samples_denominator
            figures[f"NSC({m},{n})"] = _measured_value(value, samples)
    if "subevent_cumulants" in state:
        figures.update(subevent_cumulants(state["subevent_cumulants"], k))
    per_species = {
        key: _measured_differential(entry["measured"], k, used, roots)
        for key, entry in state["species"].items()
        if "measured" in entry
    }
    return figures, per_species


#: Harmonics of the four-particle cumulants from subevents.
SUBEVENT_HARMONICS = (2, 3)


def subevent_cumulants(sums: Mapping[str, Any], k: int) -> dict[str, Any]:
    """c_n{4} and v_n{4} from two subevents (two particles from each) and from three (two from
    the middle one, one from each outer one), with jackknife errors; v_n{4} under the sign and
    significance rule of v2{4}."""
    n_h = len(SUBEVENT_HARMONICS)

    def table(method: str) -> dict[str, np.ndarray]:
        return {key: np.asarray(v, dtype=float).reshape(k, n_h) for key, v in sums[method].items()}

    two, three = table("two"), table("three")
    figures: dict[str, Any] = {}
    for method, label, parts in (
        (two, "4,2-sub", (("four", "w4"), ("two", "w2"), ("two", "w2"))),
        (three, "4,3-sub", (("four", "w4"), ("two_ba", "w_ba"), ("two_bc", "w_bc"))),
    ):
        used = method["w4"][:, 0] > 0
        four, left, right = (_ratio(method[num], method[w], used) for num, w in parts)
        with np.errstate(invalid="ignore"):
            full = four[0] - 2 * left[0] * right[0]
            samples = four[1] - 2 * left[1] * right[1]
        for i, n in enumerate(SUBEVENT_HARMONICS):
            name = f"c{n}{{{label}}}"
            figures[name] = _measured_value(full[i], samples[:, i])
            figure = _root_figure(float(full[i]), samples[:, i], sign=-1, power=0.25, name=name)
            figures[f"v{n}{{{label}}}"] = {
                "value": figure.value,
                "error": figure.error,
                "missing": figure.reason,
            }
    return figures


def _measured_differential(
    sums: dict[str, Any], k: int, used: np.ndarray, roots: dict[str, list[Figure]]
) -> dict[str, Any]:
    n_h = len(MEASURED_HARMONICS)

    def table(key: str) -> np.ndarray:
        return np.asarray(sums[key], dtype=float).reshape(k, n_h, -1)

    methods = [("gap", "2,gap", "cumulant", "w")]
    if "sp" in sums:
        methods += [("sp", "SP", "sp", "count"), ("ep", "EP", "ep", "count")]
    out: dict[str, Any] = {}
    for method, label, numerator, weights in methods:
        num, w = table(numerator), table(weights)
        value, samples = _ratio(num, w, used)
        filled = np.all(w[used] > 0, axis=0)
        for i, n in enumerate(MEASURED_HARMONICS):
            root = roots[method][i]
            if root.reason is not None:
                nan = np.full(value.shape[-1], np.nan)
                out[f"v{n}{{{label}}}"] = {"value": nan, "error": nan.copy()}
                continue
            with np.errstate(invalid="ignore", divide="ignore"):
                # v'(pT) = <u Q*> / v_ref: each sample with its own reference (the EP resolution
                # R = v_ref as well, the square root of <cos n(PsiA - PsiB)>).
                ratio = value[i] / root.value
                ratio_samples = samples[:, i] / root.samples[:, None]
            figure = _measured_value(np.where(filled[i], ratio, np.nan), ratio_samples)
            out[f"v{n}{{{label}}}"] = figure
    return out
