"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

A reader seed is the harness's input: the number of quantities, a flags byte,
one byte per quantity (its index among the sorted quantity names), then the
bytes of a particle file made by the writer. Run it after changing the harness's
input format; the seeds are committed, so the fuzz runs need no Python.
"""

from __future__ import annotations

import sys
import tempfile
from collections.abc import Callable
from pathlib import Path

from vetch.quantities import QUANTITY_TYPES
from vetch.writer import ParticleFileWriter, header_bytes

HERE = Path(__file__).resolve().parent
NAMES = sorted(QUANTITY_TYPES)

# Flags of fuzz_reader.cpp.
PIPE, REBIND, DROP_REBINDER, READ_TWICE, SUBSET, STATE_BETWEEN_READS = 1, 2, 4, 8, 16, 32

FULL = ["t", "x", "y", "z", "p0", "px", "py", "pz", "pdg", "ncoll", "charge"]


def file_bytes(
    quantities: list[str], build: Callable[[ParticleFileWriter], object], text: bytes = b""
) -> bytes:
    """The bytes of a file that `build` writes through a writer."""
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "seed.bin"
        with ParticleFileWriter(path, quantities, text=text) as writer:
            build(writer)
        return path.read_bytes()


def particles(quantities: list[str], n: int, seed: int) -> dict[str, list[float]]:
    columns: dict[str, list[float]] = {}
    for k, name in enumerate(dict.fromkeys(quantities)):
        if QUANTITY_TYPES[name].__name__ == "int32":
            pool = [211, -211, 2212, 2112, 0, 1, -1, 321]
            columns[name] = [pool[(seed + i + k) % len(pool)] for i in range(n)]
        else:
            columns[name] = [
                ((seed + 3 * i + k) % 7 - 3) * 0.37 + (2.5 if name == "p0" else 0.0) for i in range(n)
            ]
    return columns


def reader_seed(quantities: list[str], flags: int, data: bytes) -> bytes:
    return bytes([len(quantities), flags]) + bytes(NAMES.index(q) for q in quantities) + data


def every_block_kind(quantities: list[str]) -> Callable[[ParticleFileWriter], None]:
    def build(w: ParticleFileWriter) -> None:
        w.particle_block(0, particles(quantities, 3, 0))
        w.interaction_block(
            particles(quantities, 2, 1),
            particles(quantities, 1, 2),
            rho=0.5,
            sigma=1.5,
            sigma_p=2.5,
            process=7,
        )
        w.end_block(0, impact_parameter=3.2)
        w.particle_block(1, None)
        w.interaction_block(None, None, n_in=-1, n_out=0)
        w.end_block(1, empty=2)

    return build


def reader_seeds() -> dict[str, bytes]:
    short = ["pdg", "p0", "px", "py", "pz"]
    seeds = {
        "every_block_kind": reader_seed(FULL, 0, file_bytes(FULL, every_block_kind(FULL), text=b"a=1,b=2.5")),
        "every_block_kind_pipe": reader_seed(FULL, PIPE, file_bytes(FULL, every_block_kind(FULL))),
        "int_first_rebound": reader_seed(short, REBIND | SUBSET, file_bytes(short, every_block_kind(short))),
        "int_first_rebinder_dropped": reader_seed(
            short, REBIND | DROP_REBINDER | STATE_BETWEEN_READS, file_bytes(short, every_block_kind(short))
        ),
        "duplicate_names": reader_seed(
            ["px", "px", "pdg"], 0, file_bytes(["px", "px", "pdg"], every_block_kind(["px", "px", "pdg"]))
        ),
        "no_quantities": reader_seed(
            [],
            0,
            file_bytes(
                [],
                lambda w: (
                    w.particle_block(0, None, n_particles=5),
                    w.interaction_block(None, None, n_in=3, n_out=2),
                    w.end_block(0),
                ),
            ),
        ),
        "header_only": reader_seed(FULL[:2], 0, file_bytes(FULL[:2], lambda w: None)),
        "stray_tag_then_header": reader_seed(
            short,
            READ_TWICE,
            file_bytes(
                short,
                lambda w: (
                    w.particle_block(0, particles(short, 2, 3)),
                    w.raw(b"x"),
                    w.raw(header_bytes()),
                    w.end_block(9),
                ),
            ),
        ),
    }
    return seeds


META_SEEDS = {
    "mixed": b"a=1,b=2.5,c=hello",
    "rounding": b"pi=3.14159,h=-0.0004,n=1.0e3,big=3000000000",
    "odd_pieces": b",,x=,=5,novalue,k=a=b,x=1.2.3,n=0x1A, b=7",
    "duplicates": b"a=x,a=1,a=1.5,a=nan,a=-0.0,a=inf",
}


def write(target: str, seeds: dict[str, bytes]) -> None:
    folder = HERE / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.iterdir():
        old.unlink()
    for name, data in seeds.items():
        (folder / name).write_bytes(data)


def main() -> int:
    write("fuzz_reader", reader_seeds())
    # The walk-against-reader target takes the reader's input format.
    write("fuzz_scan", reader_seeds())
    write("fuzz_meta", META_SEEDS)
    return 0


if __name__ == "__main__":
    sys.exit(main())
