"""Gathering the resolved fields of a block into new NumPy arrays."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import numpy as np
import pytest
from conftest import (
    Recorder,
    assert_arrays_equal,
    expected_arrays,
    fblock,
    iblock,
    particles,
    pblock,
    write_file,
)

import _vetch

Q9 = ["t", "x", "y", "z", "p0", "px", "py", "pz", "pdg"]

PAIRS = [
    ("gather_block_arrays", "gather_block_arrays_default", "block", 0),
    ("gather_incoming_arrays", "gather_incoming_arrays_default", "interaction_block", 1),
    ("gather_outgoing_arrays", "gather_outgoing_arrays_default", "interaction_block", 1),
]


def read_blocks(path: str, quantities: list[str]) -> Recorder:
    recorder = Recorder()
    _vetch.BinaryReader(path, quantities, recorder).read()
    return recorder


@pytest.fixture
def sample(tmp_path: Path) -> tuple[Recorder, dict[str, Any]]:
    columns = {
        "p": particles(Q9, 3),
        "in": particles(Q9, 2, start=10),
        "out": particles(Q9, 3, start=20),
        "empty": particles(Q9, 0),
    }
    path = write_file(
        tmp_path,
        Q9,
        pblock(1, columns["p"]),
        iblock(columns["in"], columns["out"]),
        pblock(2, None),
        fblock(2),
    )
    recorder = Recorder()
    # Kept with the accessor: the accessor stays bound to this reader's layout.
    recorder.reader = _vetch.BinaryReader(path, Q9, recorder)
    recorder.reader.read()
    return recorder, columns


def test_one_new_array_per_resolved_field(sample: Any) -> None:
    recorder, columns = sample
    got = recorder.gather_block_arrays_default(recorder.blocks[0])
    assert isinstance(got, list) and all(type(item) is tuple and len(item) == 2 for item in got)
    assert [type(name) for name, _ in got] == [str] * 9
    assert [a.dtype for _, a in got] == [np.dtype(np.float64)] * 8 + [np.dtype(np.int32)]
    assert_arrays_equal(got, expected_arrays(Q9, columns["p"]))
    for _, array in got:
        assert array.ndim == 1 and array.shape == (3,)
        assert array.flags.c_contiguous and array.flags.writeable and array.flags.owndata


def test_interaction_parts_come_from_the_same_fields(sample: Any) -> None:
    recorder, columns = sample
    interaction = recorder.blocks[1]
    assert_arrays_equal(
        recorder.gather_incoming_arrays_default(interaction), expected_arrays(Q9, columns["in"])
    )
    assert_arrays_equal(
        recorder.gather_outgoing_arrays_default(interaction), expected_arrays(Q9, columns["out"])
    )
    recorder.set_resolved_fields(["pdg", "p0"])
    assert_arrays_equal(
        recorder.gather_incoming_arrays_default(interaction),
        [("pdg", columns["in"]["pdg"]), ("p0", columns["in"]["p0"])],
    )


def test_resolved_fields_choose_names_and_order(sample: Any) -> None:
    recorder, columns = sample
    recorder.set_resolved_fields(["pdg", "p0"])
    assert_arrays_equal(
        recorder.gather_block_arrays_default(recorder.blocks[0]),
        [("pdg", columns["p"]["pdg"]), ("p0", columns["p"]["p0"])],
    )
    recorder.set_resolved_fields([])
    for alias, default, _, index in PAIRS:
        assert getattr(recorder, default)(recorder.blocks[index]) == []
        assert getattr(recorder, alias)(recorder.blocks[index]) == []


def test_empty_block_gives_empty_arrays(sample: Any) -> None:
    recorder, columns = sample
    got = recorder.gather_block_arrays_default(recorder.blocks[2])
    assert_arrays_equal(got, expected_arrays(Q9, columns["empty"]))
    assert [len(a) for _, a in got] == [0] * 9


@pytest.mark.parametrize(("alias", "default", "keyword", "index"), PAIRS)
def test_legacy_aliases_match(sample: Any, alias: str, default: str, keyword: str, index: int) -> None:
    recorder, _ = sample
    block = recorder.blocks[index]
    assert_arrays_equal(getattr(recorder, alias)(block), getattr(recorder, default)(block))
    assert_arrays_equal(
        getattr(recorder, alias)(**{keyword: block}), getattr(recorder, default)(**{keyword: block})
    )
    assert getattr(_vetch.Accessor, alias).__doc__.strip().endswith(f"Legacy alias for {default}")


def test_arrays_are_copies(sample: Any) -> None:
    recorder, columns = sample
    block = recorder.blocks[0]
    first = recorder.gather_block_arrays(block)
    for _, array in first:
        array[:] = 0
    assert_arrays_equal(recorder.gather_block_arrays(block), expected_arrays(Q9, columns["p"]))


def test_negative_count_is_refused_by_numpy(tmp_path: Path) -> None:
    recorder = read_blocks(write_file(tmp_path, Q9, iblock(None, particles(Q9, 1), n_in=-1)), Q9)
    (block,) = recorder.blocks
    with pytest.raises(ValueError):
        recorder.gather_incoming_arrays(block)
    assert len(recorder.gather_outgoing_arrays(block)) == 9
    recorder.set_resolved_fields([])
    assert recorder.gather_incoming_arrays(block) == []


OTHER_LAYOUT = (
    "gather: the block was decoded with another layout than the accessor's fields; gather it "
    "through an accessor whose fields come from a reader of the block's quantity list"
)


@pytest.mark.parametrize("reader_lives", [True, False], ids=["reader-lives", "reader-gone"])
@pytest.mark.parametrize("through", ["rebound", "another"])
def test_a_kept_block_gathers_through_any_accessor_of_an_equal_quantity_list(
    tmp_path: Path, reader_lives: bool, through: str
) -> None:
    columns = {"p": particles(Q9, 3), "in": particles(Q9, 2, start=10), "out": particles(Q9, 1, start=20)}
    old = Recorder()
    first: Any = _vetch.BinaryReader(
        write_file(
            tmp_path, Q9, pblock(1, columns["p"]), iblock(columns["in"], columns["out"]), name="old.bin"
        ),
        Q9,
        old,
    )
    first.read()
    if not reader_lives:
        del first  # the only reference: the reader and its own layout object go now
    accessor = old if through == "rebound" else Recorder()
    # Another reader, of an equal list given as another list object, binds the accessor;
    # the fields resolved under it stay usable after it is gone too.
    second = _vetch.BinaryReader(write_file(tmp_path, Q9, name="new.bin"), list(Q9), accessor)
    accessor.set_resolved_fields(["pz", "pdg", "t"])
    del second

    def want(part: str) -> list[tuple[str, Any]]:
        return [(name, columns[part][name]) for name in ("pz", "pdg", "t")]

    particle_block, interaction_block = old.blocks[0], old.blocks[1]
    assert_arrays_equal(accessor.gather_block_arrays(particle_block), want("p"))
    assert_arrays_equal(accessor.gather_incoming_arrays(interaction_block), want("in"))
    assert_arrays_equal(accessor.gather_outgoing_arrays(interaction_block), want("out"))


@pytest.mark.parametrize(
    ("kept", "now"),
    [
        (["pdg"], ["pdg", "t"]),  # "t" starts right where the kept records end
        (["pdg"], ["t"]),  # "t" is wider than the kept records
        (["t", "pdg"], ["pdg", "t", "x"]),  # "t" at 4 still fits 12 bytes; "x" at 12 does not
        ([], ["charge"]),  # records of 0 bytes
        (["t", "x", "y"], ["pdg", "x"]),  # every field ends inside the kept 24-byte records
        (["px", "py"], ["py", "px"]),  # records of the same size, fields swapped
    ],
)
def test_a_kept_block_is_refused_through_fields_of_another_layout(
    tmp_path: Path, kept: list[str], now: list[str]
) -> None:
    old = read_blocks(
        write_file(
            tmp_path,
            kept,
            pblock(1, particles(kept, 3)),
            iblock(particles(kept, 2), particles(kept, 1)),
            name="old.bin",
        ),
        kept,
    )
    # A second reader binds the same accessor to another layout: the offsets of
    # its fields mean other bytes (or none) in the kept records.
    _vetch.BinaryReader(write_file(tmp_path, now, name="new.bin"), now, old)
    for gather, block in [
        (old.gather_block_arrays, old.blocks[0]),
        (old.gather_incoming_arrays, old.blocks[1]),
        (old.gather_outgoing_arrays, old.blocks[1]),
    ]:
        with pytest.raises(RuntimeError) as refused:
            gather(block)
        assert str(refused.value) == OTHER_LAYOUT
