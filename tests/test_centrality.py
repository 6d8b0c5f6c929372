"""The "centrality" analysis: spectators, charged multiplicity, dN_ch/deta, and finalize."""

from __future__ import annotations

import copy
import math
from collections.abc import Callable
from fractions import Fraction
from typing import Any

import numpy as np
import pytest
from conftest import concat, read_into

import _vetch

Q = ["pdg", "px", "py", "pz", "ncoll", "charge"]
ETA_WIDTH = 12.0 / 120


def fma(a: float, b: float, c: float) -> float:
    """a * b + c with one rounding (exact rational arithmetic, then one conversion)."""
    return float(Fraction(a) * Fraction(b) + Fraction(c))


def pseudorapidity(px: float, py: float, pz: float) -> float | None:
    """The analysis's pseudorapidity, rounding step by rounding step; None along the beam."""
    p = math.sqrt(fma(pz, pz, fma(px, px, py * py)))
    if p <= abs(pz):
        return None
    return 0.5 * math.log((p + pz) / (p - pz))


def with_exact_pseudorapidity(target: float) -> tuple[float, float]:
    """(px, pz) whose pseudorapidity, as the analysis computes it, is exactly `target`.

    p - |pz| is held at a power of two so that it comes out exact; px then follows
    from p and pz, and the search walks |pz| until the logarithm rounds to target.
    """
    gap = 2.0**-20
    base = gap * math.expm1(2.0 * abs(target)) / 2
    for step in range(4000):
        for sign in (1, -1):
            magnitude = base + sign * step * 2.0**-52
            p = magnitude + gap
            px = math.sqrt(Fraction(p) ** 2 - Fraction(magnitude) ** 2)
            pz = math.copysign(magnitude, target)
            if pseudorapidity(px, 0.0, pz) == target:
                return px, pz
    raise AssertionError(f"no momentum found for eta = {target!r}")


def particle(
    pdg: int = 211, px: float = 1.0, py: float = 0.0, pz: float = 0.0, ncoll: int = 1, charge: int = 1
) -> dict[str, list[Any]]:
    return {"pdg": [pdg], "px": [px], "py": [py], "pz": [pz], "ncoll": [ncoll], "charge": [charge]}


@pytest.fixture
def read_centrality(make_file: Callable[..., str]) -> Callable[..., Any]:
    """`read_centrality(*blocks, quantities=Q)`: a new "centrality" analysis fed with one file."""

    def read(*blocks: Any, quantities: list[str] = Q) -> Any:
        analysis = _vetch.create_analysis("centrality")
        read_into(make_file(quantities, *blocks), quantities, analysis)
        return analysis

    return read


def summary(state: dict[str, Any]) -> tuple[int, int, dict[int, float]]:
    """(n_spectators, n_charged_total, {bin: count} of the nonzero bins)."""
    counts = state["dNch_deta"]["counts"]
    return (
        state["n_spectators"],
        state["n_charged_total"],
        {int(i): float(counts[i]) for i in np.flatnonzero(counts)},
    )


# --------------------------------------------------------------------------- state dicts


def test_new_instance_state() -> None:
    state = _vetch.create_analysis("centrality").to_state_dict()
    assert list(state) == ["n_events", "n_spectators", "n_charged_total", "dNch_deta", "meta"]
    for key in ("n_events", "n_spectators", "n_charged_total"):
        assert state[key] == 0 and type(state[key]) is int
    assert list(state["dNch_deta"]) == ["counts"]
    counts = state["dNch_deta"]["counts"]
    assert type(counts) is np.ndarray and counts.dtype == np.float64 and counts.shape == (120,)
    assert not counts.any()
    assert counts.flags.writeable and counts.flags.owndata
    edges = state["meta"]["eta_edges"]
    assert list(state["meta"]) == ["eta_edges"]
    assert len(edges) == 121 and all(type(v) is float for v in edges)
    assert edges == [-6.0 + (12.0 * j) / 120 for j in range(121)]
    assert (edges[0], edges[1], edges[60], edges[120]) == (-6.0, -5.9, 0.0, 6.0)


# --------------------------------------------------------------------------- particles

# particle -> (n_spectators, n_charged_total, {bin: count})
PARTICLES = {
    "neutron spectator": (particle(2112, ncoll=0, charge=0), (1, 0, {})),
    "proton spectator": (particle(2212, ncoll=0, charge=1), (1, 1, {60: 1.0})),
    "proton spectator along the beam": (particle(2212, px=0.0, pz=100.0, ncoll=0), (1, 1, {})),
    "antiproton": (particle(-2212, ncoll=0, charge=-1), (0, 1, {60: 1.0})),
    "antineutron": (particle(-2112, ncoll=0, charge=0), (0, 0, {})),
    "proton that collided": (particle(2212, ncoll=1), (0, 1, {60: 1.0})),
    "neutron that collided": (particle(2112, ncoll=3, charge=0), (0, 0, {})),
    "neutral pion": (particle(111, ncoll=0, charge=0), (0, 0, {})),
    "negative pion at eta 0.88": (particle(-211, pz=1.0, charge=-1), (0, 1, {68: 1.0})),
    "doubly charged": (particle(2224, px=0.0, py=1.0, charge=2), (0, 1, {60: 1.0})),
    "charge -7": (particle(0, px=-1.0, charge=-7), (0, 1, {60: 1.0})),
    "charged along the beam": (particle(pz=5.0, px=0.0), (0, 1, {})),
    "charged against the beam": (particle(pz=-5.0, px=0.0), (0, 1, {})),
    "charged at rest": (particle(px=0.0), (0, 1, {})),
    "eta above 6": (particle(px=0.001, pz=1000.0), (0, 1, {})),
    "eta below -6": (particle(px=0.001, pz=-1000.0), (0, 1, {})),
    "eta -5.95": (particle(pz=math.sinh(-5.95)), (0, 1, {0: 1.0})),
    "eta 5.95": (particle(pz=math.sinh(5.95)), (0, 1, {119: 1.0})),
}


@pytest.mark.parametrize(("columns", "expected"), PARTICLES.values(), ids=PARTICLES.keys())
def test_particle_rules(
    read_centrality: Callable[..., Any], columns: dict[str, list[Any]], expected: tuple[Any, ...]
) -> None:
    state = read_centrality(("p", 0, columns)).to_state_dict()
    assert state["n_events"] == 1
    assert summary(state) == expected


@pytest.mark.parametrize(
    ("eta", "bin_"),
    [
        (-6.0, 0),
        (math.nextafter(-6.0, -7.0), None),
        (6.0, None),
        # (eta + 6) / 0.1 rounds up to exactly 120 here: kept in the last bin.
        (5.999999999999999, 119),
        (0.0, 60),
        (0.8813735870195428, 68),
    ],
)
def test_pseudorapidity_at_the_range_edges(
    read_centrality: Callable[..., Any], eta: float, bin_: int | None
) -> None:
    px, pz = with_exact_pseudorapidity(eta) if eta != 0.0 else (1.0, 0.0)
    state = read_centrality(("p", 0, particle(px=px, pz=pz))).to_state_dict()
    assert summary(state) == (0, 1, {} if bin_ is None else {bin_: 1.0})


@pytest.mark.parametrize(
    ("px", "py", "pz"),
    [
        (1.3871504588961017, -1.2206232409181823, 2.171454927345008),
        (-0.8278666374909454, 1.2988159832206168, 5.5861729208033495),
        (-1.9538420451045122, -0.02826461694822199, -1.0182444447497014),
    ],
)
def test_momentum_is_formed_with_two_fused_multiply_adds(
    read_centrality: Callable[..., Any], px: float, py: float, pz: float
) -> None:
    # Momenta whose eta lies on the other side of a bin edge when the squares
    # are summed with plain rounding.
    eta = pseudorapidity(px, py, pz)
    assert eta is not None
    bin_ = int((eta + 6.0) / ETA_WIDTH)
    plain = math.sqrt(px * px + py * py + pz * pz)
    assert int((0.5 * math.log((plain + pz) / (plain - pz)) + 6.0) / ETA_WIDTH) != bin_
    state = read_centrality(("p", 0, particle(px=px, py=py, pz=pz))).to_state_dict()
    assert summary(state) == (0, 1, {bin_: 1.0})


def test_sums_over_particles_and_blocks(read_centrality: Callable[..., Any]) -> None:
    spectator = particle(2112, ncoll=0, charge=0)
    mid = particle(211)
    forward = particle(-211, pz=1.0, charge=-1)
    state = read_centrality(
        ("p", 0, concat(spectator, mid, forward, mid)),
        ("i", mid, concat(mid, spectator)),
        ("f", 0),
        ("p", 1, None),
        ("f", 1),
        ("p", 2, concat(spectator, spectator, forward)),
    ).to_state_dict()
    assert state["n_events"] == 3
    assert summary(state) == (3, 4, {60: 2.0, 68: 2.0})


# --------------------------------------------------------------------------- finalize


def centrality_state(counts: Any, n_events: Any = 10, n_charged_total: Any = 25) -> dict[str, Any]:
    return {
        "n_events": n_events,
        "n_spectators": 3,
        "n_charged_total": n_charged_total,
        "dNch_deta": {"counts": counts},
        "meta": {"eta_edges": [0.0, 1.0]},
    }


def finalize(*groups: Any) -> dict[str, Any]:
    results = {f"g{i}": group for i, group in enumerate(groups)}
    assert _vetch.create_analysis("centrality").finalize(results) is results
    return results


def test_finalize_divides_the_very_array_in_place() -> None:
    counts = np.arange(120, dtype=np.float64)
    state = centrality_state(counts)
    group = {"centrality": state, "bulk": {"n_events": 10}}
    finalize(group)
    assert group["centrality"] is state
    assert state["dNch_deta"]["counts"] is counts
    # 10 events times the bin width 0.1: a divisor of 1.0.
    np.testing.assert_array_equal(counts, np.arange(120, dtype=np.float64))
    assert state["mean_n_charged"] == 2.5 and type(state["mean_n_charged"]) is float
    assert group["bulk"] == {"n_events": 10}


@pytest.mark.parametrize("n_events", [4, 4.0, np.int32(4), np.float64(4.0)])
def test_finalize_normalises_per_event_and_bin_width(n_events: Any) -> None:
    counts = np.array([0.0, 1.0, 8.0, 3.5])
    state = centrality_state(counts, n_events, n_charged_total=np.int64(10))
    finalize({"centrality": state})
    divisor = 4.0 * (12.0 / 120)
    np.testing.assert_array_equal(counts, np.array([0.0, 1.0, 8.0, 3.5]) / divisor)
    assert state["mean_n_charged"] == 2.5


def test_finalize_uses_its_own_binning_not_the_edges() -> None:
    counts = np.array([8.0])
    state = centrality_state(counts, n_events=4)
    state["meta"]["eta_edges"] = [0.0, 100.0]
    finalize({"centrality": state})
    assert counts[0] == 8.0 / (4 * ETA_WIDTH)


def test_finalize_divides_a_strided_view_along_its_stride() -> None:
    backing = np.arange(1.0, 9.0)
    finalize({"centrality": centrality_state(backing[::2], n_events=5)})
    np.testing.assert_array_equal(backing, [2.0, 2.0, 6.0, 4.0, 10.0, 6.0, 14.0, 8.0])


def test_finalize_divides_an_unaligned_array_in_place() -> None:
    buffer = bytearray(1 + 8 * 3)
    counts = np.frombuffer(buffer, dtype=np.float64, offset=1)
    counts[:] = [1.0, 2.0, 3.0]
    assert not counts.flags.aligned
    state = centrality_state(counts, n_events=5)
    finalize({"centrality": state})
    assert state["dNch_deta"]["counts"] is counts
    np.testing.assert_array_equal(counts, [2.0, 4.0, 6.0])


@pytest.mark.parametrize(
    "counts",
    [
        [8.0, 4, 1.5],
        (8.0, 4, 1.5),
        np.array([8, 4, 0]),
        np.array([8.0, 4.0, 1.5], dtype=np.float32),
        np.array([8.0, 4.0, 1.5], dtype=">f8"),
    ],
    ids=["list", "tuple", "int64 array", "float32 array", "big-endian float64 array"],
)
def test_finalize_stores_other_counts_back_as_a_new_float64_array(counts: Any) -> None:
    raw = copy.deepcopy(counts)
    state = centrality_state(counts, n_events=5)
    finalize({"centrality": state})
    stored = state["dNch_deta"]["counts"]
    assert stored is not counts
    assert type(stored) is np.ndarray and stored.dtype == np.float64 and stored.ndim == 1
    np.testing.assert_array_equal(stored, np.asarray(raw, dtype=np.float64) / (5 * ETA_WIDTH))
    # The caller's object itself still holds the raw sums.
    np.testing.assert_array_equal(np.asarray(counts), np.asarray(raw))
    assert state["mean_n_charged"] == 5.0


@pytest.mark.parametrize(
    ("counts", "error", "message"),
    [
        (np.zeros((2, 3)), ValueError, "array has incorrect number of dimensions: 2; expected 1"),
        (np.float64(3.0), ValueError, "array has incorrect number of dimensions: 0; expected 1"),
        ([[1.0, 2.0], [3.0, 4.0]], ValueError, "array has incorrect number of dimensions: 2; expected 1"),
        (np.ones(3), ValueError, "array is not writeable"),
        (["one", "two"], ValueError, "could not convert string to float"),
    ],
    ids=["2-D array", "scalar", "nested list", "read-only array", "strings"],
)
def test_finalize_rejects_counts_it_cannot_divide(counts: Any, error: type, message: str) -> None:
    if isinstance(counts, np.ndarray) and counts.ndim == 1:
        counts.flags.writeable = False
    state = centrality_state(counts)
    with pytest.raises(error, match=message):
        finalize({"centrality": state})
    assert "mean_n_charged" not in state


@pytest.mark.parametrize(
    "group",
    [
        {"centrality": centrality_state(np.ones(3), n_events=0)},
        {"centrality": {"n_events": 0}},
        {"bulk": {"n_events": 10}},
        {},
    ],
    ids=["no events", "no events, nothing else", "other analysis", "empty group"],
)
def test_finalize_leaves_groups_without_events_untouched(group: dict[str, Any]) -> None:
    counts = group.get("centrality", {}).get("dNch_deta", {}).get("counts")
    done = centrality_state(np.full(3, 4.0), n_events=20)
    finalize(group, {"centrality": done})
    assert "mean_n_charged" not in group.get("centrality", {})
    if counts is not None:
        np.testing.assert_array_equal(counts, np.ones(3))
    np.testing.assert_array_equal(done["dNch_deta"]["counts"], np.full(3, 2.0))


@pytest.mark.parametrize(
    ("bad", "error"),
    [
        ({"n_spectators": 0}, KeyError),
        ({"n_events": 3, "n_charged_total": 1}, KeyError),
        ({"n_events": 3, "n_charged_total": 1, "dNch_deta": {}}, KeyError),
        ({"n_events": 3, "dNch_deta": {"counts": np.ones(2)}}, KeyError),
        (centrality_state(np.ones(2), n_events="three"), RuntimeError),
        (centrality_state(np.ones(2), n_charged_total=None), RuntimeError),
    ],
    ids=["no n_events", "no dNch_deta", "no counts", "no n_charged_total", "str n_events", "None total"],
)
def test_finalize_errors_keep_earlier_groups_changed(bad: dict[str, Any], error: type) -> None:
    done = centrality_state(np.full(2, 4.0), n_events=20)
    with pytest.raises(error):
        finalize({"centrality": done}, {"centrality": bad})
    np.testing.assert_array_equal(done["dNch_deta"]["counts"], np.full(2, 2.0))
    assert done["mean_n_charged"] == 25 / 20


def test_finalize_works_through_groups_that_are_not_dicts() -> None:
    counts = np.full(2, 4.0)
    state = centrality_state(counts, n_events=20)
    group = [("centrality", state)]
    results = finalize(group)
    # The group is converted to a dict, but the entry inside is the caller's own.
    assert results["g0"] is group and group == [("centrality", state)]
    np.testing.assert_array_equal(counts, np.full(2, 2.0))
    assert state["mean_n_charged"] == 25 / 20
