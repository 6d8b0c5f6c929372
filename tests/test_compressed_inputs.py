"""Compressed and untrusted inputs, read as their formats define them and in bounded memory.

gzip members, xz streams (with their padding) and zstd frames (skippable ones too) one after
the other; a unit cut short, damaged, or followed by garbage refused; a small file that
expands to gigabytes read in bounded memory; sizes that a file claims bounded before anything
is reserved for them; every reading API reading compressed files and standard input alike.
"""

from __future__ import annotations

import contextlib
import gzip
import lzma
import os
import random
import re
import struct
import subprocess
import sys
import threading
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import numpy as np
import pytest
import zstandard
from conftest import assert_same_state

import vetch
from vetch._info import inspect
from vetch._run import FileError, read_file
from vetch.classes import calibrate
from vetch.generator import generate
from vetch.quantities import STANDARD_QUANTITIES

Q = list(STANDARD_QUANTITIES)
MiB = 1 << 20

sanitized = pytest.mark.skipif(
    bool(os.environ.get("VETCH_SANITIZED")), reason="a sanitizer's shadow memory is no measure of ours"
)


@pytest.fixture(scope="module")
def sample(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("compressed") / "sample.bin"
    generate(path, 3, seed=5, particles_per_event=60, interactions_per_event=1)
    return path


@pytest.fixture(scope="module")
def data(sample: Path) -> bytes:
    return sample.read_bytes()


@pytest.fixture(scope="module")
def whole(sample: Path) -> dict[str, Any]:
    return read_file(sample, Q)


@pytest.fixture
def piped_stdin(monkeypatch: pytest.MonkeyPatch) -> Iterator[Callable[[bytes], None]]:
    """`piped_stdin(content)`: standard input becomes a pipe that a thread writes `content` into."""
    opened: list[tuple[Any, threading.Thread]] = []

    def feed(content: bytes) -> None:
        read_end, write_end = os.pipe()

        def write() -> None:
            with os.fdopen(write_end, "wb") as f, contextlib.suppress(BrokenPipeError):
                f.write(content)

        thread = threading.Thread(target=write, daemon=True)
        thread.start()
        stdin = os.fdopen(read_end, "rb")
        opened.append((stdin, thread))
        monkeypatch.setattr(sys, "stdin", stdin)

    yield feed
    for stdin, thread in opened:
        stdin.close()
        thread.join(10)


def zst(data: bytes) -> bytes:
    return zstandard.ZstdCompressor(write_checksum=True).compress(data)


def skippable(payload: bytes, low: int = 0) -> bytes:
    """A zstd skippable frame (magic 0x184D2A50 + low) holding `payload`."""
    return struct.pack("<II", 0x184D2A50 + low, len(payload)) + payload


def damaged(unit: bytes) -> bytes:
    """`unit` with bytes in its middle inverted."""
    middle = len(unit) // 2
    return unit[:middle] + bytes(b ^ 0xFF for b in unit[middle : middle + 4]) + unit[middle + 4 :]


def halves(data: bytes) -> tuple[bytes, bytes]:
    return data[: len(data) // 2], data[len(data) // 2 :]


# --- units one after the other, and what may stand between and after them ---------------------

# Each builder makes the compressed file from the particle file's bytes.
READ_WHOLE: dict[str, Callable[[bytes], bytes]] = {
    # What a parallel compressor writes: a skippable frame (its index) before the data frames.
    "zstd skippable frame first": lambda d: skippable(b"\x00" * 8) + zst(d),
    "zstd frames with skippable frames between and after": lambda d: (
        zst(halves(d)[0]) + skippable(b"note", 7) + zst(halves(d)[1]) + skippable(b"", 15)
    ),
    "zstd empty frame then data": lambda d: zst(b"") + zst(d),
    "xz streams with padding between and after": lambda d: (
        lzma.compress(halves(d)[0]) + bytes(8) + lzma.compress(halves(d)[1]) + bytes(4)
    ),
    "gzip members and trailing zero bytes": lambda d: (
        gzip.compress(halves(d)[0]) + gzip.compress(halves(d)[1]) + bytes(512)
    ),
}


@pytest.mark.parametrize("build", READ_WHOLE.values(), ids=READ_WHOLE.keys())
def test_compressed_units_one_after_the_other_read_as_the_file(
    build: Callable[[bytes], bytes], data: bytes, whole: dict[str, Any], tmp_path: Path
) -> None:
    path = tmp_path / "input"
    path.write_bytes(build(data))
    assert_same_state(read_file(path, Q), whole)


def _garbage(kind: str, start: int, count: int) -> str:
    unit = {"gzip": "member", "xz": "stream", "zstd": "frame"}[kind]
    return (
        f"the {kind} data has {count} bytes of garbage after its last {unit} (from byte {start}): "
        "the file is damaged; compress it again"
    )


def _cut(kind: str, unit: str, number: int, start: int) -> str:
    return (
        f"the {kind} data is corrupt or cut short: it ends inside {unit} {number} (begun at byte "
        f"{start}): the file is incomplete; copy or compress it again"
    )


def _undecodable(kind: str, unit: str, number: int, start: int) -> str:
    return (
        f"the {kind} data is corrupt or cut short: {unit} {number} (begun at byte {start}) does not decode ("
    )


def _refusals(d: bytes) -> list[tuple[str, bytes, str]]:
    """(case, file bytes, the start of the reason) for data that must be refused."""
    a, b = halves(d)
    za, xa, ga = zst(a), lzma.compress(a), gzip.compress(a)
    zd, xd, gd = zst(d), lzma.compress(d), gzip.compress(d)
    gb = gzip.compress(b)
    return [
        ("zstd cut inside its second frame", za + zst(b)[:-9], _cut("zstd", "frame", 2, len(za))),
        (
            "zstd cut inside a skippable frame",
            zd + skippable(b"index")[:-2],
            _cut("zstd", "frame", 2, len(zd)),
        ),
        ("zstd garbage after the last frame", zd + b"not zstd :-(", _garbage("zstd", len(zd), 12)),
        ("zstd a few bytes after the last frame", zd + b"\x28\xb5", _garbage("zstd", len(zd), 2)),
        ("zstd zero bytes after the last frame", zd + bytes(4), _garbage("zstd", len(zd), 4)),
        ("zstd damaged second frame", za + damaged(zst(b)), _undecodable("zstd", "frame", 2, len(za))),
        (
            "xz damaged second stream",
            xa + damaged(lzma.compress(b)),
            _undecodable("xz", "stream", 2, len(xa)),
        ),
        ("xz garbage after the stream", xd + b"garbage", _garbage("xz", len(xd), 7)),
        ("xz padding not in fours", xd + bytes(3), _garbage("xz", len(xd), 3)),
        ("xz cut inside its second stream", xa + lzma.compress(b)[:-20], _cut("xz", "stream", 2, len(xa))),
        ("gzip garbage after the last member", gd + b"\x00\x00junk", _garbage("gzip", len(gd), 6)),
        ("gzip zero bytes between members", ga + bytes(4) + gb, _garbage("gzip", len(ga), 4 + len(gb))),
        # Beyond any writer's padding: a stream of zeros is not read to its end as padding.
        ("gzip megabytes of zero bytes after", gd + bytes(2 * MiB), _garbage("gzip", len(gd), 2 * MiB)),
        ("gzip damaged second member", ga + damaged(gb), _undecodable("gzip", "member", 2, len(ga))),
        ("gzip cut inside its second member", ga + gb[:-3], _cut("gzip", "member", 2, len(ga))),
    ]


REFUSAL_CASES = [case for case, _, _ in _refusals(b"x" * 100)]


@pytest.mark.parametrize("case", REFUSAL_CASES)
@pytest.mark.parametrize("reader", ["read_file", "arrays"])
def test_compressed_data_not_whole_is_refused_with_the_reason(
    case: str, reader: str, data: bytes, tmp_path: Path
) -> None:
    content, reason = next((c, r) for name, c, r in _refusals(data) if name == case)
    path = tmp_path / "input"
    path.write_bytes(content)
    read = read_file if reader == "read_file" else vetch.arrays
    with pytest.raises(FileError, match="^" + re.escape(f"{path}: {reason}")):
        read(path, Q)


# --- memory bounded whatever the data expands to ------------------------------------------------


def _zstd_bomb(size: int) -> bytes:
    compressor = zstandard.ZstdCompressor(level=1).compressobj()
    zeros = bytes(MiB)
    parts = [compressor.compress(zeros) for _ in range(size // MiB)]
    return b"".join(parts) + compressor.flush()


BOMBS: dict[str, Callable[[], bytes]] = {
    # About 16 KB each, expanding to hundreds of megabytes (gzip, at most about a thousand
    # times: as far as its format goes).
    "zstd": lambda: _zstd_bomb(512 * MiB),
    "xz": lambda: lzma.compress(bytes(64 * MiB)) * 2,
    "gzip": lambda: gzip.compress(bytes(16 * MiB), 9),
}

# The peak resident memory of the process itself (VmHWM): what getrusage gives carries the
# peak of the process that started it over.
_PEAK = """
import sys
from vetch._run import FileError, read_file
from vetch.quantities import STANDARD_QUANTITIES
try:
    read_file(sys.argv[1], list(STANDARD_QUANTITIES))
    print("read")
except FileError as exc:
    print(exc.reason)
with open("/proc/self/status") as status:
    print(next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM:")))
"""


def _peak(path: str | Path, stdin: bytes | None = None) -> tuple[str, int]:
    """(what reading `path` said, the reader's peak resident memory in bytes), in a subprocess."""
    result = subprocess.run(
        [sys.executable, "-c", _PEAK, str(path)], input=stdin, capture_output=True, timeout=120, check=True
    )
    said, peak = result.stdout.decode().strip().rsplit("\n", 1)
    return said, int(peak)


@sanitized
@pytest.mark.parametrize("kind", BOMBS)
def test_a_compressed_bomb_is_read_in_bounded_memory(kind: str, tmp_path: Path) -> None:
    bomb = BOMBS[kind]()
    assert len(bomb) < 24_000
    path = tmp_path / "bomb"
    path.write_bytes(bomb)
    said, peak = _peak(path)
    # Zeros: the reader refuses them at the first byte where a block should start.
    assert said.startswith("reading stopped at offset 12: byte 0x00 is no block tag")
    assert peak < 256 * MiB


# --- sizes claimed by the file, bounded before anything is reserved -----------------------------


def _header(text_length: int) -> bytes:
    return b"VTCH" + struct.pack("<HHI", 7, 1, text_length)


def _claims(data: bytes) -> list[tuple[str, bytes, str]]:
    """(case, file bytes, reason) of files whose header or block claims too much."""
    text_length = int.from_bytes(data[8:12], "little")
    first = 12 + text_length
    return [
        ("header text of 4 GiB", _header(0xFFFFFFFF) + bytes(64), _too_large("h", 0, 0xFFFFFFFF)),
        (
            "particle block of 2**31 particles",
            data[:first] + b"p" + struct.pack("<iII", 0, 0, 1 << 31) + bytes(256),
            _too_large("p", first, 1 << 31),
        ),
        (
            "interaction block of 2**30 + 5 particles",
            data[:first] + b"i" + struct.pack("<ii3di", 1 << 30, 5, 0, 0, 0, 0) + bytes(256),
            _too_large("i", first, (1 << 30) + 5),
        ),
    ]


def _too_large(block: str, offset: int, claimed: int) -> str:
    if block == "h":
        return (
            f"its header at offset {offset} claims {claimed} bytes of text, more than the 16777216 a "
            "header may have: this is no particle file, or a damaged one"
        )
    kind = {"p": "particle", "i": "interaction"}[block]
    return (
        f"the {kind} block at offset {offset} claims {claimed} particles ({claimed * 128} bytes), "
        "more than the 134217728 bytes a block may have: the file is damaged, or no particle file"
    )


CLAIM_CASES = [case for case, _, _ in _claims(bytes(12))]


@pytest.mark.parametrize("case", CLAIM_CASES)
@pytest.mark.parametrize("how", ["gzip", "stdin"])
@pytest.mark.parametrize("reader", ["read_file", "arrays", "info"])
def test_a_size_beyond_any_real_file_is_refused_before_it_is_read(
    case: str, how: str, reader: str, data: bytes, tmp_path: Path, piped_stdin: Callable[[bytes], None]
) -> None:
    content, reason = next((c, r) for name, c, r in _claims(data) if name == case)
    name = str(tmp_path / "claims.bin.gz")
    if how == "stdin":
        piped_stdin(content)
        name = "-"
    else:
        Path(name).write_bytes(gzip.compress(content))
    if reader == "info":
        assert inspect(name, Q).error == reason
        return
    read = read_file if reader == "read_file" else vetch.arrays
    # Unchecked: the records after the block's head are zeros, which the value check refuses.
    with pytest.raises(FileError, match="^" + re.escape(f"{name}: {reason}")):
        read(name, Q, check=False)


@sanitized
@pytest.mark.parametrize("how", ["file", "stdin"])
def test_random_bytes_are_refused_at_once_in_bounded_memory(how: str, tmp_path: Path) -> None:
    noise = random.Random(20).randbytes(4 * MiB)
    claimed = int.from_bytes(noise[8:12], "little")
    assert claimed > 16 * MiB  # the seed's bytes claim more than a header may have
    path = tmp_path / "noise"
    path.write_bytes(noise)
    if how == "file":
        said, peak = _peak(path)
        announced = f"its header announces {claimed} bytes of text, but the file has {4 * MiB} bytes"
        assert said == f"not a particle file: {announced}"
    else:
        said, peak = _peak("-", stdin=noise)
        assert said == _too_large("h", 0, claimed)
    assert peak < 256 * MiB


# --- every reading API reads compressed files and standard input alike --------------------------

PACK = {"gzip": gzip.compress, "xz": lzma.compress, "zstd": zst}


@pytest.mark.parametrize("kind", PACK)
def test_arrays_and_iterate_read_compressed_files_as_the_file(
    kind: str, sample: Path, tmp_path: Path
) -> None:
    path = tmp_path / f"sample.bin.{kind}"
    path.write_bytes(PACK[kind](sample.read_bytes()))
    want = vetch.arrays(sample, Q, library="np")
    got = vetch.arrays(path, Q, library="np")
    assert want.keys() == got.keys()
    for key in want:
        np.testing.assert_array_equal(got[key], want[key])
    chunks = list(vetch.iterate(path, Q, step_size=1, library="np"))
    assert len(chunks) == 3
    np.testing.assert_array_equal(np.concatenate([c.data["px"] for c in chunks]), want["px"])


@pytest.mark.parametrize("by", ["b", "nch"])
@pytest.mark.parametrize("how", ["gzip", "xz", "zstd", "stdin"])
def test_calibration_reads_compressed_files_and_standard_input(
    by: str, how: str, sample: Path, tmp_path: Path, piped_stdin: Callable[[bytes], None]
) -> None:
    want = calibrate([sample], Q, by, [0, 50, 100])
    if how == "stdin":
        piped_stdin(sample.read_bytes())
        name = "-"
    else:
        path = tmp_path / f"sample.bin.{how}"
        path.write_bytes(PACK[how](sample.read_bytes()))
        name = str(path)
    got = calibrate([name], Q, by, [0, 50, 100])
    assert got.edges == want.edges
    assert got.provenance["events"] == want.provenance["events"] == 3


@pytest.mark.parametrize("by", ["b", "nch"])
def test_calibration_of_a_damaged_file_names_it(by: str, data: bytes, tmp_path: Path) -> None:
    path = tmp_path / "damaged.zst"
    path.write_bytes(zst(data) + b"tail")
    with pytest.raises(FileError, match="^" + re.escape(f"{path}: {_garbage('zstd', len(zst(data)), 4)}")):
        calibrate([path], Q, by, [0, 50, 100])


def test_the_command_line_calibrates_standard_input(sample: Path, tmp_path: Path) -> None:
    out = tmp_path / "classes.json"
    result = subprocess.run(
        [sys.executable, "-m", "vetch", "calibrate", "-", "--by", "b", "-o", str(out)],
        input=gzip.compress(sample.read_bytes()),
        capture_output=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr.decode()
    assert b"from 3 events" in result.stdout


def test_the_command_line_refuses_damaged_compressed_input_in_one_line(data: bytes, tmp_path: Path) -> None:
    result = subprocess.run(
        [sys.executable, "-m", "vetch", "calibrate", "-", "-o", str(tmp_path / "classes.json")],
        input=gzip.compress(data) + b"tail",
        capture_output=True,
        timeout=120,
    )
    assert result.returncode == 1  # a file that cannot be read, as for every command
    assert result.stderr.decode().splitlines() == [
        f"vetch: error: calibration failed: -: {_garbage('gzip', len(gzip.compress(data)), 4)}"
    ]
    assert not (tmp_path / "classes.json").exists()
