"""States packed while a run merges them: they come back bit for bit, merge as the generic
rule merges the dicts, and travel with only their touched bins."""

from __future__ import annotations

import pickle
from typing import Any

import numpy as np
import pytest

import _vetch
import vetch
from vetch import _compact, _native
from vetch.classes import ClassedAnalyses, EventClasses
from vetch.merge import merge_generic
from vetch.quantities import STANDARD_QUANTITIES

Q = list(STANDARD_QUANTITIES)


def state(**species: Any) -> dict[str, Any]:
    """A flow-like state: events, binning, and per species arrays and sums."""
    return {
        "n_events": 3,
        "meta": {"edges": [0.0, 1.0, 2.0], "name": "x"},
        "species": {
            code: {"counts": np.asarray(values, dtype=float), "sum": float(sum(values)), "n": len(values)}
            for code, values in species.items()
        },
        "label": "all",
        "flag": None,
    }


def dumped(value: Any) -> bytes:
    return pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL)


@pytest.fixture(scope="module")
def per_class(tmp_path_factory: pytest.TempPathFactory) -> list[dict[str, Any]]:
    """ "flow" and "spectra" states per class of four small files: species differ between them."""
    folder = tmp_path_factory.mktemp("compact")
    classed = ClassedAnalyses(analyses=("flow", "spectra"), classes=EventClasses.from_edges("b", [0, 6, 20]))
    states = []
    for i, particles in enumerate((300, 5, 200, 1)):
        path = folder / f"f{i}.bin"
        vetch.generate(path, 2, seed=i, particles_per_event=particles)
        analysis = classed.create()
        accessor = _vetch.DispatchingAccessor()
        accessor.register_analysis(analysis)
        _vetch.BinaryReader(str(path), Q, accessor).read()
        _native.end_of_input(accessor)
        states.append(analysis.to_state_dict())
    return states


def test_a_packed_state_comes_back_bit_for_bit(per_class: list[dict[str, Any]]) -> None:
    for whole in per_class:
        for entries in whole["classes"].values():
            for original in entries.values():
                packed = _compact.pack(original)
                assert packed is not None
                assert dumped(_compact.unpack(packed)) == dumped(original)
                travelled = pickle.loads(dumped(packed))
                assert dumped(_compact.unpack(travelled)) == dumped(original)


@pytest.mark.parametrize("name", ["flow", "spectra"])
@pytest.mark.parametrize("order", [(0, 1, 2, 3), (1, 3, 0, 2), (2, 2), (3,)])
def test_packed_states_merge_as_the_generic_rule_merges_them(
    per_class: list[dict[str, Any]], name: str, order: tuple[int, ...]
) -> None:
    for label in per_class[0]["classes"]:
        states = [per_class[i]["classes"][label][name] for i in order]
        merged = merge_generic([_compact.pack(s) for s in states])  # type: ignore[misc]
        assert isinstance(merged, _compact.Packed)
        assert dumped(_compact.unpack(merged)) == dumped(merge_generic(states))


@pytest.mark.parametrize(
    ("states", "why"),
    [
        ([state(a=[1.0, 2.0]), state(a=[1.0, 2.0])], "same entries"),
        ([state(a=[1.0, 2.0]), state(b=[0.5, 0.25]), state(a=[3.0, 4.0], b=[1.0, 1.0])], "species in some"),
        ([state(a=[-0.0, 0.0]), state(b=[1.0, 0.0])], "signed zeros where one state has the key"),
        ([state(a=[0.1, 0.2]), state(a=[0.7, 1e-17]), state(a=[1e16, 0.3])], "rounding in order"),
        (
            [state(a=[1.0, 2.0]), state(b=[0.5, -0.0], a=[3.0, 4.0]), state(a=[0.1, 0.2], b=[1e16, 1.0])],
            "every key in another order, then in the union's",
        ),
    ],
)
def test_hand_made_states_merge_as_dicts_do(states: list[dict[str, Any]], why: str) -> None:
    packed = [_compact.pack(s) for s in states]
    assert all(p is not None for p in packed), why
    merged = merge_generic(packed)  # type: ignore[arg-type]
    assert dumped(_compact.unpack(merged)) == dumped(merge_generic(states)), why  # type: ignore[arg-type]


def test_packed_states_that_disagree_fail_as_dicts_do() -> None:
    other = state(a=[1.0, 2.0])
    other["meta"]["edges"] = [0.0, 1.0, 3.0]
    states = [state(a=[1.0, 2.0]), other]
    with pytest.raises(ValueError, match="binning differs") as dicts:
        merge_generic(states)
    with pytest.raises(ValueError, match="binning differs") as packed:
        merge_generic([_compact.pack(s) for s in states])  # type: ignore[misc]
    assert str(packed.value) == str(dicts.value)
    shapes = [state(a=[1.0, 2.0]), state(a=[1.0, 2.0, 3.0])]
    with pytest.raises(ValueError, match="different shapes"):
        merge_generic([_compact.pack(s) for s in shapes])  # type: ignore[misc]


@pytest.mark.parametrize(
    "value",
    [
        {"counts": [1.0, 2.0]},  # a list of numbers outside binning: added as NumPy rows
        {"counts": np.arange(3)},  # not float64
        {"n": np.float64(2.0)},
        {("a", 1): 1.0},
        [1.0],
    ],
)
def test_what_is_not_packed_stays_as_it_is(value: Any) -> None:
    assert _compact.pack(value) is None


def test_only_touched_bins_travel() -> None:
    sparse = np.zeros(10_000)
    sparse[[3, 500, 9_999]] = [1.5, -0.0, 2.5]
    packed = _compact.pack({"n_events": 1, "counts": sparse})
    assert packed is not None
    data = dumped(packed)
    assert len(data) < 3_000 < sparse.nbytes
    back = _compact.unpack(pickle.loads(data))
    assert back["counts"].tobytes() == sparse.tobytes()  # -0.0 included
    dense = np.arange(1.0, 1001.0)
    assert len(dumped(_compact.pack({"counts": dense}))) > dense.nbytes


def test_run_results_hold_no_packed_state(tmp_path: Any) -> None:
    path = tmp_path / "one.bin"
    vetch.generate(path, 3, seed=4, particles_per_event=100)
    result = vetch.run([path], Q, ["flow", "spectra"], progress=False)
    entries = result["all"]["classes"]["classes"]["all"]
    assert type(entries["flow"]) is dict and type(entries["spectra"]) is dict
