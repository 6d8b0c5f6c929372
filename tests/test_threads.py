"""One accessor, one registry and one interpreter shared between threads: every
concurrent use is either safe or refused with a clear error, never a crash, a
lost event or a field read through another layout."""

from __future__ import annotations

import gc
import threading
import time
import uuid
import weakref
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any, ClassVar, NamedTuple

import numpy as np
import pytest
from conftest import QuietAnalysis, Recorder, particles, run_python, write_file

import _vetch

Q = ["p0", "px", "py", "pz", "pdg", "ncoll", "charge"]
N_EVENTS = 10

READ_REFUSED = (
    "BinaryReader::read: the accessor is in use by another read; "
    "readers that run at the same time need an accessor each"
)
BIND_REFUSED = (
    "BinaryReader: the accessor is in use by a read; readers that run at the same time need an accessor each"
)
REGISTER_REFUSED = (
    "register_analysis: the DispatchingAccessor is in use by a read on another thread; "
    "register analyses before the read starts"
)
GATHER_OTHER_LAYOUT = (
    "gather: the block was decoded with another layout than the accessor's fields; gather it "
    "through an accessor whose fields come from a reader of the block's quantity list"
)


def event_blocks(quantities: list[str], n_events: int, n_particles: int = 50) -> list[Any]:
    blocks: list[Any] = []
    for k in range(n_events):
        cols = particles(quantities, n_particles, start=k * n_particles)
        cols["p0"] = np.full(n_particles, 5.0)
        cols["px"] = np.linspace(0.1, 2.0, n_particles)
        cols["pdg"] = np.full(n_particles, 211, np.int32)
        cols["charge"] = np.ones(n_particles, np.int32)
        blocks += [("p", k, cols), ("f", k)]
    return blocks


@pytest.fixture
def events(tmp_path: Path) -> str:
    return write_file(tmp_path, Q, *event_blocks(Q, N_EVENTS))


def python_analysis(factory: Callable[[], Any]) -> _vetch.Analysis:
    name = f"threads-{uuid.uuid4().hex[:8]}"
    _vetch.register_python_analysis(name, factory)
    return _vetch.create_analysis(name)


class Pausing(QuietAnalysis):
    """Holds the read inside its first particle block until released."""

    def __init__(self) -> None:
        self.inside, self.release = threading.Event(), threading.Event()

    def on_particle_block(self, *args: Any) -> None:
        if not self.inside.is_set():
            self.inside.set()
            assert self.release.wait(timeout=60)


class PausingAccessor(Recorder):
    def __init__(self) -> None:
        super().__init__()
        self.inside, self.release = threading.Event(), threading.Event()

    def on_particle_block(self, block: Any) -> None:
        if not self.inside.is_set():
            self.inside.set()
            assert self.release.wait(timeout=60)
        super().on_particle_block(block)


@pytest.fixture
def paused_read(events: str) -> Iterator[Callable[[Any, Any], None]]:
    """`start(accessor, pauser)`: reads `events` on a thread and returns once the
    read waits inside `pauser`'s first particle block; the read ends at teardown."""
    started: list[tuple[threading.Thread, Any]] = []

    def start(accessor: Any, pauser: Any) -> None:
        reader = _vetch.BinaryReader(events, Q, accessor)
        thread = threading.Thread(target=reader.read)
        thread.start()
        started.append((thread, pauser))
        assert pauser.inside.wait(timeout=60)

    yield start
    for thread, pauser in started:
        pauser.release.set()
        thread.join(timeout=60)
        assert not thread.is_alive()


class PausedDispatch(NamedTuple):
    accessor: _vetch.DispatchingAccessor
    pausing: Pausing
    centrality: _vetch.Analysis

    def finish(self) -> None:
        """Lets the read go on and waits until it has delivered every event."""
        self.pausing.release.set()
        for _ in range(1200):
            if self.centrality.to_state_dict()["n_events"] == N_EVENTS:
                break
            threading.Event().wait(0.05)
        assert self.centrality.to_state_dict()["n_events"] == N_EVENTS


@pytest.fixture
def paused_dispatch(paused_read: Callable[[Any, Any], None]) -> PausedDispatch:
    """A dispatching accessor (a pausing Python analysis, then "centrality") whose
    read waits on a thread inside its first particle block."""
    pausing = Pausing()
    centrality = _vetch.create_analysis("centrality")
    accessor = _vetch.DispatchingAccessor()
    accessor.register_analysis(python_analysis(lambda: pausing))
    accessor.register_analysis(centrality)
    paused_read(accessor, pausing)
    return PausedDispatch(accessor, pausing, centrality)


# --------------------------------------------------------------------------- one accessor, two threads


def test_a_dispatching_accessor_in_use_by_a_read_refuses_other_threads(
    events: str, paused_dispatch: PausedDispatch
) -> None:
    accessor = paused_dispatch.accessor
    kept = Recorder()
    _vetch.BinaryReader(events, Q, kept).read()
    refusals = [
        (REGISTER_REFUSED, lambda: accessor.register_analysis(_vetch.create_analysis("bulk"))),
        (BIND_REFUSED, lambda: _vetch.BinaryReader(events, Q, accessor)),
        (
            "on_particle_block: the accessor is in use by a read on another thread",
            lambda: accessor.on_particle_block(kept.blocks[0]),
        ),
        (
            "set_resolved_fields: the accessor is in use by a read on another thread",
            lambda: accessor.set_resolved_fields(["px"]),
        ),
        (
            "gather: the accessor is in use by a read on another thread",
            lambda: accessor.gather_block_arrays(kept.blocks[0]),
        ),
    ]
    for message, action in refusals:
        with pytest.raises(RuntimeError) as refused:
            action()
        assert str(refused.value) == message
    # The refused calls left the read alone: it delivers every event once.
    paused_dispatch.finish()


def test_a_python_accessor_in_use_by_a_read_refuses_a_second_reader(
    events: str, paused_read: Callable[[Any, Any], None]
) -> None:
    accessor = PausingAccessor()
    second = _vetch.BinaryReader(events, Q, accessor)
    paused_read(accessor, accessor)
    with pytest.raises(RuntimeError) as refused:
        second.read()
    assert str(refused.value) == READ_REFUSED
    with pytest.raises(RuntimeError) as refused:
        _vetch.BinaryReader(events, Q, accessor)
    assert str(refused.value) == BIND_REFUSED


def test_a_callback_may_still_use_its_own_accessor(events: str) -> None:
    """The thread of a read keeps its accessor: callbacks register, resolve and gather."""
    accessor = _vetch.DispatchingAccessor()
    gathered: list[int] = []
    late = _vetch.create_analysis("centrality")

    class Recruiting(QuietAnalysis):
        def on_particle_block(self, block: Any, copy: Any, opts: Any) -> None:
            if not gathered:
                accessor.register_analysis(late)
                accessor.set_resolved_fields(["pdg"])
            gathered.append(len(dict(accessor.gather_block_arrays(block))["pdg"]))

    accessor.register_analysis(python_analysis(Recruiting))
    _vetch.BinaryReader(events, Q, accessor).read()
    assert gathered == [50] * N_EVENTS
    assert late.to_state_dict()["n_events"] == N_EVENTS - 1


def test_registering_from_another_thread_during_reads_never_crashes(tmp_path: Path) -> None:
    events = write_file(tmp_path, Q, *event_blocks(Q, N_EVENTS, n_particles=5000))
    accessor = _vetch.DispatchingAccessor()
    bulk = _vetch.create_analysis("bulk")
    accessor.register_analysis(bulk)
    reader_count, registered, refused = 10, [0], [0]
    done = threading.Event()

    def register() -> None:
        # Bounded: every analysis that gets in is fed by the later reads.
        while not done.is_set() and registered[0] + refused[0] < 400:
            try:
                accessor.register_analysis(_vetch.create_analysis("centrality"))
                registered[0] += 1
            except RuntimeError as exc:
                assert str(exc) == REGISTER_REFUSED
                refused[0] += 1
            time.sleep(0.0005)  # spread the attempts over the reads

    registering = threading.Thread(target=register)
    registering.start()
    try:
        for _ in range(reader_count):
            _vetch.BinaryReader(events, Q, accessor).read()
    finally:
        done.set()
        registering.join(timeout=60)
    assert bulk.to_state_dict()["n_events"] == reader_count * N_EVENTS
    assert registered[0] + refused[0] > 0


@pytest.mark.parametrize("kind", ["dispatching", "python"])
def test_two_threads_reading_through_one_accessor_lose_no_event(events: str, kind: str) -> None:
    """Each read either runs alone and delivers every event, or is refused."""
    if kind == "dispatching":
        accessor: Any = _vetch.DispatchingAccessor()
        bulk = _vetch.create_analysis("bulk")
        accessor.register_analysis(bulk)
    else:
        accessor = Recorder()
    completed, refused = [0, 0], [0, 0]

    def read(k: int) -> None:
        for _ in range(15):
            try:
                _vetch.BinaryReader(events, Q, accessor).read()
                completed[k] += 1
            except RuntimeError as exc:
                assert str(exc) in (READ_REFUSED, BIND_REFUSED)
                refused[k] += 1

    threads = [threading.Thread(target=read, args=(k,)) for k in (0, 1)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert sum(completed) + sum(refused) == 30
    if kind == "dispatching":
        assert bulk.to_state_dict()["n_events"] == sum(completed) * N_EVENTS
    else:
        assert accessor.calls.count(("p", 0)) == sum(completed)
        assert len(accessor.calls) == sum(completed) * 2 * N_EVENTS


# --------------------------------------------------------------------------- blocks and their layout


def test_a_kept_block_is_gathered_only_through_fields_of_its_layout(tmp_path: Path) -> None:
    # Records of the same size, px and py swapped: offsets alone cannot tell them apart.
    straight, swapped = ["px", "py"], ["py", "px"]
    cols = {"px": np.array([1.0, 2.0]), "py": np.array([10.0, 20.0])}
    first = write_file(tmp_path, straight, ("p", 0, cols), name="straight.bin")
    second = write_file(tmp_path, swapped, ("p", 0, cols), name="swapped.bin")
    accessor = Recorder()
    reader = _vetch.BinaryReader(first, straight, accessor)
    reader.read()
    kept = accessor.blocks[0]
    rebinding = _vetch.BinaryReader(second, swapped, accessor)
    with pytest.raises(RuntimeError) as refused:
        accessor.gather_block_arrays(kept)
    assert str(refused.value) == GATHER_OTHER_LAYOUT
    # Another reader of the same quantity list lays records out alike: allowed.
    same = _vetch.BinaryReader(first, straight, accessor)
    assert dict(accessor.gather_block_arrays(kept))["py"].tolist() == [10.0, 20.0]
    del reader, rebinding, same
    gc.collect()
    # The kept block's own reader gone: an equal list still gathers it, another does not.
    again = _vetch.BinaryReader(first, list(straight), accessor)
    assert dict(accessor.gather_block_arrays(kept))["py"].tolist() == [10.0, 20.0]
    swapped_again = _vetch.BinaryReader(second, swapped, accessor)
    with pytest.raises(RuntimeError) as refused:
        accessor.gather_block_arrays(kept)
    assert str(refused.value) == GATHER_OTHER_LAYOUT
    del again, swapped_again


# --------------------------------------------------------------------------- collection


class Capturing(QuietAnalysis):
    """A Python analysis whose objects the test can reach (weakly) after creation."""

    made: ClassVar[list[weakref.ref[Capturing]]] = []

    def __init__(self) -> None:
        Capturing.made.append(weakref.ref(self))


def captured_analysis() -> tuple[_vetch.Analysis, Any]:
    analysis = python_analysis(Capturing)
    return analysis, Capturing.made[-1]()


def test_a_python_analysis_keeping_its_dispatching_accessor_is_collected(events: str) -> None:
    refs = []
    for _ in range(3):
        accessor = _vetch.DispatchingAccessor()
        analysis, obj = captured_analysis()
        obj.accessor = accessor  # to register more analyses while it runs: a cycle through C++
        accessor.register_analysis(analysis)
        accessor.register_analysis(_vetch.create_analysis("bulk"))
        _vetch.BinaryReader(events, Q, accessor).read()
        refs.append(weakref.ref(obj))
        del accessor, analysis, obj
    gc.collect()
    assert [ref() for ref in refs] == [None, None, None]


def test_a_python_analysis_keeping_its_own_analysis_object_is_collected() -> None:
    analysis, obj = captured_analysis()
    obj.analysis = analysis  # object -> wrapper -> native analysis -> object
    ref = weakref.ref(obj)
    del analysis, obj
    gc.collect()
    assert ref() is None


def test_shared_analyses_are_left_to_their_other_owners(events: str) -> None:
    """The collector breaks only cycles it owns: an analysis that the script
    still holds keeps its object, and keeps working."""
    analysis, obj = captured_analysis()
    accessor = _vetch.DispatchingAccessor()
    obj.accessor = accessor
    accessor.register_analysis(analysis)
    del accessor, obj
    gc.collect()
    ref = Capturing.made[-1]
    assert ref() is not None
    assert analysis.to_state_dict() == {}


def test_a_dispatching_accessor_in_use_is_not_cleared_by_the_collector(
    paused_dispatch: PausedDispatch,
) -> None:
    accessor = paused_dispatch.accessor
    obj = paused_dispatch.pausing
    obj.accessor = accessor  # a cycle, but its reader holds the accessor too
    del accessor, obj
    gc.collect()
    paused_dispatch.finish()


# --------------------------------------------------------------------------- the registry


def test_clearing_the_registry_races_other_registry_use() -> None:
    run_python(
        """
        import gc, sys, threading
        import _vetch

        class Analysis:
            def to_state_dict(self): return {}

        class Factory:
            # Dropping a factory runs Python code, which lets other threads in.
            def __call__(self): return Analysis()
            def __del__(self):
                _vetch.list_analyses()
                gc.collect(0)

        stop = threading.Event()
        errors = []

        def use(k):
            while not stop.is_set():
                try:
                    _vetch.register_python_analysis(f"a{k}", Factory())
                    _vetch.list_analyses()
                    _vetch.create_analysis(f"a{k}").to_state_dict()
                except RuntimeError as exc:
                    if not str(exc).startswith("No such analysis: a"):
                        errors.append(exc)

        threads = [threading.Thread(target=use, args=(k,)) for k in range(3)]
        for t in threads: t.start()
        for _ in range(3000):
            _vetch._clear_registry()
        stop.set()
        for t in threads: t.join()
        assert not errors, errors
        print("ok")
        """
    )


# --------------------------------------------------------------------------- interpreter exit


@pytest.mark.parametrize("consumer", ["native", "python analysis", "python accessor"])
def test_interpreter_exit_while_daemon_threads_read(tmp_path: Path, consumer: str) -> None:
    path = write_file(tmp_path, Q, *event_blocks(Q, 200, n_particles=20))
    result = run_python(
        """
        import sys, threading, time
        import _vetch

        path, consumer, quantities = sys.argv[1], sys.argv[2], sys.argv[3].split(",")

        class Counter:
            def __init__(self): self.n = 0
            def on_particle_block(self, *args): self.n += 1
            def on_interaction_block(self, *args): pass
            def on_end_block(self, *args): pass
            def to_state_dict(self): return {"n": self.n}

        class CountingAccessor(_vetch.Accessor):
            def on_particle_block(self, block): pass

        _vetch.register_python_analysis("counter", Counter)
        started = threading.Barrier(5)

        def read_forever():
            started.wait()
            while True:
                if consumer == "python accessor":
                    accessor = CountingAccessor()
                else:
                    accessor = _vetch.DispatchingAccessor()
                    accessor.register_analysis(_vetch.create_analysis(
                        "counter" if consumer == "python analysis" else "bulk"))
                    accessor.register_analysis(_vetch.create_analysis("centrality"))
                _vetch.BinaryReader(path, quantities, accessor).read()

        for _ in range(4):
            threading.Thread(target=read_forever, daemon=True).start()
        started.wait()
        time.sleep(0.2)
        print("exiting", flush=True)
        """,
        path,
        consumer,
        ",".join(Q),
        check=False,
    )
    assert (result.returncode, result.stdout, result.stderr) == (0, "exiting\n", "")
