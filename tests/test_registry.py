"""The process-wide analysis registry.

Clearing the registry or replacing a built-in cannot be undone within a process,
so those tests run in a fresh interpreter.
"""

from __future__ import annotations

import uuid
from pathlib import Path
from typing import Any

import pytest
from conftest import particles, pblock, run_python, write_file

import _vetch

CENTRALITY_Q = ["px", "py", "pz", "pdg", "ncoll", "charge"]


def unique(prefix: str) -> str:
    return f"{prefix}-{uuid.uuid4().hex[:8]}"


class State:
    def __init__(self, value: Any = 0) -> None:
        self.value = value

    def to_state_dict(self) -> dict[str, Any]:
        return {"value": self.value}


def test_builtins_after_import() -> None:
    result = run_python(
        """
        import _vetch
        names = _vetch.list_analyses()
        assert type(names) is list and all(type(n) is str for n in names), names
        assert sorted(names) == ["bulk", "centrality"], names
        assert names is not _vetch.list_analyses()
        print("ok")
        """
    )
    assert result.stdout.strip() == "ok"


def test_create_makes_a_new_analysis_per_call(tmp_path: Path) -> None:
    first, second = _vetch.create_analysis("centrality"), _vetch.create_analysis("centrality")
    assert type(first) is _vetch.Analysis and first is not second
    accessor = _vetch.DispatchingAccessor()
    accessor.register_analysis(first)
    path = write_file(tmp_path, CENTRALITY_Q, pblock(1, particles(CENTRALITY_Q, 4)), pblock(2))
    _vetch.BinaryReader(path, CENTRALITY_Q, accessor).read()
    assert first.to_state_dict()["n_events"] == 2
    assert second.to_state_dict()["n_events"] == 0


@pytest.mark.parametrize("name", ["foo", "", "Bulk", "bulk ", "centrality2", "αβ"])
def test_unknown_name(name: str) -> None:
    before = sorted(_vetch.list_analyses())
    with pytest.raises(RuntimeError) as excinfo:
        _vetch.create_analysis(name)
    assert str(excinfo.value) == "No such analysis: " + name
    assert sorted(_vetch.list_analyses()) == before


def test_python_registration_is_listed_and_made() -> None:
    name = unique("αnalysis")
    assert name not in _vetch.list_analyses()
    assert _vetch.register_python_analysis(name, lambda: State(5)) is None
    assert _vetch.list_analyses().count(name) == 1
    analysis = _vetch.create_analysis(name)
    assert type(analysis) is _vetch.Analysis
    assert analysis.to_state_dict() == {"value": 5}


def test_factory_is_not_called_at_registration() -> None:
    calls: list[int] = []

    def factory() -> State:
        calls.append(1)
        return State(len(calls))

    name = unique("lazy")
    _vetch.register_python_analysis(name, factory)
    assert calls == []
    assert _vetch.create_analysis(name).to_state_dict() == {"value": 1}
    assert _vetch.create_analysis(name).to_state_dict() == {"value": 2}


def test_second_registration_wins() -> None:
    name = unique("twice")
    _vetch.register_python_analysis(name, lambda: State("first"))
    early = _vetch.create_analysis(name)
    _vetch.register_python_analysis(name, lambda: State("second"))
    assert _vetch.list_analyses().count(name) == 1
    assert _vetch.create_analysis(name).to_state_dict() == {"value": "second"}
    assert early.to_state_dict() == {"value": "first"}


class FactoryError(Exception):
    pass


def test_factory_exception_passes_through_create() -> None:
    raised: list[BaseException] = []

    def failing() -> None:
        raised.append(FactoryError("no analysis today"))
        raise raised[-1]

    name = unique("failing")
    _vetch.register_python_analysis(name, failing)
    before = sorted(_vetch.list_analyses())
    with pytest.raises(FactoryError) as excinfo:
        _vetch.create_analysis(name)
    assert excinfo.value is raised[0]
    assert sorted(_vetch.list_analyses()) == before


@pytest.mark.parametrize("factory", [None, 42, "State"])
def test_uncallable_factory_fails_at_creation(factory: Any) -> None:
    name = unique("uncallable")
    _vetch.register_python_analysis(name, factory)
    with pytest.raises(TypeError):
        _vetch.create_analysis(name)


def test_factory_result_is_not_checked_until_used() -> None:
    name = unique("none")
    _vetch.register_python_analysis(name, lambda: None)
    analysis = _vetch.create_analysis(name)
    with pytest.raises(RuntimeError, match=r"^PythonAnalysis: missing to_state_dict\(\)$"):
        analysis.to_state_dict()


@pytest.mark.parametrize("opts", [[("a", 1)], None, "opts", {"a": 1}.items()])
def test_opts_must_be_a_dict(opts: Any) -> None:
    name = unique("opts")
    with pytest.raises(TypeError):
        _vetch.register_python_analysis(name, State, opts)
    assert name not in _vetch.list_analyses()


@pytest.mark.parametrize(("args", "kwargs"), [((1, State), {}), (("n",), {}), ((), {"name": "n"})])
def test_registration_argument_errors(args: tuple[Any, ...], kwargs: dict[str, Any]) -> None:
    with pytest.raises(TypeError):
        _vetch.register_python_analysis(*args, **kwargs)


def test_create_analysis_wants_a_str() -> None:
    for name in (None, 1, ["bulk"]):
        with pytest.raises(TypeError):
            _vetch.create_analysis(name)  # type: ignore[arg-type]


def test_keyword_arguments() -> None:
    name = unique("keywords")
    opts = {"k": 1}
    _vetch.register_python_analysis(name=name, factory=State, opts=opts)
    assert _vetch.create_analysis(name=name).to_state_dict() == {"value": 0}


# --- process-wide changes, each in its own interpreter -----------------------------------


def test_clear_removes_everything_for_good(tmp_path: Path) -> None:
    path = write_file(tmp_path, CENTRALITY_Q, pblock(1, particles(CENTRALITY_Q, 3)))
    result = run_python(
        f"""
        import sys
        import _vetch
        q = {CENTRALITY_Q!r}
        made = _vetch.create_analysis("centrality")
        _vetch.register_python_analysis("mine", dict)
        assert _vetch._clear_registry() is None
        assert _vetch.list_analyses() == []
        for name in ("bulk", "centrality", "mine"):
            try:
                _vetch.create_analysis(name)
            except RuntimeError as error:
                assert str(error) == "No such analysis: " + name, error
            else:
                raise AssertionError(name)
        # An analysis made before keeps working.
        accessor = _vetch.DispatchingAccessor()
        accessor.register_analysis(made)
        _vetch.BinaryReader({path!r}, q, accessor).read()
        assert made.to_state_dict()["n_events"] == 1
        # Importing again does not bring the built-ins back.
        del sys.modules["_vetch"]
        import _vetch as again
        assert again.list_analyses() == []
        print("ok")
        """
    )
    assert result.stdout.strip() == "ok"


def test_python_analysis_replaces_a_builtin() -> None:
    result = run_python(
        """
        import _vetch
        before = _vetch.create_analysis("bulk")

        class Replacement:
            def to_state_dict(self):
                return {"replaced": True}

        _vetch.register_python_analysis("bulk", Replacement, {"o": 1})
        names = _vetch.list_analyses()
        assert sorted(names) == ["bulk", "centrality"], names
        assert _vetch.create_analysis("bulk").to_state_dict() == {"replaced": True}
        assert "replaced" not in before.to_state_dict()
        print("ok")
        """
    )
    assert result.stdout.strip() == "ok"


def test_registration_after_clear() -> None:
    result = run_python(
        """
        import _vetch
        _vetch._clear_registry()
        state = type("S", (), {"to_state_dict": lambda self: {"s": 1}})
        _vetch.register_python_analysis("centrality", state)
        assert _vetch.list_analyses() == ["centrality"]
        assert _vetch.create_analysis("centrality").to_state_dict() == {"s": 1}
        print("ok")
        """
    )
    assert result.stdout.strip() == "ok"
