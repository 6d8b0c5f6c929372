"""Shared fixtures: small particle files written with the project's own writer."""

from __future__ import annotations

import signal
import subprocess
import sys
import textwrap
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any, NamedTuple

import numpy as np
import pytest

import _vetch
from vetch.quantities import record_dtype
from vetch.writer import ParticleFileWriter

# A suite started as a background job has SIGINT ignored, and every child inherits that: the
# tests that stop a child with Ctrl-C need children that take SIGINT as the user's interrupt.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# The NumPy-by-hand decoding of the benchmarks (bench/numpy_reference.py) is also the
# tests' independent reference: `import numpy_reference` finds it.
sys.path.append(str(Path(__file__).resolve().parents[1] / "bench"))


class Block(NamedTuple):
    """One block for `write_file`, with the writer's keyword options (counts, extra words)."""

    kind: str
    args: tuple[Any, ...]
    options: dict[str, Any]


def pblock(event_number: int, particles: Any = None, **options: Any) -> Block:
    return Block("p", (event_number, particles), options)


def iblock(incoming: Any = None, outgoing: Any = None, **options: Any) -> Block:
    return Block("i", (incoming, outgoing), options)


def fblock(
    event_number: int, impact_parameter: float = 0.0, empty: bool | int = False, **options: Any
) -> Block:
    return Block("f", (event_number, impact_parameter, empty), options)


# `write_file` also takes plain tuples ("p", event, particles), ("i", incoming, outgoing),
# ("f", event[, impact_parameter[, empty]]), and bytes written as they are (a stray tag,
# a cut block).
AnyBlock = Block | tuple[Any, ...] | bytes

_WRITERS = {"p": "particle_block", "i": "interaction_block", "f": "end_block"}


def write_blocks(writer: ParticleFileWriter, blocks: Sequence[AnyBlock]) -> None:
    for block in blocks:
        if isinstance(block, bytes):
            writer.raw(block)
            continue
        if not isinstance(block, Block):
            block = Block(block[0], tuple(block[1:]), {})
        getattr(writer, _WRITERS[block.kind])(*block.args, **block.options)


def write_file(
    path: Path, quantities: Sequence[str], *blocks: AnyBlock, name: str = "events.bin", **header: Any
) -> str:
    """Writes a particle file under `path` (a directory, e.g. tmp_path) and returns its name.

    `header` goes to the writer (magic, word1, word2, text).
    """
    target = Path(path) / name
    with ParticleFileWriter(target, quantities, **header) as writer:
        write_blocks(writer, blocks)
    return str(target)


def particles(quantities: Sequence[str], n: int, start: int = 0) -> dict[str, np.ndarray]:
    """Columns of n particles whose every value tells its record and its field.

    Particle k (counting from `start`) holds, in the field at list position j, the
    value 1000 * k + j (+ 0.25 for doubles), so a field read at a wrong offset or
    from a wrong record shows up as a wrong number. Keys are the writer's field
    names: a name listed twice gets "name#1" for its second field.
    """
    dtype = record_dtype(quantities)
    k = np.arange(start, start + n)
    columns: dict[str, np.ndarray] = {}
    for j, field in enumerate(dtype.names or ()):
        if dtype[field].kind == "f":
            columns[field] = (1000.0 * k + j + 0.25).astype(np.float64)
        else:
            columns[field] = (1000 * k + j).astype(np.int32)
    return columns


def expected_arrays(
    quantities: Sequence[str], columns: dict[str, np.ndarray]
) -> list[tuple[str, np.ndarray]]:
    """What gathering should give for every list entry: a name listed twice reads
    the field of its last occurrence (the layout keeps the last offset)."""
    fields = list(record_dtype(quantities).names or ())
    last = {name: fields[j] for j, name in enumerate(quantities)}
    return [(name, columns[last[name]]) for name in quantities]


def assert_arrays_equal(got: list[tuple[str, np.ndarray]], want: list[tuple[str, np.ndarray]]) -> None:
    assert [name for name, _ in got] == [name for name, _ in want]
    for (name, array), (_, expected) in zip(got, want, strict=True):
        assert array.dtype == expected.dtype, name
        np.testing.assert_array_equal(array, expected, err_msg=name)


class Recorder(_vetch.Accessor):
    """A Python accessor that logs every block it receives, with the block kept."""

    def __init__(self) -> None:
        super().__init__()
        self.calls: list[tuple[Any, ...]] = []
        self.blocks: list[Any] = []

    def on_particle_block(self, block: Any) -> None:
        self.blocks.append(block)
        self.calls.append(("p", block.event_number))

    def on_interaction_block(self, block: Any) -> None:
        self.blocks.append(block)
        self.calls.append(("i", block.n_in, block.n_out))

    def on_end_block(self, block: Any) -> None:
        self.blocks.append(block)
        self.calls.append(("f", block.event_number))


class QuietAnalysis:
    """A Python analysis that ignores every block; tests override what they watch."""

    def on_particle_block(self, *args: Any) -> None:
        pass

    def on_interaction_block(self, *args: Any) -> None:
        pass

    def on_end_block(self, *args: Any) -> None:
        pass

    def to_state_dict(self) -> dict[str, Any]:
        return {}


def local_cluster(n_workers: int = 2) -> Any:
    """A Dask cluster of worker processes on ports the system picks: scheduler on
    port 0, no dashboard, and the scheduler's own HTTP endpoints (which take 8787
    when the dashboard is off) on port 0 too."""
    distributed = pytest.importorskip("distributed")
    return distributed.LocalCluster(
        n_workers=n_workers,
        threads_per_worker=1,
        processes=True,
        scheduler_port=0,
        dashboard_address=None,
        scheduler_kwargs={"dashboard_address": ":0"},
    )


def read_into(path: str, quantities: Sequence[str], *analyses: _vetch.Analysis) -> None:
    """Reads one file through a new DispatchingAccessor feeding `analyses` in order."""
    accessor = _vetch.DispatchingAccessor()
    for analysis in analyses:
        accessor.register_analysis(analysis)
    _vetch.BinaryReader(path, list(quantities), accessor).read()


@pytest.fixture
def make_file(tmp_path: Path) -> Callable[..., str]:
    """`make_file(quantities, *blocks, name=..., **header)` -> path of a new file in tmp_path."""

    def make(quantities: Sequence[str], *blocks: AnyBlock, **kwargs: Any) -> str:
        return write_file(tmp_path, quantities, *blocks, **kwargs)

    return make


def run_python(code: str, *args: str, check: bool = True) -> subprocess.CompletedProcess[str]:
    """Runs `code` in a fresh interpreter (for process-wide state such as the registry)."""
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        capture_output=True,
        text=True,
        timeout=120,
    )
    if check and result.returncode != 0:
        raise AssertionError(
            f"subprocess failed with status {result.returncode}\n"
            f"stdout:\n{result.stdout}\nstderr:\n{result.stderr}"
        )
    return result


def concat(*parts: dict[str, Any]) -> dict[str, list[Any]]:
    """Columns of several particle dicts (as built by the tests) joined in order."""
    return {name: [v for part in parts for v in part[name]] for name in parts[0]}


def assert_same_state(a: Any, b: Any, *, rel: float = 0.0) -> None:
    """Equal states: same keys (any order), same numbers, arrays compared as arrays.

    `rel` allows floats a relative difference, for sums taken in another order.
    """
    if isinstance(a, dict):
        assert isinstance(b, dict) and a.keys() == b.keys()
        for key in a:
            assert_same_state(a[key], b[key], rel=rel)
    elif isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        assert isinstance(a, np.ndarray) and isinstance(b, np.ndarray)
        if rel and a.dtype.kind == "f":
            np.testing.assert_allclose(a, b, rtol=rel, atol=0)
        else:
            np.testing.assert_array_equal(a, b)
    elif rel and isinstance(a, float):
        assert a == pytest.approx(b, rel=rel)
    else:
        assert a == b


def generated_files(
    root: Path, count: int, events: int, *, seed: int, name: str = "part", **options: Any
) -> list[str]:
    """`count` files NAME0.bin, ... of the sample generator under `root`, each of `events`
    consecutive events."""
    from vetch.generator import generate

    paths = []
    for i in range(count):
        path = root / f"{name}{i}.bin"
        generate(path, events, seed=seed, first_event=events * i, **options)
        paths.append(str(path))
    return paths
