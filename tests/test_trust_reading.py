"""`vetch` reads a whole file or says why not: never a plausible wrong answer.

Wrong, missing or swapped quantity lists, events written at several times, files given
twice, compressed files, standard input, folders and lists, trailing bytes, files cut short,
empty and foreign files.
"""

from __future__ import annotations

import bz2
import gzip
import lzma
import os
import shutil
import struct
import subprocess
import sys
from pathlib import Path
from typing import Any

import pytest
import zstandard
from conftest import assert_same_state

from vetch import _native
from vetch._run import FileError, ReadWarning, read_file, run
from vetch.cli import main
from vetch.examples import SpeciesMeanPt
from vetch.generator import generate
from vetch.quantities import STANDARD_QUANTITIES, record_dtype

Q = list(STANDARD_QUANTITIES)
RECORD = record_dtype(Q).itemsize  # 128 bytes
EVENTS = 4


@pytest.fixture(scope="module")
def sample(tmp_path_factory: pytest.TempPathFactory) -> str:
    path = tmp_path_factory.mktemp("trust") / "sample.bin"
    generate(path, EVENTS, seed=3, particles_per_event=400, interactions_per_event=1)
    return str(path)


@pytest.fixture(scope="module")
def whole(sample: str) -> dict[str, Any]:
    return read_file(sample, Q)


def blocks_of(path: str) -> tuple[bytes, list[tuple[str, int, bytes]]]:
    """The header bytes and (kind, offset, bytes) of every block of a standard-list file."""
    data = Path(path).read_bytes()
    pos = 12 + struct.unpack_from("<I", data, 8)[0]
    header, blocks = data[:pos], []
    while pos < len(data):
        kind = chr(data[pos])
        if kind == "p":
            size = 13 + struct.unpack_from("<I", data, pos + 9)[0] * RECORD
        elif kind == "i":
            n_in, n_out = struct.unpack_from("<ii", data, pos + 1)
            size = 37 + (max(n_in, 0) + max(n_out, 0)) * RECORD
        else:
            size = 18
        blocks.append((kind, pos, data[pos : pos + size]))
        pos += size
    return header, blocks


def with_quantity(dropped: str | None = None, swapped: tuple[str, str] | None = None) -> list[str]:
    names = [q for q in Q if q != dropped]
    if swapped:
        a, b = names.index(swapped[0]), names.index(swapped[1])
        names[a], names[b] = names[b], names[a]
    return names


# --- the quantity list against the file ------------------------------------------------------


@pytest.mark.parametrize(
    ("quantities", "message"),
    [
        (
            with_quantity(dropped="pdg_mother2"),
            "the quantity list gives 124-byte records; this file's blocks fit 128-byte records "
            "(for example the standard 20-quantity list)",
        ),
        (
            ["t", "x", "y", "z", "mass", "p0", "px", "py", "pz", "pdg", "charge"],
            "the quantity list gives 80-byte records; this file's blocks fit 128-byte records "
            "(for example the standard 20-quantity list)",
        ),
        (
            with_quantity(swapped=("charge", "ncoll")),
            "charge outside ±3 for 358 of 2000 particles; first at particle 2 of block 2 (offset "
            "791): charge 4 is outside ±3 (pdg 111); 'ncoll' and 'charge' look swapped in the "
            "quantity list; check=False skips this check",
        ),
        (
            with_quantity(swapped=("mass", "p0")),
            "p0² − p·p differs from mass² for 2000 of 2000 particles; first at particle 1 of block "
            "2 (offset 663): p0² − p·p is -0.00606294 but mass² is 0.0425021 (mass 0.20616); 'p0' "
            "and 'mass' look swapped in the quantity list; check=False skips this check",
        ),
        (
            with_quantity(swapped=("pdg", "id")),
            "charge differs from the charge of the pdg code for 112 of 219 particles; first at "
            "particle 14 of block 2 (offset 2327): charge 1 does not match pdg 13 (mu-, charge -1); "
            "'id' and 'pdg' look swapped in the quantity list; check=False skips this check",
        ),
        (
            with_quantity(swapped=("ncoll", "id")),
            "ncoll is 0 (no collision: a spectator) for 3 particles, 2 of them no nucleon or "
            "nucleus; first at particle 1 of block 2 (offset 663): ncoll 0 but pdg 111 (pi0) is no "
            "nucleon or nucleus; 'ncoll' and 'id' or 'ncoll' and 'proc_id_origin' or 'ncoll' and "
            "'proc_type_origin' look swapped in the quantity list; check=False skips this check",
        ),
    ],
    ids=["one-dropped", "shorter-list", "charge-ncoll", "mass-p0", "pdg-id", "ncoll-id"],
)
def test_a_list_that_does_not_fit_the_file_is_refused(
    sample: str, quantities: list[str], message: str
) -> None:
    with pytest.raises(FileError) as info:
        read_file(sample, quantities)
    assert (info.value.path, info.value.error) == (sample, message)


class _Trickle:
    """A stream that gives at most a few bytes a read, as a pipe does when its writer writes
    in small pieces."""

    def __init__(self, data: bytes, most: int) -> None:
        self._data, self._at, self._most = data, 0, most

    def read(self, n: int = -1) -> bytes:
        size = self._most if n < 0 else min(n, self._most)
        chunk = self._data[self._at : self._at + size]
        self._at += len(chunk)
        return chunk

    def close(self) -> None:
        pass


@pytest.mark.parametrize("most", [1, 8, 4096])
def test_a_stream_given_in_small_pieces_is_checked_as_a_file_is(
    sample: str, most: int, tmp_path: Path
) -> None:
    from vetch._inputs import HEAD_SIZE, _Pump

    data = Path(sample).read_bytes()
    with _Pump.start("-", _Trickle(data, most)) as pump:  # type: ignore[arg-type]
        assert pump.head == data[:HEAD_SIZE]
        with os.fdopen(os.dup(pump.read_end), "rb") as relayed:
            assert relayed.read() == data
    # The same through standard input: a swapped list is refused, not read as given.
    swapped = ",".join(with_quantity(swapped=("charge", "ncoll")))
    done = subprocess.run(
        [sys.executable, "-m", "vetch", "analyze", "-", "-q", swapped, "-o", str(tmp_path / "out")],
        input=data, capture_output=True, check=False,
    )  # fmt: skip
    assert done.returncode != 0
    assert "'ncoll' and 'charge' look swapped" in done.stderr.decode()


def test_no_check_reads_a_list_of_the_right_size_as_given(sample: str, whole: dict[str, Any]) -> None:
    swapped = read_file(sample, with_quantity(swapped=("charge", "ncoll")), check=False)
    assert swapped["centrality"]["n_events"] == EVENTS
    assert swapped["centrality"]["n_charged_total"] != whole["centrality"]["n_charged_total"]


def test_the_cli_names_the_record_size_of_a_file_written_with_a_shorter_list(
    sample: str, capsys: pytest.CaptureFixture[str]
) -> None:
    shorter = ",".join(with_quantity(dropped="xsecfac"))
    status = main(["info", sample, "-q", shorter])
    out, err = capsys.readouterr()
    message = (
        "the quantity list gives 120-byte records; this file's blocks fit 128-byte records "
        "(for example the standard 20-quantity list)"
    )
    assert status == 1 and err == f"vetch: error: {sample}: {message}\n"
    assert (
        "records    the blocks fit 128-byte records (for example the standard 20-quantity list); "
        "-q gives 120 bytes"
    ) in out


def swapped_charge(where: str) -> str:
    return (
        f"charge outside ±3 for 358 of 2000 particles; first at {where}: charge 4 is outside ±3 "
        "(pdg 111); 'ncoll' and 'charge' look swapped in the quantity list"
    )


@pytest.mark.parametrize(
    ("quantities", "line", "status", "error"),
    [
        (Q, "  values     fit the quantity list", 0, ""),
        (
            with_quantity(swapped=("charge", "ncoll")),
            # The walk of `info` knows where the particles lie, not which block they are in.
            f"  values     {swapped_charge('the particle at offset 791')}",
            1,  # as `analyze` refuses it
            f"{swapped_charge('the particle at offset 791')}; --no-check skips this check",
        ),
    ],
    ids=["standard", "charge-ncoll"],
)
def test_info_shows_what_the_first_particles_values_say(
    sample: str, quantities: list[str], line: str, status: int, error: str, capsys: pytest.CaptureFixture[str]
) -> None:
    assert main(["info", sample, "-q", ",".join(quantities)]) == status
    out, err = capsys.readouterr()
    assert line in out.splitlines()
    assert err == (f"vetch: error: {sample}: {error}\n" if error else "")


# --- events written at several times -----------------------------------------------------------


@pytest.fixture(scope="module")
def several_times(sample: str, tmp_path_factory: pytest.TempPathFactory) -> str:
    """The sample with every particle block written three times: an event at three times,
    the final state last."""
    header, blocks = blocks_of(sample)
    path = tmp_path_factory.mktemp("times") / "times.bin"
    with open(path, "wb") as f:
        f.write(header)
        for kind, _, data in blocks:
            f.write(data * 3 if kind == "p" else data)
    return str(path)


def test_events_with_several_particle_blocks_feed_only_their_final_state(
    several_times: str, whole: dict[str, Any]
) -> None:
    assert_same_state(read_file(several_times, Q), whole)
    every = read_file(several_times, Q, blocks="all")
    assert every["centrality"]["n_events"] == 3 * EVENTS


def test_a_run_says_once_that_blocks_were_skipped(several_times: str, tmp_path: Path) -> None:
    copy = tmp_path / "copy.bin"
    shutil.copyfile(several_times, copy)
    result = run([several_times, str(copy)], Q, progress=False)
    assert result["all"]["centrality"]["n_events"] == 2 * EVENTS
    assert result.warnings == [
        "some events have several particle blocks (the event written at several times): the "
        "analyses saw only the last block of each event, 16 earlier ones were skipped "
        "(blocks='all' feeds every block)"
    ]


class MeanPtBlockByBlock(SpeciesMeanPt):
    """Chunks of one block: the earlier states of an event end chunks of their own."""

    step_size = 1


@pytest.mark.parametrize("columnar", ["SpeciesMeanPt", "MeanPtBlockByBlock"])
@pytest.mark.parametrize("blocks", ["last", "all"])
def test_a_columnar_analysis_in_the_run_changes_nothing_the_others_see(
    several_times: str, blocks: str, columnar: str
) -> None:
    alone = run([several_times], Q, blocks=blocks, progress=False)
    module = "vetch.examples" if columnar == "SpeciesMeanPt" else __name__
    beside = run(
        [several_times],
        Q,
        ["bulk", f"mean_pt={module}:{columnar}", "centrality"],
        blocks=blocks,
        progress=False,
    )
    for name in ("bulk", "centrality"):
        assert_same_state(beside["all"][name], alone["all"][name])
    assert beside.warnings == alone.warnings
    # The columnar analysis gets the columns of every block, earlier states too.
    particles = sum(entry["count"] for entry in beside["all"]["mean_pt"]["species"].values())
    assert particles == _native.scan(several_times, record_dtype(Q).itemsize).tally.particles


def test_info_counts_events_by_end_blocks_and_their_particle_blocks(
    several_times: str, capsys: pytest.CaptureFixture[str]
) -> None:
    assert main(["info", several_times]) == 0
    out = capsys.readouterr().out
    assert f"blocks     {3 * EVENTS} particle, {EVENTS} interaction, {EVENTS} end" in out
    assert (
        f"events     {EVENTS} (by end blocks), numbers 0 to {EVENTS - 1}; "
        f"{EVENTS} with several particle blocks (up to 3)"
    ) in out


def test_an_event_numbered_minus_one_is_one_event(make_file: Any, capsys: pytest.CaptureFixture[str]) -> None:
    path = make_file(Q, ("p", -1, None), ("f", 0xFFFFFFFF))
    assert main(["info", path]) == 0
    assert "events     1 (by end blocks), numbers -1 to -1; 1 particle block each" in capsys.readouterr().out


# --- the inputs a user has -----------------------------------------------------------------------


def test_the_same_file_given_twice_is_read_once(sample: str, whole: dict[str, Any], monkeypatch: Any) -> None:
    monkeypatch.chdir(Path(sample).parent)
    result = run([sample, "sample.bin", "./sample.bin"], Q, progress=False)
    assert_same_state(dict(result), {"all": whole})
    assert result.files == [sample]
    assert result.warnings == [
        f"sample.bin is the same file as {sample}; reading it once",
        f"./sample.bin is the same file as {sample}; reading it once",
    ]


COMPRESSORS = {
    "gzip": gzip.compress,
    "xz": lzma.compress,
    "zstd": lambda data: zstandard.ZstdCompressor().compress(data),
}


@pytest.mark.parametrize("kind", COMPRESSORS)
def test_compressed_files_read_as_the_file_itself(
    sample: str, whole: dict[str, Any], tmp_path: Path, kind: str
) -> None:
    path = tmp_path / f"sample.bin.{kind}"  # the name does not matter, the first bytes do
    path.write_bytes(COMPRESSORS[kind](Path(sample).read_bytes()))
    assert_same_state(read_file(path, Q), whole)


@pytest.mark.parametrize("kind", COMPRESSORS)
def test_a_compressed_file_cut_short_is_named(sample: str, tmp_path: Path, kind: str) -> None:
    data = COMPRESSORS[kind](Path(sample).read_bytes())
    path = tmp_path / "cut"
    path.write_bytes(data[: len(data) // 2])
    with pytest.raises(FileError, match=f"^{path}: the {kind} data is corrupt or cut short: "):
        read_file(path, Q)


@pytest.mark.parametrize(
    ("content", "message"),
    [
        (b"", "empty file (0 bytes), not a particle file"),
        (b"VTCH\x07\x00", "not a particle file: 6 bytes, fewer than the 12 of a file header"),
        (
            b"#!/bin/sh\necho this is no particle file\n",
            "not a particle file: its header announces 1667566184 bytes of text, but the file has 40 bytes",
        ),
        (
            bz2.compress(b"x" * 100),
            "bzip2-compressed file: decompress it first (gzip, xz and zstd files are read directly)",
        ),
    ],
    ids=["empty", "short", "text", "bzip2"],
)
def test_files_that_are_no_particle_files_are_named_as_such(
    tmp_path: Path, content: bytes, message: str
) -> None:
    path = tmp_path / "input.bin"
    path.write_bytes(content)
    with pytest.raises(FileError) as info:
        read_file(path, Q)
    assert info.value.error == message


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda tmp: tmp / "missing.bin", "No such file or directory"),
        (lambda tmp: tmp, "Is a directory"),
    ],
    ids=["missing", "directory"],
)
def test_open_failures_give_the_systems_reason(tmp_path: Path, make: Any, message: str) -> None:
    with pytest.raises(FileError) as info:
        read_file(make(tmp_path), Q)
    assert info.value.error == message


def test_folders_and_lists_stand_for_their_files(sample: str, tmp_path: Path) -> None:
    folder = tmp_path / "runs"
    folder.mkdir()
    for name in ("a.bin", "b.bin.gz", "notes.txt"):
        data = Path(sample).read_bytes()
        (folder / name).write_bytes(gzip.compress(data) if name.endswith(".gz") else data)
    (folder / "old-output.bin.gz").mkdir()  # a folder whose name fits is no file
    listing = tmp_path / "files.txt"
    listing.write_text(f"# two runs\n{folder / 'a.bin'}\n\n{folder / 'b.bin.gz'}\n")
    from_folder = run([folder], Q, progress=False)
    from_list = run([f"@{listing}"], Q, progress=False)
    assert from_folder.files == from_list.files == [str(folder / "a.bin"), str(folder / "b.bin.gz")]
    assert_same_state(dict(from_folder), dict(from_list))
    assert from_folder["all"]["centrality"]["n_events"] == 2 * EVENTS


def test_a_folder_without_particle_files_is_bad_input(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    assert main(["analyze", str(tmp_path), "-o", str(tmp_path / "out")]) == 2
    assert capsys.readouterr().err == (
        f"vetch: error: {tmp_path}: folder without particle files (*.bin, *.bin.gz, *.bin.xz, *.bin.zst)\n"
    )


@pytest.mark.parametrize("compress", [False, True], ids=["plain", "gzip"])
def test_standard_input_is_read_with_a_dash(sample: str, tmp_path: Path, compress: bool) -> None:
    data = Path(sample).read_bytes()
    out = tmp_path / "out"
    done = subprocess.run(
        [sys.executable, "-m", "vetch", "analyze", "-", "-o", str(out), "--no-plots"],
        input=gzip.compress(data) if compress else data,
        capture_output=True,
        timeout=120,
    )
    assert (done.returncode, done.stderr) == (0, b"")
    assert f"all: {EVENTS} events, mean charged multiplicity".encode() in done.stdout


def test_info_reads_standard_input_through(sample: str) -> None:
    # `input=` hands the bytes over a pipe, which cannot be opened a second time.
    done = subprocess.run(
        [sys.executable, "-m", "vetch", "info", "/dev/stdin"],
        input=Path(sample).read_bytes(),
        capture_output=True,
        timeout=120,
    )
    assert (done.returncode, done.stderr) == (0, b"")
    assert f"blocks     {EVENTS} particle, {EVENTS} interaction, {EVENTS} end".encode() in done.stdout


def test_file_names_that_are_not_utf8(sample: str, tmp_path: Path) -> None:
    raw = os.fsencode(tmp_path) + b"/caf\xe9.bin"
    shutil.copyfile(sample, raw)
    assert read_file(raw, Q)["centrality"]["n_events"] == EVENTS
    assert run([raw], Q, progress=False)["all"]["centrality"]["n_events"] == EVENTS
    for args in (["info"], ["analyze", "-o", str(tmp_path / "out"), "--no-plots"]):
        done = subprocess.run(
            [os.fsencode(sys.executable), b"-m", b"vetch", *map(os.fsencode, args), raw],
            capture_output=True,
            timeout=120,
        )
        assert (done.returncode, done.stderr) == (0, b""), done.stderr
        assert b"caf" in done.stdout or b"events" in done.stdout
    missing = raw[:-4] + b"\xff.bin"
    done = subprocess.run([sys.executable, "-m", "vetch", "info", missing], capture_output=True, timeout=120)
    assert (done.returncode, done.stderr) == (
        2,
        # Messages escape the bytes that are no UTF-8.
        b"vetch: error: "
        + missing.decode(errors="backslashreplace").encode()
        + b": No such file or directory\n",
    )


# --- files that end early -----------------------------------------------------------------------


def test_trailing_bytes_fail_unless_allowed(sample: str, whole: dict[str, Any], tmp_path: Path) -> None:
    size = Path(sample).stat().st_size
    path = tmp_path / "trailing.bin"
    path.write_bytes(Path(sample).read_bytes() + b"garbage")
    with pytest.raises(FileError) as info:
        read_file(path, Q)
    assert info.value.error == (
        f"reading stopped at offset {size}: byte 0x67 is no block tag, with 7 bytes left unread "
        "(trailing data, or a quantity list that does not match the file); "
        "allow_trailing=True reads up to there"
    )
    with pytest.warns(ReadWarning) as warned:
        allowed = read_file(path, Q, allow_trailing=True)
    assert [str(w.message) for w in warned] == [
        f"{path}: 7 bytes after offset {size} left unread (byte 0x67 there is no block tag)"
    ]
    assert_same_state(allowed, whole)


def test_a_file_cut_inside_a_block_keeps_only_complete_events_when_asked(sample: str, tmp_path: Path) -> None:
    _header, blocks = blocks_of(sample)
    ends = [offset + len(data) for kind, offset, data in blocks if kind == "f"]
    last_particles = [offset for kind, offset, _ in blocks if kind == "p"][-1]
    data = Path(sample).read_bytes()
    cut = tmp_path / "cut.bin"
    cut.write_bytes(data[: last_particles + 500])
    complete = tmp_path / "complete.bin"
    complete.write_bytes(data[: ends[-2]])
    missing = len(blocks[[o for _, o, _ in blocks].index(last_particles)][2]) - 500
    with pytest.raises(FileError) as info:
        read_file(cut, Q)
    assert info.value.error == (
        f"the file ends inside the particle block at offset {last_particles}, {missing} bytes short "
        f"(a writer stopped before the end); keep_complete_events=True keeps the {EVENTS - 1} complete "
        "events before it"
    )
    result = run([cut], Q, keep_complete_events=True, progress=False)
    assert_same_state(dict(result), {"all": read_file(complete, Q)})
    assert result.partial == [str(cut)]
    assert result.warnings == [
        f"{cut}: partial file: kept its {EVENTS - 1} complete events; it is cut at offset "
        f"{last_particles} inside a particle block"
    ]


def test_the_scan_reports_where_and_why_a_walk_stopped(sample: str, tmp_path: Path) -> None:
    size = Path(sample).stat().st_size
    scan = _native.scan(sample, RECORD, 10)
    assert (scan.end.stop, scan.end.offset, scan.file_size) == ("complete", size, size)
    assert (scan.tally.events, scan.tally.end_blocks) == (EVENTS, EVENTS)
    assert scan.tally.complete_events_end == size
    assert sum(count for _, count in scan.sample) == 10
    assert _native.fitting_record_sizes(sample, list(range(0, 400, 4))) == [RECORD]
    wrong = _native.scan(sample, RECORD - 4)
    assert wrong.end.stop in ("unknown tag", "truncated") and wrong.end.offset < size
