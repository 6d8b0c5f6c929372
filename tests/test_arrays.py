"""Particles as arrays: columns against an independent NumPy decoding, the Awkward and pandas
views, event slices, chunks over several files, and the errors."""

from __future__ import annotations

import contextlib
import functools
import os
import threading
from collections.abc import Callable
from pathlib import Path
from typing import Any

import awkward as ak
import numpy as np
import numpy_reference
import pandas as pd
import pytest
from conftest import fblock, iblock, particles, pblock

import vetch
from vetch import _native
from vetch._arrays import parse_step_size

Q = ["t", "x", "pdg", "px", "py", "charge"]
TWICE = ["px", "pdg", "py", "pdg", "mass"]
KNOWN = ", ".join(
    vetch.quantities.QUANTITY_TYPES
)  # what a message about an unknown name lists  # "pdg" listed twice: its last field counts

# The blocks written by hand here hold counting values, no physics: the value check is off
# for them (generated files are read with it).
arrays = functools.partial(vetch.arrays, check=False)
interactions = functools.partial(vetch.interactions, check=False)


def assert_columns_equal(got: dict[str, np.ndarray], want: dict[str, np.ndarray]) -> None:
    assert list(got) == list(want)
    for name in want:
        assert got[name].dtype == want[name].dtype, name
        np.testing.assert_array_equal(got[name], want[name], err_msg=name)


@pytest.fixture
def mixed(make_file: Callable[..., str]) -> Callable[[list[str]], str]:
    """A file of every kind of block: empty particle blocks, negative interaction counts, two
    particle blocks of one event, an event without end block and an event number of -1."""

    def make(quantities: list[str]) -> str:
        return make_file(
            quantities,
            pblock(7, particles(quantities, 3)),
            iblock(particles(quantities, 2, 10), particles(quantities, 1, 20)),
            pblock(7, particles(quantities, 2, 30)),
            fblock(7, 4.5),
            pblock(8, None),
            iblock(None, particles(quantities, 2, 40), n_in=-3),
            fblock(8, 1.25, empty=True),
            pblock(9, particles(quantities, 4, 50)),
            iblock(particles(quantities, 1, 60), None, n_out=-1),
            pblock(-1, particles(quantities, 1, 70)),
            fblock(2**32 - 1, 9.0),
            iblock(None, None),
        )

    return make


@pytest.mark.parametrize(
    ("quantities", "fields"),
    [
        (Q, None),
        (Q, ["py", "pdg", "t"]),  # another order than the list's
        (TWICE, None),
        (TWICE, ["pdg", "mass"]),
        (list(vetch.STANDARD_QUANTITIES), ["px", "py", "pz", "pdg"]),
    ],
    ids=["all", "reordered", "name-twice", "name-twice-some", "standard-four"],
)
def test_columns_equal_a_numpy_decoding(
    mixed: Callable[[list[str]], str], quantities: list[str], fields: list[str] | None
) -> None:
    path = mixed(quantities)
    assert_columns_equal(
        arrays(path, quantities, fields), numpy_reference.particle_columns(path, quantities, fields)
    )
    assert_columns_equal(
        interactions(path, quantities, fields),
        numpy_reference.interaction_columns(path, quantities, fields),
    )


def test_generated_file_equals_the_numpy_decoding(tmp_path: Path) -> None:
    path = tmp_path / "sample.bin"
    vetch.generate(path, 6, seed=3, particles_per_event=200, interactions_per_event=4)
    q = list(vetch.STANDARD_QUANTITIES)
    assert_columns_equal(vetch.arrays(path), numpy_reference.particle_columns(str(path), q))
    assert_columns_equal(vetch.interactions(path), numpy_reference.interaction_columns(str(path), q))


def test_columns_of_a_file_larger_than_the_caches_equal_the_numpy_decoding(
    make_file: Callable[..., str],
) -> None:
    """Over 64 MiB of records: the columns are written past the caches, as a whole read of
    such a file writes them, particle blocks and interaction blocks alike."""
    n = 600_000  # 24 MB of 40-byte records per block
    path = make_file(
        Q,
        pblock(1, particles(Q, n)),
        iblock(particles(Q, 3, 1), particles(Q, 100_001, 7)),  # larger than any buffer
        fblock(1, 2.5),
        pblock(2, particles(Q, n + 1, 11)),
        pblock(3, particles(Q, n + 3, 13)),
        fblock(3, 0.5),
    )
    assert os.path.getsize(path) > 64 << 20
    assert_columns_equal(arrays(path, Q), numpy_reference.particle_columns(path, Q))
    assert_columns_equal(
        interactions(path, Q, ["pdg", "px"]), numpy_reference.interaction_columns(path, Q, ["pdg", "px"])
    )


def test_end_blocks_are_matched_to_the_particle_blocks_before_them(mixed: Callable[[list[str]], str]) -> None:
    columns = arrays(mixed(Q), Q, ["px"])
    assert columns["block_event_number"].tolist() == [7, 7, 8, 9, -1]
    assert columns["block_n_particles"].tolist() == [3, 2, 0, 4, 1]
    assert columns["block_offsets"].tolist() == [0, 3, 5, 5, 9, 10]
    assert columns["block_end_index"].tolist() == [0, 0, 1, -1, 2]
    assert columns["end_event_number"].tolist() == [7, 8, 2**32 - 1]
    assert columns["end_empty"].tolist() == [False, True, False]


@pytest.mark.parametrize(
    ("order", "ends"),
    [
        ("p7 p7 f7 p8 f8", [0, 0, 1]),
        ("p7 p8 p7 f7 f8", [0, 1, 0]),  # interleaved events
        ("p7 p8 f8 p7 f7", [1, 0, 1]),
        ("f5 p5 p6 f6", [-1, 1]),  # an end block closes only blocks before it
        ("p7 f7 p7 f7 p7", [0, 1, -1]),  # one event number, three events
        ("p1 p2 p3 p1 f3 f1 f2", [1, 2, 0, 1]),
    ],
)
def test_end_blocks_close_the_waiting_blocks_of_their_event(
    make_file: Callable[..., str], order: str, ends: list[int]
) -> None:
    blocks = [
        pblock(int(b[1:]), particles(Q, 1)) if b[0] == "p" else fblock(int(b[1:]), 0.5) for b in order.split()
    ]
    path = make_file(Q, *blocks)
    assert arrays(path, Q)["block_end_index"].tolist() == ends
    assert_columns_equal(arrays(path, Q), numpy_reference.particle_columns(path, Q))


def test_header_only_and_empty_list(make_file: Callable[..., str]) -> None:
    empty = arrays(make_file(Q), Q, ["px"])
    assert {name: len(a) for name, a in empty.items()} == {
        "px": 0, "block_event_number": 0, "block_n_particles": 0, "block_offsets": 1,
        "block_end_index": 0, "end_event_number": 0, "end_impact_parameter": 0, "end_empty": 0,
    }  # fmt: skip
    # No quantities: no record bytes, whatever the counts say.
    path = make_file([], pblock(1, None, n_particles=5), iblock(None, None, n_in=2), fblock(1))
    counts = arrays(path, [])
    assert counts["block_offsets"].tolist() == [0, 5]
    assert interactions(path, [])["n_in"].tolist() == [2]


def test_awkward_array_has_one_entry_per_particle_block(mixed: Callable[[list[str]], str]) -> None:
    path = mixed(Q)
    flat = arrays(path, Q, ["px", "pdg"])
    events = arrays(path, Q, ["px", "pdg"], library="ak")
    assert ak.fields(events) == ["event_number", "impact_parameter", "particles"]
    assert ak.fields(events.particles) == ["px", "pdg"]
    assert ak.num(events.particles).tolist() == flat["block_n_particles"].tolist()
    np.testing.assert_array_equal(ak.to_numpy(ak.flatten(events.particles.px)), flat["px"])
    np.testing.assert_array_equal(ak.to_numpy(ak.flatten(events.particles.pdg)), flat["pdg"])
    assert events.event_number.tolist() == [7, 7, 8, 9, -1]
    assert events.impact_parameter.tolist() == [4.5, 4.5, 1.25, None, 9.0]


def test_awkward_interactions_hold_two_particle_lists(mixed: Callable[[list[str]], str]) -> None:
    path = mixed(Q)
    flat = interactions(path, Q, ["px"])
    table = interactions(path, Q, ["px"], library="ak")
    assert ak.fields(table) == ["n_in", "n_out", "rho", "sigma", "sigma_p", "process", "incoming", "outgoing"]
    assert table.n_in.tolist() == [2, -3, 1, 0]
    assert ak.num(table.incoming).tolist() == [2, 0, 1, 0]
    assert ak.num(table.outgoing).tolist() == [1, 2, 0, 0]
    np.testing.assert_array_equal(ak.to_numpy(ak.flatten(table.outgoing.px)), flat["outgoing_px"])


def test_pandas_frames_are_indexed_by_block_and_particle(mixed: Callable[[list[str]], str]) -> None:
    path = mixed(Q)
    flat = arrays(path, Q, ["px", "pdg"])
    frame = arrays(path, Q, ["px", "pdg"], library="pd")
    assert isinstance(frame, pd.DataFrame)
    assert list(frame.columns) == ["event_number", "impact_parameter", "px", "pdg"]
    assert frame.index.names == ["block", "particle"]
    assert frame.index.tolist()[:6] == [(0, 0), (0, 1), (0, 2), (1, 0), (1, 1), (3, 0)]
    np.testing.assert_array_equal(frame["px"].to_numpy(), flat["px"])
    assert frame["event_number"].tolist()[:6] == [7, 7, 7, 7, 7, 9]
    table = interactions(path, Q, ["px"], library="pd")
    assert table.index.names == ["interaction", "direction", "particle"]
    assert table.loc[(1, "out"), "n_in"].tolist() == [-3, -3]
    inter = interactions(path, Q, ["px"])
    assert len(table) == len(inter["incoming_px"]) + len(inter["outgoing_px"])


# The events of `mixed`: blocks 0 and 1 (event 7 at two times), 2, 3 and 4.
@pytest.mark.parametrize(
    ("events", "blocks"), [(slice(1, 4), [2, 3, 4]), (slice(3, None), [4]), (slice(None, 2), [0, 1, 2]),
                           (slice(2, 2), []), (slice(3, 100), [4]), (slice(9, 12), [])],
)  # fmt: skip
def test_an_event_slice_reads_every_block_of_those_events(
    mixed: Callable[[list[str]], str], events: slice, blocks: list[int]
) -> None:
    path = mixed(Q)
    whole = arrays(path, Q, ["px", "pdg"], library="ak")
    part = arrays(path, Q, ["px", "pdg"], library="ak", events=events)
    assert part.tolist() == whole[blocks].tolist()
    frame = arrays(path, Q, ["px"], library="pd", events=events)
    assert sorted(set(frame.index.get_level_values("block"))) == [
        b for b in blocks if whole[b].particles.px.tolist()
    ]
    flat = arrays(path, Q, ["px"], events=events)
    assert flat["block_offsets"][0] == 0 and len(flat["block_offsets"]) == len(blocks) + 1


def test_chunks_hold_whole_events(mixed: Callable[[list[str]], str]) -> None:
    path = mixed(Q)
    chunks = list(vetch.iterate(path, Q, ["px"], step_size=1, library="pd", check=False))
    assert [c.events for c in chunks] == [range(0, 1), range(1, 2), range(2, 3), range(3, 4)]
    # Event 7 was written at two times, an interaction block between: one chunk holds both.
    assert [sorted(set(c.data.index.get_level_values("block"))) for c in chunks] == [[0, 1], [], [3], [4]]
    two = list(vetch.iterate(path, Q, ["px"], step_size=2, check=False))
    assert [c["block_event_number"].tolist() for c in two] == [[7, 7, 8], [9, -1]]
    lazy = vetch.dask([path], Q, ["px"], step_size=1, check=False)
    assert lazy.npartitions == 4
    assert lazy.compute(scheduler="sync").tolist() == arrays(path, Q, ["px"], library="ak").tolist()
    # Interaction blocks are counted as blocks.
    interactions_only = list(vetch.iterate(path, Q, ["px"], step_size=1, blocks="interactions", check=False))
    assert [c.events for c in interactions_only] == [range(k, k + 1) for k in range(4)]


def test_interaction_slice(mixed: Callable[[list[str]], str]) -> None:
    path = mixed(Q)
    assert interactions(path, Q, ["px"], events=slice(1, 3))["n_in"].tolist() == [-3, 1]


# --- chunks over several files --------------------------------------------------------


@pytest.fixture
def three_files(tmp_path: Path) -> list[str]:
    paths = []
    for seed, events in ((1, 7), (2, 1), (3, 5)):
        path = tmp_path / f"part{seed}.bin"
        vetch.generate(path, events, seed=seed, particles_per_event=150, interactions_per_event=2)
        paths.append(str(path))
    return paths


@pytest.mark.parametrize("step_size", [1, 3, "40 kB", "1 B", "1 GB"])
def test_chunks_cover_every_block_once(three_files: list[str], step_size: int | str) -> None:
    fields = ["px", "pdg"]
    chunks = list(vetch.iterate(three_files, fields=fields, step_size=step_size))
    for path in three_files:
        mine = [c for c in chunks if c.path == path]
        assert [c.events.start for c in mine] == [0] + [c.events.stop for c in mine[:-1]]
        whole = vetch.arrays(path, fields=fields)
        assert mine[-1].events.stop == len(whole["block_n_particles"])
        for name in ["px", "pdg", "block_event_number", "block_n_particles", "end_event_number"]:
            np.testing.assert_array_equal(np.concatenate([c[name] for c in mine]), whole[name])
        assert [c.start for c in mine[1:]] == [c.stop for c in mine[:-1]]
    assert [c.path for c in chunks] == sorted(c.path for c in chunks)


def test_chunks_hold_at_most_the_step_of_record_bytes(three_files: list[str]) -> None:
    record_size = vetch.quantities.record_dtype(vetch.STANDARD_QUANTITIES).itemsize
    step = 50_000
    chunks = list(vetch.iterate(three_files, fields=["px"], step_size="50 kB"))
    for chunk in chunks:
        particles_bytes = int(chunk["block_n_particles"].sum()) * record_size
        assert particles_bytes <= step or len(chunk.events) == 1
    assert len(chunks) > len(three_files)


def test_chunks_in_awkward_say_their_events(three_files: list[str]) -> None:
    chunks = list(vetch.iterate(three_files[:1], fields=["px"], step_size=3, library="ak"))
    assert [c.events for c in chunks] == [range(0, 3), range(3, 6), range(6, 7)]
    assert [len(c.data) for c in chunks] == [3, 3, 1]
    # Each event's end block is in the chunk of its particle block.
    assert all(None not in c.data.impact_parameter.tolist() for c in chunks)


def test_interaction_chunks(three_files: list[str]) -> None:
    chunks = list(vetch.iterate(three_files[0], fields=["px"], step_size=4, blocks="interactions"))
    whole = vetch.interactions(three_files[0], fields=["px"])
    assert [len(c.events) for c in chunks] == [4, 4, 4, 2]
    np.testing.assert_array_equal(np.concatenate([c["incoming_px"] for c in chunks]), whole["incoming_px"])


# --- bad input ----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda p: vetch.arrays(p, Q, ["nonsense"]),
         f"Unknown field 'nonsense': not a known quantity (known: {KNOWN})"),
        (lambda p: vetch.arrays(p, Q, ["pz"]), "Field 'pz' is not in the quantity list"),
        (lambda p: vetch.arrays(p, Q, "px"), "fields must be a sequence of names, not the string 'px'"),
        (lambda p: vetch.arrays(p, ["px", "rap"]),
         f"Unknown quantity: rap (did you mean y_rap or Rap? known: {KNOWN})"),
        (lambda p: vetch.arrays(p, Q, library="numpy"),
         "Unknown library 'numpy': use 'np', 'ak', 'pd' or 'arrow'"),
        (lambda p: vetch.interactions(p, Q, library="pa"),
         "Unknown library 'pa': use 'np', 'ak', 'pd' or 'arrow'"),
        (lambda p: vetch.arrays(p, Q, events=slice(-5, None)),
         "Bad events slice(-5, None, None): give a slice with non-negative start and stop and no step"),
        (lambda p: vetch.arrays(p, Q, events=slice(0, 10, 2)),
         "Bad events slice(0, 10, 2): give a slice with non-negative start and stop and no step"),
        (lambda p: vetch.arrays(p, Q, events=5),  # type: ignore[arg-type]
         "Bad events 5: give a slice with non-negative start and stop and no step"),
        (lambda p: vetch.iterate(p, Q, blocks="tracks"),  # type: ignore[arg-type]
         "Unknown blocks 'tracks': use 'particles' or 'interactions'"),
        *[(lambda p, s=s: vetch.iterate(p, Q, step_size=s),
           f"Bad step_size {s!r}: give a number of events (a positive int) or a size such as '100 MB'")
          for s in ("100 parsecs", "0 MB", 0, -3, True, "MB", 1.5)],
    ],
)  # fmt: skip
def test_bad_arguments_give_one_clear_usage_error(
    mixed: Callable[[list[str]], str], call: Callable[[str], Any], message: str
) -> None:
    path = mixed(Q)
    with pytest.raises(vetch.UsageError) as info:
        call(path)
    assert str(info.value) == message


def test_step_sizes_in_units() -> None:
    assert parse_step_size("100 MB") == (100_000_000, 2**64 - 1)
    assert parse_step_size("1.5kB")[0] == 1500
    assert parse_step_size("64 MiB")[0] == 64 << 20
    assert parse_step_size(10) == (2**64 - 1, 10)


@pytest.mark.parametrize("library", ["np", "ak", "pd"])
@pytest.mark.parametrize(
    ("cut", "reason"),
    [
        (3, "not a particle file: 3 bytes, fewer than the 12 of a file header"),
        (50, "the file ends inside the particle block at offset 12, 55 bytes short (a writer stopped "
             "before the end); no event before it is complete"),
        (-1, "the file ends inside the particle block at offset 123, 1 bytes short (a writer stopped "
             "before the end); keep_complete_events=True keeps the 1 complete event before it"),
    ],
    ids=["in-header", "in-block", "last-byte"],
)  # fmt: skip
def test_a_cut_file_fails_naming_file_block_and_offset(
    make_file: Callable[..., str], library: str, cut: int, reason: str
) -> None:
    path = make_file(Q, pblock(1, particles(Q, 2)), fblock(1), pblock(2, particles(Q, 3)))
    data = Path(path).read_bytes()
    Path(path).write_bytes(data[:cut])
    with pytest.raises(vetch.FileError) as info:
        arrays(path, Q, library=library)  # type: ignore[arg-type]
    assert (info.value.path, info.value.reason) == (path, reason)
    assert info.value.offset == {3: 0, 50: 12}.get(cut, 123)  # header, first block, end block


@pytest.mark.parametrize(
    "read",
    [
        lambda path, **options: arrays(path, Q, **options),
        lambda path, **options: list(vetch.iterate([path], Q, step_size=1, check=False, **options)),
        lambda path, **options: arrays(path, Q, events=slice(0, None), **options),
        lambda path, **options: arrays(path, Q, events=slice(0, 1), **options),
    ],
    ids=["arrays", "iterate", "open-slice", "slice-before-the-end"],
)
def test_bytes_after_the_last_block_are_an_error_not_an_end(
    make_file: Callable[..., str], read: Callable[..., object]
) -> None:
    # A wrong quantity list usually ends the walk at a byte that is no tag: the columns read
    # up to there would be plausible and wrong. A slice is judged with its whole file.
    path = make_file(Q, pblock(1, particles(Q, 2)), fblock(1))
    offset = Path(path).stat().st_size
    with open(path, "ab") as f:
        f.write(b"zz" + bytes(5))
    with pytest.raises(vetch.FileError) as info:
        read(path)
    assert str(info.value) == (
        f"{path}: reading stopped at offset {offset}: byte 0x7a is no block tag, with 7 bytes left "
        "unread (trailing data, or a quantity list that does not match the file); "
        "allow_trailing=True reads up to there"
    )
    assert info.value.offset == offset
    with pytest.warns(vetch.ReadWarning, match=f"7 bytes after offset {offset} left unread"):
        read(path, allow_trailing=True)


def test_a_missing_file(tmp_path: Path) -> None:
    with pytest.raises(vetch.FileError) as info:
        vetch.arrays(tmp_path / "nothing.bin")
    assert type(info.value) is vetch.FileError
    assert str(info.value) == f"{tmp_path / 'nothing.bin'}: No such file or directory"


def test_a_file_cut_under_the_iterator_fails_after_the_whole_chunks(three_files: list[str]) -> None:
    path = three_files[0]
    chunks = vetch.iterate(path, fields=["px"], step_size=2)
    first = next(chunks)
    size = os.path.getsize(path)
    os.truncate(path, size // 2)
    seen = [first]
    with pytest.raises(vetch.FileError, match=r"the file was cut while it was read: it ended at offset \d+$"):
        seen.extend(chunks)
    assert all(len(c.events) == 2 for c in seen)
    assert first["px"].size == first["block_offsets"][-1]


def test_a_file_cut_before_skipped_blocks_is_no_clean_end(three_files: list[str]) -> None:
    path = three_files[0]
    whole = vetch.arrays(path, fields=["px"])
    reader = _native.ColumnReader(path, list(vetch.STANDARD_QUANTITIES), ["px"], "particles")
    _, _, count, _, stop = reader.read(2**64 - 1, 1)
    assert count == 1 and len(whole["block_n_particles"]) == 7
    # The file loses everything after the first block; the skip that follows runs over
    # bytes no longer there, which must not read as the end of the stream.
    os.truncate(path, stop)
    with pytest.raises(RuntimeError) as info:
        reader.skip_blocks(3)
    assert str(info.value).startswith(f"{path}: the file was cut short while it was read (at byte ")


def test_a_pipe_is_read_like_a_file(three_files: list[str], tmp_path: Path) -> None:
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    data = Path(three_files[0]).read_bytes()

    def feed() -> None:
        with contextlib.suppress(BrokenPipeError):  # the reader stops after the slice
            fifo.write_bytes(data)

    writer = threading.Thread(target=feed)
    writer.start()
    try:
        part = vetch.arrays(fifo, fields=["px", "pdg"], events=slice(2, 5), library="ak")
    finally:
        writer.join()
    whole = vetch.arrays(three_files[0], fields=["px", "pdg"], library="ak")
    assert part.tolist() == whole[2:5].tolist()
