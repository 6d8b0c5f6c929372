"""Misuse from Python: objects outliving each other, objects shared between
readers, re-entrant calls and exceptions from every kind of callback. Each must
end with correct results or a clear error, never a crash."""

from __future__ import annotations

import gc
import threading
from pathlib import Path
from typing import Any

import numpy as np
import pytest
from conftest import (
    QuietAnalysis,
    Recorder,
    assert_arrays_equal,
    expected_arrays,
    particles,
    read_into,
    run_python,
    write_file,
)

import _vetch

WIDE = ["t", "x", "pdg", "p0", "px", "py", "pz", "ncoll", "charge"]
NARROW = ["pdg", "charge", "ncoll", "pz", "py", "px", "p0"]


def event_columns(quantities: list[str], k: int) -> dict[str, np.ndarray]:
    """Event k: 4 + k particles with telling values and real species and charges."""
    cols = particles(quantities, 4 + k, start=10 * k)
    cols["pdg"] = np.array([211, -211, 2212, 2112, 321, 22, 111][: 4 + k], np.int32)
    cols["charge"] = np.array([1, -1, 1, 0, 1, 0, 0][: 4 + k], np.int32)
    cols["ncoll"] = np.zeros(4 + k, np.int32)
    return cols


def event_file(tmp_path: Path, quantities: list[str], name: str, n_events: int = 3) -> str:
    blocks: list[Any] = []
    for k in range(n_events):
        blocks += [("p", k, event_columns(quantities, k)),
                   ("i", particles(quantities, 1), particles(quantities, 2)), ("f", k)]  # fmt: skip
    return write_file(tmp_path, quantities, *blocks, name=name)


def builtin_states(path: str, quantities: list[str]) -> list[dict[str, Any]]:
    dispatcher = _vetch.DispatchingAccessor()
    analyses = [_vetch.create_analysis("bulk"), _vetch.create_analysis("centrality")]
    for analysis in analyses:
        dispatcher.register_analysis(analysis)
    _vetch.BinaryReader(path, quantities, dispatcher).read()
    return [a.to_state_dict() for a in analyses]


def comparable(state: dict[str, Any]) -> Any:
    """A state with its arrays turned into lists, for == comparison."""
    if isinstance(state, dict):
        return {k: comparable(v) for k, v in state.items()}
    if isinstance(state, np.ndarray):
        return state.tolist()
    return state


def summed(a: dict[str, Any], b: dict[str, Any]) -> dict[str, Any]:
    out: dict[str, Any] = {}
    for key in a.keys() | b.keys():
        x, y = a.get(key), b.get(key)
        if key in ("meta", "x_edges", "y_edges", "x_bins", "y_bins"):
            out[key] = x if x is not None else y
        elif isinstance(x, dict) or isinstance(y, dict):
            out[key] = summed(x or {}, y or {})
        elif isinstance(x, list) or isinstance(y, list):
            x, y = x or [0] * len(y), y or [0] * len(x)
            out[key] = [p + q for p, q in zip(x, y, strict=True)]
        else:
            out[key] = (x or 0) + (y or 0)
    return out


@pytest.fixture
def two_layouts(tmp_path: Path) -> tuple[str, str]:
    return event_file(tmp_path, WIDE, "wide.bin"), event_file(tmp_path, NARROW, "narrow.bin", 2)


# --------------------------------------------------------------------------- lifetimes


def test_reader_destroyed_before_its_accessor(tmp_path: Path) -> None:
    path = event_file(tmp_path, WIDE, "wide.bin")
    accessor = Recorder()
    reader = _vetch.BinaryReader(path, WIDE, accessor)
    reader.read()
    del reader
    gc.collect()
    # The layout went with the reader: resolving fails cleanly, while the handles
    # resolved before still gather the blocks kept from the read.
    with pytest.raises(RuntimeError, match="^Accessor::resolve: layout not set$"):
        accessor.set_resolved_fields(["t"])
    assert accessor.gather_block_arrays_default(accessor.blocks[0]) == []
    # A new reader binds it again, and it serves that reader fully.
    _vetch.BinaryReader(path, WIDE, accessor).read()
    assert len(accessor.blocks) == 18


def test_blocks_kept_past_read_are_gathered_after_the_reader_is_gone(tmp_path: Path) -> None:
    path = event_file(tmp_path, WIDE, "wide.bin")
    accessor = Recorder()
    _vetch.BinaryReader(path, WIDE, accessor).read()
    gc.collect()
    kept = accessor.blocks[3]  # the second event's particle block
    assert_arrays_equal(accessor.gather_block_arrays(kept), expected_arrays(WIDE, event_columns(WIDE, 1)))
    interaction = accessor.blocks[1]
    assert [len(a) for _, a in accessor.gather_incoming_arrays(interaction)] == [1] * len(WIDE)
    assert [len(a) for _, a in accessor.gather_outgoing_arrays(interaction)] == [2] * len(WIDE)


def test_kept_block_against_fields_of_a_wider_layout_is_refused(two_layouts: tuple[str, str]) -> None:
    wide, narrow = two_layouts
    accessor = Recorder()
    _vetch.BinaryReader(narrow, ["pdg"], accessor).read()  # a list that reads 4-byte records
    kept = accessor.blocks[0]
    _vetch.BinaryReader(wide, WIDE, accessor)  # rebinds: "pdg" now lies at byte 16
    with pytest.raises(RuntimeError) as refused:
        accessor.gather_block_arrays_default(kept)
    assert str(refused.value) == (
        "gather: the block was decoded with another layout than the accessor's fields; gather it "
        "through an accessor whose fields come from a reader of the block's quantity list"
    )


def test_accessor_shared_by_readers_in_turn(two_layouts: tuple[str, str]) -> None:
    wide, narrow = two_layouts
    gathered: list[list[str]] = []

    class Gathering(Recorder):
        def on_particle_block(self, block: Any) -> None:
            gathered.append([name for name, _ in self.gather_block_arrays(block)])
            super().on_particle_block(block)

    accessor = Gathering()
    first = _vetch.BinaryReader(wide, WIDE, accessor)
    second = _vetch.BinaryReader(narrow, NARROW, accessor)
    first.read()  # re-binds to its own layout although `second` came later
    second.read()
    assert gathered == [WIDE] * 3 + [NARROW] * 2
    with pytest.raises(RuntimeError, match="^read_pod: failed$"):
        first.read()
    assert [c[0] for c in accessor.calls].count("p") == 5


def test_analysis_receiving_blocks_of_two_layouts(two_layouts: tuple[str, str]) -> None:
    wide, narrow = two_layouts
    wide_alone, narrow_alone = builtin_states(wide, WIDE), builtin_states(narrow, NARROW)
    # One pair of analyses in two dispatchers bound to different layouts.
    analyses = [_vetch.create_analysis("bulk"), _vetch.create_analysis("centrality")]
    for path, quantities in [(wide, WIDE), (narrow, NARROW), (wide, WIDE)]:
        dispatcher = _vetch.DispatchingAccessor()
        for analysis in analyses:
            dispatcher.register_analysis(analysis)
        _vetch.BinaryReader(path, quantities, dispatcher).read()
    for analysis, w, n in zip(
        analyses, map(comparable, wide_alone), map(comparable, narrow_alone), strict=True
    ):
        assert comparable(analysis.to_state_dict()) == summed(summed(w, n), w)


def test_block_forwarded_by_hand_under_a_wider_layout_is_refused(two_layouts: tuple[str, str]) -> None:
    wide, narrow = two_layouts
    keeper = Recorder()
    _vetch.BinaryReader(narrow, ["pdg", "charge"], keeper).read()
    dispatcher = _vetch.DispatchingAccessor()
    bulk = _vetch.create_analysis("bulk")
    dispatcher.register_analysis(bulk)
    reader = _vetch.BinaryReader(wide, WIDE, dispatcher)
    with pytest.raises(
        RuntimeError, match="^bulk: the block's records \\(8 bytes\\) do not hold the resolved fields$"
    ):
        dispatcher.on_particle_block(keeper.blocks[0])
    reader.read()  # still fine afterwards
    assert bulk.to_state_dict()["n_events"] == 4


def test_accessor_copy_handed_to_a_python_analysis_outlives_the_reader(tmp_path: Path) -> None:
    path = event_file(tmp_path, WIDE, "wide.bin")
    kept: list[tuple[Any, Any]] = []

    class Keeper(QuietAnalysis):
        def on_particle_block(self, block: Any, accessor: Any, opts: Any) -> None:
            kept.append((block, accessor))

    _vetch.register_python_analysis("misuse_keeper", Keeper)
    dispatcher = _vetch.DispatchingAccessor()
    dispatcher.register_analysis(_vetch.create_analysis("misuse_keeper"))
    _vetch.BinaryReader(path, WIDE, dispatcher).read()
    del dispatcher
    gc.collect()
    block, accessor = kept[2]
    assert dict(accessor.gather_block_arrays(block))["pdg"].tolist() == [211, -211, 2212, 2112, 321, 22]
    with pytest.raises(RuntimeError, match="^Accessor::resolve: layout not set$"):
        accessor.set_resolved_fields(["pdg"])


# --------------------------------------------------------------------------- re-entrant calls


def test_registering_analyses_while_forwarding(tmp_path: Path) -> None:
    path = event_file(tmp_path, WIDE, "wide.bin")
    dispatcher = _vetch.DispatchingAccessor()
    newcomers: list[Any] = []

    class Recruiter(QuietAnalysis):
        def on_particle_block(self, block: Any, accessor: Any, opts: Any) -> None:
            analysis = _vetch.create_analysis("centrality")
            newcomers.append(analysis)
            dispatcher.register_analysis(analysis)

        def on_interaction_block(self, *args: Any) -> None:
            for _ in range(50):  # grow the list well past its capacity mid-walk
                dispatcher.register_analysis(_vetch.create_analysis("bulk"))

    _vetch.register_python_analysis("misuse_recruiter", Recruiter)
    dispatcher.register_analysis(_vetch.create_analysis("misuse_recruiter"))
    _vetch.BinaryReader(path, WIDE, dispatcher).read()
    # A newcomer receives the blocks after the one during which it came.
    assert [a.to_state_dict()["n_events"] for a in newcomers] == [2, 1, 0]


def test_reading_again_from_inside_a_callback(tmp_path: Path) -> None:
    path = event_file(tmp_path, WIDE, "wide.bin")
    dispatcher = _vetch.DispatchingAccessor()
    outcomes: list[str] = []
    reader: Any = None

    class Reentrant(QuietAnalysis):
        def on_particle_block(self, block: Any, accessor: Any, opts: Any) -> None:
            try:
                reader.read()
                outcomes.append("read")
            except RuntimeError as exc:
                outcomes.append(str(exc))

    _vetch.register_python_analysis("misuse_reentrant", Reentrant)
    dispatcher.register_analysis(_vetch.create_analysis("misuse_reentrant"))
    centrality = _vetch.create_analysis("centrality")
    dispatcher.register_analysis(centrality)  # after the re-entrant one: sees a reused block
    reader = _vetch.BinaryReader(path, WIDE, dispatcher)
    reader.read()
    # The nested read would overwrite the block still being delivered: it is
    # refused, and the outer read goes on undisturbed.
    assert outcomes == ["BinaryReader::read: this reader is already reading"] * 3
    plain = _vetch.create_analysis("centrality")
    read_into(path, WIDE, plain)
    assert centrality.to_state_dict()["n_events"] == plain.to_state_dict()["n_events"] == 3
    assert centrality.to_state_dict()["n_charged_total"] == plain.to_state_dict()["n_charged_total"]


def test_reading_from_another_thread_while_one_reads(tmp_path: Path) -> None:
    # The first read waits inside a callback (interpreter lock released) while a
    # second thread asks the same reader to read.
    path = event_file(tmp_path, WIDE, "wide.bin")
    inside, release = threading.Event(), threading.Event()
    outcomes: list[str] = []

    class Waiting(QuietAnalysis):
        def on_particle_block(self, *args: Any) -> None:
            if not inside.is_set():
                inside.set()
                assert release.wait(timeout=30)

    _vetch.register_python_analysis("misuse_waiting", Waiting)
    dispatcher = _vetch.DispatchingAccessor()
    dispatcher.register_analysis(_vetch.create_analysis("misuse_waiting"))
    centrality = _vetch.create_analysis("centrality")
    dispatcher.register_analysis(centrality)
    reader = _vetch.BinaryReader(path, WIDE, dispatcher)
    first = threading.Thread(target=reader.read)
    first.start()
    try:
        assert inside.wait(timeout=30)
        try:
            reader.read()
            outcomes.append("read")
        except RuntimeError as exc:
            outcomes.append(str(exc))
    finally:
        release.set()
        first.join(timeout=30)
    assert outcomes == ["BinaryReader::read: this reader is already reading"]
    assert centrality.to_state_dict()["n_events"] == 3


# --------------------------------------------------------------------------- exceptions


class Boom(Exception):
    pass


def python_analysis(failing: str, error: type[BaseException] = Boom) -> type:
    class Failing:
        def __init__(self) -> None:
            if failing == "factory":
                raise error("factory")
            self.blocks = 0

        def _maybe_fail(self, name: str) -> None:
            if name == failing:
                raise error(name)

        def on_particle_block(self, *args: Any) -> None:
            self._maybe_fail("on_particle_block")
            self.blocks += 1

        def on_interaction_block(self, *args: Any) -> None:
            self._maybe_fail("on_interaction_block")

        def on_end_block(self, *args: Any) -> None:
            self._maybe_fail("on_end_block")

        def finalize(self, results: Any) -> None:
            self._maybe_fail("finalize")

        def save_results(self, path: str, results: Any) -> None:
            self._maybe_fail("save_results")

        def to_state_dict(self) -> Any:
            self._maybe_fail("to_state_dict")
            return {"blocks": self.blocks}

    return Failing


BLOCK_CALLBACKS = ["on_particle_block", "on_interaction_block", "on_end_block"]


@pytest.mark.parametrize("error", [Boom, KeyboardInterrupt, MemoryError, SystemExit])
@pytest.mark.parametrize("failing", BLOCK_CALLBACKS)
def test_exception_from_a_python_analysis_block_callback(
    tmp_path: Path, failing: str, error: type[BaseException]
) -> None:
    path = event_file(tmp_path, WIDE, "wide.bin")
    _vetch.register_python_analysis("misuse_failing", python_analysis(failing, error))
    dispatcher = _vetch.DispatchingAccessor()
    before, after = _vetch.create_analysis("centrality"), _vetch.create_analysis("centrality")
    for analysis in (before, _vetch.create_analysis("misuse_failing"), after):
        dispatcher.register_analysis(analysis)
    with pytest.raises(error, match=f"^{failing}$"):
        _vetch.BinaryReader(path, WIDE, dispatcher).read()
    # The analysis before the failing one saw the first particle block, the one
    # after it saw it too unless the particle callback itself failed.
    assert before.to_state_dict()["n_events"] == 1
    assert after.to_state_dict()["n_events"] == (0 if failing == "on_particle_block" else 1)
    # Nothing is left broken: the same dispatcher serves a fresh reader.
    _vetch.register_python_analysis("misuse_failing", python_analysis("none"))
    dispatcher = _vetch.DispatchingAccessor()
    dispatcher.register_analysis(before)
    _vetch.BinaryReader(path, WIDE, dispatcher).read()
    assert before.to_state_dict()["n_events"] == 4


@pytest.mark.parametrize("failing", ["finalize", "save_results", "to_state_dict", "factory"])
def test_exception_from_a_python_analysis_method(failing: str, tmp_path: Path) -> None:
    _vetch.register_python_analysis("misuse_failing", python_analysis(failing))
    with pytest.raises(Boom, match=f"^{failing}$"):
        analysis = _vetch.create_analysis("misuse_failing")
        analysis.finalize({"g": {}})
        analysis.save({"g": {}}, str(tmp_path))
        analysis.to_state_dict()
    assert "misuse_failing" in _vetch.list_analyses()


@pytest.mark.parametrize("failing", BLOCK_CALLBACKS)
def test_exception_from_a_python_accessor_gathering_a_foreign_block(tmp_path: Path, failing: str) -> None:
    """A callback that fails inside the module (not in Python code) ends the read
    with the module's error, and the reader can be dropped cleanly."""
    path = event_file(tmp_path, WIDE, "wide.bin")

    class Misgathering(_vetch.Accessor):
        def on_particle_block(self, block: Any) -> None:
            if failing == "on_particle_block":
                self.gather_outgoing_arrays(block)

        def on_interaction_block(self, block: Any) -> None:
            if failing == "on_interaction_block":
                self.gather_block_arrays(block)

        def on_end_block(self, block: Any) -> None:
            if failing == "on_end_block":
                self.gather_block_arrays(None)

    reader = _vetch.BinaryReader(path, WIDE, Misgathering())
    with pytest.raises((TypeError, RuntimeError)):
        reader.read()
    del reader
    gc.collect()


# --------------------------------------------------------------------------- the registry


def test_clearing_the_registry_while_analyses_live(tmp_path: Path) -> None:
    path = event_file(tmp_path, WIDE, "wide.bin")
    run_python(
        """
        import gc, sys
        import _vetch

        class Counter:
            def __init__(self): self.n = 0
            def on_particle_block(self, b, a, opts): self.n += 1; opts["seen"] = opts.get("seen", 0) + 1
            def on_interaction_block(self, *args): pass
            def on_end_block(self, *args): pass
            def to_state_dict(self): return {"n": self.n}

        opts = {}
        _vetch.register_python_analysis("counter", Counter, opts)
        analyses = [_vetch.create_analysis(n) for n in ("counter", "bulk", "centrality")]
        _vetch._clear_registry()
        del Counter
        gc.collect()
        assert _vetch.list_analyses() == []
        try:
            _vetch.create_analysis("bulk")
        except RuntimeError as exc:
            assert str(exc) == "No such analysis: bulk", exc
        else:
            raise AssertionError("bulk still registered")
        dispatcher = _vetch.DispatchingAccessor()
        for analysis in analyses:
            dispatcher.register_analysis(analysis)
        _vetch.BinaryReader(sys.argv[1], sys.argv[2].split(","), dispatcher).read()
        assert analyses[0].to_state_dict() == {"n": 3} and opts == {"seen": 3}
        assert analyses[1].to_state_dict()["n_events"] == 3
        assert analyses[2].to_state_dict()["n_events"] == 3

        # A factory that clears the registry (itself included) while it runs.
        def clearing_factory():
            _vetch._clear_registry()
            gc.collect()
            return Counter2()

        class Counter2:
            def to_state_dict(self): return {"made": True}

        _vetch.register_python_analysis("clearing", clearing_factory)
        assert _vetch.create_analysis("clearing").to_state_dict() == {"made": True}
        assert _vetch.list_analyses() == []
        # Analyses and a dispatcher still alive at exit: the interpreter shuts down cleanly.
        keep = analyses
        print("ok")
        """,
        path,
        ",".join(WIDE),
    )
