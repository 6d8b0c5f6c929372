"""Malformed files, exhaustively: every cut, thousands of seeded byte flips and
corrupted counts of one valid file that holds every block kind.

Each case is read three ways: through a DispatchingAccessor with both built-in
analyses, through a Python accessor that gathers every block's arrays, and the
latter again from a pipe (no known size, so the decoder's growing-buffer path).
What each read delivers is compared with a small independent decoder written
here: the same callbacks with the same values, arrays equal byte for byte to the
file's bytes, and the same error (or none) at the end. A value read from outside
a block, or a block invented or lost, shows up as a mismatch.

The cases run in batches, each in a child interpreter (this file run as a
script) with a cap on its address space and a timeout: a crash, a hang or
runaway memory fails the batch rather than the test run.
"""

from __future__ import annotations

import json
import os
import random
import resource
import struct
import subprocess
import sys
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

import numpy as np
import numpy_reference
import pytest

from vetch import _native
from vetch.quantities import QUANTITY_TYPES
from vetch.writer import ParticleFileWriter

# "pdg" early, so the doubles after it are unaligned; everything both built-in
# analyses read, and a few more.
QUANTITIES = ["t", "pdg", "x", "p0", "px", "py", "pz", "ncoll", "charge", "mass"]
# Lists that do not match the writer's: shorter, longer, none, a name twice.
FOREIGN_LISTS = [
    ["t", "pdg", "x"],
    [*QUANTITIES, "id"],
    [],
    ["pdg", "pdg", "p0", "pz", "px", "py", "ncoll", "charge"],
]
SANITIZED = bool(os.environ.get("VETCH_SANITIZED"))
BULK_FIELDS = ["p0", "pz", "px", "py", "pdg"]
CENTRALITY_FIELDS = ["pdg", "px", "py", "pz", "ncoll", "charge"]


# --------------------------------------------------------------------------- the valid file


def columns(n: int, seed: int) -> dict[str, np.ndarray]:
    rng = np.random.default_rng(seed)
    pdg = rng.choice([211, -211, 2212, 2112, 321, 22], size=n).astype(np.int32)
    pz = rng.normal(0.0, 1.0, n)
    px, py = rng.normal(0.0, 0.5, n), rng.normal(0.0, 0.5, n)
    mass = np.full(n, 0.14)
    return {
        "t": rng.uniform(0, 10, n), "pdg": pdg, "x": rng.normal(0, 3, n),
        "p0": np.sqrt(px**2 + py**2 + pz**2 + mass**2), "px": px, "py": py, "pz": pz,
        "ncoll": rng.integers(0, 2, n).astype(np.int32),
        "charge": np.where(np.abs(pdg) == 211, np.sign(pdg), 0).astype(np.int32),
        "mass": mass,
    }  # fmt: skip


def valid_file(path: Path) -> bytes:
    """Two events with every block kind, empty and negative counts included."""
    with ParticleFileWriter(path, QUANTITIES, text=b"seed=7,kind=all") as w:
        w.particle_block(1, columns(4, 1))
        w.interaction_block(columns(2, 2), columns(3, 3), rho=0.1, sigma=2.0, sigma_p=0.5, process=5)
        w.end_block(1, impact_parameter=2.5)
        w.particle_block(2, None)
        w.interaction_block(None, columns(1, 4), n_in=-2, process=-1)
        w.particle_block(2, columns(3, 5), extra_word=b"\xff\x00\xff\x00")
        w.end_block(2, impact_parameter=7.25, empty=3)
    return path.read_bytes()


# --------------------------------------------------------------------------- reference decoder


def field_dtype(name: str) -> np.dtype:
    return np.dtype("<f8") if QUANTITY_TYPES[name] is np.float64 else np.dtype("<i4")


def record_size(quantities: list[str]) -> int:
    return sum(field_dtype(q).itemsize for q in quantities)


def field_offsets(quantities: list[str]) -> dict[str, int]:
    offsets, offset = {}, 0
    for q in quantities:
        offsets[q] = offset  # a name listed twice keeps its last offset
        offset += field_dtype(q).itemsize
    return offsets


def reference_arrays(data: bytes, count: int, quantities: list[str]) -> list[tuple[str, bytes]]:
    size, offsets = record_size(quantities), field_offsets(quantities)
    out = []
    for q in quantities:
        dtype = field_dtype(q)
        if count == 0:
            values = np.zeros(0, dtype)
        else:
            values = np.ndarray((count,), dtype, buffer=data, offset=offsets[q], strides=(size,))
        out.append((q, np.ascontiguousarray(values).tobytes()))
    return out


def _beyond_bound(tag: bytes, records: int, rs: int) -> str:
    kind = "a particle" if tag == b"p" else "an interaction"
    return (
        f"{kind} block claims {records} particles of {rs} bytes, more than the "
        f"{_native.MAX_BLOCK_BYTES} bytes a block may have"
    )


def reference_read(
    data: bytes, quantities: list[str], sized: bool = True
) -> tuple[list[tuple[Any, ...]], str | None]:
    """What the reader should deliver: (callbacks, error message or None). A stream
    (`sized` False) has no size to check a claim against: a header text or a block beyond
    the bounds is refused as such before it is read."""
    rs = record_size(quantities)
    events: list[tuple[Any, ...]] = []
    if len(data) < 12:
        return events, "read_pod: failed"
    (text_length,) = struct.unpack_from("<I", data, 8)
    pos = 12 + text_length
    if not sized and text_length > _native.MAX_HEADER_TEXT:
        return events, (
            f"the header claims {text_length} bytes of text, more than the "
            f"{_native.MAX_HEADER_TEXT} a header may have"
        )
    if pos > len(data):
        return events, "read_chunk: failed"
    while pos < len(data):
        tag = data[pos : pos + 1]
        pos += 1
        if tag == b"p":
            if pos + 12 > len(data):
                return events, "read_chunk: failed"
            event, n = struct.unpack_from("<i4xI", data, pos)
            pos += 12
            if not sized and n * rs > _native.MAX_BLOCK_BYTES:
                return events, _beyond_bound(tag, n, rs)
            if pos + n * rs > len(data):
                return events, "read_chunk: failed"
            records = data[pos : pos + n * rs]
            pos += n * rs
            events.append(("p", event, reference_arrays(records, n, quantities)))
        elif tag == b"i":
            if pos + 36 > len(data):
                return events, "read_chunk: failed"
            n_in, n_out, rho, sigma, sigma_p, process = struct.unpack_from("<iidddi", data, pos)
            pos += 36
            size_in, size_out = max(n_in, 0) * rs, max(n_out, 0) * rs
            if not sized and size_in + size_out > _native.MAX_BLOCK_BYTES:
                return events, _beyond_bound(tag, max(n_in, 0) + max(n_out, 0), rs)
            if pos + size_in + size_out > len(data):
                return events, "read_chunk: failed"
            incoming = data[pos : pos + size_in]
            outgoing = data[pos + size_in : pos + size_in + size_out]
            pos += size_in + size_out
            events.append(("i", n_in, n_out, process, floats(rho, sigma, sigma_p),
                           arrays_or_refusal(incoming, n_in, quantities),
                           arrays_or_refusal(outgoing, n_out, quantities)))  # fmt: skip
        elif tag == b"f":
            if pos + 17 > len(data):
                return events, "read_chunk: failed"
            event, impact, flag = struct.unpack_from("<I4xdB", data, pos)
            pos += 17
            events.append(("f", event, floats(impact), flag != 0))
        else:
            return events, None
    return events, None


def floats(*values: float) -> list[str]:
    """Doubles compared bit for bit (NaN payloads and signed zeros included)."""
    return [struct.pack("<d", v).hex() for v in values]


def arrays_or_refusal(data: bytes, count: int, quantities: list[str]) -> Any:
    return "ValueError" if count < 0 else reference_arrays(data, count, quantities)


def reference_builtins(
    events: list[tuple[Any, ...]], quantities: list[str], decode_error: str | None
) -> tuple[dict[str, Any], str | None]:
    """What the built-in analyses must report, and how the read must end."""
    blocks = [e for e in events if e[0] == "p"]
    if not blocks:
        return {"bulk events": 0, "centrality events": 0}, decode_error
    # Each resolves its fields on its first particle block, after counting it.
    for name in BULK_FIELDS:
        if name not in quantities:
            return ({"bulk events": 1, "centrality events": 0},
                    f"Accessor::resolve: unknown quantity in layout: {name}")  # fmt: skip
    for name in CENTRALITY_FIELDS:
        if name not in quantities:
            return ({"bulk events": 1, "centrality events": 1},
                    f"Accessor::resolve: unknown quantity in layout: {name}")  # fmt: skip
    centrality = numpy_reference.Centrality()
    pdgs: dict[int, int] = {}
    for _, _, arrays in blocks:
        fields = dict(arrays)
        block = {name: np.frombuffer(fields[name], field_dtype(name)) for name in CENTRALITY_FIELDS}
        with np.errstate(all="ignore"):  # flipped bytes make infinities and NaNs
            centrality.block(block)
        for code in block["pdg"].tolist():
            pdgs[code] = pdgs.get(code, 0) + 1
    state = centrality.state()
    expect = {"bulk events": len(blocks), "centrality events": len(blocks),
              "n_charged_total": state["n_charged_total"], "n_spectators": state["n_spectators"],
              "species": pdgs}  # fmt: skip
    return expect, decode_error


# --------------------------------------------------------------------------- the child's reads


def gathered(call: Any, block: Any, count: int) -> Any:
    try:
        arrays = call(block)
    except ValueError:
        return "ValueError" if count < 0 else "unexpected ValueError"
    out = []
    for name, array in arrays:
        assert array.ndim == 1 and array.flags.c_contiguous and array.flags.owndata
        out.append((name, array.tobytes()))
    return out


def read_through_python_accessor(path: str, quantities: list[str]) -> tuple[list[Any], str | None]:
    import _vetch

    class Gatherer(_vetch.Accessor):
        def __init__(self) -> None:
            super().__init__()
            self.events: list[tuple[Any, ...]] = []

        def on_particle_block(self, block: Any) -> None:
            arrays = gathered(self.gather_block_arrays_default, block, 0)
            self.events.append(("p", block.event_number, arrays))

        def on_interaction_block(self, block: Any) -> None:
            self.events.append(("i", block.n_in, block.n_out, block.process,
                                floats(block.rho, block.sigma, block.sigma_p),
                                gathered(self.gather_incoming_arrays_default, block, block.n_in),
                                gathered(self.gather_outgoing_arrays, block, block.n_out)))  # fmt: skip

        def on_end_block(self, block: Any) -> None:
            self.events.append(("f", block.event_number, floats(block.impact_parameter), block.empty))

    accessor = Gatherer()
    reader = _vetch.BinaryReader(path, quantities, accessor)
    error = None
    try:
        reader.read()
    except RuntimeError as exc:
        error = str(exc)
    return accessor.events, error


def read_through_builtins(path: str, quantities: list[str]) -> tuple[dict[str, Any], str | None]:
    import _vetch

    dispatcher = _vetch.DispatchingAccessor()
    bulk, centrality = _vetch.create_analysis("bulk"), _vetch.create_analysis("centrality")
    dispatcher.register_analysis(bulk)
    dispatcher.register_analysis(centrality)
    reader = _vetch.BinaryReader(path, quantities, dispatcher)
    error = None
    try:
        reader.read()
    except RuntimeError as exc:
        error = str(exc)
    b, c = bulk.to_state_dict(), centrality.to_state_dict()
    got: dict[str, Any] = {"bulk events": b["n_events"], "centrality events": c["n_events"]}
    if set(quantities) >= set(BULK_FIELDS + CENTRALITY_FIELDS) and b["n_events"]:
        got.update(n_charged_total=c["n_charged_total"], n_spectators=c["n_spectators"])
        got["species"] = {int(k): float(sum(v["counts"])) for k, v in b["spectra"].items()}
        assert float(np.sum(c["dNch_deta"]["counts"])) <= c["n_charged_total"]
    # The states must stay usable whatever the file held.
    bulk.finalize({"g": {"bulk": b}})
    centrality.finalize({"g": {"centrality": c}})
    return got, error


@contextmanager
def through_pipe(data: bytes) -> Iterator[str]:
    """A path to a pipe that holds `data` (at most what a pipe buffers) and ends."""
    read_end, write_end = os.pipe()
    try:
        os.write(write_end, data)
        os.close(write_end)
        yield f"/proc/self/fd/{read_end}"
    finally:
        os.close(read_end)


def check_case(path: str, data: bytes, quantities: list[str]) -> list[str]:
    """Mismatches between the three reads of one file and the reference."""
    problems = []
    want_events, want_error = reference_read(data, quantities)
    events, error = read_through_python_accessor(path, quantities)
    if (events, error) != (want_events, want_error):
        problems.append(
            f"python accessor: got {summary(events, error)}, want {summary(want_events, want_error)}"
        )
    if len(data) <= 60000:  # what a pipe holds before anyone reads it
        want_events, want_error = reference_read(data, quantities, sized=False)
        with through_pipe(data) as pipe_path:
            events, error = read_through_python_accessor(pipe_path, quantities)
        if (events, error) != (want_events, want_error):
            problems.append(f"pipe: got {summary(events, error)}, want {summary(want_events, want_error)}")
    want_events, want_error = reference_read(data, quantities)
    state, error = read_through_builtins(path, quantities)
    want_state, want_builtin_error = reference_builtins(want_events, quantities, want_error)
    if error != want_builtin_error or not builtins_agree(state, want_state):
        problems.append(f"built-ins: got {state} / {error!r}, want {want_state} / {want_builtin_error!r}")
    return problems


def builtins_agree(got: dict[str, Any], want: dict[str, Any]) -> bool:
    if {k: v for k, v in got.items() if k != "species"} != {k: v for k, v in want.items() if k != "species"}:
        return False
    # Spectra count only particles in their acceptance: never a species that no
    # delivered particle had, never more entries than particles of it.
    species = got.get("species", {})
    allowed = want.get("species", {})
    return all(code in allowed and total <= allowed[code] for code, total in species.items())


def summary(events: list[Any], error: str | None) -> str:
    return f"{[e[:3] if e[0] != 'p' else e[:2] for e in events]} then {error!r} ({len(events)} blocks)"


def cap_memory() -> None:
    """Caps the address space at what the interpreter holds now plus 1 GiB: every
    buffer the reader sizes from a count must stay within what the file holds."""
    if SANITIZED:
        return  # ASan reserves terabytes of shadow address space up front
    with open("/proc/self/status") as status:
        vm_kib = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
    limit = vm_kib * 1024 + (1 << 30)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


def child(case_dir: str) -> int:
    import _vetch  # noqa: F401  (loaded before the cap)

    cases = json.loads((Path(case_dir) / "cases.json").read_text())
    cap_memory()
    report = {"checked": 0, "problems": []}
    for case in cases:
        path = str(Path(case_dir) / case["file"])
        data = Path(path).read_bytes()
        for problem in check_case(path, data, case["quantities"]):
            report["problems"].append(f"{case['name']}: {problem}")
        report["checked"] += 1
    print(json.dumps(report))
    return 0


# --------------------------------------------------------------------------- the cases


def count_fields(data: bytes) -> list[tuple[int, int]]:
    """(offset, value) of every u32/i32 count in the valid file: the header's
    text length, each particle block's count, each interaction block's two."""
    rs = record_size(QUANTITIES)
    fields = [(8, struct.unpack_from("<I", data, 8)[0])]
    pos = 12 + fields[0][1]
    while pos < len(data):
        tag, pos = data[pos : pos + 1], pos + 1
        if tag == b"p":
            (n,) = struct.unpack_from("<I", data, pos + 8)
            fields.append((pos + 8, n))
            pos += 12 + n * rs
        elif tag == b"i":
            n_in, n_out = struct.unpack_from("<ii", data, pos)
            fields += [(pos, n_in), (pos + 4, n_out)]
            pos += 36 + (max(n_in, 0) + max(n_out, 0)) * rs
        else:
            pos += 17
    return fields


def truncations(data: bytes) -> Iterator[tuple[str, bytes, list[str]]]:
    for cut in range(len(data) + 1):
        yield f"cut at {cut}", data[:cut], QUANTITIES


def byte_flips(data: bytes, seed: int, n: int) -> Iterator[tuple[str, bytes, list[str]]]:
    rng = random.Random(seed)
    for k in range(n):
        mutated = bytearray(data)
        for _ in range(rng.choice([1, 1, 2, 4])):
            at = rng.randrange(len(mutated))
            mutated[at] = rng.choice([mutated[at] ^ (1 << rng.randrange(8)), rng.randrange(256)])
        yield f"flip seed {seed} #{k}", bytes(mutated), QUANTITIES


def count_corruptions(data: bytes, seed: int) -> Iterator[tuple[str, bytes, list[str]]]:
    rng = random.Random(seed)
    rs = record_size(QUANTITIES)
    for offset, value in count_fields(data):
        rest = len(data) - offset
        values = {0, 1, value - 1, value + 1, value + 2, -1, -2, 2**31 - 1, -(2**31), 0x10000,
                  rest // rs, rest // rs + 1, rest, rest + 1}  # fmt: skip
        values |= {rng.randrange(-(2**31), 2**31) for _ in range(6)}
        for v in sorted(values):
            mutated = bytearray(data)
            struct.pack_into("<i" if v < 0 else "<I", mutated, offset, v if v < 2**32 else v - 2**32)
            yield f"count at {offset}: {value} -> {v}", bytes(mutated), QUANTITIES


def foreign_lists(data: bytes) -> Iterator[tuple[str, bytes, list[str]]]:
    for k, quantities in enumerate(FOREIGN_LISTS):
        yield f"list {quantities}", data, quantities
        for name, mutated, _ in byte_flips(data, 100 + k, 60):
            yield f"list {quantities}, {name}", mutated, quantities


BATCHES = {
    "truncations": lambda data: truncations(data),
    "byte_flips_a": lambda data: byte_flips(data, 1, 1200),
    "byte_flips_b": lambda data: byte_flips(data, 2, 1200),
    "count_corruptions": lambda data: count_corruptions(data, 3),
    "foreign_quantity_lists": lambda data: foreign_lists(data),
}


@pytest.fixture(scope="module")
def valid_bytes(tmp_path_factory: pytest.TempPathFactory) -> bytes:
    return valid_file(tmp_path_factory.mktemp("valid") / "valid.bin")


def test_valid_file_reads_as_the_reference_decodes_it(valid_bytes: bytes, tmp_path: Path) -> None:
    """The comparison is only as good as the reference: on the valid file all
    three reads must agree with it, and it must see every block."""
    path = tmp_path / "valid.bin"
    path.write_bytes(valid_bytes)
    events, error = reference_read(valid_bytes, QUANTITIES)
    assert error is None
    assert [e[0] for e in events] == ["p", "i", "f", "p", "i", "p", "f"]
    assert events[4][5] == "ValueError"  # n_in of -2 cannot become an array
    assert check_case(str(path), valid_bytes, QUANTITIES) == []
    assert reference_builtins(events, QUANTITIES, None)[0]["bulk events"] == 3


@pytest.mark.slow
@pytest.mark.parametrize("batch", sorted(BATCHES))
def test_malformed_files_end_cleanly(batch: str, valid_bytes: bytes, tmp_path: Path) -> None:
    cases = []
    for k, (name, data, quantities) in enumerate(BATCHES[batch](valid_bytes)):
        (tmp_path / f"{k}.bin").write_bytes(data)
        cases.append({"name": name, "file": f"{k}.bin", "quantities": quantities})
    (tmp_path / "cases.json").write_text(json.dumps(cases))
    # The child imports the shared NumPy reference from bench/, as conftest.py lets the tests.
    path = os.pathsep.join([str(Path(numpy_reference.__file__).parent), os.environ.get("PYTHONPATH", "")])
    result = subprocess.run(
        [sys.executable, __file__, str(tmp_path)], env=os.environ | {"PYTHONPATH": path.rstrip(os.pathsep)},
        capture_output=True, text=True, timeout=900 if SANITIZED else 300,
    )  # fmt: skip
    assert result.returncode == 0, f"child died ({result.returncode}):\n{result.stderr[-4000:]}"
    report = json.loads(result.stdout.splitlines()[-1])
    assert report["checked"] == len(cases)
    assert report["problems"] == [], "\n".join(report["problems"][:20])


if __name__ == "__main__":
    sys.exit(child(sys.argv[1]))
