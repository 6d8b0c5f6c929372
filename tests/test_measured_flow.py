"""Flow as experiments measure it, against the generator's truth: triangular flow around a
plane of its own, event-by-event fluctuations of v2, and non-flow pairs that a gap removes."""

from __future__ import annotations

import json
import math
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import vetch
from vetch.generator import Collision, Flow, generate, truth_path

Q = list(vetch.STANDARD_QUANTITIES)
COLLISION = Collision(b_min=6.0, b_max=10.0)


def flow_result(path: Path) -> dict[str, Any]:
    result = vetch.finalize(vetch.run([path], Q, ["flow"], progress=False))
    flow: dict[str, Any] = result["all"]["classes"]["classes"]["all"]["flow"]
    return flow


def input_v2(path: Path) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """Per particle: its event, pseudorapidity, whether it is a reference particle (charged,
    produced, 0.2 <= pT < 3 GeV, any eta), and its input v2 (with its event's factor)."""
    truth = json.loads(truth_path(path).read_text())
    inputs = truth["flow"]
    flow = Flow(v2_slope=inputs["v2_slope"], pt_saturation=inputs["pt_saturation"])
    factor = np.array([e["v2_factor"] for e in truth["events"]])
    a = vetch.arrays(path, Q, ["px", "py", "pz", "charge", "ncoll"])
    event = np.repeat(np.arange(len(a["block_n_particles"])), a["block_n_particles"])
    b = a["end_impact_parameter"][a["block_end_index"]][event]
    pt = np.hypot(a["px"], a["py"])
    eta = np.arctanh(a["pz"] / np.sqrt(pt**2 + a["pz"] ** 2))
    ref = (a["charge"] != 0) & (a["ncoll"] > 0) & (pt >= 0.2) & (pt < 3)
    return event, eta, ref, flow.v2(pt, b, inputs["nuclear_radius"]) * factor[event]


def window_sums(path: Path, low: float, high: float) -> list[np.ndarray]:
    """Per event, the count and the sums of v2 and v2^2 of the reference particles in low <= eta < high."""
    event, eta, ref, v = input_v2(path)
    n = int(event.max()) + 1
    inside = ref & (eta >= low) & (eta < high)
    return [np.bincount(event[inside], weights=v[inside] ** k, minlength=n) for k in range(3)]


def subevent_truth(path: Path, method: str) -> float:
    """c2{4} of the input v2 from two subevents (gap 1, |eta| < 2) or three (|eta| < 0.6 and
    0.8 <= |eta| < 2), as the analysis forms it: the events that have every particle needed."""
    if method == "4,2-sub":
        (ma, a1, a2), (mb, b1, b2) = window_sums(path, -2, -0.5), window_sums(path, 0.5, 2)
        use = (ma >= 2) & (mb >= 2)
        four = np.sum(((a1**2 - a2) * (b1**2 - b2))[use]) / np.sum((ma * (ma - 1) * mb * (mb - 1))[use])
        two = np.sum((a1 * b1)[use]) / np.sum((ma * mb)[use])
        return float(four - 2 * two * two)
    (ma, a1, _), (mb, b1, b2), (mc, c1, _) = (
        window_sums(path, -2, -0.8), window_sums(path, -0.6, 0.6), window_sums(path, 0.8, 2)
    )  # fmt: skip
    use = (ma >= 1) & (mb >= 2) & (mc >= 1)
    four = np.sum(((b1**2 - b2) * a1 * c1)[use]) / np.sum((mb * (mb - 1) * ma * mc)[use])
    two_ba = np.sum((b1 * a1)[use]) / np.sum((mb * ma)[use])
    two_bc = np.sum((b1 * c1)[use]) / np.sum((mb * mc)[use])
    return float(four - 2 * two_ba * two_bc)


def reference_truth(path: Path) -> tuple[float, float]:
    """c2{2} and c2{4} of the input v2 (with each event's factor) of the reference particles."""
    event, eta, ref, v = input_v2(path)
    ref &= np.abs(eta) < 1
    n = int(event.max()) + 1
    m, s1, s2, s3, s4 = (np.bincount(event[ref], weights=v[ref] ** k, minlength=n) for k in range(5))
    two = np.sum(s1**2 - s2) / np.sum(m * (m - 1))
    four = np.sum(s1**4 - 6 * s1**2 * s2 + 3 * s2**2 + 8 * s1 * s3 - 6 * s4) / np.sum(
        m * (m - 1) * (m - 2) * (m - 3)
    )
    return float(two), float(four - 2 * two * two)


@pytest.fixture(scope="module")
def triangular(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("measured") / "v3.bin"
    generate(
        path, 300, seed=21, particles_per_event=1500, collision=COLLISION,
        flow=Flow(v3=0.05, v2_fluctuation=0.3),
    )  # fmt: skip
    return path


def pull(figure: dict[str, Any], truth: float) -> float:
    assert figure.get("missing") is None, figure
    return float((figure["value"] - truth) / figure["error"])


def test_triangular_flow_is_found_without_the_reaction_plane(triangular: Path) -> None:
    flow = flow_result(triangular)
    measured = flow["measured"]
    for name in ("v3{2,gap}", "v3{SP}", "v3{2}"):
        assert abs(pull(measured[name], 0.05)) < 4, (name, measured[name])
    # Around the reaction plane v3 averages away: every measured bin is consistent with zero.
    rp = flow["species"]["charged"]["v3"]
    ok = np.isfinite(rp["value"])
    assert ok.sum() >= 8
    assert float(np.sqrt(np.mean((rp["value"][ok] / rp["error"][ok]) ** 2))) < 1.6
    # Differential v3{2,gap}(pT) is flat at the input wherever it is measured.
    differential = flow["species"]["charged"]["measured"]["v3{2,gap}"]
    ok = np.isfinite(differential["value"])
    assert ok.sum() >= 5
    pulls = (differential["value"][ok] - 0.05) / differential["error"][ok]
    assert float(np.sqrt(np.mean(pulls**2))) < 1.6


def test_two_and_four_particle_cumulants_follow_the_fluctuating_v2(triangular: Path) -> None:
    flow = flow_result(triangular)
    c22, c24 = reference_truth(triangular)
    reference = flow["reference"]
    assert abs((reference["c2{2}"] - c22) / reference["c2{2}_error"]) < 4
    assert abs((reference["c2{4}"] - c24) / reference["c2{4}_error"]) < 4
    # Fluctuations split them: v2{4} < v2{2}, as (2 <v2^2>^2 - <v2^4>)^(1/4) < <v2^2>^(1/2).
    assert (-c24) ** 0.25 < math.sqrt(c22)
    assert abs(pull(flow["measured"]["v2{2,gap}"], math.sqrt(c22))) < 4


def test_a_gap_removes_the_correlation_of_non_flow_pairs(tmp_path: Path) -> None:
    path = tmp_path / "pairs.bin"
    # Every particle in a pair, and few of them: the pairs weigh as much as the flow.
    generate(path, 1500, seed=5, particles_per_event=300, collision=COLLISION, flow=Flow(nonflow_pairs=1.0))
    flow = flow_result(path)
    c22, _ = reference_truth(path)
    reference = flow["reference"]
    # Without a gap the pairs add to c2{2}; with it the input is recovered.
    assert (reference["c2{2}"] - c22) / reference["c2{2}_error"] > 5
    assert abs(pull(flow["measured"]["c2{2,gap}"], c22)) < 4


SUBEVENT_METHODS = ("4,2-sub", "4,3-sub")


@pytest.mark.parametrize("seed", [21, 22, pytest.param(23, marks=pytest.mark.slow)])
def test_subevent_cumulants_follow_the_fluctuating_v2(tmp_path: Path, seed: int) -> None:
    path = tmp_path / "fluctuating.bin"
    generate(
        path, 500, seed=seed, particles_per_event=2000, collision=COLLISION, flow=Flow(v2_fluctuation=0.3)
    )  # fmt: skip
    measured = flow_result(path)["measured"]
    for method in SUBEVENT_METHODS:
        truth = subevent_truth(path, method)
        # (2 <v2^2>^2 - <v2^4>)^(1/4) of the input, and its square root's pull in c2{4}.
        assert abs(pull(measured[f"c2{{{method}}}"], truth)) < 4, (method, measured[f"c2{{{method}}}"], truth)
        assert abs(pull(measured[f"v2{{{method}}}"], (-truth) ** 0.25)) < 4, (
            method,
            measured[f"v2{{{method}}}"],
        )
        # No triangular flow in the input: c3{4} from subevents is consistent with zero.
        assert abs(pull(measured[f"c3{{{method}}}"], 0.0)) < 4
        assert measured[f"v3{{{method}}}"]["missing"] is not None


@pytest.mark.parametrize("seed", [7, 8])
def test_subevent_cumulants_are_free_of_non_flow_pairs(tmp_path: Path, seed: int) -> None:
    path = tmp_path / "pairs.bin"
    generate(
        path, 600, seed=seed, particles_per_event=300, collision=COLLISION,
        flow=Flow(nonflow_pairs=1.0),
    )  # fmt: skip
    flow = flow_result(path)
    c22, _ = reference_truth(path)
    # The pairs are there: without a gap they add to c2{2} ...
    assert (flow["reference"]["c2{2}"] - c22) / flow["reference"]["c2{2}_error"] > 5
    # ... and subevents, whose windows no pair straddles, do not see them.
    for method in SUBEVENT_METHODS:
        assert abs(pull(flow["measured"][f"c2{{{method}}}"], subevent_truth(path, method))) < 4, method


def test_the_subevent_windows_are_settings(triangular: Path) -> None:
    narrow = vetch.finalize(
        vetch.run([triangular], Q, ["flow"], progress=False, flow={"middle_eta": 0.3, "middle_gap": 0.9})
    )["all"]["classes"]["classes"]["all"]["flow"]
    assert narrow["meta"]["measured"]["middle_eta"] == 0.3
    assert narrow["meta"]["measured"]["middle_gap"] == 0.9
    # A narrower middle window holds fewer particles: the three-subevent error grows.
    wide = flow_result(triangular)["measured"]["c2{4,3-sub}"]
    assert narrow["measured"]["c2{4,3-sub}"]["error"] > 1.3 * wide["error"]
    with pytest.raises(ValueError, match="middle_eta \\+ middle_gap < subevent_eta_max"):
        vetch.run([triangular], Q, ["flow"], progress=False, flow={"middle_eta": 1.5, "middle_gap": 0.5})


def test_samples_without_flow_that_varies_by_event_are_as_before(tmp_path: Path) -> None:
    plain, again = tmp_path / "a.bin", tmp_path / "b.bin"
    generate(plain, 3, seed=1, particles_per_event=50, flow=Flow())
    generate(again, 3, seed=1, particles_per_event=50, flow=Flow(v3=0.0, v2_fluctuation=0.0))
    assert plain.read_bytes() == again.read_bytes()
    assert not truth_path(plain).exists()


def test_the_slope_of_directed_flow_at_midrapidity_recovers_the_input(triangular: Path) -> None:
    flow = flow_result(triangular)
    for key in ("charged", 211, 2212):
        slope = flow["species"][key]["dv1/dy"]
        # Input: v1(y) = -0.02 y for produced particles (spectators are not charged here).
        assert abs(pull(slope, -0.02)) < 4, (key, slope)
