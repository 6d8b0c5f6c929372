"""The built-in analyses against an independent NumPy computation over random files.

The reference is the benchmarks' NumPy version of the analyses (bench/numpy_reference.py),
fed event by event. By default it recomputes every value the way the analyses round it
step by step: the fused multiply-adds are rounded once (an exact error-free sum), and the
logarithms use the C library's `log` through `math.log` (NumPy's vectorised `log` may
differ from it in the last bit), so that every state must match exactly. Its fast path,
which recomputes only the values near a bin edge or cut, must match as well.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from pathlib import Path
from typing import Any

import numpy as np
import numpy_reference
import pytest
from numpy_reference import Bulk, Centrality

import _vetch
from vetch.quantities import record_dtype
from vetch.writer import ParticleFileWriter

LAYOUT_A = ["t", "pdg", "px", "x", "charge", "pz", "p0", "ncoll", "py", "mass", "id"]
LAYOUT_B = ["py", "pz", "ncoll", "p0", "pdg", "charge", "px"]
COLUMNS = ["p0", "px", "py", "pz", "pdg", "charge", "ncoll"]
SPECIES = np.array(
    [211, -211, 111, 321, -321, 2212, -2212, 2112, -2112, 22, 3122, -3122, 11, -11, 1000010020]
)

Event = dict[str, np.ndarray]

# Momenta whose transverse momentum or pseudorapidity falls on the other side of a
# bin edge when the squares are summed with plain rounding instead of fused
# multiply-adds.
FMA_SENSITIVE = [
    (0.3678605346458154, 0.33864232908792546, 0.0),
    (0.5365222042609181, 0.4496041862961306, 0.0),
    (1.3871504588961017, -1.2206232409181823, 2.171454927345008),
    (-0.8278666374909454, 1.2988159832206168, 5.5861729208033495),
    (-1.9538420451045122, -0.02826461694822199, -1.0182444447497014),
]


# --------------------------------------------------------------------------- random events


def random_events(seed: int, n_events: int = 9) -> list[Event]:
    """Events of a few hundred particles: thermal momenta over a wide rapidity range,
    signed species codes, and a share of awkward ones (beam-axis momenta, E <= |pz|,
    values on bin edges, values on a coarse grid)."""
    rng = np.random.default_rng(seed)
    events = []
    for k in range(n_events):
        n = 0 if k == 2 else int(rng.integers(200, 700))
        mass = rng.choice([0.0, 0.138, 0.494, 0.938], n)
        pt = rng.exponential(0.6, n)
        phi = rng.uniform(0.0, 2 * np.pi, n)
        y = rng.uniform(-6.5, 6.5, n)
        mt = np.sqrt(mass**2 + pt**2)
        px, py, pz = pt * np.cos(phi), pt * np.sin(phi), mt * np.sinh(y)
        e = mt * np.cosh(y)
        kind = rng.integers(0, 20, n)
        px[kind == 0] = py[kind == 0] = 0.0  # along the beam
        e[kind == 1] = np.abs(pz[kind == 1])  # E = |pz|
        e[kind == 2] = 0.5 * np.abs(pz[kind == 2])  # E < |pz|
        px[kind == 3], py[kind == 3] = rng.choice([0.0, 0.1, 0.3, 1.5, 2.9, 3.0], int((kind == 3).sum())), 0.0
        pz[kind == 4] = 0.0
        grid = kind == 5
        for column in (px, py, pz):
            column[grid] = np.round(column[grid] * 64) / 64
        e[grid] = np.abs(pz[grid]) + rng.integers(-2, 100, int(grid.sum())) / 64
        event = {
            "p0": e, "px": px, "py": py, "pz": pz,
            "pdg": rng.choice(SPECIES, n).astype(np.int32),
            "charge": rng.choice([-2, -1, 0, 0, 0, 1, 1, 2], n).astype(np.int32),
            "ncoll": rng.choice([0, 0, 1, 2, 5], n).astype(np.int32),
        }  # fmt: skip
        if k == 0:
            sx, sy, sz = (np.array(column) for column in zip(*FMA_SENSITIVE, strict=True))
            extra = {
                "p0": 1.5 + np.abs(sz), "px": sx, "py": sy, "pz": sz,
                "pdg": np.full(len(sx), 211, np.int32), "charge": np.ones(len(sx), np.int32),
                "ncoll": np.ones(len(sx), np.int32),
            }  # fmt: skip
            event = {name: np.concatenate([event[name], extra[name]]) for name in event}
        events.append(event)
    return events


def write_events(path: Path, quantities: Sequence[str], events: Sequence[Event], first: int = 0) -> str:
    """One "p" block per event, with interaction and end blocks in between that the
    analyses must ignore; fields not read by them get nonsense values."""
    with ParticleFileWriter(path, quantities) as writer:
        for number, event in enumerate(events, start=first):
            columns = {name: np.full(len(event["pdg"]), 7) for name in quantities} | event
            writer.particle_block(number, columns)
            writer.interaction_block(columns, columns)
            writer.end_block(number, impact_parameter=2.5)
    return str(path)


def joined(events: Sequence[Event]) -> Event:
    return {name: np.concatenate([event[name] for event in events]) for name in COLUMNS}


# --------------------------------------------------------------------------- references


def bulk_reference(events: Sequence[Event], margin: float = math.inf) -> dict[str, Any]:
    return numpy_reference.states(events, margin)[0]


def centrality_reference(events: Sequence[Event], margin: float = math.inf) -> dict[str, Any]:
    return numpy_reference.states(events, margin)[1]


def assert_centrality_equal(state: dict[str, Any], expected: dict[str, Any]) -> None:
    got_counts = state["dNch_deta"]["counts"]
    assert got_counts.dtype == np.float64 and got_counts.shape == (Centrality.eta_bins,)
    np.testing.assert_array_equal(got_counts, expected["dNch_deta"]["counts"])
    strip = [key for key in state if key != "dNch_deta"]
    assert list(state) == list(expected)
    assert {k: state[k] for k in strip} == {k: expected[k] for k in strip}


# --------------------------------------------------------------------------- running


def new_accessor() -> tuple[Any, Any, Any]:
    bulk, centrality = _vetch.create_analysis("bulk"), _vetch.create_analysis("centrality")
    accessor = _vetch.DispatchingAccessor()
    accessor.register_analysis(bulk)
    accessor.register_analysis(centrality)
    return accessor, bulk, centrality


@pytest.fixture(scope="module", params=[11, 12])
def events(request: pytest.FixtureRequest) -> list[Event]:
    return random_events(request.param)


def test_the_sample_covers_the_awkward_cases(events: list[Event]) -> None:
    p = joined(events)
    assert 2500 <= len(p["pdg"]) <= 6000
    assert (p["p0"] == np.abs(p["pz"])).sum() > 10 and (p["p0"] < np.abs(p["pz"])).sum() > 10
    assert ((p["px"] == 0) & (p["py"] == 0)).sum() > 10
    assert (p["pdg"] < 0).sum() > 100 and ((p["ncoll"] == 0) & (p["pdg"] == 2112)).sum() > 10
    assert any(len(event["pdg"]) == 0 for event in events)


@pytest.mark.parametrize("margin", [math.inf, numpy_reference.MARGIN], ids=["every value", "near edges"])
def test_states_equal_the_reference(events: list[Event], tmp_path: Path, margin: float) -> None:
    accessor, bulk, centrality = new_accessor()
    _vetch.BinaryReader(write_events(tmp_path / "a.bin", LAYOUT_A, events), LAYOUT_A, accessor).read()
    assert bulk.to_state_dict() == bulk_reference(events, margin)
    assert_centrality_equal(centrality.to_state_dict(), centrality_reference(events, margin))


def test_finalized_states_equal_the_reference(events: list[Event], tmp_path: Path) -> None:
    accessor, bulk, centrality = new_accessor()
    _vetch.BinaryReader(write_events(tmp_path / "a.bin", LAYOUT_A, events), LAYOUT_A, accessor).read()
    results = {"run": {"bulk": bulk.to_state_dict(), "centrality": centrality.to_state_dict()}}
    bulk.finalize(results)
    centrality.finalize(results)

    n = float(len(events))
    dy = (Bulk.y_max - Bulk.y_min) / Bulk.y_bins
    dpt = (Bulk.pt_max - Bulk.pt_min) / Bulk.pt_bins
    factor = (n * dy) * dpt
    expected_bulk = bulk_reference(events)
    for entry in expected_bulk["spectra"].values():
        entry["counts"] = [c / factor for c in entry["counts"]]
    assert results["run"]["bulk"] == expected_bulk

    expected = centrality_reference(events)
    expected["dNch_deta"]["counts"] /= n * ((Centrality.eta_max - Centrality.eta_min) / Centrality.eta_bins)
    expected["mean_n_charged"] = expected["n_charged_total"] / n
    assert_centrality_equal(results["run"]["centrality"], expected)


# --------------------------------------------------------------------------- layout changes


@pytest.mark.parametrize("order", ["one after another", "readers made first"])
def test_readers_with_other_layouts_feed_the_same_analyses(
    events: list[Event], tmp_path: Path, order: str
) -> None:
    parts = [events[:3], events[3:6], events[6:]]
    layouts = [LAYOUT_A, LAYOUT_B, LAYOUT_A[::-1]]
    paths = [
        write_events(tmp_path / f"part{i}.bin", layout, part, first=3 * i)
        for i, (layout, part) in enumerate(zip(layouts, parts, strict=True))
    ]
    accessor, bulk, centrality = new_accessor()
    if order == "one after another":
        for path, layout in zip(paths, layouts, strict=True):
            _vetch.BinaryReader(path, layout, accessor).read()
    else:
        # Every reader binds the accessor when made; each read binds it back.
        readers = [_vetch.BinaryReader(p, layout, accessor) for p, layout in zip(paths, layouts, strict=True)]
        for reader in readers:
            reader.read()
    assert bulk.to_state_dict() == bulk_reference(events)
    assert_centrality_equal(centrality.to_state_dict(), centrality_reference(events))


class Forwarder(_vetch.Accessor):
    """Hands its blocks to another accessor, whatever layout that one is bound to."""

    def __init__(self, target: Any) -> None:
        super().__init__()
        self.target = target

    def on_particle_block(self, block: Any) -> None:
        self.target.on_particle_block(block)


@pytest.mark.parametrize("name", ["bulk", "centrality"])
def test_blocks_too_short_for_the_resolved_fields_are_refused(
    events: list[Event], tmp_path: Path, name: str
) -> None:
    analysis = _vetch.create_analysis(name)
    accessor = _vetch.DispatchingAccessor()
    accessor.register_analysis(analysis)
    short_layout = ["pdg", "px", "py", "pz", "p0", "charge", "ncoll"]
    long_layout = ["t", "x", "y", "z", *short_layout]
    short = write_events(tmp_path / "short.bin", short_layout, events[:2])
    long = write_events(tmp_path / "long.bin", long_layout, events[:2])
    # `accessor` ends up bound to the long records while the short ones reach it.
    short_reader = _vetch.BinaryReader(short, short_layout, Forwarder(accessor))
    long_reader = _vetch.BinaryReader(long, long_layout, accessor)
    long_reader.read()
    size = record_dtype(short_layout).itemsize
    message = f"^{name}: the block's records \\({size} bytes\\) do not hold the resolved fields$"
    with pytest.raises(RuntimeError, match=message):
        short_reader.read()
    expected = bulk_reference(events[:2]) if name == "bulk" else centrality_reference(events[:2])
    state = analysis.to_state_dict()
    assert state["n_events"] == 3
    state["n_events"] = 2
    if name == "bulk":
        assert state == expected
    else:
        assert_centrality_equal(state, expected)
