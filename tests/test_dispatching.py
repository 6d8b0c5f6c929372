"""DispatchingAccessor: every block to every analysis, in registration order."""

from __future__ import annotations

import gc
import uuid
import weakref
from pathlib import Path
from typing import Any

import pytest
from conftest import Recorder, fblock, iblock, particles, pblock, write_file

import _vetch

Q = ["p0", "px", "py", "pz", "pdg", "ncoll", "charge"]


class Logging:
    """A Python analysis that logs (label, kind, event number) of every block."""

    def __init__(self, label: str, log: list[tuple[str, str, int]]) -> None:
        self.label, self.log = label, log

    def on_particle_block(self, block: Any, accessor: Any, opts: dict[str, Any]) -> None:
        self.log.append((self.label, "p", block.event_number))

    def on_interaction_block(self, block: Any, accessor: Any, opts: dict[str, Any]) -> None:
        self.log.append((self.label, "i", block.n_in))

    def on_end_block(self, block: Any, accessor: Any, opts: dict[str, Any]) -> None:
        self.log.append((self.label, "f", block.event_number))

    def to_state_dict(self) -> dict[str, Any]:
        return {"blocks": sum(1 for entry in self.log if entry[0] == self.label)}


def python_analysis(factory: Any, opts: dict[str, Any] | None = None) -> _vetch.Analysis:
    name = f"test-{uuid.uuid4().hex[:8]}"
    if opts is None:
        _vetch.register_python_analysis(name, factory)
    else:
        _vetch.register_python_analysis(name, factory, opts)
    return _vetch.create_analysis(name)


def logging_analysis(label: str, log: list[Any]) -> _vetch.Analysis:
    return python_analysis(lambda: Logging(label, log))


def dispatch(path: str, *analyses: _vetch.Analysis) -> _vetch.DispatchingAccessor:
    accessor = _vetch.DispatchingAccessor()
    for analysis in analyses:
        accessor.register_analysis(analysis)
    _vetch.BinaryReader(path, Q, accessor).read()
    return accessor


@pytest.fixture
def path(tmp_path: Path) -> str:
    return write_file(
        tmp_path, Q, pblock(1, particles(Q, 3)), fblock(1), iblock(particles(Q, 1), None), pblock(2)
    )


def test_no_analyses(path: str) -> None:
    accessor = _vetch.DispatchingAccessor()
    reader = _vetch.BinaryReader(path, Q, accessor)
    assert reader.read() is None
    with pytest.raises(RuntimeError, match="^read_pod: failed$"):
        reader.read()  # the whole file was walked


def test_each_block_goes_to_every_analysis_in_order(path: str) -> None:
    log: list[Any] = []
    centrality = _vetch.create_analysis("centrality")
    dispatch(path, logging_analysis("A", log), centrality, logging_analysis("B", log))
    assert log == [
        ("A", "p", 1), ("B", "p", 1),
        ("A", "f", 1), ("B", "f", 1),
        ("A", "i", 1), ("B", "i", 1),
        ("A", "p", 2), ("B", "p", 2),
    ]  # fmt: skip
    assert centrality.to_state_dict()["n_events"] == 2


def test_analysis_registered_twice_counts_twice(path: str) -> None:
    log: list[Any] = []
    once, twice = _vetch.create_analysis("centrality"), _vetch.create_analysis("centrality")
    logger = logging_analysis("L", log)
    dispatch(path, once, twice, logger, twice, logger)
    assert twice.to_state_dict()["n_events"] == 2 * once.to_state_dict()["n_events"] == 4
    assert twice.to_state_dict()["n_charged_total"] == 2 * once.to_state_dict()["n_charged_total"]
    assert [kind for _, kind, _ in log] == ["p", "p", "f", "f", "i", "i", "p", "p"]


class Refused(Exception):
    pass


def test_exception_stops_the_block_at_the_failing_analysis(path: str) -> None:
    log: list[Any] = []
    raised: list[BaseException] = []

    class FailsOnSecondParticleBlock(Logging):
        def on_particle_block(self, block: Any, accessor: Any, opts: dict[str, Any]) -> None:
            super().on_particle_block(block, accessor, opts)
            if block.event_number == 2:
                raised.append(Refused(block.event_number))
                raise raised[-1]

    centrality = _vetch.create_analysis("centrality")
    a, c = logging_analysis("A", log), logging_analysis("C", log)
    b = python_analysis(lambda: FailsOnSecondParticleBlock("B", log))
    with pytest.raises(Refused) as excinfo:
        dispatch(path, a, b, centrality, c)
    assert excinfo.value is raised[0]
    assert log == [
        ("A", "p", 1), ("B", "p", 1), ("C", "p", 1),
        ("A", "f", 1), ("B", "f", 1), ("C", "f", 1),
        ("A", "i", 1), ("B", "i", 1), ("C", "i", 1),
        ("A", "p", 2), ("B", "p", 2),
    ]  # fmt: skip
    assert centrality.to_state_dict()["n_events"] == 1
    assert a.to_state_dict() == {"blocks": 4}


def test_register_none_is_refused(path: str) -> None:
    accessor = _vetch.DispatchingAccessor()
    with pytest.raises(TypeError):
        accessor.register_analysis(None)
    log: list[Any] = []
    accessor.register_analysis(logging_analysis("A", log))
    _vetch.BinaryReader(path, Q, accessor).read()
    assert len(log) == 4


@pytest.mark.parametrize("position", ["first", "last"])
def test_analysis_registered_while_forwarding_starts_with_the_next_block(path: str, position: str) -> None:
    log: list[Any] = []
    accessor = _vetch.DispatchingAccessor()
    newcomer = logging_analysis("N", log)

    class Registrar(Logging):
        def on_particle_block(self, block: Any, accessor_copy: Any, opts: dict[str, Any]) -> None:
            super().on_particle_block(block, accessor_copy, opts)
            if block.event_number == 1:
                accessor.register_analysis(newcomer)

    registrar, other = python_analysis(lambda: Registrar("R", log)), logging_analysis("O", log)
    for analysis in (registrar, other) if position == "first" else (other, registrar):
        accessor.register_analysis(analysis)
    _vetch.BinaryReader(path, Q, accessor).read()
    assert [label for label, _, _ in log if label == "N"] == ["N", "N", "N"]
    assert [entry for entry in log if entry[0] == "N"] == [("N", "f", 1), ("N", "i", 1), ("N", "p", 2)]
    assert sum(1 for label, _, _ in log if label == "O") == 4


def test_python_subclass_overrides_are_not_called_by_the_reader(path: str) -> None:
    log: list[Any] = []
    own: list[Any] = []

    class Sub(_vetch.DispatchingAccessor):
        def on_particle_block(self, block: Any) -> None:
            own.append(block)

    accessor = Sub()
    accessor.register_analysis(logging_analysis("A", log))
    _vetch.BinaryReader(path, Q, accessor).read()
    assert own == []
    assert len(log) == 4


def test_forwarding_called_from_python(path: str) -> None:
    donor = Recorder()
    reader = _vetch.BinaryReader(path, Q, donor)
    reader.read()
    log: list[Any] = []
    accessor = _vetch.DispatchingAccessor()
    accessor.register_analysis(logging_analysis("A", log))
    p, f, i, _ = donor.blocks
    accessor.on_end_block(f)
    accessor.on_interaction_block(i)
    accessor.on_particle_block(p)
    assert log == [("A", "f", 1), ("A", "i", 1), ("A", "p", 1)]
    # Before any reader bound a layout, a built-in analysis cannot resolve its fields.
    accessor.register_analysis(_vetch.create_analysis("centrality"))
    with pytest.raises(RuntimeError, match=r"^Accessor::resolve: layout not set$"):
        accessor.on_particle_block(p)


def test_analyses_see_the_readers_field_handles(tmp_path: Path) -> None:
    columns = particles(Q, 4)
    seen: list[Any] = []

    class Gathering(Logging):
        def on_particle_block(self, block: Any, accessor: Any, opts: dict[str, Any]) -> None:
            seen.append(accessor.gather_block_arrays(block))
            accessor.set_resolved_fields(["p0"])
            seen.append(accessor.gather_block_arrays(block))

    dispatch(write_file(tmp_path, Q, pblock(0, columns)), python_analysis(lambda: Gathering("G", [])))
    full, p0_only = seen
    assert [name for name, _ in full] == Q
    assert p0_only[0][0] == "p0"
    assert p0_only[0][1].tolist() == columns["p0"].tolist()


def test_dispatching_accessor_keeps_its_analyses_alive(path: str) -> None:
    made: list[Any] = []

    def factory() -> Logging:
        made.append(Logging("K", []))
        return made[-1]

    accessor = _vetch.DispatchingAccessor()
    accessor.register_analysis(python_analysis(factory))  # the wrapper is dropped at once
    ref = weakref.ref(made.pop())
    gc.collect()
    assert ref() is not None
    _vetch.BinaryReader(path, Q, accessor).read()
    assert len(ref().log) == 4  # type: ignore[union-attr]
    del accessor
    gc.collect()
    assert ref() is None
