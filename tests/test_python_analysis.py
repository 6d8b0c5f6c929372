"""Analyses written in Python: arguments, state dicts, finalize, save, references."""

from __future__ import annotations

import collections
import gc
import os
import sys
import types
import uuid
from pathlib import Path
from typing import Any

import numpy as np
import pytest
from conftest import (
    assert_arrays_equal,
    expected_arrays,
    fblock,
    iblock,
    particles,
    pblock,
    read_into,
    run_python,
    write_file,
)

import _vetch

Q = ["p0", "px", "py", "pz", "pdg", "ncoll", "charge"]


def register(factory: Any, *opts: dict[str, Any]) -> str:
    name = f"py-{uuid.uuid4().hex[:8]}"
    _vetch.register_python_analysis(name, factory, *opts)
    return name


def read_with(path: str, *analyses: _vetch.Analysis) -> None:
    read_into(path, Q, *analyses)


class Capturing:
    """Keeps every argument it is given."""

    def __init__(self) -> None:
        self.calls: list[tuple[str, Any, Any, Any]] = []

    def on_particle_block(self, block: Any, accessor: Any, opts: Any) -> None:
        self.calls.append(("p", block, accessor, opts))

    def on_interaction_block(self, block: Any, accessor: Any, opts: Any) -> None:
        self.calls.append(("i", block, accessor, opts))

    def on_end_block(self, block: Any, accessor: Any, opts: Any) -> None:
        self.calls.append(("f", block, accessor, opts))

    def to_state_dict(self) -> dict[str, Any]:
        return {"calls": len(self.calls)}


def test_end_to_end_beside_a_builtin(tmp_path: Path) -> None:
    first, second = particles(Q, 3), particles(Q, 2, start=3)
    incoming = particles(Q, 1, start=9)
    path = write_file(
        tmp_path, Q, pblock(1, first), iblock(incoming, None, n_out=-1), fblock(1, 2.5), pblock(2, second)
    )
    objects: list[Capturing] = []
    opts = {"cut": 0.5}

    def factory() -> Capturing:
        objects.append(Capturing())
        return objects[-1]

    analysis = _vetch.create_analysis(register(factory, opts))
    centrality = _vetch.create_analysis("centrality")
    read_with(path, centrality, analysis)
    (obj,) = objects
    assert [kind for kind, *_ in obj.calls] == ["p", "i", "f", "p"]
    for kind, block, accessor, given_opts in obj.calls:
        assert (
            type(block)
            is {"p": _vetch.ParticleBlock, "i": _vetch.InteractionBlock, "f": _vetch.EndBlock}[kind]
        )
        assert type(accessor) is _vetch.Accessor
        assert given_opts is opts
    # Blocks and accessors are the analysis's own: kept, they still gather later.
    p1, interaction, end, p2 = (call[1] for call in obj.calls)
    accessor = obj.calls[0][2]
    assert_arrays_equal(accessor.gather_block_arrays(p1), expected_arrays(Q, first))
    assert_arrays_equal(obj.calls[3][2].gather_block_arrays(p2), expected_arrays(Q, second))
    assert_arrays_equal(accessor.gather_incoming_arrays(interaction), expected_arrays(Q, incoming))
    assert (interaction.n_in, interaction.n_out, end.impact_parameter) == (1, -1, 2.5)
    assert len({id(call[2]) for call in obj.calls}) == 4  # a new accessor copy per call
    assert analysis.to_state_dict() == {"calls": 4}
    assert centrality.to_state_dict()["n_events"] == 2


def test_accessor_copy_is_independent_of_the_dispatching_accessor(tmp_path: Path) -> None:
    seen: list[Any] = []

    class Narrowing(Capturing):
        def on_particle_block(self, block: Any, accessor: Any, opts: Any) -> None:
            seen.append([name for name, _ in accessor.gather_block_arrays(block)])
            accessor.set_resolved_fields(["pdg"])  # changes this copy only

    path = write_file(tmp_path, Q, pblock(1, particles(Q, 1)), pblock(2, particles(Q, 1)))
    read_with(path, _vetch.create_analysis(register(Narrowing)))
    assert seen == [Q, Q]


def test_default_opts_is_one_shared_dict(tmp_path: Path) -> None:
    objects: list[Capturing] = []

    def factory() -> Capturing:
        objects.append(Capturing())
        return objects[-1]

    first, second = register(factory), register(factory)
    path = write_file(tmp_path, Q, fblock(1))
    read_with(
        path, _vetch.create_analysis(first), _vetch.create_analysis(second), _vetch.create_analysis(first)
    )
    opts = [obj.calls[0][3] for obj in objects]
    assert type(opts[0]) is dict
    assert opts[0] is opts[1] is opts[2]


def test_analyses_of_one_registration_share_opts(tmp_path: Path) -> None:
    class Counting(Capturing):
        def on_end_block(self, block: Any, accessor: Any, opts: Any) -> None:
            opts["ends"] = opts.get("ends", 0) + 1
            self.calls.append(("f", block, accessor, dict(opts)))

    opts: dict[str, Any] = {}
    name = register(Counting, opts)
    a, b = _vetch.create_analysis(name), _vetch.create_analysis(name)
    read_with(write_file(tmp_path, Q, fblock(1), fblock(2)), a, b)
    assert opts == {"ends": 4}


@pytest.mark.parametrize(
    ("missing", "delivered"),
    [("on_particle_block", []), ("on_interaction_block", ["p"]), ("on_end_block", ["p", "i"])],
)
def test_missing_block_method(tmp_path: Path, missing: str, delivered: list[str]) -> None:
    objects: list[Capturing] = []
    lacking = type(
        "Lacking",
        (),
        {k: v for k, v in vars(Capturing).items() if k not in (missing, "__dict__", "__weakref__")},
    )

    def factory() -> Capturing:
        objects.append(lacking())
        return objects[-1]

    path = write_file(tmp_path, Q, pblock(1), iblock(), fblock(1))
    with pytest.raises(AttributeError, match=missing):
        read_with(path, _vetch.create_analysis(register(factory)))
    assert [kind for kind, *_ in objects[0].calls] == delivered


class Boom(Exception):
    pass


def test_exception_from_a_block_method_ends_read(tmp_path: Path) -> None:
    raised: list[BaseException] = []

    class Failing(Capturing):
        def on_end_block(self, block: Any, accessor: Any, opts: Any) -> None:
            raised.append(Boom())
            raise raised[-1]

    with pytest.raises(Boom) as excinfo:
        read_with(write_file(tmp_path, Q, fblock(1), fblock(2)), _vetch.create_analysis(register(Failing)))
    assert excinfo.value is raised[0] and len(raised) == 1


# --- to_state_dict -----------------------------------------------------------------------------


class Mapping(collections.abc.Mapping):  # type: ignore[type-arg]
    def __getitem__(self, key: str) -> int:
        return {"m": 1}[key]

    def __iter__(self) -> Any:
        return iter(["m"])

    def __len__(self) -> int:
        return 1


class DictSubclass(dict):  # type: ignore[type-arg]
    pass


@pytest.mark.parametrize(
    ("state", "expected"),
    [
        ({"a": 1}, {"a": 1}),
        ([("a", 1), ("b", [2])], {"a": 1, "b": [2]}),
        ((("x", None),), {"x": None}),
        ([], {}),
        (types.MappingProxyType({"k": "v"}), {"k": "v"}),
        (Mapping(), {"m": 1}),
        (DictSubclass(s=1), {"s": 1}),
    ],
)
def test_state_dict_conversions(state: Any, expected: dict[str, Any]) -> None:
    analysis = _vetch.create_analysis(register(lambda: types.SimpleNamespace(to_state_dict=lambda: state)))
    got = analysis.to_state_dict()
    assert got == expected
    assert isinstance(got, dict)
    if isinstance(state, dict):
        assert got is state  # a dict is the state dict itself, not a copy


@pytest.mark.parametrize(
    ("state", "error"),
    [
        (None, TypeError),
        (42, TypeError),
        ([1, 2], TypeError),
        ([("a", 1, 2)], ValueError),
        ("ab", ValueError),
    ],
)
def test_state_dict_that_is_no_mapping(state: Any, error: type[Exception]) -> None:
    analysis = _vetch.create_analysis(register(lambda: types.SimpleNamespace(to_state_dict=lambda: state)))
    with pytest.raises(error):
        analysis.to_state_dict()


class Broken:
    @property
    def to_state_dict(self) -> Any:
        raise KeyError("lookup fails")


@pytest.mark.parametrize("obj", [object(), types.SimpleNamespace(), Broken(), None])
def test_missing_to_state_dict(obj: Any) -> None:
    analysis = _vetch.create_analysis(register(lambda: obj))
    with pytest.raises(RuntimeError) as excinfo:
        analysis.to_state_dict()
    assert str(excinfo.value) == "PythonAnalysis: missing to_state_dict()"


def test_exception_from_to_state_dict_passes_through() -> None:
    error = Boom("state")

    def fail() -> None:
        raise error

    analysis = _vetch.create_analysis(register(lambda: types.SimpleNamespace(to_state_dict=fail)))
    with pytest.raises(Boom) as excinfo:
        analysis.to_state_dict()
    assert excinfo.value is error


# --- finalize and save -------------------------------------------------------------------------


def test_finalize_works_on_the_given_dict() -> None:
    received: list[Any] = []

    class Finalizing:
        def finalize(self, results: dict[str, Any]) -> dict[str, Any]:
            received.append(results)
            results["g"]["done"] = True
            return {"something": "else"}  # ignored

    results: dict[str, Any] = {"g": {}}
    analysis = _vetch.create_analysis(register(Finalizing))
    assert analysis.finalize(results) is results
    assert received == [results] and received[0] is results
    assert results == {"g": {"done": True}}


@pytest.mark.parametrize("obj", [types.SimpleNamespace(), Broken()])
def test_finalize_without_a_method_returns_the_dict(obj: Any) -> None:
    results = {"g": {"a": 1}}
    assert _vetch.create_analysis(register(lambda: obj)).finalize(results) is results
    assert results == {"g": {"a": 1}}


@pytest.mark.parametrize(
    ("output_dir", "path"),
    [
        ("out", "out/results.pkl"),
        ("out/", "out//results.pkl"),
        ("", "/results.pkl"),
        ("ä b", "ä b/results.pkl"),
    ],
)
def test_save_hands_the_results_path(output_dir: str, path: str) -> None:
    received: list[Any] = []

    class Saving:
        def save_results(self, target: str, results: dict[str, Any]) -> str:
            received.append((target, results))
            return "ignored"

    results: dict[str, Any] = {"g": {}}
    analysis = _vetch.create_analysis(register(Saving))
    assert analysis.save(results, output_dir) is None
    ((target, given),) = received
    assert type(target) is str and target == path
    assert given is results


def test_save_without_a_method_does_nothing(tmp_path: Path) -> None:
    analysis = _vetch.create_analysis(register(types.SimpleNamespace))
    assert analysis.save({}, str(tmp_path)) is None
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    ("method", "args"),
    [
        ("finalize", ([],)),
        ("finalize", (None,)),
        ("save", ([], "out")),
        ("save", ({}, 3)),
        ("save", ({}, None)),
    ],
)
def test_wrong_argument_types_never_reach_the_object(method: str, args: tuple[Any, ...]) -> None:
    calls: list[Any] = []
    analysis = _vetch.create_analysis(
        register(
            lambda: types.SimpleNamespace(finalize=calls.append, save_results=lambda *a: calls.append(a))
        )
    )
    with pytest.raises(TypeError):
        getattr(analysis, method)(*args)
    assert calls == []


def test_dict_subclass_results_are_accepted() -> None:
    results = collections.OrderedDict(g={})
    analysis = _vetch.create_analysis(
        register(lambda: types.SimpleNamespace(finalize=lambda r: r.update(x=1)))
    )
    assert analysis.finalize(results) is results
    assert results == {"g": {}, "x": 1}


def test_merge_keys_take_any_mapping_of_str() -> None:
    a = _vetch.create_analysis(register(Capturing))
    assert a.set_merge_keys_dict({"b": "2", "a": "1"}) is None
    assert a.set_merge_keys_dict(collections.OrderedDict(c="3")) is None
    assert a.set_merge_keys_dict(types.MappingProxyType({})) is None
    for bad in ({"a": 1}, {1: "a"}, [("a", "1")]):
        with pytest.raises(TypeError):
            a.set_merge_keys_dict(bad)


# --- references and process exit ----------------------------------------------------------------


def rss_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


def test_creations_reads_and_destructions_leak_nothing(tmp_path: Path) -> None:
    path = write_file(
        tmp_path, Q, pblock(1, particles(Q, 200)), iblock(particles(Q, 2), particles(Q, 3)), fblock(1)
    )

    class Small:
        def __init__(self) -> None:
            self.n = 0

        def on_particle_block(self, block: Any, accessor: Any, opts: Any) -> None:
            self.n += len(accessor.gather_block_arrays(block)[0][1])

        def on_interaction_block(self, block: Any, accessor: Any, opts: Any) -> None:
            self.n += 1

        def on_end_block(self, block: Any, accessor: Any, opts: Any) -> None:
            self.n += 1

        def to_state_dict(self) -> dict[str, Any]:
            return {"n": self.n}

    def factory() -> Small:
        return Small()

    opts: dict[str, Any] = {"x": np.zeros(3)}
    name = register(factory, opts)

    def cycle() -> None:
        analysis = _vetch.create_analysis(name)
        read_with(path, analysis)
        assert analysis.to_state_dict() == {"n": 202}
        analysis.finalize({"g": {name: {}}})
        analysis.save({}, "out")

    def run(n: int) -> int:
        for _ in range(n):
            cycle()
        gc.collect()
        return rss_bytes()

    run(300)  # warm up allocator pools and caches
    refs = (sys.getrefcount(factory), sys.getrefcount(opts))
    middle = run(1500)
    end = run(1500)
    assert (sys.getrefcount(factory), sys.getrefcount(opts)) == refs
    # ASan's quarantine holds freed memory back, so RSS says nothing under it.
    if not os.environ.get("VETCH_SANITIZED"):
        # Keeping one copy of the 200-particle block per cycle would add 13 MB here.
        assert end - middle < 4_000_000


def test_script_registering_python_analyses_exits_cleanly(tmp_path: Path) -> None:
    path = write_file(tmp_path, Q, pblock(1, particles(Q, 2)), fblock(1))
    result = run_python(
        f"""
        import _vetch

        class Counter:
            def __init__(self):
                self.n = 0
            def on_particle_block(self, block, accessor, opts):
                self.n += 1
            def on_interaction_block(self, block, accessor, opts):
                pass
            def on_end_block(self, block, accessor, opts):
                opts.setdefault("ends", []).append(block.event_number)
            def to_state_dict(self):
                return {{"n": self.n}}

        options = {{"big": list(range(1000))}}
        _vetch.register_python_analysis("counter", Counter, options)
        _vetch.register_python_analysis("default_opts", lambda: Counter())
        accessor = _vetch.DispatchingAccessor()
        kept = [_vetch.create_analysis("counter"), _vetch.create_analysis("default_opts")]
        for analysis in kept:
            accessor.register_analysis(analysis)
        reader = _vetch.BinaryReader({path!r}, {Q!r}, accessor)
        reader.read()
        print(kept[0].to_state_dict()["n"], options["ends"])
        # Everything stays alive until the interpreter shuts down.
        """
    )
    assert result.returncode == 0
    assert result.stdout.strip() == "1 [1]"
    assert result.stderr == ""
