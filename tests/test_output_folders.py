"""Output folders: vetch replaces only what it wrote, and a folder is vetch's by its manifest."""

from __future__ import annotations

import importlib
import json
import os
import signal
import stat
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest
from conftest import generated_files

import vetch
from vetch._output import MANIFEST, OutputError, OutputFolder
from vetch.cli import main

run_module = importlib.import_module("vetch._run")
output_module = importlib.import_module("vetch._output")


@pytest.fixture(scope="module")
def sample(tmp_path_factory: pytest.TempPathFactory) -> str:
    return generated_files(tmp_path_factory.mktemp("folders"), 1, 2, seed=3, particles_per_event=200)[0]


def tree(folder: Path) -> dict[str, bytes | None]:
    """Every file (with its bytes) and folder (None) under `folder`, by relative path."""
    return {
        p.relative_to(folder).as_posix(): (p.read_bytes() if p.is_file() else None)
        for p in sorted(folder.rglob("*"))
    }


def analyze(capsys: pytest.CaptureFixture[str], sample: str, out: Path | str, *flags: str) -> tuple[int, str]:
    status = main(["analyze", sample, "-o", str(out), "--no-plots", *flags])
    return status, capsys.readouterr().err


def _no_reading(*args: Any, **kwargs: Any) -> Any:
    raise AssertionError("an input was read before the output folder was checked")


def thesis(out: Path) -> None:
    (out / "figures").mkdir(parents=True)
    (out / "figures" / "fig1.pdf").write_bytes(b"%PDF")
    (out / "thesis.tex").write_text("\\documentclass{book}")


def another_tools(name: str) -> Callable[[Path], None]:
    def make(out: Path) -> None:
        thesis(out)
        (out / name).write_text('{"by": "another tool"}')

    return make


NOT_OURS = (
    "{out} is not empty and holds no vetch results (no vetch-manifest.json); give a new folder with -o "
    "(for example {out}/vetch-out), or --add to write beside its files"
)
WOULD_REPLACE = "{out}/{name} was not written by vetch, which would replace it; give another folder with -o"


def replacing(name: str) -> str:
    return WOULD_REPLACE.replace("{name}", name)


@pytest.mark.parametrize(
    ("setup", "flags", "message"),
    [
        (thesis, [], NOT_OURS),
        (another_tools("results.json"), [], NOT_OURS),
        (another_tools("summary.json"), [], NOT_OURS),
        (another_tools("provenance.json"), [], NOT_OURS),
        (another_tools("results.json"), ["--add"], replacing("results.json")),
        (another_tools("summary.json"), ["--add"], replacing("summary.json")),
        (another_tools("results.pkl"), ["--add", "--format", "pickle"], replacing("results.pkl")),
    ],
    ids=["thesis", "results.json", "summary.json", "provenance.json", "add over results.json",
         "add over summary.json", "add over results.pkl"],
)  # fmt: skip
def test_a_folder_that_is_not_vetchs_is_refused_before_reading_and_left_as_it_was(
    sample: str,
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    monkeypatch: pytest.MonkeyPatch,
    setup: Callable[[Path], None],
    flags: list[str],
    message: str,
) -> None:
    monkeypatch.setattr(run_module, "run", _no_reading)
    out = tmp_path / "out"
    setup(out)
    before = tree(tmp_path)
    assert analyze(capsys, sample, out, *flags) == (2, f"vetch: error: {message.format(out=out)}\n")
    assert tree(tmp_path) == before


def test_add_writes_beside_the_users_files_which_later_runs_leave_alone(
    sample: str, tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    out = tmp_path / "thesis"
    thesis(out)
    users = tree(out)
    assert analyze(capsys, sample, out, "--add") == (0, "")
    ours = ["provenance.json", "results.json", "summary.json"]
    assert sorted(tree(out)) == sorted([*users, *ours, MANIFEST])
    assert json.loads((out / MANIFEST).read_text())["files"] == ours
    # The folder is now vetch's as well: the next run needs no --add, and replaces its own files only.
    assert analyze(capsys, sample, out, "--format", "pickle") == (0, "")
    assert sorted(tree(out)) == sorted([*users, "provenance.json", "results.pkl", "summary.json", MANIFEST])
    assert {k: v for k, v in tree(out).items() if k in users} == users


def test_a_subfolder_of_a_folder_that_is_not_vetchs_is_taken(
    sample: str, tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    thesis(tmp_path / "thesis")
    before = tree(tmp_path / "thesis")
    assert analyze(capsys, sample, tmp_path / "thesis" / "vetch-out") == (0, "")
    assert {k: v for k, v in tree(tmp_path / "thesis").items() if not k.startswith("vetch-out")} == before
    assert vetch.load(tmp_path / "thesis" / "vetch-out")["files"] == [sample]


def test_the_library_names_its_keyword_argument(sample: str, tmp_path: Path) -> None:
    thesis(tmp_path)
    result = vetch.run([sample], vetch.STANDARD_QUANTITIES, ["centrality"], progress=False)
    with pytest.raises(OutputError, match=r"or add=True to write beside its files$"):
        vetch._report.save_run(
            result, tmp_path, quantities=vetch.STANDARD_QUANTITIES, analyses=["centrality"]
        )
    report = vetch._report.save_run(
        result, tmp_path, quantities=vetch.STANDARD_QUANTITIES, analyses=["centrality"], add=True, plots=False
    )
    assert report.outdir == tmp_path and (tmp_path / "thesis.tex").exists()


def test_a_second_run_into_a_folder_in_use_is_told(
    sample: str, tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    out = tmp_path / "out"
    assert analyze(capsys, sample, out) == (0, "")
    before = tree(out)
    with OutputFolder(out) as first:  # a run that is still going on
        (first.staging / "results.json").write_text("{}")
        status, err = analyze(capsys, sample, out)
        assert (status, err) == (
            2,
            f"vetch: error: {out} is being written by another vetch run; wait for it to end or give "
            "another folder with -o\n",
        )
    assert tree(out) == before
    assert analyze(capsys, sample, out) == (0, "")  # the lock died with the first run


@pytest.mark.parametrize("umask", [0o022, 0o077, 0o002])
def test_folders_and_files_follow_the_umask(
    sample: str, tmp_path: Path, capsys: pytest.CaptureFixture[str], umask: int
) -> None:
    out = tmp_path / "new" / "out"
    previous = os.umask(umask)
    try:
        status = main(["analyze", sample, "-o", str(out), "-a", "bulk"])
    finally:
        os.umask(previous)
    capsys.readouterr()
    assert status == 0
    modes = {path: stat.S_IMODE(os.stat(tmp_path / path).st_mode) for path in tree(tmp_path)}
    folders = {path for path, data in tree(tmp_path).items() if data is None}
    assert {"new", "new/out", "new/out/plots", "new/out/plots/all"} <= folders
    assert "new/out/plots/all/dndy.png" in modes
    for path, mode in modes.items():
        assert mode == (0o777 if path in folders else 0o666) & ~umask, path


def test_dot_is_checked_before_reading_and_written_in_place(
    sample: str, tmp_path: Path, capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch
) -> None:
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    (work / "notes.txt").write_text("mine")
    with monkeypatch.context() as patched:
        patched.setattr(run_module, "run", _no_reading)
        status, err = analyze(capsys, sample, ".")
    assert status == 2 and err.startswith("vetch: error: . is not empty and holds no vetch results")
    assert analyze(capsys, sample, ".", "--add") == (0, "")
    assert analyze(capsys, sample, ".") == (0, "")
    assert sorted(p.name for p in work.iterdir()) == [
        "notes.txt", "provenance.json", "results.json", "summary.json", MANIFEST,
    ]  # fmt: skip
    assert vetch.load(work)["files"] == [sample]


KILL_AT_SECOND_MOVE = """
import os, signal, sys
import vetch._output as output
moves = []
real = os.replace
def replace(src, dst):
    # The manifest is put in place first; then the results files, one by one.
    moves.append(dst)
    if len(moves) == 3:
        os.kill(os.getpid(), signal.SIGKILL)
    return real(src, dst)
output.os.replace = replace
from vetch.cli import main
main(sys.argv[1:])
"""


def test_a_commit_killed_half_way_leaves_a_folder_that_says_so_and_the_next_run_repairs(
    sample: str, tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    out = tmp_path / "out"
    assert analyze(capsys, sample, out, "--format", "pickle") == (0, "")
    (out / "notes.txt").write_text("mine")
    command = [sys.executable, "-c", KILL_AT_SECOND_MOVE, "analyze", sample, "-o", str(out), "--no-plots"]
    assert subprocess.run(command, check=False).returncode == -signal.SIGKILL
    manifest = json.loads((out / MANIFEST).read_text())
    assert manifest["complete"] is False
    assert set(manifest["files"]) == {"provenance.json", "results.json", "results.pkl", "summary.json"}
    with pytest.raises(
        ValueError, match="the run that wrote it was stopped while putting its results in place"
    ):
        vetch.load(out, trusted=True)
    assert analyze(capsys, sample, out) == (0, "")
    assert sorted(p.name for p in out.iterdir()) == [
        "notes.txt", "provenance.json", "results.json", "summary.json", MANIFEST,
    ]  # fmt: skip
    assert json.loads((out / MANIFEST).read_text())["complete"] is True


@pytest.mark.parametrize(
    ("listed", "problem"),
    [
        ("../victim.txt", "'../victim.txt' is no path inside the folder"),
        ("/tmp/victim.txt", "'/tmp/victim.txt' is no path inside the folder"),
        ("a/./b", "'a/./b' is no path inside the folder"),
        ("link/victim.txt", None),
    ],
)
def test_a_manifest_never_leads_vetch_outside_its_folder(
    sample: str, tmp_path: Path, capsys: pytest.CaptureFixture[str], listed: str, problem: str | None
) -> None:
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "victim.txt").write_text("keep me")
    out = tmp_path / "out"
    assert analyze(capsys, sample, out) == (0, "")
    (out / "link").symlink_to(outside)
    manifest = json.loads((out / MANIFEST).read_text())
    manifest["files"].append(listed)
    (out / MANIFEST).write_text(json.dumps(manifest))
    status, err = analyze(capsys, sample, out)
    if problem is None:
        assert (status, err) == (0, "")
    else:
        assert (status, err) == (
            2,
            f"vetch: error: {out / MANIFEST} is no manifest this vetch reads ({problem}); give another "
            "folder with -o\n",
        )
        with pytest.raises(ValueError, match=r"\); write the folder anew with vetch analyze$"):
            vetch.load(out)
    assert (outside / "victim.txt").read_text() == "keep me"


KILL_AT_STEP = """
import os, signal, sys
import vetch._output as output
steps = 0
def killing(real):
    def step(*args, **kwargs):
        global steps
        steps += 1
        if steps == int(sys.argv[1]):
            os.kill(os.getpid(), signal.SIGKILL)
        return real(*args, **kwargs)
    return step
# Every step of a commit that changes what stands under a name in the output folder.
output.os.replace = killing(os.replace)
output.os.link = killing(os.link)
from vetch.cli import main
main(sys.argv[2:])
"""


@pytest.mark.parametrize("step", range(1, 12))
def test_a_commit_killed_at_any_step_loses_neither_the_earlier_results_nor_the_users_files(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], step: int
) -> None:
    first, second = generated_files(tmp_path, 2, 2, seed=9, particles_per_event=50)
    out = tmp_path / "out"
    assert analyze(capsys, first, out, "--format", "json,pickle") == (0, "")
    (out / "notes.txt").write_text("mine")
    before = tree(out)
    command = [sys.executable, "-c", KILL_AT_STEP, str(step), "analyze", second, "-o", str(out), "--no-plots"]
    killed = subprocess.run(command, check=False, capture_output=True).returncode == -signal.SIGKILL
    # The next run into the folder puts the earlier results back before anything else; this
    # one then fails (nothing to commit), as a run whose inputs cannot be read would.
    OutputFolder(out).discard()
    after = tree(out)
    if after == before:
        assert killed
        assert vetch.load(out, trusted=True)["files"] == [first]
    else:
        assert vetch.load(out)["files"] == [second]
        assert sorted(after) == ["notes.txt", "provenance.json", "results.json", "summary.json", MANIFEST]
    assert (out / "notes.txt").read_text() == "mine"
    assert not [name for name in os.listdir(out) if name.startswith(".vetch-")]


class _Stopped(BaseException):
    """A commit stopped where the test says, as a kill or a full disk would stop it."""


@pytest.mark.parametrize("failing", [1, 2, 3], ids=["manifest", "results", "last manifest"])
def test_a_commit_stopped_after_it_removed_folders_gets_them_back(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, failing: int
) -> None:
    out = tmp_path / "out"
    earlier = OutputFolder(out)
    for rel in ("results.json", "plots/all/dndy.png", "plots/all/v2.png"):
        (earlier.staging / rel).parent.mkdir(parents=True, exist_ok=True)
        (earlier.staging / rel).write_text(f"earlier {rel}")
    earlier.commit()
    before = tree(out)
    later = OutputFolder(out)
    (later.staging / "results.json").write_text("later")  # no plots: their folders go
    calls = 0
    real = os.replace

    def replace(source: Any, destination: Any) -> None:
        nonlocal calls
        calls += 1
        if calls == failing:
            raise _Stopped
        real(source, destination)

    monkeypatch.setattr(output_module.os, "replace", replace)
    with pytest.raises(_Stopped):
        later.commit()
    later.discard()  # what `save_run` does on the way out
    monkeypatch.undo()
    assert json.loads((out / MANIFEST).read_text())["complete"] is (failing == 1)
    OutputFolder(out).discard()
    assert tree(out) == before
