"""Columns of files of many interaction blocks: the reader decodes runs of them straight from
the bytes it has read ahead, and leaves to the block-by-block way what does not fit a run
(other blocks, a block larger than its buffer, the end of a chunk, of the file or of its
complete events). Checked against the independent NumPy decoding, across buffer edges."""

from __future__ import annotations

import functools
import os
import threading
import warnings
from pathlib import Path
from typing import Any

import numpy as np
import numpy_reference
import pytest
from conftest import fblock, iblock, particles, pblock, write_file

import vetch
from vetch._arrays import parse_step_size

Q = ["t", "x", "pdg", "px", "py", "charge"]  # 40-byte records
# Counts of a block's incoming or outgoing records: a negative count stands for none.
COUNTS = np.array([-2, 0, 1, 1, 2, 2, 3, 5])
# More records than the reader's buffer of 64 KiB holds: decoded block by block.
LARGE = 2000

interactions = functools.partial(vetch.interactions, check=False)


def history(quantities: list[str], events: int, seed: int) -> list[Any]:
    """Events of 1 to 400 interaction blocks of varied counts (now and then one larger than
    the reader's buffer), each followed by its final particles and closed by an end block."""
    rng = np.random.default_rng(seed)
    blocks: list[Any] = []
    serial = 0
    for event in range(events):
        for _ in range(int(rng.integers(1, 400))):
            sides = []
            for _direction in range(2):
                n = LARGE if rng.random() < 0.002 else int(rng.choice(COUNTS))
                sides.append((None if n <= 0 else particles(quantities, n, serial), n))
                serial += max(n, 0)
            (incoming, n_in), (outgoing, n_out) = sides
            blocks.append(iblock(incoming, outgoing, n_in=n_in, n_out=n_out))
        blocks.append(pblock(event, particles(quantities, int(rng.integers(0, 30)), serial)))
        blocks.append(fblock(event, 0.5 * event))
    return blocks


@pytest.fixture(scope="module")
def many(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Any]:
    """Files of about 1 MB of interaction blocks: the whole history, and its first events."""
    folder = tmp_path_factory.mktemp("many")
    blocks = history(Q, 12, seed=5)
    ends = [k for k, block in enumerate(blocks) if block.kind == "f"]
    whole = write_file(folder, Q, *blocks, name="whole.bin")
    first = write_file(folder, Q, *blocks[: ends[6] + 1], name="first.bin")
    return {"whole": whole, "first": first, "folder": folder}


def assert_columns_equal(got: dict[str, np.ndarray], want: dict[str, np.ndarray]) -> None:
    assert list(got) == list(want)
    for name in want:
        assert got[name].dtype == want[name].dtype, name
        np.testing.assert_array_equal(got[name], want[name], err_msg=name)


@pytest.mark.parametrize(
    ("quantities", "fields"),
    [(Q, None), (Q, ["py", "pdg"]), (Q, []), (["pdg"], None), (["px", "pdg", "px"], None)],
    ids=["all", "some-reordered", "no-field", "4-byte-records", "name-twice"],
)
def test_columns_of_many_blocks_equal_the_numpy_decoding(
    tmp_path: Path, quantities: list[str], fields: list[str] | None
) -> None:
    path = write_file(tmp_path, quantities, *history(quantities, 5, seed=2))
    assert_columns_equal(
        interactions(path, quantities, fields),
        numpy_reference.interaction_columns(path, quantities, fields),
    )


@pytest.mark.parametrize("step_size", [1, 7, 333, "3 kB", "100 kB", "1 GB"])
def test_chunks_of_many_blocks_cover_each_block_once_within_the_step(
    many: dict[str, Any], step_size: int | str
) -> None:
    path = many["whole"]
    whole = interactions(path, Q)
    chunks = list(vetch.iterate(path, Q, step_size=step_size, blocks="interactions", check=False))
    assert [c.events.start for c in chunks] == [0] + [c.events.stop for c in chunks[:-1]]
    assert [c.start for c in chunks[1:]] == [c.stop for c in chunks[:-1]]
    for name, column in whole.items():
        if name.endswith("_offsets"):
            continue  # each chunk's offsets count from 0
        np.testing.assert_array_equal(np.concatenate([c[name] for c in chunks]), column, err_msg=name)
    for chunk in chunks:
        n = len(chunk["n_in"])
        assert n == len(chunk.events) and chunk["incoming_offsets"][0] == 0
        assert [len(chunk["incoming_px"]), len(chunk["outgoing_px"])] == [
            chunk["incoming_offsets"][-1],
            chunk["outgoing_offsets"][-1],
        ]
        if isinstance(step_size, int):
            assert n <= step_size
        else:
            # At most the step of record bytes, unless the first block alone holds more.
            records = np.diff(chunk["incoming_offsets"]) + np.diff(chunk["outgoing_offsets"])
            step = parse_step_size(step_size)[0]
            assert records.sum() * 40 <= max(step, records[0] * 40)


@pytest.mark.parametrize(
    "cut",
    [1, 13, 5000, 65_536, 65_537, 300_001, -1],
    ids=lambda cut: f"at-{cut}",
)
def test_a_cut_file_fails_where_the_particle_columns_fail(many: dict[str, Any], cut: int) -> None:
    """Cut after the first block's tag, in its fixed part, at and across the
    reader's buffer edge, deep inside and in the last byte: the same verdict, naming the
    same block, as the reader of particle columns (which passes over these blocks)."""
    data = Path(many["whole"]).read_bytes()
    header = _first_block(data)
    path = Path(many["folder"]) / f"cut-{cut}.bin"
    path.write_bytes(data[: header + cut if cut > 0 else cut])
    with pytest.raises(vetch.FileError) as theirs:
        vetch.arrays(path, Q, check=False)
    with pytest.raises(vetch.FileError) as mine:
        interactions(path, Q)
    assert (mine.value.reason, mine.value.offset) == (theirs.value.reason, theirs.value.offset)
    assert mine.value.path == str(path) and "ends inside" in mine.value.reason


def _first_block(data: bytes) -> int:
    return 12 + int.from_bytes(data[8:12], "little")


def test_a_cut_file_keeps_its_complete_events(many: dict[str, Any]) -> None:
    """Blocks after the last end block (whole ones too) are not columns of a cut file that is
    read up to its complete events."""
    first = Path(many["first"]).read_bytes()
    path = Path(many["folder"]) / "cut-after-seven-events.bin"
    path.write_bytes(Path(many["whole"]).read_bytes()[: len(first) + 3000])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = interactions(path, Q, keep_complete_events=True)
    assert any("partial file: kept its 7 complete events" in str(w.message) for w in caught)
    assert_columns_equal(got, numpy_reference.interaction_columns(many["first"], Q))


def test_a_pipe_of_many_blocks_gives_the_columns_of_the_file(many: dict[str, Any], tmp_path: Path) -> None:
    """From a pipe, whose size is unknown and whose reads fill the buffer as bytes arrive."""
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    writer = threading.Thread(target=fifo.write_bytes, args=(Path(many["whole"]).read_bytes(),))
    writer.start()
    try:
        got = interactions(fifo, Q, ["px", "pdg"])
    finally:
        writer.join()
    assert_columns_equal(got, numpy_reference.interaction_columns(many["whole"], Q, ["px", "pdg"]))
