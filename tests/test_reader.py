"""BinaryReader: construction, the read loop, repeated reads, ownership and threads."""

from __future__ import annotations

import gc
import os
import uuid
import weakref
from pathlib import Path
from typing import Any

import pytest
from conftest import (
    QuietAnalysis,
    Recorder,
    assert_arrays_equal,
    expected_arrays,
    fblock,
    iblock,
    particles,
    pblock,
    run_python,
    write_file,
)

import _vetch
import vetch
from vetch.writer import header_bytes

Q = ["t", "x", "pdg", "px"]


def open_fds_to(path: str) -> int:
    target = os.path.realpath(path)
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == target:
                count += 1
        except OSError:
            pass
    return count


# --- construction --------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("exists", "quantities", "accessor", "message"),
    [
        (False, ["t", "bogus"], None, "Could not open file: {path}"),
        (False, ["t"], "accessor", "Could not open file: {path}"),
        (True, ["t", "bogus"], None, "Unknown quantity: bogus"),
        (True, ["t", "x"], None, "An accessor is needed!"),
    ],
)
def test_construction_failures_in_order(
    tmp_path: Path, exists: bool, quantities: list[str], accessor: Any, message: str
) -> None:
    path = write_file(tmp_path, Q) if exists else str(tmp_path / "no such dir" / "missing.bin")
    with pytest.raises(RuntimeError) as excinfo:
        _vetch.BinaryReader(path, quantities, _vetch.Accessor() if accessor else None)
    assert str(excinfo.value) == message.format(path=path)


def test_failed_construction_closes_the_file(tmp_path: Path) -> None:
    path = write_file(tmp_path, Q)
    for quantities, accessor in [(["bogus"], _vetch.Accessor()), (Q, None)]:
        with pytest.raises(RuntimeError):
            _vetch.BinaryReader(path, quantities, accessor)
    assert open_fds_to(path) == 0


def test_reader_closes_its_file_when_destroyed(tmp_path: Path) -> None:
    path = write_file(tmp_path, Q, fblock(1))
    reader = _vetch.BinaryReader(path, Q, _vetch.Accessor())
    assert open_fds_to(path) == 1
    reader.read()
    del reader
    assert open_fds_to(path) == 0


@pytest.mark.parametrize("quantities", [tuple(Q), Q])
def test_quantities_take_any_sequence_of_str(tmp_path: Path, quantities: Any) -> None:
    columns = particles(Q, 2)
    recorder = Recorder()
    _vetch.BinaryReader(write_file(tmp_path, Q, pblock(0, columns)), quantities, recorder).read()
    assert_arrays_equal(recorder.gather_block_arrays(recorder.blocks[0]), expected_arrays(Q, columns))


@pytest.mark.parametrize("quantities", ["t", b"t", None, ["t", 1]])
def test_quantities_refuse_a_single_str_and_non_str(tmp_path: Path, quantities: Any) -> None:
    with pytest.raises(TypeError):
        _vetch.BinaryReader(write_file(tmp_path, ["t"]), quantities, _vetch.Accessor())


# --- the read loop ---------------------------------------------------------------------------


def test_callbacks_in_file_order(tmp_path: Path) -> None:
    path = write_file(
        tmp_path, Q, pblock(1, particles(Q, 2)), pblock(1, particles(Q, 1)), fblock(1),
        iblock(particles(Q, 1), particles(Q, 2)), pblock(2, None), iblock(), fblock(2),
    )  # fmt: skip
    recorder = Recorder()
    reader = _vetch.BinaryReader(path, Q, recorder)
    assert recorder.calls == []
    assert reader.read() is None
    assert recorder.calls == [("p", 1), ("p", 1), ("f", 1), ("i", 1, 2), ("p", 2), ("i", 0, 0), ("f", 2)]


@pytest.mark.parametrize("tag", [b"x", b"P", b"\x00", b"\xff", b"F"])
def test_unknown_tag_ends_the_stream(tmp_path: Path, tag: bytes) -> None:
    path = write_file(tmp_path, Q, pblock(1, particles(Q, 1)), tag, pblock(2, particles(Q, 1)), fblock(2))
    recorder = Recorder()
    _vetch.BinaryReader(path, Q, recorder).read()
    assert recorder.calls == [("p", 1)]


def test_second_read_after_the_end_fails_without_callbacks(tmp_path: Path) -> None:
    recorder = Recorder()
    reader = _vetch.BinaryReader(write_file(tmp_path, Q, pblock(1), fblock(1)), Q, recorder)
    reader.read()
    for _ in range(2):
        with pytest.raises(RuntimeError, match=r"^read_pod: failed$"):
            reader.read()
    assert recorder.calls == [("p", 1), ("f", 1)]


def test_second_read_after_an_unknown_tag_starts_with_a_header(tmp_path: Path) -> None:
    columns = particles(Q, 2, start=5)
    path = write_file(
        tmp_path, Q, pblock(1, particles(Q, 1)), b"x",
        header_bytes(b"next", 1, 2, b"second header"), pblock(2, columns), fblock(2), b"?",
        b"\x01\x02",  # a header cut short
    )  # fmt: skip
    recorder = Recorder()
    reader = _vetch.BinaryReader(path, Q, recorder)
    reader.read()
    assert recorder.calls == [("p", 1)]
    reader.read()
    assert recorder.calls == [("p", 1), ("p", 2), ("f", 2)]
    assert_arrays_equal(recorder.gather_block_arrays(recorder.blocks[1]), expected_arrays(Q, columns))
    with pytest.raises(RuntimeError, match=r"^read_pod: failed$"):
        reader.read()


def test_read_after_a_failed_read(tmp_path: Path) -> None:
    path = Path(write_file(tmp_path, Q, fblock(1), pblock(2, particles(Q, 2))))
    path.write_bytes(path.read_bytes()[:-1])
    recorder = Recorder()
    reader = _vetch.BinaryReader(str(path), Q, recorder)
    with pytest.raises(RuntimeError, match=r"^read_chunk: failed$"):
        reader.read()
    # The reader stays usable as an object; its stream has failed for good.
    with pytest.raises(RuntimeError, match=r"^read_pod: failed$"):
        reader.read()
    assert recorder.calls == [("f", 1)]


class Boom(Exception):
    pass


@pytest.mark.parametrize(
    ("kind", "delivered"),
    [("p", [("p", 1)]), ("i", [("p", 1), ("i", 0, 0)]), ("f", [("p", 1), ("i", 0, 0), ("f", 1)])],
)
def test_callback_exception_passes_through_read(tmp_path: Path, kind: str, delivered: list[Any]) -> None:
    raised: list[BaseException] = []

    class Failing(Recorder):
        def fail_on(self, k: str) -> None:
            if k == kind:
                raised.append(Boom(k))
                raise raised[-1]

        def on_particle_block(self, block: Any) -> None:
            super().on_particle_block(block)
            self.fail_on("p")

        def on_interaction_block(self, block: Any) -> None:
            super().on_interaction_block(block)
            self.fail_on("i")

        def on_end_block(self, block: Any) -> None:
            super().on_end_block(block)
            self.fail_on("f")

    path = write_file(tmp_path, Q, pblock(1), iblock(), fblock(1), pblock(2), iblock(), fblock(2))
    accessor = Failing()
    with pytest.raises(Boom) as excinfo:
        _vetch.BinaryReader(path, Q, accessor).read()
    assert excinfo.value is raised[0]
    assert accessor.calls == delivered


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, MemoryError, StopIteration])
def test_any_python_exception_passes_through_read(tmp_path: Path, error: type[BaseException]) -> None:
    class Failing(_vetch.Accessor):
        def on_end_block(self, block: Any) -> None:
            raise error("from a callback")

    with pytest.raises(error, match="from a callback"):
        _vetch.BinaryReader(write_file(tmp_path, Q, fblock(1)), Q, Failing()).read()


def test_blocks_kept_after_read_stay_complete(tmp_path: Path) -> None:
    first, second = particles(Q, 3), particles(Q, 1, start=7)
    path = write_file(tmp_path, Q, pblock(1, first), pblock(2, second), iblock(second, first), fblock(2, 4.5))
    seen: list[Any] = []

    class Keeper(Recorder):
        def on_particle_block(self, block: Any) -> None:
            super().on_particle_block(block)
            seen.append(self.gather_block_arrays(block))

    keeper = Keeper()
    _vetch.BinaryReader(path, Q, keeper).read()
    del path
    gc.collect()
    p1, p2, interaction, end = keeper.blocks
    # The reader reuses its buffers from block to block: the kept copies must not.
    assert_arrays_equal(keeper.gather_block_arrays(p1), expected_arrays(Q, first))
    assert_arrays_equal(keeper.gather_block_arrays(p2), expected_arrays(Q, second))
    assert_arrays_equal(seen[0], expected_arrays(Q, first))
    assert_arrays_equal(keeper.gather_incoming_arrays(interaction), expected_arrays(Q, second))
    assert_arrays_equal(keeper.gather_outgoing_arrays(interaction), expected_arrays(Q, first))
    assert (end.event_number, end.impact_parameter) == (2, 4.5)


@pytest.mark.parametrize("with_python", [False, True])
def test_interaction_particles_reach_an_analysis_that_reads_them(tmp_path: Path, with_python: bool) -> None:
    # Built-in analyses never read them, so the reader passes over them when only
    # those are registered; a Python analysis beside them still gets every record.
    q = list(vetch.STANDARD_QUANTITIES)
    first, second = particles(q, 3), particles(q, 2, start=7)
    blocks = [pblock(1, first), iblock(second, first), iblock(first, second), fblock(1, 2.0)]
    path = write_file(tmp_path, q, *blocks, *blocks)
    gathered: list[tuple[Any, Any]] = []

    class Reader(QuietAnalysis):
        def on_interaction_block(self, block: Any, accessor: Any, opts: Any) -> None:
            gathered.append((accessor.gather_incoming_arrays(block), accessor.gather_outgoing_arrays(block)))

    accessor = _vetch.DispatchingAccessor()
    bulk = _vetch.create_analysis("bulk")
    accessor.register_analysis(bulk)
    if with_python:
        name = f"reader-{uuid.uuid4().hex[:8]}"
        _vetch.register_python_analysis(name, Reader)
        accessor.register_analysis(_vetch.create_analysis(name))
    _vetch.BinaryReader(path, q, accessor).read()
    assert bulk.to_state_dict()["n_events"] == 2
    if with_python:
        assert len(gathered) == 4
        for (incoming, outgoing), (a, b) in zip(
            gathered, [(second, first), (first, second)] * 2, strict=True
        ):
            assert_arrays_equal(incoming, expected_arrays(q, a))
            assert_arrays_equal(outgoing, expected_arrays(q, b))


# --- ownership of the accessor ---------------------------------------------------------------


def test_reader_keeps_a_temporary_accessor_alive(tmp_path: Path) -> None:
    log: list[int] = []

    class Logger(_vetch.Accessor):
        def on_end_block(self, block: Any) -> None:
            log.append(block.event_number)

    _vetch.BinaryReader(write_file(tmp_path, Q, fblock(1), fblock(2)), Q, Logger()).read()
    assert log == [1, 2]

    reader = _vetch.BinaryReader(write_file(tmp_path, Q, fblock(3), name="b.bin"), Q, Logger())
    gc.collect()
    reader.read()
    assert log == [1, 2, 3]


def test_accessor_is_released_with_the_reader(tmp_path: Path) -> None:
    accessor = Recorder()
    ref = weakref.ref(accessor)
    reader = _vetch.BinaryReader(write_file(tmp_path, Q), Q, accessor)
    del accessor
    gc.collect()
    assert ref() is not None
    del reader
    gc.collect()
    assert ref() is None


def test_destroyed_reader_leaves_the_accessor_unbound(tmp_path: Path) -> None:
    for accessor in (_vetch.Accessor(), Recorder(), _vetch.DispatchingAccessor()):
        reader = _vetch.BinaryReader(write_file(tmp_path, Q), Q, accessor)
        accessor.set_resolved_fields(["x"])
        del reader
        gc.collect()
        with pytest.raises(RuntimeError, match=r"^Accessor::resolve: layout not set$"):
            accessor.set_resolved_fields(["x"])


def test_read_rebinds_an_accessor_that_a_later_reader_took(tmp_path: Path) -> None:
    q1, q2 = ["t", "x", "pdg"], ["pdg", "px"]
    c1, c2 = particles(q1, 2), particles(q2, 3)
    got: list[Any] = []

    class Gatherer(_vetch.Accessor):
        def on_particle_block(self, block: Any) -> None:
            got.append(self.gather_block_arrays(block))

    accessor = Gatherer()
    r1 = _vetch.BinaryReader(write_file(tmp_path, q1, pblock(1, c1), name="1.bin"), q1, accessor)
    r2 = _vetch.BinaryReader(write_file(tmp_path, q2, pblock(2, c2), name="2.bin"), q2, accessor)
    r1.read()
    r2.read()
    assert len(got) == 2
    assert_arrays_equal(got[0], expected_arrays(q1, c1))
    assert_arrays_equal(got[1], expected_arrays(q2, c2))


def test_destroying_an_earlier_reader_leaves_the_later_binding(tmp_path: Path) -> None:
    accessor = Recorder()
    first = _vetch.BinaryReader(write_file(tmp_path, ["t", "x"], name="1.bin"), ["t", "x"], accessor)
    second = _vetch.BinaryReader(
        write_file(tmp_path, Q, pblock(1, particles(Q, 2)), name="2.bin"), Q, accessor
    )
    del first
    gc.collect()
    accessor.set_resolved_fields(["pdg", "px"])  # names of the second reader's layout
    second.read()
    assert [name for name, _ in accessor.gather_block_arrays(accessor.blocks[0])] == ["pdg", "px"]


def test_read_keeps_resolved_fields_chosen_for_its_own_layout(tmp_path: Path) -> None:
    columns = particles(Q, 2)
    got: list[Any] = []

    class Gatherer(_vetch.Accessor):
        def on_particle_block(self, block: Any) -> None:
            got.append(self.gather_block_arrays(block))

    accessor = Gatherer()
    reader = _vetch.BinaryReader(write_file(tmp_path, Q, pblock(1, columns)), Q, accessor)
    accessor.set_resolved_fields(["px", "t"])
    reader.read()
    assert_arrays_equal(got[0], [("px", columns["px"]), ("t", columns["t"])])


# --- threads ---------------------------------------------------------------------------------

# The reader reads a FIFO that another Python thread fills chunk by chunk, each
# chunk written by Python code; far more bytes than a pipe buffers pass through it.
# Were the interpreter lock held during `read`, the writer could never run and the
# read would never end: the watchdog then ends the process.
THREAD_SCRIPT = """
import faulthandler, os, sys, threading
import _vetch
import vetch
sys.path.insert(0, sys.argv[1])
from conftest import Recorder, fblock, particles, pblock, write_file

faulthandler.dump_traceback_later(60, exit=True)
tmp, kind = sys.argv[2], sys.argv[3]
q = ["t", "x", "y", "z", "p0", "px", "py", "pz", "pdg", "ncoll", "charge"]
source = write_file(tmp, q, *[b for e in range(60) for b in (pblock(e, particles(q, 300)), fblock(e))])
data = open(source, "rb").read()
assert len(data) > 16 * 65536
fifo = os.path.join(tmp, "fifo")
os.mkfifo(fifo)
chunks = []

def feed():
    with open(fifo, "wb") as out:
        for start in range(0, len(data), 4096):
            out.write(data[start:start + 4096])
            chunks.append(start)

thread = threading.Thread(target=feed)
thread.start()
if kind == "python":
    accessor = Recorder()
elif kind == "dispatching":
    accessor = _vetch.DispatchingAccessor()
    accessor.register_analysis(_vetch.create_analysis("centrality"))
elif kind == "python-analysis":
    class Counting:
        n = 0
        def on_particle_block(self, block, accessor, opts):
            Counting.n += len(accessor.gather_block_arrays(block)[0][1])
        def on_end_block(self, block, accessor, opts):
            pass
    _vetch.register_python_analysis("counting", Counting)
    accessor = _vetch.DispatchingAccessor()
    accessor.register_analysis(_vetch.create_analysis("counting"))
else:
    accessor = _vetch.Accessor()
reader = _vetch.BinaryReader(fifo, q, accessor)
reader.read()
thread.join()
assert len(chunks) == (len(data) + 4095) // 4096, len(chunks)
if kind == "python":
    assert len(accessor.calls) == 120, len(accessor.calls)
    columns = dict(accessor.gather_block_arrays(accessor.blocks[-2]))
    assert columns["pdg"][-1] == 1000 * 299 + 8, columns["pdg"][-1]
elif kind == "python-analysis":
    assert Counting.n == 60 * 300, Counting.n
print("ok")
"""


@pytest.mark.parametrize("kind", ["plain", "dispatching", "python", "python-analysis"])
def test_other_threads_run_during_read(tmp_path: Path, kind: str) -> None:
    result = run_python(THREAD_SCRIPT, str(Path(__file__).parent), str(tmp_path), kind)
    assert result.stdout.strip() == "ok"
