"""Coverage-guided fuzzing of compressed inputs: the decompression and the native read behind it.

Each input is a file's bytes, read as `vetch.read_file` reads it (`vetch._inputs.open_input`, the
pump, `vetch._decompress`, the native reader). Every input must end in a clean read or a
`vetch.errors.FileError` with a reason; any other exception is a finding, and so are a hang
and memory beyond the bound (libFuzzer's -timeout and -rss_limit_mb).

    python fuzz/fuzz_decompress.py --seeds DIR            write the seed corpus into DIR
    python fuzz/fuzz_decompress.py [libFuzzer options] DIR fuzz from the corpus in DIR

The seeds are small particle files, compressed as gzip, xz and zstd in several units, with a
skippable frame, padding, a cut and garbage: made here, so nothing is kept or fetched.
"""

from __future__ import annotations

import gzip
import inspect
import lzma
import os
import struct
import sys
import tempfile
from pathlib import Path

import atheris
import zstandard

from vetch import _decompress as decompress
from vetch import _inputs as inputs
from vetch import _reading as reading
from vetch._run import read_file
from vetch.errors import FileError
from vetch.generator import generate
from vetch.quantities import STANDARD_QUANTITIES


def _instrument(*modules: object) -> None:
    """Coverage of the modules' functions and methods: the package is imported through the
    editable install's own loader, which atheris's import hook does not instrument."""
    for module in modules:
        for item in vars(module).values():
            members = vars(item).values() if isinstance(item, type) else [item]
            for member in members:
                function = getattr(member, "__func__", member)
                if inspect.isfunction(function) and function.__module__ == module.__name__:
                    atheris.instrument_func(function)


_instrument(decompress, inputs, reading)

Q = list(STANDARD_QUANTITIES)
_FOLDER = tempfile.mkdtemp(prefix="vetch-fuzz-decompress-")
_INPUT = os.path.join(_FOLDER, "input")


def test_one_input(data: bytes) -> None:
    with open(_INPUT, "wb") as f:
        f.write(data)
    try:
        read_file(_INPUT, Q, check=False)
    except FileError as exc:
        if not exc.reason:
            raise AssertionError("a FileError without a reason") from None


def seeds() -> dict[str, bytes]:
    path = Path(_FOLDER) / "seed.bin"
    generate(path, 2, seed=1, particles_per_event=3, interactions_per_event=1)
    plain = path.read_bytes()
    a, b = plain[: len(plain) // 2], plain[len(plain) // 2 :]
    zst = zstandard.ZstdCompressor(write_checksum=True).compress
    skippable = struct.pack("<II", 0x184D2A50, 4) + b"\x00" * 4
    return {
        "plain": plain,
        "gzip": gzip.compress(plain),
        "gzip_members_padded": gzip.compress(a) + gzip.compress(b) + bytes(8),
        "xz": lzma.compress(plain),
        "xz_streams_padded": lzma.compress(a) + bytes(4) + lzma.compress(b),
        "zstd": zst(plain),
        "zstd_skippable_frames": skippable + zst(a) + skippable + zst(b),
        "zstd_cut": zst(plain)[:-7],
        "zstd_garbage": zst(plain) + b"garbage",
        "xz_bomb": lzma.compress(bytes(1 << 20)),
    }


def main() -> None:
    if sys.argv[1:2] == ["--seeds"]:
        folder = Path(sys.argv[2])
        folder.mkdir(parents=True, exist_ok=True)
        for name, content in seeds().items():
            (folder / name).write_bytes(content)
        return
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
