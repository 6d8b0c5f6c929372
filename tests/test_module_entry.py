"""The module entry: version guard, repeated imports, interpreters, binding conventions."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import Recorder, fblock, iblock, pblock, run_python, write_file

import _vetch

VERSION_SOURCE = 'const char* Py_GetVersion(void) {{ return "{version}"; }}\n'


@pytest.mark.parametrize(
    ("version", "accepted"),
    [("3.13.0 (main) [GCC]", False), ("3.120.1", False), ("3.1", False), ("2.12.0", False),
     ("3.12.9 (a later patch)", True), ("3.12", True)],
)  # fmt: skip
def test_version_guard(tmp_path: Path, version: str, accepted: bool) -> None:
    # The entry asks the interpreter for its version text; a preloaded library
    # answers in its place, so that the guard can be shown other versions. It goes
    # after any library already preloaded (a sanitizer runtime must stay first).
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the stand-in version function")
    source = tmp_path / "version.c"
    source.write_text(VERSION_SOURCE.format(version=version))
    library = tmp_path / "libversion.so"
    subprocess.run([compiler, "-shared", "-fPIC", str(source), "-o", str(library)], check=True)
    preload = f"{os.environ.get('LD_PRELOAD', '')} {library}".strip()
    result = subprocess.run(
        [sys.executable, "-c", "import _vetch; print(_vetch.list_analyses() is not None)"],
        capture_output=True, text=True, timeout=60, env={**os.environ, "LD_PRELOAD": preload},
    )  # fmt: skip
    if accepted:
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == "True"
    else:
        assert result.returncode != 0
        assert result.stderr.strip().splitlines()[-1] == (
            "ImportError: Python version mismatch: module was compiled for Python 3.12, "
            f"but the interpreter version is incompatible: {version}."
        )


def test_sub_interpreters_are_refused() -> None:
    result = run_python(
        """
        import _xxsubinterpreters as interpreters
        interpreter = interpreters.create()
        try:
            interpreters.run_string(interpreter, "import _vetch")
        except interpreters.RunFailedError as error:
            print(error)
        """
    )
    assert "ImportError" in result.stdout
    assert "does not support loading in subinterpreters" in result.stdout


@pytest.mark.parametrize(
    ("cls", "attribute"),
    [
        (_vetch.ParticleBlock, "event_number"),
        (_vetch.EndBlock, "event_number"),
        (_vetch.EndBlock, "empty"),
        (_vetch.EndBlock, "impact_parameter"),
        (_vetch.InteractionBlock, "n_in"),
        (_vetch.InteractionBlock, "n_out"),
        (_vetch.InteractionBlock, "process"),
        (_vetch.InteractionBlock, "rho"),
        (_vetch.InteractionBlock, "sigma"),
        (_vetch.InteractionBlock, "sigma_p"),
    ],
)
def test_block_attributes_are_read_only(tmp_path: Path, cls: type, attribute: str) -> None:
    recorder = Recorder()
    _vetch.BinaryReader(write_file(tmp_path, [], pblock(1), iblock(), fblock(1)), [], recorder).read()
    (block,) = [b for b in recorder.blocks if type(b) is cls]
    before = getattr(block, attribute)
    with pytest.raises(AttributeError):
        setattr(block, attribute, before)
    with pytest.raises(AttributeError):
        delattr(block, attribute)
    # Nothing else of the record is visible either.
    for hidden in ("extra_word", "record_size", "n_particles", "particle_data"):
        assert not hasattr(block, hidden)
