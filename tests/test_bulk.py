"""The "bulk" analysis: spectra per species in transverse momentum and rapidity, and finalize."""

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

Q = ["p0", "px", "py", "pz", "pdg"]
PT_WIDTH = 0.1
Y_WIDTH = 8.0 / 30


def rapidity(e: float, pz: float) -> float:
    return 0.5 * math.log((e + pz) / (e - pz))


def with_exact_rapidity(target: float) -> tuple[float, float]:
    """(E, pz) whose rapidity, as the analysis computes it, is exactly `target`.

    E + pz and E - pz are chosen on a common grid so that both sums come out exact;
    the search then only has to find a ratio whose logarithm rounds to 2 * target.
    """
    ulp = 2.0**-52
    for k in range(1, 100_000):
        big = 1.0 + k * 2.0**-30
        small = round(big * math.exp(-2.0 * abs(target)) / ulp) * ulp
        e = (big + small) / 2
        pz = (big - small) / 2 if target > 0 else (small - big) / 2
        if rapidity(e, pz) == target:
            return e, pz
    raise AssertionError(f"no momentum found for y = {target!r}")


def near_rapidity(y: float) -> tuple[float, float]:
    """(E, pz) of a particle of transverse mass 1 with about this rapidity."""
    return math.cosh(y), math.sinh(y)


def particle(e: float, pz: float, pt: float = 0.5, pdg: int = 211, py: float = 0.0) -> dict[str, list[Any]]:
    return {"p0": [e], "px": [pt], "py": [py], "pz": [pz], "pdg": [pdg]}


@pytest.fixture
def read_bulk(make_file: Callable[..., str]) -> Callable[..., Any]:
    """`read_bulk(*blocks, quantities=Q)`: a new "bulk" analysis fed with one file."""

    def read(*blocks: Any, quantities: list[str] = Q) -> Any:
        analysis = _vetch.create_analysis("bulk")
        read_into(make_file(quantities, *blocks), quantities, analysis)
        return analysis

    return read


def filled(state: dict[str, Any]) -> dict[int, dict[int, float]]:
    """{pdg: {flat bin: count}} of the nonzero counts, species with no counts included."""
    return {
        pdg: {i: c for i, c in enumerate(entry["counts"]) if c != 0.0}
        for pdg, entry in state["spectra"].items()
    }


# --------------------------------------------------------------------------- state dicts


def test_new_instance_state() -> None:
    state = _vetch.create_analysis("bulk").to_state_dict()
    assert list(state) == ["n_events", "meta", "spectra"]
    assert list(state["meta"]) == ["pt_edges", "y_edges"]
    assert state["n_events"] == 0 and type(state["n_events"]) is int
    assert state["spectra"] == {}
    pt_edges, y_edges = state["meta"]["pt_edges"], state["meta"]["y_edges"]
    assert len(pt_edges) == 31 and len(y_edges) == 31
    assert all(type(v) is float for v in pt_edges + y_edges)
    assert pt_edges == [0.0 + (3.0 * i) / 30 for i in range(31)]
    assert y_edges == [-4.0 + (8.0 * i) / 30 for i in range(31)]
    assert (pt_edges[0], pt_edges[3], pt_edges[30]) == (0.0, 0.3, 3.0)
    assert (y_edges[0], y_edges[15], y_edges[30]) == (-4.0, 0.0, 4.0)


def test_species_entry_layout_and_edges(read_bulk: Callable[..., Any]) -> None:
    state = read_bulk(("p", 0, particle(1.0, 0.0, pt=0.25, pdg=211))).to_state_dict()
    entry = state["spectra"][211]
    assert list(entry) == ["x_edges", "y_edges", "counts", "x_bins", "y_bins"]
    assert entry["x_bins"] == 30 and entry["y_bins"] == 30
    assert type(entry["x_bins"]) is int and type(entry["y_bins"]) is int
    assert len(entry["counts"]) == 900 and all(type(c) is float for c in entry["counts"])
    # The histogram's own edges are fused multiply-adds, so single values differ
    # in the last bit from the "meta" edges of the same binning.
    assert entry["x_edges"][3] == 0.30000000000000004
    assert state["meta"]["pt_edges"][3] == 0.3
    assert entry["y_edges"][15] == -5.551115123125783e-17
    assert state["meta"]["y_edges"][15] == 0.0
    assert len(entry["x_edges"]) == 31 and len(entry["y_edges"]) == 31
    np.testing.assert_allclose(entry["x_edges"], state["meta"]["pt_edges"], rtol=0, atol=1e-15)
    np.testing.assert_allclose(entry["y_edges"], state["meta"]["y_edges"], rtol=0, atol=1e-15)
    # pT 0.25 and y 0 fill row 2, column 15.
    assert filled(state) == {211: {2 * 30 + 15: 1.0}}


# --------------------------------------------------------------------------- filling

# (E, pz, pT, pdg) -> expected {pdg: {flat bin: count}}; {} for a species with only zeros.
PLACEMENTS = {
    "y exactly -4 in column 0": (*with_exact_rapidity(-4.0), 0.5, 211, {211: {5 * 30 + 0: 1.0}}),
    "y exactly 4 not counted": (*with_exact_rapidity(4.0), 0.5, 211, {}),
    # y + 4 rounds to 8 there, so the quick test already drops it.
    "y 1 ulp below 4 dropped": (*with_exact_rapidity(math.nextafter(4.0, 0.0)), 0.5, 211, {}),
    "y 2 ulp below 4 in column 29": (
        *with_exact_rapidity(3.999999999999999),
        0.5,
        211,
        {211: {5 * 30 + 29: 1.0}},
    ),
    "y 4.1 dropped": (*near_rapidity(4.1), 0.5, 211, {}),
    "pT exactly 3 dropped": (1.0, 0.0, 3.0, 211, {}),
    "pT below 3 in row 29": (1.0, 0.0, 2.95, 211, {211: {29 * 30 + 15: 1.0}}),
    "pT 0 in row 0": (1.0, 0.0, 0.0, 211, {211: {0 * 30 + 15: 1.0}}),
    "pT above 3 dropped": (1.0, 0.0, 3.05, 211, {}),
    "negative code keyed as negative": (1.0, 0.0, 0.5, -211, {-211: {5 * 30 + 15: 1.0}}),
    "E equal to pz skipped": (2.0, 2.0, 0.5, 211, {}),
    "E equal to -pz skipped": (2.0, -2.0, 0.5, 211, {}),
    "E below |pz| skipped": (1.0, -2.0, 0.5, 211, {}),
    "E and pz zero skipped": (0.0, 0.0, 0.5, 211, {}),
}


@pytest.mark.parametrize(("e", "pz", "pt", "pdg", "expected"), PLACEMENTS.values(), ids=PLACEMENTS.keys())
def test_particle_placement(
    read_bulk: Callable[..., Any], e: float, pz: float, pt: float, pdg: int, expected: dict[int, Any]
) -> None:
    state = read_bulk(("p", 0, particle(e, pz, pt=pt, pdg=pdg))).to_state_dict()
    assert state["n_events"] == 1
    assert filled(state) == expected


@pytest.mark.parametrize(
    ("momentum", "creates_species"),
    [
        (with_exact_rapidity(math.nextafter(-4.0, -5.0)), True),
        (near_rapidity(-4.1), True),
        (near_rapidity(-4.0 - Y_WIDTH * 0.999), True),
        (near_rapidity(-4.0 - Y_WIDTH * 1.001), False),
        (near_rapidity(-4.3), False),
        (near_rapidity(4.3), False),
    ],
    ids=["1 ulp below", "-4.1", "0.999 bins below", "1.001 bins below", "-4.3", "4.3"],
)
def test_rapidity_less_than_a_bin_below_the_range_creates_an_empty_species(
    read_bulk: Callable[..., Any], momentum: tuple[float, float], creates_species: bool
) -> None:
    # The quick test truncates toward zero, so only the exact test of the fill
    # rejects such a particle, after its species' histogram has been made.
    state = read_bulk(("p", 0, particle(*momentum, pdg=3122))).to_state_dict()
    if creates_species:
        assert list(state["spectra"]) == [3122]
        assert state["spectra"][3122]["counts"] == [0.0] * 900
    else:
        assert state["spectra"] == {}


@pytest.mark.parametrize(
    ("px", "py"),
    [(0.3678605346458154, 0.33864232908792546), (0.5365222042609181, 0.4496041862961306)],
)
def test_transverse_momentum_is_formed_with_one_fused_multiply_add(
    read_bulk: Callable[..., Any], px: float, py: float
) -> None:
    # Momenta whose pT lies on the other side of a bin edge when px*px + py*py
    # is rounded twice.
    with_fma = math.sqrt(float(Fraction(px) ** 2 + Fraction(py * py)))
    row = int(with_fma / PT_WIDTH)
    assert int(math.sqrt(px * px + py * py) / PT_WIDTH) != row
    state = read_bulk(("p", 0, particle(1.0, 0.0, pt=px, py=py))).to_state_dict()
    assert filled(state) == {211: {row * 30 + 15: 1.0}}


def test_counts_accumulate_per_species_and_bin(read_bulk: Callable[..., Any]) -> None:
    same_bin = particle(1.0, 0.0, pt=0.25, pdg=211)
    neighbour = particle(1.0, 0.0, pt=0.35, pdg=211)
    anti = particle(1.0, 0.0, pt=0.25, pdg=-211)
    state = read_bulk(
        ("p", 0, concat(same_bin, anti, same_bin)),
        ("f", 0),
        ("p", 1, concat(same_bin, neighbour)),
        ("f", 1),
    ).to_state_dict()
    assert state["n_events"] == 2
    assert filled(state) == {211: {75: 3.0, 105: 1.0}, -211: {75: 1.0}}


# --------------------------------------------------------------------------- missing fields


# --------------------------------------------------------------------------- finalize

FACTOR = (10 * Y_WIDTH) * PT_WIDTH


def bulk_state(counts: Any, n_events: Any = 10) -> dict[str, Any]:
    return {"n_events": n_events, "meta": {}, "spectra": {211: {"counts": counts, "x_bins": 30}}}


def test_finalize_normalises_the_very_list_in_place() -> None:
    analysis = _vetch.create_analysis("bulk")
    counts = [8.0, 0.0, 1, 2.5]
    state = bulk_state(counts)
    group = {"bulk": state, "other": {"n_events": 10}}
    results = {"run": group}
    assert analysis.finalize(results) is results
    assert results["run"] is group and group["bulk"] is state
    assert state["spectra"][211]["counts"] is counts
    assert counts[0] == 30.0
    assert counts == [8.0 / FACTOR, 0.0, 1 / FACTOR, 2.5 / FACTOR]
    assert all(type(c) is float for c in counts)
    assert group["other"] == {"n_events": 10}


@pytest.mark.parametrize("n_events", [10, 10.0, np.int64(10), np.float32(10.0)])
def test_finalize_accepts_any_number_of_events(n_events: Any) -> None:
    state = bulk_state([8.0], n_events)
    _vetch.create_analysis("bulk").finalize({"run": {"bulk": state}})
    assert state["spectra"][211]["counts"] == [30.0]


def test_finalize_normalises_every_group_and_species() -> None:
    # With 3 and 23 events, n * (dy * dpT) would differ in the last bit.
    a: dict[str, Any] = {"n_events": 3, "spectra": {1: {"counts": [4.0]}, -1: {"counts": [8.0]}}}
    b: dict[str, Any] = {"n_events": 23, "spectra": {1: {"counts": [4.0]}}}
    _vetch.create_analysis("bulk").finalize({"a": {"bulk": a}, "b": {"bulk": b}})
    assert a["spectra"][1]["counts"] == [4.0 / ((3 * Y_WIDTH) * PT_WIDTH)]
    assert a["spectra"][-1]["counts"] == [8.0 / ((3 * Y_WIDTH) * PT_WIDTH)]
    assert b["spectra"][1]["counts"] == [4.0 / ((23 * Y_WIDTH) * PT_WIDTH)]


@pytest.mark.parametrize(
    "group",
    [
        {"bulk": {"n_events": 0, "spectra": {211: {"counts": [8.0]}}}},
        {"bulk": {"spectra": {211: {"counts": [8.0]}}}},
        {"bulk": {"n_events": 0}},
        {"bulk": {}},
        {"centrality": {"n_events": 10, "spectra": {211: {"counts": [8.0]}}}},
        {},
    ],
    ids=["no events", "no n_events", "no events no spectra", "empty entry", "other analysis", "empty group"],
)
def test_finalize_leaves_groups_without_events_untouched(group: dict[str, Any]) -> None:
    before = copy.deepcopy(group)
    results = {"skipped": group, "done": {"bulk": bulk_state([8.0])}}
    _vetch.create_analysis("bulk").finalize(results)
    assert group == before
    assert results["done"]["bulk"]["spectra"][211]["counts"] == [30.0]


@pytest.mark.parametrize(
    "counts",
    [(8.0, 4.0), np.array([8, 4]), np.array([8.0, 4.0], dtype=np.float32), range(8, 0, -4)],
    ids=["tuple", "int array", "float32 array", "range"],
)
def test_finalize_stores_other_sequences_back_as_normalised_lists(counts: Any) -> None:
    raw = copy.copy(counts)
    state = bulk_state(counts)
    _vetch.create_analysis("bulk").finalize({"run": {"bulk": state}})
    stored = state["spectra"][211]["counts"]
    assert type(stored) is list and stored == [30.0, 4.0 / FACTOR]
    if isinstance(counts, np.ndarray):
        np.testing.assert_array_equal(counts, raw)


def test_finalize_works_through_groups_that_are_not_dicts() -> None:
    state = bulk_state([8.0])
    group = [("bulk", state)]
    results = {"run": group}
    assert _vetch.create_analysis("bulk").finalize(results) is results
    # The group is converted to a dict, but the entry inside is the caller's own.
    assert results["run"] is group and group == [("bulk", state)]
    assert state["spectra"][211]["counts"] == [30.0]


@pytest.mark.parametrize(
    ("bad", "error"),
    [
        ({"n_events": 10}, KeyError),
        ({"n_events": 10, "spectra": {211: {"x_bins": 30}}}, KeyError),
        (bulk_state([1.0, "eight"]), RuntimeError),
        (bulk_state([None]), RuntimeError),
        ({"n_events": "ten", "spectra": {}}, RuntimeError),
    ],
    ids=["no spectra", "no counts", "str element", "None element", "str n_events"],
)
def test_finalize_errors_keep_earlier_groups_normalised(bad: dict[str, Any], error: type) -> None:
    done = bulk_state([8.0])
    with pytest.raises(error):
        _vetch.create_analysis("bulk").finalize({"done": {"bulk": done}, "bad": {"bulk": bad}})
    assert done["spectra"][211]["counts"] == [30.0]
