"""What "bulk" and "centrality" share as built-in analyses: events are particle
blocks, fields are resolved by name from any layout, a missing field fails after
the block is counted and leaves the analysis usable, state dicts are snapshots,
and finalize and save change neither the analysis nor the disk."""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import pytest
from conftest import assert_same_state, read_into

import _vetch


@dataclass(frozen=True)
class Builtin:
    name: str
    quantities: list[str]
    # One particle that the analysis counts, and `observed` of a state after it.
    particle: dict[str, list[Any]]
    observed: Callable[[dict[str, Any]], Any]
    one_particle: Any
    # A layout with the analysis's fields among others, in a scrambled order.
    scattered: list[str]
    # Quantity lists without one of the fields, and that field.
    missing: list[tuple[list[str], str]]

    def __str__(self) -> str:
        return self.name


def bulk_observed(state: dict[str, Any]) -> dict[int, dict[int, float]]:
    """{pdg: {flat bin: count}} of the nonzero counts."""
    return {
        pdg: {i: c for i, c in enumerate(entry["counts"]) if c != 0.0}
        for pdg, entry in state["spectra"].items()
    }


def centrality_observed(state: dict[str, Any]) -> tuple[int, int, dict[int, float]]:
    counts = state["dNch_deta"]["counts"]
    nonzero = {int(i): float(counts[i]) for i in np.flatnonzero(counts)}
    return state["n_spectators"], state["n_charged_total"], nonzero


BULK = Builtin(
    name="bulk",
    quantities=["p0", "px", "py", "pz", "pdg"],
    # pT 0.25 at y 0: row 2, column 15.
    particle={"p0": [1.0], "px": [0.25], "py": [0.0], "pz": [0.0], "pdg": [-2212]},
    observed=bulk_observed,
    one_particle={-2212: {75: 1.0}},
    scattered=["pdg", "t", "pz", "charge", "py", "p0", "ncoll", "px", "mass"],
    missing=[
        (["px", "py", "pz", "pdg"], "p0"),
        (["p0", "px", "py", "pdg"], "pz"),
        (["p0", "pz", "pdg"], "px"),
        (["p0", "pz", "px", "pdg"], "py"),
        (["p0", "px", "py", "pz"], "pdg"),
        (["t", "x"], "p0"),
    ],
)
CENTRALITY = Builtin(
    name="centrality",
    quantities=["pdg", "px", "py", "pz", "ncoll", "charge"],
    # A proton spectator at eta 0.88: one spectator, one charged particle in bin 68.
    particle={"pdg": [2212], "px": [1.0], "py": [0.0], "pz": [1.0], "ncoll": [0], "charge": [1]},
    observed=centrality_observed,
    one_particle=(1, 1, {68: 1.0}),
    scattered=["charge", "t", "pz", "p0", "ncoll", "py", "id", "pdg", "px"],
    missing=[
        (["px", "py", "pz", "ncoll", "charge"], "pdg"),
        (["pdg", "py", "pz", "ncoll", "charge"], "px"),
        (["pdg", "px", "pz", "ncoll", "charge"], "py"),
        (["pdg", "px", "py", "ncoll", "charge"], "pz"),
        (["pdg", "px", "py", "pz", "charge"], "ncoll"),
        (["pdg", "px", "py", "pz", "ncoll"], "charge"),
        (["p0", "charge"], "pdg"),
    ],
)
BUILTINS = [BULK, CENTRALITY]


@pytest.fixture(params=BUILTINS, ids=str)
def builtin(request: pytest.FixtureRequest) -> Builtin:
    return request.param  # type: ignore[no-any-return]


@pytest.fixture
def read(make_file: Callable[..., str], builtin: Builtin) -> Callable[..., Any]:
    """`read(*blocks, quantities=...)`: a new analysis of `builtin` fed with one file."""

    def read(*blocks: Any, quantities: list[str] | None = None) -> Any:
        quantities = quantities or builtin.quantities
        analysis = _vetch.create_analysis(builtin.name)
        read_into(make_file(quantities, *blocks), quantities, analysis)
        return analysis

    return read


def test_events_are_particle_blocks_and_interactions_fill_nothing(
    builtin: Builtin, read: Callable[..., Any]
) -> None:
    p = builtin.particle
    empty = read().to_state_dict()
    state = read(
        ("p", 0, None), ("i", p, p), ("f", 0), ("p", 1, None), ("i", p, None), ("f", 1), ("p", 2, None)
    ).to_state_dict()
    assert state["n_events"] == 3
    assert builtin.observed(state) == builtin.observed(empty)


def test_fields_are_read_from_any_layout(builtin: Builtin, read: Callable[..., Any]) -> None:
    columns = {name: [7] for name in builtin.scattered} | builtin.particle
    state = read(("p", 0, columns), quantities=builtin.scattered).to_state_dict()
    assert builtin.observed(state) == builtin.one_particle


@pytest.mark.parametrize(
    ("builtin", "quantities", "missing"),
    [(case, quantities, missing) for case in BUILTINS for quantities, missing in case.missing],
    ids=str,
)
def test_a_missing_quantity_fails_after_counting_the_block(
    make_file: Callable[..., str], builtin: Builtin, quantities: list[str], missing: str
) -> None:
    analysis = _vetch.create_analysis(builtin.name)
    empty = analysis.to_state_dict()
    accessor = _vetch.DispatchingAccessor()
    accessor.register_analysis(analysis)
    columns = {name: [1] for name in quantities}
    bad = make_file(quantities, ("p", 0, columns), ("p", 1, columns), name="bad.bin")
    with pytest.raises(RuntimeError, match=f"^Accessor::resolve: unknown quantity in layout: {missing}$"):
        _vetch.BinaryReader(bad, quantities, accessor).read()
    state = analysis.to_state_dict()
    assert state["n_events"] == 1 and builtin.observed(state) == builtin.observed(empty)
    # Nothing was resolved, so a later file with every field is read normally.
    good = make_file(builtin.quantities, ("p", 0, builtin.particle), name="good.bin")
    _vetch.BinaryReader(good, builtin.quantities, accessor).read()
    state = analysis.to_state_dict()
    assert state["n_events"] == 2
    assert builtin.observed(state) == builtin.one_particle


def scramble(value: Any) -> None:
    """Changes every list, array and dict inside a state, in place."""
    if isinstance(value, dict):
        for item in value.values():
            scramble(item)
        value["scrambled"] = True
    elif isinstance(value, list):
        value.append(-1.0)
    elif isinstance(value, np.ndarray):
        value[...] = -1.0


def shared_objects(a: Any, b: Any) -> list[str]:
    """Paths of mutable objects that two states have in common."""
    found = [] if a is not b or not isinstance(a, dict | list | np.ndarray) else ["."]
    if isinstance(a, dict) and isinstance(b, dict):
        for key in a.keys() & b.keys():
            found += [f"{key}/{path}" for path in shared_objects(a[key], b[key])]
    return found


def test_state_dicts_are_fresh_snapshots(builtin: Builtin, read: Callable[..., Any]) -> None:
    analysis = read(("p", 0, builtin.particle))
    first, second = analysis.to_state_dict(), analysis.to_state_dict()
    assert shared_objects(first, second) == []
    scramble(first)
    third = analysis.to_state_dict()
    assert_same_state(third, second)
    assert builtin.observed(third) == builtin.one_particle


def test_finalize_and_save_leave_the_analysis_and_disk_alone(
    builtin: Builtin, read: Callable[..., Any], tmp_path: Path
) -> None:
    analysis = read(("p", 0, builtin.particle))
    before = analysis.to_state_dict()
    state = analysis.to_state_dict()
    results = {"run": {builtin.name: state}}
    assert analysis.finalize(results) is results
    assert state.keys() != before.keys() or builtin.observed(state) != builtin.observed(before)
    out = tmp_path / "out"
    out.mkdir()
    assert analysis.save(results, str(out)) is None
    assert analysis.save({}, str(tmp_path / "missing" / "dir")) is None
    assert list(out.iterdir()) == []
    assert not (tmp_path / "missing").exists()
    assert_same_state(analysis.to_state_dict(), before)
