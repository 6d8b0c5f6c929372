"""Flow and spectra per event class: Q-cumulants against direct sums, and the generator's
input flow, inverse slopes and multiplicity ordering recovered."""

from __future__ import annotations

import itertools
import math
from pathlib import Path
from typing import Any

import numpy as np
import pytest
from conftest import fblock, pblock, write_file

import _vetch
import vetch
from vetch.classes import ClassedAnalyses, EventClasses
from vetch.flow import finalize_flow
from vetch.generator import Collision, Flow, generate

QUANTITIES = ["p0", "px", "py", "pz", "pdg", "charge", "ncoll"]


def flow_state(path: str, quantities: list[str], **settings: float) -> dict[str, Any]:
    classed = ClassedAnalyses(analyses=("flow",), flow=tuple(settings.items()))
    state: dict[str, Any] = vetch.read_file(path, quantities, [classed])["classes"]["classes"]["all"]["flow"]
    return state


# --- Q-cumulants against sums over all pairs and quadruplets --------------------------------


def small_event(rng: np.random.Generator, n: int) -> dict[str, np.ndarray]:
    """n particles at eta 0: charged and neutral, some below the reference pT range."""
    pt = rng.uniform(0.05, 2.9, n)
    phi = rng.uniform(0, 2 * np.pi, n)
    charge = rng.choice([-1, 0, 1], n).astype(np.int32)
    pdg = np.where(charge == 0, 111, 211 * charge).astype(np.int32)
    return {
        "p0": np.sqrt(0.14**2 + pt * pt), "px": pt * np.cos(phi), "py": pt * np.sin(phi),
        "pz": np.zeros(n), "pdg": pdg, "charge": charge, "ncoll": np.ones(n, dtype=np.int32),
    }  # fmt: skip


def direct_sums(phi: np.ndarray, reference: np.ndarray, poi: np.ndarray) -> tuple[float, ...]:
    """Pairs and quadruplets of distinct particles, counted and summed one by one.

    (pairs, sum over pairs of cos 2(phi1 - phi2), quadruplets, sum of cos 2(phi1 + phi2 -
    phi3 - phi4)), where the first particle is from `poi` and the others from `reference`.
    """
    first = np.flatnonzero(poi)
    others = np.flatnonzero(reference)
    pairs = two = quads = four = 0.0
    for i in first:
        for j in others:
            if i == j:
                continue
            pairs += 1
            two += math.cos(2 * (phi[i] - phi[j]))
            for k, m in itertools.permutations(others, 2):
                if len({i, j, k, m}) == 4:
                    quads += 1
                    four += math.cos(2 * (phi[i] + phi[j] - phi[k] - phi[m]))
    return pairs, two, quads, four


def test_q_cumulants_equal_direct_sums_over_pairs_and_quadruplets(tmp_path: Path) -> None:
    rng = np.random.default_rng(4)
    events = [small_event(rng, n) for n in (14, 9, 17, 12)]
    blocks = [b for e, columns in enumerate(events) for b in (pblock(e, columns), fblock(e))]
    path = write_file(tmp_path, QUANTITIES, *blocks)
    state = flow_state(path, QUANTITIES)
    pt_edges = np.asarray(state["meta"]["pt_edges"])
    bins = len(pt_edges) - 1
    reference = state["reference"]
    want_ref = np.zeros(4)
    want = {key: np.zeros((4, bins)) for key in ("charged", 111)}
    for c in events:
        phi = np.arctan2(c["py"], c["px"])
        pt = np.hypot(c["px"], c["py"])
        rp = (c["charge"] != 0) & (pt >= 0.2) & (pt < 3.0)
        want_ref += direct_sums(phi, rp, rp)
        for key, chosen in (("charged", c["charge"] != 0), (111, c["pdg"] == 111)):
            for b in range(bins):
                poi = chosen & (pt >= pt_edges[b]) & (pt < pt_edges[b + 1])
                want[key][:, b] += direct_sums(phi, rp, poi)
    got_ref = [np.sum(reference[k]) for k in ("w2", "w2_c2", "w4", "w4_c4")]
    np.testing.assert_allclose(got_ref, want_ref, rtol=1e-10, atol=1e-9)
    for key, expected in want.items():
        cumulants = state["species"][key]["cumulants"]
        got = [np.asarray(cumulants[k]).reshape(-1, bins).sum(axis=0) for k in ("w2", "w2_d2", "w4", "w4_d4")]
        np.testing.assert_allclose(got, expected, rtol=1e-10, atol=1e-9, err_msg=str(key))
    # Neutral particles are never reference particles: 4 events went to 4 subsamples.
    assert np.count_nonzero(reference["w2"]) == 4


def test_reaction_plane_axis_turns_the_odd_harmonics(tmp_path: Path) -> None:
    rng = np.random.default_rng(2)
    events = [small_event(rng, 30) for _ in range(12)]
    for c in events:
        c["pz"] = rng.normal(0, 1.0, len(c["pz"]))
        c["p0"] = np.sqrt(0.14**2 + c["px"] ** 2 + c["py"] ** 2 + c["pz"] ** 2)
    path = write_file(tmp_path, QUANTITIES, *(pblock(e, c) for e, c in enumerate(events)))
    along_x = finalize_flow(flow_state(path, QUANTITIES))["species"]["charged"]
    flipped = finalize_flow(flow_state(path, QUANTITIES, plane_angle=math.pi))["species"]["charged"]
    for harmonic, sign in (("v1", -1), ("v2", 1), ("v3", -1)):
        value, error = along_x[harmonic]["value"], along_x[harmonic]["error"]
        assert np.isfinite(value).sum() >= 3
        np.testing.assert_allclose(flipped[harmonic]["value"], sign * value, atol=1e-12)
        np.testing.assert_allclose(flipped[harmonic]["error"], error, atol=1e-12)


# --- the generator's input recovered ---------------------------------------------------------

EDGES = [0.0, 5.0, 8.0, 11.0, 13.24]


class Truth(_vetch.Accessor):
    """Per event: its impact parameter and the particle columns, for the expected values."""

    def __init__(self) -> None:
        super().__init__()
        self.columns: list[dict[str, np.ndarray]] = []
        self.impact: list[float] = []

    def on_particle_block(self, block: _vetch.ParticleBlock) -> None:
        self.columns.append(dict(self.gather_block_arrays(block)))

    def on_end_block(self, block: _vetch.EndBlock) -> None:
        self.impact.append(block.impact_parameter)


@pytest.fixture(scope="module")
def sample(tmp_path_factory: pytest.TempPathFactory) -> tuple[Path, dict[str, Any], Truth]:
    path = tmp_path_factory.mktemp("truth") / "flow.bin"
    generate(path, 300, seed=21, particles_per_event=1200, collision=Collision.minimum_bias(), flow=Flow())
    truth = Truth()
    reader = _vetch.BinaryReader(str(path), list(vetch.STANDARD_QUANTITIES), truth)
    reader.read()
    result = vetch.run(
        [path], vetch.STANDARD_QUANTITIES, ["centrality", "flow", "spectra"],
        classes=EventClasses.from_edges("b", EDGES),
    )  # fmt: skip
    return path, vetch.finalize(result)["all"]["classes"], truth


def per_particle(truth: Truth, edges: tuple[float, float]) -> dict[str, np.ndarray]:
    """Particles of the events with b in [low, high), with their b and their input flow."""
    chosen = [i for i, b in enumerate(truth.impact) if edges[0] <= b < edges[1]]
    joined = {k: np.concatenate([truth.columns[i][k] for i in chosen]) for k in truth.columns[0]}
    joined["b"] = np.concatenate([np.full(len(truth.columns[i]["pdg"]), truth.impact[i]) for i in chosen])
    pt = np.hypot(joined["px"], joined["py"])
    p = np.sqrt(pt**2 + joined["pz"] ** 2)
    joined["pt"], joined["eta"] = pt, np.arctanh(joined["pz"] / p)
    joined["y"] = np.arctanh(joined["pz"] / joined["p0"])
    produced = joined["ncoll"] > 0
    joined["v1"] = np.where(produced, Flow().v1(joined["y"]), 0.0)
    joined["v2"] = np.where(produced, Flow().v2(pt, joined["b"]), 0.0)
    return joined


def test_input_v1_and_v2_are_recovered_per_class(sample: tuple[Path, dict[str, Any], Truth]) -> None:
    _, state, truth = sample
    checked = 0
    significance = 0.0
    for (label, entries), low, high in zip(state["classes"].items(), EDGES[:-1], EDGES[1:], strict=True):
        flow = entries["flow"]
        p = per_particle(truth, (low, high))
        charged = p["charge"] != 0
        pt_edges = np.asarray(flow["meta"]["pt_edges"])
        window = charged & (np.abs(p["eta"]) < 1.0)
        measured = flow["species"]["charged"]["v2"]
        for b in range(len(pt_edges) - 1):
            inside = window & (p["pt"] >= pt_edges[b]) & (p["pt"] < pt_edges[b + 1])
            if inside.sum() < 2000:
                continue
            expected = p["v2"][inside].mean()
            pull = (measured["value"][b] - expected) / measured["error"][b]
            assert abs(pull) < 4, (label, b, measured["value"][b], expected)
            significance = max(significance, measured["value"][b] / measured["error"][b])
            checked += 1
        y_edges = np.asarray(flow["meta"]["y_edges"])
        v1 = flow["species"][211]["v1"]
        pions = p["pdg"] == 211
        for b in range(len(y_edges) - 1):
            inside = pions & (p["y"] >= y_edges[b]) & (p["y"] < y_edges[b + 1])
            if inside.sum() < 2000:
                continue
            pull = (v1["value"][b] - p["v1"][inside].mean()) / v1["error"][b]
            assert abs(pull) < 4, (label, b)
            checked += 1
    # Enough bins checked, and the flow is far from zero in some: the test can fail.
    assert checked > 25 and significance > 8


def test_q_cumulants_agree_with_the_input_correlations(sample: tuple[Path, dict[str, Any], Truth]) -> None:
    _, state, truth = sample
    for (label, entries), low, high in zip(state["classes"].items(), EDGES[:-1], EDGES[1:], strict=True):
        reference = entries["flow"]["reference"]
        # Expected <<2>>: the input v2 of every pair of distinct reference particles.
        pairs = correlation = 0.0
        for i, b in enumerate(truth.impact):
            if not low <= b < high:
                continue
            c = truth.columns[i]
            pt = np.hypot(c["px"], c["py"])
            eta = np.arctanh(c["pz"] / np.sqrt(pt**2 + c["pz"] ** 2))
            rp = (c["charge"] != 0) & (np.abs(eta) < 1.0) & (pt >= 0.2) & (pt < 3.0)
            v = np.where(c["ncoll"][rp] > 0, Flow().v2(pt[rp], b), 0.0)
            pairs += rp.sum() * (rp.sum() - 1)
            correlation += v.sum() ** 2 - (v * v).sum()
        expected = math.sqrt(correlation / pairs)
        assert abs(reference["c2{2}"] - expected**2) < 4 * reference["c2{2}_error"], label
        if reference["v2{2}_missing"] is not None:  # c2{2} not significantly positive
            assert math.isnan(reference["v2{2}"]) and math.isnan(reference["v2{2}_error"]), label
            assert reference["c2{2}"] < 3 * reference["c2{2}_error"], label
            continue
        assert abs(reference["v2{2}"] - expected) < 4 * reference["v2{2}_error"], label
        # Without fluctuations or non-flow, four-particle flow is close to two-particle flow.
        # so c2{4} = -v2^4 = -c2{2}^2 within its error, whether or not v2{4} is measured.
        assert abs(reference["c2{4}"] + expected**4) < 4 * reference["c2{4}_error"], label
        if reference["v2{4}_missing"] is None:
            assert reference["v2{4}"] == pytest.approx(reference["v2{2}"], rel=0.2), label


def test_spectra_slopes_mean_pt_and_multiplicity_ordering(sample: tuple[Path, dict[str, Any], Truth]) -> None:
    _, state, truth = sample
    physics = Collision.minimum_bias()
    means = []
    for (label, entries), low, high in zip(state["classes"].items(), EDGES[:-1], EDGES[1:], strict=True):
        means.append(entries["centrality"]["mean_n_charged"])
        spectra = entries["spectra"]["species"]
        p = per_particle(truth, (low, high))
        for code in (211, 2212):
            mass = vetch._pdg.SPECIES[code].mass
            slope = physics.temperature + mass * physics.mean_flow**2
            got, error = spectra[code]["inverse_slope"], spectra[code]["inverse_slope_error"]
            assert abs(got - slope) < 4 * error + 0.02 * slope, (label, code, got, slope)
            mine = (p["pdg"] == code) & (np.abs(p["y"]) < 0.5)
            assert spectra[code]["mean_pt"] == pytest.approx(p["pt"][mine].mean(), rel=1e-12)
            assert spectra[code]["mass"] == pytest.approx(mass, rel=1e-9)
    # Classes run from central to peripheral: multiplicity falls.
    assert means == sorted(means, reverse=True) and means[0] > 3 * means[-1]


def test_plots_of_flow_spectra_and_class_variable(
    sample: tuple[Path, dict[str, Any], Truth], tmp_path: Path
) -> None:
    pytest.importorskip("matplotlib")
    from vetch._flow_plots import plot_classes

    path, state, _ = sample
    classes = vetch.calibrate([path], vetch.STANDARD_QUANTITIES, "b", [0, 50, 100])
    written = plot_classes(state, tmp_path / "plots", classes)
    assert [p.name for p in written] == [
        "v2_pt.png", "v1_y.png", "flow_methods.png", "v2_measured_pt.png", "dv1_dy.png", "dndy.png",
        "class_variable.png",
    ]  # fmt: skip
    assert all(p.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" for p in written)
    # A state without flow or spectra draws nothing of theirs.
    only_counts = {
        "classes": {label: {"centrality": e["centrality"]} for label, e in state["classes"].items()}
    }
    assert plot_classes(only_counts, tmp_path / "none") == []
