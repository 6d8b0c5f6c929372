"""Uncertainties: each method against a brute-force computation, and coverage against truth.

The brute-force checks recompute, per event and with NumPy, the figures that the summaries
quote, and take their standard error from the event-by-event spread directly. The coverage
checks read a handful of independent minimum-bias samples (different seeds) and look at the
pulls (value - truth) / error of every figure: their spread must be about one. Truth is the
generator's input where it is known (flow), else the mean of all samples together (yields),
whose own fluctuation is taken out of the pulls.
"""

from __future__ import annotations

import itertools
import math
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import vetch
from vetch.classes import EventClasses, calibrate
from vetch.generator import Collision, Flow, generate
from vetch.results import centrality as centrality_kind
from vetch.results import stats

Q = list(vetch.STANDARD_QUANTITIES)
SEEDS = range(12)
EVENTS = 200
PARTICLES = 250
MINIMUM_BIAS = Collision.minimum_bias()


@pytest.fixture(scope="module")
def samples(tmp_path_factory: pytest.TempPathFactory) -> list[Path]:
    """Independent minimum-bias samples with flow, one per seed."""
    root = tmp_path_factory.mktemp("coverage")
    paths = []
    for seed in SEEDS:
        path = root / f"seed{seed}.bin"
        generate(path, EVENTS, seed=seed, particles_per_event=PARTICLES, collision=MINIMUM_BIAS, flow=Flow())
        paths.append(path)
    return paths


@pytest.fixture(scope="module")
def summaries(samples: list[Path]) -> list[dict[str, Any]]:
    """The summary of "bulk" and "centrality" per sample, as `vetch analyze` writes it."""
    found = []
    for path in samples:
        states = vetch.run([path], Q, ["bulk", "centrality"], progress=False)["all"]
        found.append(
            {name: vetch._report.summarize(name, states[name], states) for name in ("bulk", "centrality")}
        )
    return found


def per_event(path: Path) -> dict[str, Any]:
    """Per event: the charged multiplicity, the spectators and the yield of each species in the
    acceptance of "bulk" (|y| < 4, pT < 3 GeV), by NumPy."""
    a = vetch.arrays(path, Q, ["p0", "px", "py", "pz", "pdg", "charge", "ncoll"])
    event = np.repeat(np.arange(len(a["block_n_particles"])), a["block_n_particles"])
    n = len(a["block_n_particles"])
    y = 0.5 * np.log((a["p0"] + a["pz"]) / (a["p0"] - a["pz"]))
    pt = np.hypot(a["px"], a["py"])
    accepted = (np.abs(y) < 4) & (pt < 3)
    spectator = np.isin(a["pdg"], (2212, 2112)) & (a["ncoll"] == 0)
    return {
        "n": n,
        "charged": np.bincount(event, weights=a["charge"] != 0, minlength=n),
        "spectators": np.bincount(event, weights=spectator, minlength=n),
        "pi+": np.bincount(event[accepted & (a["pdg"] == 211)], minlength=n),
        "p": np.bincount(event[accepted & (a["pdg"] == 2212)], minlength=n),
    }


def standard_error(x: np.ndarray) -> float:
    return float(np.std(x, ddof=1) / math.sqrt(len(x)))


# --- each method against brute force ------------------------------------------------------------


def test_per_event_figures_quote_the_standard_error_of_the_event_by_event_spread(
    samples: list[Path], summaries: list[dict[str, Any]]
) -> None:
    for path, summary in zip(samples[:3], summaries[:3], strict=True):
        truth = per_event(path)
        centrality, bulk = summary["centrality"], summary["bulk"]["species"]
        figures = [
            (centrality["mean_n_charged"], truth["charged"]),
            (centrality["spectators_per_event"], truth["spectators"]),
            (bulk["211"]["yield_per_event"], truth["pi+"]),
            (bulk["2212"]["yield_per_event"], truth["p"]),
        ]
        for quoted, values in figures:
            assert quoted["value"] == pytest.approx(values.mean(), rel=1e-12)
            assert quoted["uncertainty"] == pytest.approx(standard_error(values), rel=1e-9)
        assert "event-by-event spread" in summary["centrality"]["uncertainties"]


def test_the_mean_pt_is_a_ratio_estimator_with_the_covariance_of_its_sums() -> None:
    # Events of very different sizes: a ratio estimator's error differs from sigma/sqrt(n).
    rng = np.random.default_rng(4)
    counts = rng.integers(0, 200, 300).astype(float)
    sums = np.array([rng.exponential(0.5, int(c)).sum() for c in counts])
    quoted = stats.ratio_of_sums(
        sums.sum(), counts.sum(), (counts**2).sum(), (sums**2).sum(), (counts * sums).sum(), len(counts)
    )
    # Brute force: the delete-one jackknife of the ratio over events.
    leave_one_out = (sums.sum() - sums) / (counts.sum() - counts)
    jackknife = math.sqrt((len(counts) - 1) * np.var(leave_one_out))
    assert quoted["value"] == pytest.approx(sums.sum() / counts.sum())
    assert quoted["uncertainty"] == pytest.approx(jackknife, rel=0.02)


def test_histograms_carry_the_variances_of_the_event_by_event_spread(samples: list[Path]) -> None:
    states = vetch.run([samples[0]], Q, ["bulk"], progress=False)["all"]
    pions = vetch.to_hist(states)["bulk"]["spectra"][vetch.results.bulk.hist_loc(211), :, :]
    a = vetch.arrays(samples[0], Q, ["p0", "px", "py", "pz", "pdg"])
    n = len(a["block_n_particles"])
    event = np.repeat(np.arange(n), a["block_n_particles"])
    y = 0.5 * np.log((a["p0"] + a["pz"]) / (a["p0"] - a["pz"]))
    pt = np.hypot(a["px"], a["py"])
    ix, iy = np.floor(pt / 0.1).astype(int), np.floor((y + 4) / (8 / 30)).astype(int)
    keep = (a["pdg"] == 211) & (ix < 30) & (iy >= 0) & (iy < 30)
    per_event = np.bincount(event[keep] * 900 + ix[keep] * 30 + iy[keep], minlength=n * 900).reshape(n, 900)
    variance = n * np.var(per_event, axis=0, ddof=1)  # of a count summed over n events
    np.testing.assert_allclose(pions.variances().reshape(-1), variance, rtol=1e-9, atol=1e-9)
    assert pions.values().sum() == per_event.sum()


@pytest.mark.parametrize(
    ("sums", "n_events", "expected"),
    [
        pytest.param((0.0, 0.0), 0, (None, None), id="no events"),
        pytest.param((5.0, 25.0), 1, (None, None), id="one event: no spread, so no value either"),
        pytest.param((6.0, 20.0), 2, (3.0, 1.0), id="two events"),
    ],
)
def test_values_and_errors_are_both_finite_or_both_missing(
    sums: tuple[float, float], n_events: int, expected: tuple[float | None, float | None]
) -> None:
    quoted = stats.spread_mean(sums, n_events)
    assert (quoted["value"], quoted["uncertainty"]) == expected


# --- coverage against truth ------------------------------------------------------------------------


def pull_width(values: np.ndarray, errors: np.ndarray, truth: np.ndarray | float) -> float:
    pulls = (np.asarray(values) - truth) / np.asarray(errors)
    return float(np.sqrt(np.mean(pulls**2)))


def test_per_event_figures_cover_the_truth(summaries: list[dict[str, Any]]) -> None:
    figures: dict[str, list[tuple[float, float]]] = {}

    def add(name: str, measured: dict[str, Any]) -> None:
        figures.setdefault(name, []).append((measured["value"], measured["uncertainty"]))

    for summary in summaries:
        centrality = summary["centrality"]
        for name in ("mean_n_charged", "spectators_per_event", "dNch/deta"):
            add(name, centrality[name])
        for code in ("211", "-211", "2212", "321"):
            species = summary["bulk"]["species"][code]
            for name in ("yield_per_event", "dN/dy", "mean_pt"):
                add(f"{code} {name}", species[name])
    widths = {}
    for name, pairs in figures.items():
        values, errors = np.array(pairs).T
        # Truth: the mean of all samples, weighted; its share of each pull is taken out.
        weights = 1 / errors**2
        truth = float(np.sum(weights * values) / np.sum(weights))
        k = len(values)
        widths[name] = pull_width(values, errors, truth) * math.sqrt(k / (k - 1))
    everything = np.array(list(widths.values()))
    # Poisson errors would give widths of 3 to 18 here.
    assert 0.8 <= float(np.sqrt(np.mean(everything**2))) <= 1.25, widths
    assert everything.max() < 1.9, widths


def flow_truth(path: Path, edges: np.ndarray) -> tuple[np.ndarray, float]:
    """Generator truth: per pT bin the mean input v2 of the charged particles with |eta| < 1,
    and the reference v2{2} of the pairs of reference particles."""
    a = vetch.arrays(path, Q, ["px", "py", "pz", "charge", "ncoll"])
    event = np.repeat(np.arange(len(a["block_n_particles"])), a["block_n_particles"])
    b = a["end_impact_parameter"][a["block_end_index"]][event]
    pt = np.hypot(a["px"], a["py"])
    eta = np.arctanh(a["pz"] / np.sqrt(pt**2 + a["pz"] ** 2))
    produced = a["ncoll"] > 0
    charged = (a["charge"] != 0) & produced & (np.abs(eta) < 1.0)
    v = np.where(produced, Flow().v2(pt, b, MINIMUM_BIAS.nuclear_radius), 0.0)
    bins = np.digitize(pt, edges) - 1
    inside = charged & (bins >= 0) & (bins < len(edges) - 1)
    per_bin = np.bincount(bins[inside], weights=v[inside], minlength=len(edges) - 1)
    counts = np.bincount(bins[inside], minlength=len(edges) - 1)
    reference = charged & (pt >= 0.2) & (pt < 3.0)
    sums = np.bincount(event[reference], weights=v[reference], minlength=event.max() + 1)
    squares = np.bincount(event[reference], weights=v[reference] ** 2, minlength=event.max() + 1)
    multiplicity = np.bincount(event[reference], minlength=event.max() + 1).astype(float)
    c2 = np.sum(sums**2 - squares) / np.sum(multiplicity * (multiplicity - 1))
    with np.errstate(invalid="ignore", divide="ignore"):
        return per_bin / counts, math.sqrt(c2)


def test_flow_figures_cover_the_generator_input(samples: list[Path]) -> None:
    rp_pulls: list[np.ndarray] = []
    reference_pulls = []
    for path in samples:
        state = vetch.run([path], Q, ["flow"], progress=False)
        flow = vetch.finalize(state)["all"]["classes"]["classes"]["all"]["flow"]
        edges = np.asarray(flow["meta"]["pt_edges"])
        truth, reference_truth = flow_truth(path, edges)
        v2 = flow["species"]["charged"]["v2"]
        measured = np.isfinite(v2["value"])
        assert np.array_equal(measured, np.isfinite(v2["error"]))
        assert np.all(v2["events"][~measured & (v2["events"] > 0)] < 10)
        rp_pulls.append((v2["value"][measured] - truth[measured]) / v2["error"][measured])
        reference = flow["reference"]
        reference_pulls.append((reference["c2{2}"] - reference_truth**2) / reference["c2{2}_error"])
        if reference["v2{2}_missing"] is None:
            reference_pulls.append((reference["v2{2}"] - reference_truth) / reference["v2{2}_error"])
    pulls = np.concatenate(rp_pulls)
    assert pulls.size > 50
    assert 0.8 <= float(np.sqrt(np.mean(pulls**2))) <= 1.25
    assert np.abs(pulls).max() < 5
    assert len(reference_pulls) >= len(samples)
    assert 0.6 <= float(np.sqrt(np.mean(np.square(reference_pulls)))) <= 1.5
    assert np.abs(reference_pulls).max() < 5


def test_subsamples_spread_events_of_one_file_per_event_over_the_replicas(tmp_path: Path) -> None:
    # Files of one event each, all numbered 0: every subsample must still get events.
    paths = []
    for seed in range(60):
        path = tmp_path / f"one{seed}.bin"
        generate(path, 1, seed=seed, particles_per_event=120, collision=MINIMUM_BIAS, flow=Flow())
        paths.append(path)
    state = vetch.run(paths, Q, ["flow"], progress=False)["all"]["classes"]["classes"]["all"]["flow"]
    filled = np.count_nonzero(np.asarray(state["reference"]["w2"]))
    assert filled >= 15  # of 20: 19 expected; fewer than 15 by chance below 1e-3


# --- calibrations --------------------------------------------------------------------------------


def test_calibrated_classes_take_events_beyond_the_extremes_of_their_sample(tmp_path: Path) -> None:
    calibration_sample = tmp_path / "calibration.bin"
    other = tmp_path / "other.bin"
    generate(calibration_sample, 40, seed=1, particles_per_event=50, collision=MINIMUM_BIAS)
    generate(other, 40, seed=2, particles_per_event=50, collision=MINIMUM_BIAS)
    classes = calibrate([calibration_sample], Q, "b", (0, 50, 100))
    assert classes.open_ends == (True, True)
    run = vetch.run([other], Q, ["centrality"], classes=classes, progress=False)["all"]["classes"]
    assert run["n_out_of_range"] == 0
    assert sum(c["centrality"]["n_events"] for c in run["classes"].values()) == 40
    assert "percentiles of the calibration sample" in classes.to_json()["labels_describe"]


def test_user_edges_stay_closed(tmp_path: Path) -> None:
    path = tmp_path / "s.bin"
    generate(path, 30, seed=3, particles_per_event=50, collision=MINIMUM_BIAS)
    classes = EventClasses.from_edges("b", [2.0, 6.0, 9.0])
    run = vetch.run([path], Q, ["centrality"], classes=classes, progress=False)["all"]["classes"]
    b = vetch.arrays(path, Q, ["pdg"])["end_impact_parameter"]
    assert run["n_out_of_range"] == int(np.sum((b < 2.0) | (b > 9.0)))


@pytest.mark.parametrize(
    ("collision", "warned"),
    [
        pytest.param(MINIMUM_BIAS, False, id="minimum bias"),
        pytest.param(Collision(b_min=6.0, b_max=12.0), True, id="a slice of b"),
    ],
)
def test_calibrate_warns_when_the_sample_is_not_minimum_bias(
    tmp_path: Path, collision: Collision, warned: bool
) -> None:
    path = tmp_path / "s.bin"
    generate(path, 300, seed=5, particles_per_event=5, collision=collision)
    with pytest.warns() if warned else _no_warning() as caught:
        calibrate([path], Q, "b", (0, 50, 100))
    if warned:
        assert any("does not look minimum bias" in str(w.message) for w in caught)


class _no_warning:
    def __enter__(self) -> list[Any]:
        import warnings

        self._catch = warnings.catch_warnings(record=True)
        self.caught = self._catch.__enter__()
        warnings.simplefilter("always")
        return self.caught

    def __exit__(self, *exc: object) -> None:
        self._catch.__exit__(*exc)
        assert not self.caught, [str(w.message) for w in self.caught]


# --- spectators -----------------------------------------------------------------------------------


def test_spectators_are_not_charged_particles_of_flow_and_multiplicity_classes(tmp_path: Path) -> None:
    path = tmp_path / "s.bin"
    generate(path, 20, seed=6, particles_per_event=80, collision=Collision(b_min=10.0, b_max=13.0))
    wide = (-10.0, 10.0)
    counted = {}
    for include in (False, True):
        classes = calibrate([path], Q, "nch", (0, 100), eta_window=wide, include_spectators=include)
        counted[include] = classes.edges
    a = vetch.arrays(path, Q, ["charge", "pdg", "ncoll"])
    event = np.repeat(np.arange(len(a["block_n_particles"])), a["block_n_particles"])
    spectator = np.isin(a["pdg"], (2212, 2112)) & (a["ncoll"] == 0)
    charged = a["charge"] != 0
    without = np.bincount(event, weights=charged & ~spectator)
    with_them = np.bincount(event, weights=charged)
    assert counted[False] == (without.min(), without.max())
    assert counted[True] == (with_them.min(), with_them.max())
    assert with_them.sum() > without.sum()


def test_centrality_summary_without_the_spread_says_poisson() -> None:
    state = {
        "n_events": 4,
        "n_spectators": 8,
        "n_charged_total": 40,
        "dNch_deta": {"counts": np.ones(120)},
        "meta": {"eta_edges": [-6 + 0.1 * i for i in range(121)]},
    }
    summary = centrality_kind.summarize(state, {})
    assert summary["uncertainties"] == stats.POISSON
    assert summary["mean_n_charged"]["uncertainty"] == pytest.approx(math.sqrt(40) / 4)


@pytest.mark.parametrize(("mass", "temperature"), [(0.13957, 0.16), (0.938, 0.25), (1.672, 0.3)])
def test_the_inverse_slope_fit_has_no_bin_centre_bias(mass: float, temperature: float) -> None:
    from vetch.spectra import inverse_slope

    edges = np.linspace(0.0, 2.0, 21)  # mT - m0, the default binning: wide bins
    # Expected counts of the thermal form dN/dmT ~ mT^2 exp(-mT / T), integrated numerically
    # over each bin.
    counts = []
    for low, high in itertools.pairwise(edges):
        k = np.linspace(low, high, 20001)
        density = (mass + k) ** 2 * np.exp(-k / temperature)
        counts.append(float(np.sum(0.5 * (density[1:] + density[:-1]) * np.diff(k))))
    counts = np.array(counts)
    counts *= 1e6 / counts.sum()
    fitted, error = inverse_slope(edges, counts, mass)
    assert fitted == pytest.approx(temperature, rel=1e-6)
    # A likelihood error: a hundred times the particles, a tenth of the error.
    _, smaller = inverse_slope(edges, 100 * counts, mass)
    assert 0 < error < 0.01 * temperature
    assert smaller == pytest.approx(error / 10, rel=1e-3)


def test_a_spread_fed_by_its_analysis_equals_one_that_reads_the_particles(samples: list[Path]) -> None:
    import _vetch
    from vetch import _native

    def states(attached: bool) -> list[dict[str, Any]]:
        owners = [_vetch.create_analysis("bulk"), _vetch.create_analysis("centrality")]
        spreads = [_native.create_spread("bulk"), _native.create_spread("centrality")]
        if attached:
            for owner, spread in zip(owners, spreads, strict=True):
                _native.attach_spread(owner, spread)
        accessor = _vetch.DispatchingAccessor()
        for analysis in (*owners, *spreads):
            accessor.register_analysis(analysis)
        _vetch.BinaryReader(str(samples[1]), Q, accessor).read()
        return [spread.to_state_dict() for spread in spreads]

    assert states(attached=True) == states(attached=False)


def test_a_spread_attaches_to_its_own_analysis_only() -> None:
    import _vetch
    from vetch import _native

    with pytest.raises(ValueError, match="bulk_spread to bulk, centrality_spread to centrality"):
        _native.attach_spread(_vetch.create_analysis("bulk"), _native.create_spread("centrality"))


def test_yield_ratios_carry_the_covariance_of_their_yields(samples: list[Path]) -> None:
    states = vetch.run([samples[2]], Q, ["bulk"], progress=False)["all"]
    quoted = vetch._report.summarize("bulk", states["bulk"], states)["ratios"]["K+/pi+"]
    a = vetch.arrays(samples[2], Q, ["p0", "px", "py", "pz", "pdg"])
    n = len(a["block_n_particles"])
    event = np.repeat(np.arange(n), a["block_n_particles"])
    y = 0.5 * np.log((a["p0"] + a["pz"]) / (a["p0"] - a["pz"]))
    window = (np.abs(y) < 8 / 30 * 2) & (np.hypot(a["px"], a["py"]) < 3)  # the four middle y bins
    kaons = np.bincount(event[window & (a["pdg"] == 321)], minlength=n).astype(float)
    pions = np.bincount(event[window & (a["pdg"] == 211)], minlength=n).astype(float)
    leave_one_out = (kaons.sum() - kaons) / (pions.sum() - pions)
    assert quoted["value"] == pytest.approx(kaons.sum() / pions.sum(), rel=1e-12)
    assert quoted["uncertainty"] == pytest.approx(math.sqrt((n - 1) * np.var(leave_one_out)), rel=0.03)
