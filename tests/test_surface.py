"""The module as Python sees it: names, order, signatures, docstrings, argument
conventions, constructors, read-only attributes and import behaviour."""

import ast
import glob
import os
import re
import shutil
import subprocess
import sys
import textwrap
from collections.abc import Callable, Iterator, Mapping
from pathlib import Path
from types import BuiltinFunctionType
from typing import Any

import pytest
from conftest import run_python

import _vetch
import vetch
import vetch._native
from vetch.writer import ParticleFileWriter

QUANTITIES = ["t", "x", "p0", "pdg"]

FUNCTIONS = {
    "list_analyses": "list_analyses() -> list[str]",
    "_clear_registry": "_clear_registry() -> None",
    "create_analysis": "create_analysis(name: str) -> _vetch.Analysis",
    "register_python_analysis": (
        "register_python_analysis(name: str, factory: object, opts: dict = {}) -> None"
    ),
    "parse_meta": "parse_meta(meta: str) -> dict[str, str]",
}

# Per class, in definition order: member -> (signature, docstring or None).
# Attributes of the block classes map to None.
MEMBERS: dict[str, dict[str, tuple[str, str | None] | None]] = {
    "Analysis": {
        "finalize": ("finalize(self: _vetch.Analysis, results: dict) -> dict", None),
        "save": ("save(self: _vetch.Analysis, results: dict, output_dir: str) -> None", None),
        "to_state_dict": ("to_state_dict(self: _vetch.Analysis) -> dict", None),
        "set_merge_keys_dict": (
            "set_merge_keys_dict(self: _vetch.Analysis, arg0: collections.abc.Mapping[str, str]) -> None",
            None,
        ),
    },
    "ParticleBlock": {"event_number": None},
    "EndBlock": {"event_number": None, "empty": None, "impact_parameter": None},
    "InteractionBlock": {name: None for name in ["n_in", "n_out", "process", "rho", "sigma", "sigma_p"]},
    "Accessor": {
        "__init__": ("__init__(self: _vetch.Accessor) -> None", None),
        "on_particle_block": (
            "on_particle_block(self: _vetch.Accessor, arg0: _vetch.ParticleBlock) -> None",
            None,
        ),
        "on_end_block": (
            "on_end_block(self: _vetch.Accessor, arg0: _vetch.EndBlock) -> None",
            None,
        ),
        "on_interaction_block": (
            "on_interaction_block(self: _vetch.Accessor, arg0: _vetch.InteractionBlock) -> None",
            None,
        ),
        "set_resolved_fields": (
            "set_resolved_fields(self: _vetch.Accessor, names: collections.abc.Sequence[str]) -> None",
            "Resolve and store field handles for fast repeated access",
        ),
        "gather_block_arrays_default": (
            "gather_block_arrays_default(self: _vetch.Accessor, block: _vetch.ParticleBlock) -> list",
            None,
        ),
        "gather_incoming_arrays_default": (
            "gather_incoming_arrays_default(self: _vetch.Accessor, "
            "interaction_block: _vetch.InteractionBlock) -> list",
            None,
        ),
        "gather_outgoing_arrays_default": (
            "gather_outgoing_arrays_default(self: _vetch.Accessor, "
            "interaction_block: _vetch.InteractionBlock) -> list",
            None,
        ),
        "gather_block_arrays": (
            "gather_block_arrays(self: _vetch.Accessor, block: _vetch.ParticleBlock) -> list",
            "Legacy alias for gather_block_arrays_default",
        ),
        "gather_incoming_arrays": (
            "gather_incoming_arrays(self: _vetch.Accessor, "
            "interaction_block: _vetch.InteractionBlock) -> list",
            "Legacy alias for gather_incoming_arrays_default",
        ),
        "gather_outgoing_arrays": (
            "gather_outgoing_arrays(self: _vetch.Accessor, "
            "interaction_block: _vetch.InteractionBlock) -> list",
            "Legacy alias for gather_outgoing_arrays_default",
        ),
    },
    "DispatchingAccessor": {
        "__init__": ("__init__(self: _vetch.DispatchingAccessor) -> None", None),
        "register_analysis": (
            "register_analysis(self: _vetch.DispatchingAccessor, arg0: _vetch.Analysis) -> None",
            None,
        ),
    },
    "BinaryReader": {
        "__init__": (
            "__init__(self: _vetch.BinaryReader, filename: str, "
            "quantities: collections.abc.Sequence[str], accessor: _vetch.Accessor) -> None",
            None,
        ),
        "read": ("read(self: _vetch.BinaryReader) -> None", None),
    },
}

DEFINITION_ORDER = [
    "list_analyses",
    "_clear_registry",
    "Analysis",
    "create_analysis",
    "register_python_analysis",
    "ParticleBlock",
    "EndBlock",
    "InteractionBlock",
    "Accessor",
    "DispatchingAccessor",
    "BinaryReader",
    "parse_meta",
]

BLOCK_ATTRIBUTES: dict[str, dict[str, type]] = {
    "ParticleBlock": {"event_number": int},
    "EndBlock": {"event_number": int, "empty": bool, "impact_parameter": float},
    "InteractionBlock": {
        "n_in": int, "n_out": int, "process": int, "rho": float, "sigma": float, "sigma_p": float,
    },
}  # fmt: skip


def pybind_doc(signature: str, doc: str | None) -> str:
    """The __doc__ that the binding layer generates: the signature line, then the
    docstring, if any, after a blank line."""
    return f"{signature}\n" if doc is None else f"{signature}\n\n{doc}\n"


# --- A tiny file and the blocks it yields ---------------------------------------


@pytest.fixture
def sample_file(tmp_path: Path) -> Path:
    path = tmp_path / "sample.bin"
    particle = {"t": [1.0, 2.0], "x": [0.5, -0.5], "p0": [3.0, 4.0], "pdg": [211, -211]}
    with ParticleFileWriter(path, QUANTITIES, text="run=1") as w:
        w.particle_block(event_number=4, particles=particle)
        w.interaction_block(
            particle, particle, rho=0.25, sigma=1.5, sigma_p=2.5, process=3,
        )  # fmt: skip
        w.end_block(event_number=4, impact_parameter=6.5, empty=True)
    return path


class Recorder(_vetch.Accessor):
    def __init__(self) -> None:
        super().__init__()
        self.blocks: dict[str, Any] = {}
        # The accessor refers to the layout of its reader, which must outlive it.
        self.reader: _vetch.BinaryReader | None = None

    def on_particle_block(self, block: _vetch.ParticleBlock) -> None:
        self.blocks["ParticleBlock"] = block

    def on_interaction_block(self, block: _vetch.InteractionBlock) -> None:
        self.blocks["InteractionBlock"] = block

    def on_end_block(self, block: _vetch.EndBlock) -> None:
        self.blocks["EndBlock"] = block


def record(path: Path, quantities: Any = QUANTITIES) -> Recorder:
    recorder = Recorder()
    recorder.reader = _vetch.BinaryReader(str(path), quantities, recorder)
    recorder.reader.read()
    assert set(recorder.blocks) == set(BLOCK_ATTRIBUTES)
    return recorder


def recorded_blocks(path: Path) -> dict[str, Any]:
    return record(path).blocks


@pytest.fixture
def recorded(sample_file: Path) -> Recorder:
    return record(sample_file)


# --- Names, kinds and order -----------------------------------------------------


def test_module_names_in_definition_order() -> None:
    public = [name for name in vars(_vetch) if not (name.startswith("__") and name.endswith("__"))]
    assert public == DEFINITION_ORDER


def test_kinds() -> None:
    for name in FUNCTIONS:
        assert type(getattr(_vetch, name)) is BuiltinFunctionType, name
    for name in MEMBERS:
        cls = getattr(_vetch, name)
        assert isinstance(cls, type), name
        assert cls.__module__ == "_vetch"
        assert cls.__qualname__ == name
    bases = {name: getattr(_vetch, name).__bases__ for name in MEMBERS}
    assert bases.pop("DispatchingAccessor") == (_vetch.Accessor,)
    assert {base.__name__ for (base,) in bases.values()} == {"pybind11_object"}


@pytest.mark.parametrize("class_name", list(MEMBERS))
def test_members_in_definition_order(class_name: str) -> None:
    cls = getattr(_vetch, class_name)
    # Leading-underscore names other than __init__ are the binding layer's own.
    own = [name for name in vars(cls) if name == "__init__" or not name.startswith("_")]
    expected = list(MEMBERS[class_name])
    if "__init__" not in expected:
        # No Python constructor: the __init__ in the class is the slot wrapper
        # that raises "No constructor defined!", not a bound function.
        assert own == ["__init__", *expected]
        assert type(vars(cls)["__init__"]).__name__ == "wrapper_descriptor"
    else:
        assert own == expected


# --- Signatures and docstrings --------------------------------------------------


def test_module_and_classes_have_no_docstring() -> None:
    assert _vetch.__doc__ is None
    for name in MEMBERS:
        assert getattr(_vetch, name).__doc__ is None, name


@pytest.mark.parametrize(("name", "signature"), list(FUNCTIONS.items()))
def test_function_signature_without_docstring(name: str, signature: str) -> None:
    assert getattr(_vetch, name).__doc__ == pybind_doc(signature, None)


@pytest.mark.parametrize(
    ("class_name", "member", "signature", "doc"),
    [
        (cls, member, *expected)
        for cls, members in MEMBERS.items()
        for member, expected in members.items()
        if expected is not None
    ],
)
def test_method_signature_and_docstring(
    class_name: str, member: str, signature: str, doc: str | None
) -> None:
    method = vars(getattr(_vetch, class_name))[member]
    assert method.__doc__ == pybind_doc(signature, doc)


def test_block_attributes_have_no_docstring() -> None:
    for class_name, attributes in BLOCK_ATTRIBUTES.items():
        for name in attributes:
            prop = vars(getattr(_vetch, class_name))[name]
            assert isinstance(prop, property)
            assert not prop.__doc__, (class_name, name)


# --- Constructors ---------------------------------------------------------------


@pytest.mark.parametrize("name", ["Analysis", "ParticleBlock", "EndBlock", "InteractionBlock"])
def test_no_python_constructor(name: str) -> None:
    with pytest.raises(TypeError) as info:
        getattr(_vetch, name)()
    assert str(info.value).endswith(": No constructor defined!")


@pytest.mark.parametrize("name", ["Accessor", "DispatchingAccessor"])
def test_accessor_constructors_take_no_arguments(name: str) -> None:
    cls = getattr(_vetch, name)
    assert type(cls()) is cls
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        cls(1)


# --- Argument names and positional-only arguments --------------------------------


def test_named_arguments_work_as_keywords(recorded: Recorder, tmp_path: Path) -> None:
    blocks = recorded.blocks
    assert "bulk" in _vetch.list_analyses()
    analysis = _vetch.create_analysis(name="bulk")
    results: dict[str, Any] = {}
    assert analysis.finalize(results=results) is results
    analysis.save(results=results, output_dir=str(tmp_path))
    assert _vetch.parse_meta(meta="a=1") == {"a": "1"}

    recorded.set_resolved_fields(names=["p0", "pdg"])
    arrays = recorded.gather_block_arrays_default(block=blocks["ParticleBlock"])
    assert [name for name, _ in arrays] == ["p0", "pdg"]
    for method in ["gather_incoming_arrays", "gather_outgoing_arrays"]:
        for suffix in ["", "_default"]:
            got = getattr(recorded, method + suffix)(interaction_block=blocks["InteractionBlock"])
            assert [name for name, _ in got] == ["p0", "pdg"]
    assert len(recorded.gather_block_arrays(block=blocks["ParticleBlock"])) == 2


def test_reader_arguments_by_keyword(sample_file: Path) -> None:
    recorder = Recorder()
    reader = _vetch.BinaryReader(
        accessor=recorder, quantities=QUANTITIES, filename=str(sample_file)
    )  # fmt: skip
    reader.read()
    assert recorder.blocks["ParticleBlock"].event_number == 4


def unnamed_argument_calls(blocks: dict[str, Any]) -> dict[str, tuple[Callable[..., None], Any]]:
    analysis = _vetch.create_analysis("bulk")
    accessor = _vetch.Accessor()
    return {
        "set_merge_keys_dict": (analysis.set_merge_keys_dict, {"a": "1"}),
        "register_analysis": (_vetch.DispatchingAccessor().register_analysis, analysis),
        "on_particle_block": (accessor.on_particle_block, blocks["ParticleBlock"]),
        "on_end_block": (accessor.on_end_block, blocks["EndBlock"]),
        "on_interaction_block": (accessor.on_interaction_block, blocks["InteractionBlock"]),
    }


@pytest.mark.parametrize(
    "method",
    ["set_merge_keys_dict", "register_analysis", "on_particle_block", "on_end_block",
     "on_interaction_block"],
)  # fmt: skip
def test_unnamed_arguments_are_positional_only(method: str, recorded: Recorder) -> None:
    call, argument = unnamed_argument_calls(recorded.blocks)[method]
    call(argument)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(arg0=argument)


class FrozenMapping(Mapping[str, str]):
    def __init__(self, data: dict[str, str]) -> None:
        self._data = data

    def __getitem__(self, key: str) -> str:
        return self._data[key]

    def __iter__(self) -> Iterator[str]:
        return iter(self._data)

    def __len__(self) -> int:
        return len(self._data)


def test_mapping_versus_dict_arguments(tmp_path: Path) -> None:
    analysis = _vetch.create_analysis("bulk")
    analysis.set_merge_keys_dict({"a": "1"})
    analysis.set_merge_keys_dict(FrozenMapping({"a": "1"}))
    with pytest.raises(TypeError):
        analysis.set_merge_keys_dict({"a": 1})  # type: ignore[dict-item]
    with pytest.raises(TypeError):
        analysis.finalize(FrozenMapping({}))  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        analysis.save(FrozenMapping({}), str(tmp_path))  # type: ignore[arg-type]


# --- Sequences of str -------------------------------------------------------------


def test_single_str_refused_for_quantities(sample_file: Path) -> None:
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        _vetch.BinaryReader(str(sample_file), "t", _vetch.Accessor())


def test_single_str_refused_for_resolved_fields(recorded: Recorder) -> None:
    with pytest.raises(TypeError, match="incompatible function arguments"):
        recorded.set_resolved_fields("t")
    with pytest.raises(TypeError, match="incompatible function arguments"):
        recorded.set_resolved_fields(b"t")  # type: ignore[arg-type]


@pytest.mark.parametrize("kind", [list, tuple])
def test_any_sequence_of_str_accepted(kind: Any, sample_file: Path) -> None:
    recorder = record(sample_file, kind(QUANTITIES))
    recorder.set_resolved_fields(kind(["pdg"]))
    arrays = recorder.gather_block_arrays(recorder.blocks["ParticleBlock"])
    assert [(name, list(values)) for name, values in arrays] == [("pdg", [211, -211])]


# --- Block attributes ---------------------------------------------------------------


def test_block_attribute_values(recorded: Recorder) -> None:
    values = {
        cls: {name: getattr(recorded.blocks[cls], name) for name in attributes}
        for cls, attributes in BLOCK_ATTRIBUTES.items()
    }
    assert values == {
        "ParticleBlock": {"event_number": 4},
        "EndBlock": {"event_number": 4, "empty": True, "impact_parameter": 6.5},
        "InteractionBlock": {
            "n_in": 2, "n_out": 2, "process": 3, "rho": 0.25, "sigma": 1.5, "sigma_p": 2.5,
        },
    }  # fmt: skip
    for cls, attributes in BLOCK_ATTRIBUTES.items():
        for name, kind in attributes.items():
            assert type(values[cls][name]) is kind, (cls, name)


# --- Ownership and subclassing --------------------------------------------------------


def test_dispatching_accessor_is_an_accessor(sample_file: Path) -> None:
    dispatching = _vetch.DispatchingAccessor()
    assert isinstance(dispatching, _vetch.Accessor)
    for name in MEMBERS["Accessor"]:
        assert getattr(type(dispatching), name) is not None
        if name != "__init__":
            assert getattr(_vetch.DispatchingAccessor, name) is getattr(_vetch.Accessor, name)
    reader = _vetch.BinaryReader(str(sample_file), QUANTITIES, dispatching)
    reader.read()
    dispatching.set_resolved_fields(["pdg"])
    particle_block = recorded_blocks(sample_file)["ParticleBlock"]
    assert [name for name, _ in dispatching.gather_block_arrays(particle_block)] == ["pdg"]


# The registry is process-wide and built-in factories cannot be put back once
# replaced or cleared: tests that register run in a fresh interpreter.


def test_created_analyses_are_plain_analysis() -> None:
    run_python("""
        import _vetch
        assert sorted(_vetch.list_analyses()) == ["bulk", "centrality"]
        _vetch.register_python_analysis(name="mine", factory=object, opts={"k": 1})
        assert sorted(_vetch.list_analyses()) == ["bulk", "centrality", "mine"]
        for name in ["bulk", "centrality", "mine"]:
            assert type(_vetch.create_analysis(name)) is _vetch.Analysis, name
    """)


def test_default_opts_is_one_shared_dict(sample_file: Path) -> None:
    done = run_python(
        """
        import sys
        import _vetch

        seen = []

        class Probe:
            def __init__(self, name):
                self.name = name
            def on_particle_block(self, block, accessor, opts):
                seen.append((self.name, opts))
            def on_interaction_block(self, block, accessor, opts):
                pass
            def on_end_block(self, block, accessor, opts):
                pass
            def to_state_dict(self):
                return {}

        own = {}
        _vetch.register_python_analysis("a", lambda: Probe("a"))
        _vetch.register_python_analysis("b", lambda: Probe("b"))
        _vetch.register_python_analysis("c", lambda: Probe("c"), own)
        dispatching = _vetch.DispatchingAccessor()
        for name in ["a", "b", "a", "c"]:
            dispatching.register_analysis(_vetch.create_analysis(name))
        _vetch.BinaryReader(sys.argv[1], ["t", "x", "p0", "pdg"], dispatching).read()

        assert [name for name, _ in seen] == ["a", "b", "a", "c"], seen
        shared = seen[0][1]
        assert type(shared) is dict and shared == {}
        assert seen[1][1] is shared and seen[2][1] is shared
        assert seen[3][1] is own and own is not shared
        print("ok")
        """,
        str(sample_file),
    )
    assert done.stdout == "ok\n"


def test_registry_after_clear() -> None:
    done = run_python("""
        import _vetch
        _vetch._clear_registry()
        assert _vetch.list_analyses() == []
        try:
            _vetch.create_analysis("bulk")
        except RuntimeError as e:
            assert str(e) == "No such analysis: bulk", e
        else:
            raise AssertionError("bulk still there")
        print("ok")
    """)
    assert done.stdout == "ok\n"


# --- Import ----------------------------------------------------------------------------


def module_dir() -> str:
    return str(Path(_vetch.__file__).parent)


def run_with(python: str, script: str, path: str | None = None) -> subprocess.CompletedProcess[str]:
    env = dict(os.environ, PYTHONPATH=path or module_dir())
    return subprocess.run(
        [python, "-c", textwrap.dedent(script)],
        env=env,
        capture_output=True,
        text=True,
        check=False,
        cwd="/",
    )


def test_second_import_does_not_rerun_the_definition() -> None:
    # Running the definition again would bind the classes a second time (an
    # ImportError from the binding layer), make new function objects and a new
    # default opts dict: identity of every name shows it did not run.
    script = """
        import importlib, sys
        import _vetch as first
        names = {k: v for k, v in vars(first).items() if not k.startswith("__")}
        first._clear_registry()
        first.register_python_analysis("mine", object)

        import _vetch as again
        assert again is first

        del sys.modules["_vetch"]
        fresh = importlib.import_module("_vetch")
        assert fresh is first, "a new module object"
        assert all(vars(fresh)[k] is v for k, v in names.items())

        reloaded = importlib.reload(fresh)
        assert reloaded is first
        assert all(vars(reloaded)[k] is v for k, v in names.items())
        assert first.list_analyses() == ["mine"], first.list_analyses()
        print("ok")
    """
    done = run_with(sys.executable, script)
    assert done.stdout == "ok\n", done.stderr


def python313() -> str | None:
    roots = [os.environ.get("PYENV_ROOT", ""), str(Path.home() / ".pyenv")]
    for root in filter(None, roots):
        found = sorted(glob.glob(os.path.join(root, "versions", "3.13.*", "bin", "python3.13")))
        if found:
            return found[-1]
    return None


def test_other_interpreter_version_is_refused(tmp_path: Path) -> None:
    python = python313()
    if python is None:
        pytest.skip("no CPython 3.13 interpreter to load the module with")
    # A 3.13 interpreter does not look at the cpython-312 file name; the plain
    # suffix is accepted by every version. Lazy binding lets the library load
    # although it refers to 3.12-only symbols, so the module entry itself decides.
    shutil.copy(_vetch.__file__, tmp_path / "_vetch.so")
    # The module finds its core library in the package folder beside it.
    (tmp_path / "vetch").mkdir()
    shutil.copy(Path(vetch._native.__file__).parent / "libvetch_core.so", tmp_path / "vetch")
    script = """
        import os, sys
        sys.setdlopenflags(os.RTLD_LAZY)
        try:
            import _vetch
        except ImportError as e:
            print(e)
        else:
            print("imported")
        print(sys.version)
    """
    done = run_with(python, script, str(tmp_path))
    message, version = done.stdout.rstrip("\n").split("\n", 1)
    assert version.startswith("3.13")
    assert message == (
        "Python version mismatch: module was compiled for Python 3.12, "
        f"but the interpreter version is incompatible: {version}."
    )


# --- Type stubs -------------------------------------------------------------------------
# mypy.stubtest (run by ./dev test) checks that stub and module hold the same
# names, but it cannot see argument names or types of bound functions, which have
# no __text_signature__: those are compared here with the generated signatures.

STUB = Path(__file__).resolve().parents[1] / "src" / "python" / "_vetch.pyi"


def split_top_level(text: str) -> list[str]:
    """Splits at the commas that are outside brackets."""
    parts, depth, start = [], 0, 0
    for i, char in enumerate(text):
        if char in "[(":
            depth += 1
        elif char in "])":
            depth -= 1
        elif char == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    tail = text[start:].strip()
    return [*parts, tail] if tail else parts


Param = tuple[str, str, bool, bool]  # name, annotation, has a default, positional-only


def runtime_signature(doc: str) -> tuple[list[Param], str]:
    line = doc.split("\n", 1)[0]
    head, returns = line.rsplit(" -> ", 1)
    params = []
    for part in split_top_level(head[head.index("(") + 1 : head.rindex(")")]):
        name, annotation = part.split(" = ", 1)[0].split(": ", 1)
        # The binding layer calls an argument that has no name of its own argN.
        unnamed = re.fullmatch(r"arg\d+", name) is not None
        params.append((name, annotation, " = " in part, unnamed))
    return params, returns


def runtime_docstring(doc: str) -> str | None:
    return doc.split("\n\n", 1)[1].rstrip("\n") if "\n\n" in doc else None


def stub_signature(func: ast.FunctionDef, owner: str | None) -> tuple[list[Param], str]:
    """The stub's signature as the module renders it: own classes module-qualified."""

    def text(node: ast.expr | None) -> str:
        assert node is not None
        return re.sub(rf"\b({'|'.join(MEMBERS)})\b", r"_vetch.\1", ast.unparse(node))

    args = func.args
    assert not (args.vararg or args.kwarg or args.kwonlyargs)
    positional = [*args.posonlyargs, *args.args]
    first_default = len(positional) - len(args.defaults)
    params = []
    for index, arg in enumerate(positional):
        if owner is not None and index == 0:
            assert arg.arg == "self" and arg.annotation is None
            params.append(("self", f"_vetch.{owner}", False, False))
        else:
            unnamed = arg in args.posonlyargs
            params.append((arg.arg, text(arg.annotation), index >= first_default, unnamed))
    return params, text(func.returns)


def stub_definitions() -> dict[tuple[str | None, str], ast.FunctionDef]:
    """(class or None, name) -> definition, for every def in the stub."""
    found: dict[tuple[str | None, str], ast.FunctionDef] = {}
    for node in ast.parse(STUB.read_text()).body:
        if isinstance(node, ast.FunctionDef):
            found[None, node.name] = node
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    found[node.name, item.name] = item
    return found


def test_stub_signatures_match_the_module() -> None:
    definitions = stub_definitions()
    expected = {(None, name) for name in FUNCTIONS} | {
        (cls, member) for cls, members in MEMBERS.items() for member in members
    }
    assert set(definitions) == expected
    for (owner, name), func in definitions.items():
        runtime = getattr(_vetch, name) if owner is None else vars(getattr(_vetch, owner))[name]
        if isinstance(runtime, property):
            assert owner is not None and func.returns is not None
            assert [ast.unparse(d) for d in func.decorator_list] == ["property"]
            assert ast.unparse(func.returns) == BLOCK_ATTRIBUTES[owner][name].__name__
            continue
        assert stub_signature(func, owner) == runtime_signature(runtime.__doc__), (owner, name)
        assert ast.get_docstring(func) == runtime_docstring(runtime.__doc__), (owner, name)


def test_stubs_are_installed_for_editors_and_mypy() -> None:
    installed = Path(_vetch.__file__).parent
    source = STUB.read_text()
    assert (installed / "_vetch.pyi").read_text() == source
    assert (installed / "_vetch-stubs" / "__init__.pyi").read_text() == source
    import vetch

    assert (Path(vetch.__file__).parent / "py.typed").is_file()
