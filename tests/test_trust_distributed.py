"""Relative paths and analysis modules of the current folder reach other processes and Dask
workers: the `vetch` script loads them as ``python -m vetch`` does."""

from __future__ import annotations

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from conftest import local_cluster

from vetch import load
from vetch.cli import main
from vetch.generator import generate

MODULE = """
class Count:
    def __init__(self):
        self.n = 0
    def on_particle_block(self, block, accessor, opts):
        self.n += 1
    def on_interaction_block(self, block, accessor, opts):
        pass
    def on_end_block(self, block, accessor, opts):
        pass
    def to_state_dict(self):
        return {"particle_blocks": self.n}
"""


# The two files of `workdir` by relative path, with the analysis of its module.
ANALYZE = ["analyze", "run0.bin", "run1.bin", "-a", "my_analysis:Count", "-o", "out", "--no-plots"]


@pytest.fixture
def workdir(tmp_path: Path) -> Path:
    """A folder with two particle files and an analysis module, as a user's run folder."""
    for i in range(2):
        generate(tmp_path / f"run{i}.bin", 2, seed=i, first_event=2 * i, particles_per_event=200)
    (tmp_path / "my_analysis.py").write_text(textwrap.dedent(MODULE))
    return tmp_path


@pytest.mark.parametrize("command", [["-m", "vetch"], ["vetch"]], ids=["python -m vetch", "console script"])
@pytest.mark.parametrize("executor", [[], ["--processes"]], ids=["threads", "processes"])
def test_an_analysis_module_of_the_current_folder_loads(
    workdir: Path, command: list[str], executor: list[str]
) -> None:
    argv = (
        [sys.executable, *command] if command[0] == "-m" else [str(Path(sys.executable).with_name("vetch"))]
    )
    done = subprocess.run(
        [*argv, *ANALYZE, *executor],
        cwd=workdir,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert (done.returncode, done.stderr) == (0, "")
    assert "read 2 of 2 files" in done.stdout


@pytest.mark.slow
def test_dask_workers_get_absolute_paths_and_the_module(
    workdir: Path, tmp_path_factory: pytest.TempPathFactory, monkeypatch: pytest.MonkeyPatch
) -> None:
    elsewhere = tmp_path_factory.mktemp("workers")
    # Workers start in another folder, where neither the files nor the module are.
    monkeypatch.chdir(elsewhere)
    with local_cluster() as cluster:
        monkeypatch.chdir(workdir)
        status = main([*ANALYZE, "--scheduler", cluster.scheduler_address])
    assert status == 0
    states = load(workdir / "out")["states"]["all"]
    assert states["my_analysis:Count"] == {"particle_blocks": 4}
