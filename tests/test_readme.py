"""The README's Python examples work as written: each block runs as a script of
its own, in a fresh interpreter and an empty folder, beside the modules that the
README defines (blocks that start with a "# name.py" line)."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parent.parent / "README.md"
BLOCKS = re.findall(r"^```python\n(.*?)^```", README.read_text(encoding="utf-8"), re.S | re.M)
MODULE_NAME = re.compile(r"\A# (\w+\.py)\n")
MODULES = {m.group(1): block for block in BLOCKS if (m := MODULE_NAME.match(block))}
SCRIPTS = [block for block in BLOCKS if not MODULE_NAME.match(block)]


def needs_workers(script: str) -> bool:
    return "LocalCluster" in script or '"processes"' in script


def test_the_readme_has_examples_to_run() -> None:
    assert len(SCRIPTS) >= 4 and MODULES


@pytest.mark.parametrize(
    "script",
    [pytest.param(s, marks=pytest.mark.slow) if needs_workers(s) else s for s in SCRIPTS],
    ids=[f"block{i}" for i in range(len(SCRIPTS))],
)
def test_readme_example_runs_as_written(script: str, tmp_path: Path) -> None:
    for name, text in MODULES.items():
        (tmp_path / name).write_text(text, encoding="utf-8")
    (tmp_path / "example.py").write_text(script, encoding="utf-8")
    result = subprocess.run(
        [sys.executable, "example.py"], cwd=tmp_path, capture_output=True, text=True, timeout=300
    )
    assert result.returncode == 0, f"stdout:\n{result.stdout}\nstderr:\n{result.stderr}"
