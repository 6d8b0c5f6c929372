"""Python subclasses of Accessor: which overrides the reader finds and how it calls them."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import pytest
from conftest import fblock, iblock, particles, pblock, write_file

import _vetch

Q = ["px", "pdg"]
KINDS = {"p": "on_particle_block", "i": "on_interaction_block", "f": "on_end_block"}
BLOCK_TYPES = {"p": _vetch.ParticleBlock, "i": _vetch.InteractionBlock, "f": _vetch.EndBlock}


@pytest.fixture
def path(tmp_path: Path) -> str:
    return write_file(
        tmp_path,
        Q,
        pblock(1, particles(Q, 2)),
        iblock(particles(Q, 1), None),
        fblock(1),
        pblock(2),
        fblock(2),
    )


def subclass_with(kinds: str, log: list[tuple[str, Any]]) -> type:
    def method(kind: str) -> Any:
        def on_block(self: Any, block: Any) -> None:
            log.append((kind, block))

        return on_block

    return type("Partial", (_vetch.Accessor,), {KINDS[k]: method(k) for k in kinds})


@pytest.mark.parametrize("kinds", ["p", "i", "f", "pf", "pif", ""])
def test_only_defined_callbacks_are_called(path: str, kinds: str) -> None:
    log: list[tuple[str, Any]] = []
    _vetch.BinaryReader(path, Q, subclass_with(kinds, log)()).read()
    file_order = ["p", "i", "f", "p", "f"]
    assert [kind for kind, _ in log] == [k for k in file_order if k in kinds]
    assert all(type(block) is BLOCK_TYPES[kind] for kind, block in log)
    assert len({id(block) for _, block in log}) == len(log)  # a new copy per call


def test_overrides_are_inherited(path: str) -> None:
    log: list[tuple[str, Any]] = []
    child = type("Child", (subclass_with("f", log),), {})
    grandchild = type(
        "Grandchild", (child,), {"on_particle_block": lambda self, block: log.append(("P", block))}
    )
    _vetch.BinaryReader(path, Q, grandchild()).read()
    assert [kind for kind, _ in log] == ["P", "f", "P", "f"]


def test_base_call_from_an_override_does_not_recurse(path: str) -> None:
    calls: list[int] = []

    class Chaining(_vetch.Accessor):
        def on_particle_block(self, block: Any) -> None:
            calls.append(block.event_number)
            assert super().on_particle_block(block) is None
            assert _vetch.Accessor.on_particle_block(self, block) is None

        def on_end_block(self, block: Any) -> None:
            super().on_end_block(block)
            calls.append(-block.event_number)

    _vetch.BinaryReader(path, Q, Chaining()).read()
    assert calls == [1, -1, 2, -2]


def test_on_header_is_never_called(path: str) -> None:
    calls: list[str] = []

    class WithHeader(_vetch.Accessor):
        def on_header(self, *args: Any) -> None:
            calls.append("header")

        def on_end_block(self, block: Any) -> None:
            calls.append("f")

    _vetch.BinaryReader(path, Q, WithHeader()).read()
    assert calls == ["f", "f"]


@pytest.mark.parametrize(("value", "type_name"), [(5, "int"), ("text", "str"), (None, "NoneType")])
def test_non_callable_attribute_is_a_type_error(path: str, value: Any, type_name: str) -> None:
    cls = type("Broken", (_vetch.Accessor,), {"on_interaction_block": value})
    reader = _vetch.BinaryReader(path, Q, cls())
    with pytest.raises(TypeError) as excinfo:
        reader.read()
    assert str(excinfo.value) == f"Object of type '{type_name}' is not an instance of 'function'"


def test_override_with_a_wrong_signature(path: str) -> None:
    class NoArgument(_vetch.Accessor):
        def on_end_block(self) -> None:
            pass

    with pytest.raises(TypeError, match="on_end_block"):
        _vetch.BinaryReader(path, Q, NoArgument()).read()


def test_init_must_call_the_base_init() -> None:
    class Forgetful(_vetch.Accessor):
        def __init__(self) -> None:
            self.ready = True

    with pytest.raises(TypeError) as excinfo:
        Forgetful()
    # The binding layer names the bound class whose __init__ was skipped.
    assert str(excinfo.value) == "_vetch.Accessor.__init__() must be called when overriding __init__"


def test_instance_state_is_plain_python_state(path: str) -> None:
    class Counting(_vetch.Accessor):
        def __init__(self, start: int) -> None:
            _vetch.Accessor.__init__(self)
            self.count = start

        def on_particle_block(self, block: Any) -> None:
            self.count += 1
            self.last = self.gather_block_arrays(block)

    accessor = Counting(10)
    _vetch.BinaryReader(path, Q, accessor).read()
    assert accessor.count == 12
    assert [(name, len(a)) for name, a in accessor.last] == [("px", 0), ("pdg", 0)]
