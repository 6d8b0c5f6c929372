"""Fluctuations of conserved charges: cumulants against brute force and unbiased, against the
Skellam distribution that the generator's numbers follow at fixed impact parameter, merged
across files as in one run, and errors that cover the generator's truth."""

from __future__ import annotations

import itertools
import math
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import vetch
from vetch._state_checks import check_state
from vetch.fluctuations import cumulants, finalize_fluctuations, k_statistics, merge
from vetch.generator import Collision, generate

Q = list(vetch.STANDARD_QUANTITIES)
# At a fixed impact parameter the generator draws a Poisson number of particles and each one's
# species independently: protons and antiprotons are independent Poisson numbers, so the
# net-proton number is Skellam-distributed, with C3/C1 = C5/C1 = C4/C2 = C6/C2 = 1.
FIXED_B = Collision(b_min=4.0, b_max=4.0)
SEEDS, EVENTS, PARTICLES = 6, 3000, 250  # the coverage test's samples


@pytest.fixture(scope="module")
def sample(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("fluctuations") / "fixed_b.bin"
    generate(path, 3000, seed=11, particles_per_event=400, collision=FIXED_B)
    return path


def fluctuations(paths: list[Path], **options: Any) -> dict[str, Any]:
    result = vetch.run(paths, Q, ["fluctuations"], progress=False, **options)
    state: dict[str, Any] = vetch.finalize(result)["all"]["classes"]["classes"]["all"]["fluctuations"]
    return state


def test_cumulants_equal_those_of_the_event_by_event_numbers(sample: Path) -> None:
    a = vetch.arrays(sample, Q, ["p0", "px", "py", "pz", "pdg", "ncoll"])
    event = np.repeat(np.arange(len(a["block_n_particles"])), a["block_n_particles"])
    pt = np.hypot(a["px"], a["py"])
    y = 0.5 * np.log((a["p0"] + a["pz"]) / (a["p0"] - a["pz"]))
    accepted = (np.abs(y) < 0.5) & (pt >= 0.4) & (pt < 2.0)
    n = event.max() + 1
    protons = np.bincount(event[accepted & (a["pdg"] == 2212)], minlength=n)
    net = protons - np.bincount(event[accepted & (a["pdg"] == -2212)], minlength=n)
    d = net - net.mean()
    m2, m3, m4 = (np.mean(d**k) for k in (2, 3, 4))
    pooled = fluctuations([sample])["quantities"]["net_proton"]["pooled"]
    # The k-statistics of the numbers: textbook forms up to C4, the power sums for C5, C6.
    expected = {
        "C1": net.mean(),
        "C2": net.var(ddof=1),
        "C3": n**2 * m3 / ((n - 1) * (n - 2)),
        "C4": n**2 * ((n + 1) * m4 - 3 * (n - 1) * m2**2) / ((n - 1) * (n - 2) * (n - 3)),
    }
    by_hand = k_statistics(np.array([np.sum(net.astype(float) ** k) for k in range(7)]))
    expected.update({"C5": by_hand[4], "C6": by_hand[5]})
    for name, value in expected.items():
        assert pooled[name]["value"] == pytest.approx(value, rel=1e-9, abs=1e-9), name
    # The sixth cumulant of a few exact numbers, against the formula by hand.
    sums = np.array([[3.0, *[1.0 + 2**k + 3**k for k in range(1, 7)]]])
    x = np.array([0.0, 1.0, 2.0, 3.0])[1:]
    d = x - x.mean()
    c6 = (
        np.mean(d**6) - 15 * np.mean(d**4) * np.mean(d**2) - 10 * np.mean(d**3) ** 2 + 30 * np.mean(d**2) ** 3
    )
    assert cumulants(sums)[0, 5] == pytest.approx(c6)


@pytest.mark.parametrize("n", [6, 7])
def test_k_statistics_are_unbiased_where_sample_moments_are_not(n: int) -> None:
    # Every sample of n draws from a three-point distribution, with its probability: the
    # expectation of each estimator exactly, against the distribution's cumulants.
    points, chances = np.array([0.0, 1.0, 3.0]), np.array([0.5, 1 / 3, 1 / 6])
    draws = np.array(list(itertools.product(range(3), repeat=n)))
    weight = np.prod(chances[draws], axis=1)
    sums = np.stack([np.sum(points[draws] ** k, axis=1) for k in range(7)], axis=-1)
    population = cumulants(np.array([np.sum(chances * points**k) for k in range(7)]))
    unbiased = weight @ k_statistics(sums)
    np.testing.assert_allclose(unbiased, population, rtol=1e-9)
    biased = weight @ cumulants(sums)
    assert np.all(np.abs(biased[1:] - population[1:]) > 1e-3 * np.abs(population[1:]))
    # Fewer events than the order: that cumulant is undefined.
    few = k_statistics(np.array([np.sum(points[draws[-1, :3]] ** k) for k in range(7)]))
    assert np.isfinite(few[:3]).all() and np.isnan(few[3:]).all()


@pytest.mark.parametrize("written_before", [False, True])
def test_thin_estimator_values_enter_only_the_orders_they_can_estimate(written_before: bool) -> None:
    # Two values of the estimator: a thin one of 3 events, far off, and a wide one.
    rng = np.random.default_rng(4)
    wide, thin = rng.poisson(5.0, 200).astype(float), np.array([40.0, 41.0, 45.0])
    sums = np.zeros((2, 2, 1, 7))  # [values of M, subsamples, quantity, powers]
    for m, numbers in enumerate((thin, wide)):
        for i, x in enumerate(numbers):
            sums[m, i % 2, 0] += x ** np.arange(7)
    state = {
        "n_events": 203,
        "meta": {"subsamples": 2, "quantities": ["net_proton"]},
        "cumulant_estimator": "k-statistics",
        "estimator": np.array([3.0, 9.0]),
        "sums": sums.reshape(-1),
    }
    if written_before:  # a state of an earlier version: the moment formulas it was summarised with
        del state["cumulant_estimator"]
    out = finalize_fluctuations(state)
    cbwc = out["quantities"]["net_proton"]["cbwc"]
    if written_before:
        expected = (3 * cumulants(sums.sum(axis=1)[0, 0]) + 200 * cumulants(sums.sum(axis=1)[1, 0])) / 203
        assert out["cbwc_events"] == [203] * 6 and "central moments" in out["methods"]["cumulants"]
    else:
        k_thin, k_wide = k_statistics(sums.sum(axis=1)[:, 0])
        expected = np.where(np.arange(1, 7) <= 3, (3 * k_thin + 200 * k_wide) / 203, k_wide)
        assert out["cbwc_events"] == [203, 203, 203, 200, 200, 200]
    for r in range(1, 7):
        assert cbwc[f"C{r}"]["value"] == pytest.approx(expected[r - 1], rel=1e-12), r


def test_states_name_their_estimator_and_a_merge_with_a_new_state_keeps_it(tmp_path: Path) -> None:
    path = tmp_path / "few.bin"
    generate(path, 30, seed=2, particles_per_event=100, collision=FIXED_B)
    run = vetch.run([path], Q, ["fluctuations"], progress=False)
    new = run["all"]["classes"]["classes"]["all"]["fluctuations"]
    assert new["cumulant_estimator"] == "k-statistics"
    old = {key: value for key, value in new.items() if key != "cumulant_estimator"}
    assert merge([old, new])["cumulant_estimator"] == "k-statistics"
    assert "cumulant_estimator" not in merge([old, old])
    with pytest.raises(Exception, match=r"x\['cumulant_estimator'\]: 'moments' is no estimator"):
        check_state("fluctuations", {**new, "cumulant_estimator": "moments"}, "x")


@pytest.mark.parametrize("kind", ["pooled", "cbwc"])
def test_net_proton_cumulants_follow_the_skellam_distribution(sample: Path, kind: str) -> None:
    figures = fluctuations([sample])["quantities"]
    net, protons = figures["net_proton"][kind], figures["proton"][kind]
    # Skellam: every odd cumulant is the difference of the means, every even one their sum.
    mean_p = protons["C1"]["value"]
    mean_pbar = mean_p - net["C1"]["value"]
    for ratio in ("C3/C1", "C5/C1", "C4/C2", "C6/C2"):
        value, error = net[ratio]["value"], net[ratio]["error"]
        assert np.isfinite(value) and error > 0, ratio
        assert abs(value - 1.0) < 4 * error, (ratio, value, error)
    expected_c2 = mean_p + mean_pbar
    assert abs(net["C2"]["value"] - expected_c2) < 4 * net["C2"]["error"]
    # The means the generator puts in: C1 and C2 of every number, from its inputs alone.
    for quantity, entry in figures.items():
        truth = FIXED_B.skellam_cumulants(quantity, 400)
        for r in (1, 2):
            value, error = entry[kind][f"C{r}"]["value"], entry[kind][f"C{r}"]["error"]
            assert abs(value - truth[r - 1]) < 4 * error, (quantity, r, value, truth[r - 1], error)


def test_fluctuations_merge_across_files_as_one_run(tmp_path: Path) -> None:
    whole = tmp_path / "whole.bin"
    generate(whole, 200, seed=3, particles_per_event=200, collision=FIXED_B)
    parts = []
    for i, first in enumerate((0, 70, 150)):
        part = tmp_path / f"part{i}.bin"
        count = (70, 80, 50)[i]
        generate(part, count, seed=3, particles_per_event=200, collision=FIXED_B, first_event=first)
        parts.append(part)
    one, split = fluctuations([whole]), fluctuations(parts, jobs=2)
    assert one["n_events"] == split["n_events"] == 200
    for name, entry in one["quantities"].items():
        for kind in ("pooled", "cbwc"):
            for figure, measured in entry[kind].items():
                other = split["quantities"][name][kind][figure]
                np.testing.assert_allclose(
                    [other["value"], other["error"]], [measured["value"], measured["error"]], rtol=1e-9
                )


def test_unknown_fluctuation_settings_are_named() -> None:
    with pytest.raises(ValueError, match="fluctuations: unknown setting 'y_window'"):
        vetch.run(["missing.bin"], Q, ["fluctuations"], fluctuations={"y_window": 1.0})


# Coverage: samples at a fixed impact parameter, where every number of the analysis is a
# difference of independent Poisson numbers whose means the generator knows; the two halves in
# rapidity hold independent numbers, so each sample gives two sets of pulls. A narrow estimator
# window keeps its values few, and each one's events many.
COVERAGE = Collision(b_min=2.0, b_max=2.0)
HALVES = ({"y_min": -1.0, "y_max": 0.0}, {"y_min": 0.0, "y_max": 1.0})
SETTINGS = {"pt_min": 0.2, "pt_max": 3.0, "estimator_eta_min": 0.85, "estimator_eta_max": 1.0}
FIGURES = ("C1", "C2", "C3", "C4", "C5", "C6", "C2/C1", "C3/C1", "C3/C2", "C4/C2", "C5/C1", "C6/C2")
# The errors of C5 and C6 rest on x^10 and x^12, which a few events decide: at a few thousand
# events their pulls are wider than Gaussian and shifted low (docs/observables.md), by about
# 1.2-1.3 in rms; the moment formulas that thin bins bias gave 1.55 and more.
WIDEST = {"C5": 1.4, "C6": 1.4}


def skellam_figures(quantity: str, window: dict[str, float]) -> dict[str, float]:
    orders = COVERAGE.skellam_cumulants(quantity, PARTICLES, window)
    c = dict(zip(FIGURES[:6], orders, strict=True))
    return {**c, **{name: c[name[:2]] / c[name[3:]] for name in FIGURES[6:]}}


@pytest.mark.slow
def test_errors_cover_the_generator_truth(tmp_path: Path) -> None:
    pulls: dict[tuple[str, str], list[float]] = {}
    for seed in range(SEEDS):
        path = tmp_path / f"s{seed}.bin"
        generate(path, EVENTS, seed=seed, particles_per_event=PARTICLES, collision=COVERAGE)
        for half in HALVES:
            window = {**half, **SETTINGS}
            for quantity, entry in fluctuations([path], fluctuations=window)["quantities"].items():
                truth = skellam_figures(quantity, window)
                for kind in ("pooled", "cbwc"):
                    for figure in FIGURES:
                        value, error = entry[kind][figure]["value"], entry[kind][figure]["error"]
                        pulls.setdefault((kind, figure), []).append((value - truth[figure]) / error)
    for (kind, figure), values in pulls.items():
        p = np.array(values)
        width = math.sqrt(np.mean(p**2))
        widest = WIDEST.get(figure[:2], 1.25)
        assert 0.8 <= width <= widest and np.abs(p).max() < 5, (kind, figure, width, np.round(p, 2))
