"""vetch._native and _vetch share one native core: one library, one copy of each class."""

from __future__ import annotations

import pytest
from conftest import run_python

import _vetch
from vetch import _native


class Named:
    def to_state_dict(self) -> dict[str, int]:
        return {}


def test_a_vetch_dispatching_accessor_reaches_native_functions() -> None:
    _vetch.register_python_analysis("named-for-native", Named)
    accessor = _vetch.DispatchingAccessor()
    assert _native.analysis_names(accessor) == []
    for name in ["centrality", "named-for-native", "bulk"]:
        accessor.register_analysis(_vetch.create_analysis(name))
    assert _native.analysis_names(accessor) == ["centrality", "named-for-native", "bulk"]


@pytest.mark.parametrize("wrong", [_vetch.Accessor(), None, "bulk"])
def test_native_functions_refuse_other_objects(wrong: object) -> None:
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _native.analysis_names(wrong)  # type: ignore[arg-type]


@pytest.mark.parametrize("first", ["_vetch", "vetch._native"])
def test_one_core_library_is_loaded_from_the_package(first: str) -> None:
    result = run_python(
        f"""
        import importlib, os
        importlib.import_module({first!r})
        import _vetch, vetch, vetch._native
        with open("/proc/self/maps") as maps:
            paths = {{line.split()[-1] for line in maps if "libvetch_core" in line}}
        print(sorted(paths))
        # The installed package folder: beside vetch._native (in an editable
        # install the package's Python files stay in the source tree).
        print(os.path.dirname(vetch._native.__file__))
        print(sorted(_vetch.list_analyses()))
        """
    )
    paths, package, names = result.stdout.splitlines()
    assert paths == repr([f"{package}/libvetch_core.so"])
    assert names == "['bulk', 'centrality']"
