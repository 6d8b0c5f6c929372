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


def reference_truth(path: Path) -> tuple[float, float]:
    """c2{2} and c2{4} of the input v2 (with each event's factor) of the reference particles."""
    truth = json.loads(truth_path(path).read_text())
    inputs = truth["flow"]
    flow = Flow(v2_slope=inputs["v2_slope"], pt_saturation=inputs["pt_saturation"])
    factor = np.array([e["v2_factor"] for e in truth["events"]])
    a = vetch.arrays(path, Q, ["px", "py", "pz", "charge", "ncoll"])
    event = np.repeat(np.arange(len(a["block_n_particles"])), a["block_n_particles"])
    b = a["end_impact_parameter"][a["block_end_index"]][event]
    pt = np.hypot(a["px"], a["py"])
    eta = np.arctanh(a["pz"] / np.sqrt(pt**2 + a["pz"] ** 2))
    ref = (a["charge"] != 0) & (a["ncoll"] > 0) & (np.abs(eta) < 1) & (pt >= 0.2) & (pt < 3)
    v = flow.v2(pt, b, inputs["nuclear_radius"]) * factor[event]
    n = len(factor)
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
    generate(path, 600, seed=5, particles_per_event=300, collision=COLLISION, flow=Flow(nonflow_pairs=1.0))
    flow = flow_result(path)
    c22, _ = reference_truth(path)
    reference = flow["reference"]
    # Without a gap the pairs add to c2{2}; with it the input is recovered.
    assert (reference["c2{2}"] - c22) / reference["c2{2}_error"] > 5
    assert abs(pull(flow["measured"]["c2{2,gap}"], c22)) < 4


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
