"""Accessor: binding, name resolution and resolved fields, its Python methods."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import numpy as np
import pytest
from conftest import Recorder, fblock, iblock, particles, pblock, write_file

import _vetch

Q = ["t", "x", "p0", "pdg"]


def names(accessor: _vetch.Accessor, block: Any) -> list[tuple[str, str]]:
    """(name, dtype) of every resolved field, as gathering shows them."""
    return [(name, array.dtype.name) for name, array in accessor.gather_block_arrays(block)]


@pytest.fixture
def bound(tmp_path: Path) -> tuple[Recorder, Any, _vetch.BinaryReader]:
    """A Python accessor bound to a reader of Q, with one kept particle block."""
    recorder = Recorder()
    reader = _vetch.BinaryReader(write_file(tmp_path, Q, pblock(1, particles(Q, 2))), Q, recorder)
    reader.read()
    return recorder, recorder.blocks[0], reader


def test_reader_resolves_its_quantities_in_order(bound: Any) -> None:
    accessor, block, _ = bound
    assert names(accessor, block) == [("t", "float64"), ("x", "float64"), ("p0", "float64"), ("pdg", "int32")]
    values = dict(accessor.gather_block_arrays(block))
    assert values["p0"].tolist() == [2.25, 1002.25]  # offset 16
    assert values["pdg"].tolist() == [3, 1003]  # offset 24


@pytest.mark.parametrize(
    ("fields", "expected"),
    [
        (["pdg", "t"], [("pdg", "int32"), ("t", "float64")]),
        ([], []),
        (("x",), [("x", "float64")]),
        (["p0", "p0"], [("p0", "float64"), ("p0", "float64")]),
        ({"pdg": 1}.keys(), [("pdg", "int32")]),
        ((n for n in ["x", "t"]), [("x", "float64"), ("t", "float64")]),
    ],
)
def test_set_resolved_fields_replaces_the_list(
    bound: Any, fields: Any, expected: list[tuple[str, str]]
) -> None:
    accessor, block, _ = bound
    accessor.set_resolved_fields(fields)
    assert names(accessor, block) == expected


def test_duplicates_resolve_to_the_same_field(bound: Any) -> None:
    accessor, block, _ = bound
    accessor.set_resolved_fields(["p0", "x", "p0"])
    (_, a), (_, _x), (_, b) = accessor.gather_block_arrays(block)
    np.testing.assert_array_equal(a, b)
    assert a.tolist() == [2.25, 1002.25]


@pytest.mark.parametrize(
    ("fields", "missing", "left"),
    [
        (["t", "px", "x"], "px", ["t"]),  # known quantity, not in this layout
        (["t", "x", "nonsense"], "nonsense", ["t", "x"]),  # in neither: the layout is asked first
        (["Pdg"], "Pdg", []),
        (["t", "", "x"], "", ["t"]),
    ],
)
def test_set_resolved_fields_stops_at_an_unknown_name(
    bound: Any, fields: list[str], missing: str, left: list[str]
) -> None:
    accessor, block, _ = bound
    with pytest.raises(RuntimeError) as excinfo:
        accessor.set_resolved_fields(fields)
    assert str(excinfo.value) == "Accessor::resolve: unknown quantity in layout: " + missing
    assert [name for name, _ in names(accessor, block)] == left


@pytest.mark.parametrize("cls", [_vetch.Accessor, _vetch.DispatchingAccessor, Recorder])
def test_unbound_accessor(cls: type, tmp_path: Path) -> None:
    accessor = cls()
    with pytest.raises(RuntimeError) as excinfo:
        accessor.set_resolved_fields(["px"])
    assert str(excinfo.value) == "Accessor::resolve: layout not set"
    # Nothing resolved: gathering any block gives nothing.
    donor = Recorder()
    _vetch.BinaryReader(write_file(tmp_path, Q, pblock(1, particles(Q, 2))), Q, donor).read()
    assert accessor.gather_block_arrays(donor.blocks[0]) == []


def test_unbound_accessor_accepts_an_empty_list() -> None:
    accessor = _vetch.Accessor()
    assert accessor.set_resolved_fields([]) is None


@pytest.mark.parametrize("fields", ["pdg", b"pdg", ["pdg", 3], None, 5])
def test_set_resolved_fields_wants_a_sequence_of_str(bound: Any, fields: Any) -> None:
    accessor, block, _ = bound
    with pytest.raises(TypeError):
        accessor.set_resolved_fields(fields)
    assert len(names(accessor, block)) == 4  # unchanged


def test_base_callbacks_do_nothing(tmp_path: Path) -> None:
    donor = Recorder()
    path = write_file(tmp_path, Q, pblock(1, particles(Q, 1)), iblock(), fblock(1))
    _vetch.BinaryReader(path, Q, donor).read()
    p, i, f = donor.blocks
    for plain in (_vetch.Accessor(), _vetch.DispatchingAccessor()):
        assert plain.on_particle_block(p) is None
        assert plain.on_interaction_block(i) is None
        assert plain.on_end_block(f) is None


def test_base_methods_dispatch_virtually(tmp_path: Path) -> None:
    donor = Recorder()
    _vetch.BinaryReader(write_file(tmp_path, Q, pblock(4), iblock(n_in=-2), fblock(5)), Q, donor).read()
    p, i, f = donor.blocks
    # Called from outside an override, the bound base method reaches the override.
    _vetch.Accessor.on_end_block(donor, f)
    _vetch.Accessor.on_interaction_block(donor, i)
    _vetch.Accessor.on_particle_block(donor, p)
    assert donor.calls[3:] == [("f", 5), ("i", -2, 0), ("p", 4)]


@pytest.mark.parametrize(
    "method",
    [
        "on_particle_block",
        "on_interaction_block",
        "on_end_block",
        "gather_block_arrays_default",
        "gather_incoming_arrays_default",
        "gather_outgoing_arrays_default",
        "gather_block_arrays",
        "gather_incoming_arrays",
        "gather_outgoing_arrays",
    ],
)
def test_none_as_block_is_refused_with_an_empty_message(bound: Any, method: str) -> None:
    recorder, _, _ = bound
    base = getattr(_vetch.Accessor, method)
    for call in (getattr(_vetch.Accessor(), method), getattr(_vetch.DispatchingAccessor(), method),
                 lambda block: base(recorder, block)):  # fmt: skip
        with pytest.raises(RuntimeError) as excinfo:
            call(None)
        assert type(excinfo.value) is RuntimeError
        assert str(excinfo.value) == ""
    assert len(recorder.calls) == 1


def test_wrong_block_kind_is_a_type_error(bound: Any) -> None:
    accessor, block, _ = bound
    with pytest.raises(TypeError):
        _vetch.Accessor().on_end_block(block)
    with pytest.raises(TypeError):
        accessor.gather_incoming_arrays(block)


def test_callbacks_take_the_block_by_position_only(bound: Any) -> None:
    _, block, _ = bound
    for target in (_vetch.Accessor(), _vetch.DispatchingAccessor()):
        with pytest.raises(TypeError):
            target.on_particle_block(block=block)


def test_dispatching_accessor_is_an_accessor(bound: Any, tmp_path: Path) -> None:
    _, block, _ = bound
    dispatching = _vetch.DispatchingAccessor()
    assert isinstance(dispatching, _vetch.Accessor)
    reader = _vetch.BinaryReader(write_file(tmp_path, Q, name="d.bin"), Q, dispatching)
    assert [n for n, _ in dispatching.gather_block_arrays(block)] == Q
    dispatching.set_resolved_fields(["pdg"])
    assert [n for n, _ in dispatching.gather_block_arrays(block)] == ["pdg"]
    del reader
