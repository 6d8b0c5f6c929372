"""Workers under misuse: batches of files, analyses that exit or kill their process, signals.

The files of a run go to the workers in batches; a file that fails inside a batch must not
leave any of its events in the states, a worker process that dies must fail only the file it
was reading, and the command line must stop its workers when it is stopped.
"""

from __future__ import annotations

import contextlib
import importlib
import os
import signal
import subprocess
import sys
import textwrap
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest
from conftest import assert_same_state, generated_files

import vetch.merge
from vetch._run import FileError, RunError, read_file, run
from vetch.generator import generate
from vetch.quantities import STANDARD_QUANTITIES

run_module = importlib.import_module("vetch._run")

Q = list(STANDARD_QUANTITIES)
EVENTS_PER_PART = 2
#: Files whose events are numbered from MARK on are the ones the analyses below misbehave on.
MARK = 100

MISBEHAVING = f"""
import os, signal, sys, time

MARK = {MARK}


class Counting:
    def __init__(self):
        self.n_events = 0
    def on_particle_block(self, block, accessor, opts):
        self.n_events += 1
        if block.event_number >= MARK:
            self.misbehave(block)
    def on_interaction_block(self, block, accessor, opts):
        pass
    def on_end_block(self, block, accessor, opts):
        pass
    def to_state_dict(self):
        return {{"n_events": self.n_events}}


class ExitsThree(Counting):
    def misbehave(self, block):
        sys.exit(3)


class Exits(Counting):
    def misbehave(self, block):
        sys.exit()


class KillsItsProcess(Counting):
    def misbehave(self, block):
        os.kill(os.getpid(), signal.SIGKILL)


class EndsItsProcess(Counting):
    def misbehave(self, block):
        os._exit(5)


class ExitsInFinalize(Counting):
    def misbehave(self, block):
        pass
    def finalize(self, results):
        sys.exit(4)


def killed_in_merge():
    return Counting()


killed_in_merge.merge_states = lambda states: os.kill(os.getpid(), signal.SIGKILL)


class SlowLogs(Counting):
    # Logs the events it reads, a fifth of a second each.
    def misbehave(self, block):
        with open(os.path.join(os.environ["VETCH_TEST_MARKERS"], "events"), "a") as log:
            log.write(str(block.event_number) + " ")
        time.sleep(0.2)


class Sleeps(Counting):
    \"\"\"Tells it has started (a file named by its pid), then reads for two minutes.\"\"\"
    def misbehave(self, block):
        folder = os.environ["VETCH_TEST_MARKERS"]
        open(os.path.join(folder, str(os.getpid())), "w").close()
        time.sleep(120)
"""


@pytest.fixture(scope="module")
def parts(tmp_path_factory: pytest.TempPathFactory) -> tuple[list[str], str, dict[str, Any]]:
    """Four good files, one whose events are numbered from MARK, and one read of the good ones."""
    root = tmp_path_factory.mktemp("workers")
    options: dict[str, Any] = {"seed": 8, "particles_per_event": 300, "interactions_per_event": 1}
    good = generated_files(root, 4, EVENTS_PER_PART, **options)
    whole = root / "whole.bin"
    generate(whole, 4 * EVENTS_PER_PART, **options)
    marked = root / "marked.bin"
    generate(marked, EVENTS_PER_PART, first_event=MARK, **options)
    return (
        good,
        str(marked),
        read_file(whole, Q, ["bulk", "centrality", "vetch.examples:ChargedMultiplicity"]),
    )


@pytest.fixture
def misbehaving(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[str]:
    """The module of MISBEHAVING on sys.path (worker processes get the parent's sys.path)."""
    folder = tmp_path / "modules"
    folder.mkdir()
    (folder / "vetch_misbehaving.py").write_text(textwrap.dedent(MISBEHAVING))
    monkeypatch.syspath_prepend(str(folder))
    yield "vetch_misbehaving"
    sys.modules.pop("vetch_misbehaving", None)


@pytest.fixture
def one_batch(monkeypatch: pytest.MonkeyPatch) -> None:
    """Every worker gets one batch: with one worker, all files are read by the same analyses."""
    monkeypatch.setattr(run_module, "BATCHES_PER_WORKER", 1)


def cut(path: str, folder: Path, name: str) -> str:
    data = Path(path).read_bytes()
    target = folder / name
    target.write_bytes(data[: len(data) * 2 // 3])
    return str(target)


EXECUTORS = [
    pytest.param({"jobs": 1}, id="sequential"),
    pytest.param({"jobs": 2}, id="2-threads"),
    pytest.param({"jobs": 1, "executor": "processes"}, id="1-process"),
    pytest.param({"jobs": 2, "executor": "processes"}, id="2-processes"),
]


@pytest.mark.parametrize("options", EXECUTORS)
def test_files_failing_inside_a_batch_leave_no_event_in_the_states(
    parts: tuple[list[str], str, dict[str, Any]], tmp_path: Path, one_batch: None, options: dict[str, Any]
) -> None:
    # A cut file delivers its first events before it fails: the analyses that read them read
    # other files of the batch too, so those must be read again by fresh analyses.
    good, _, whole = parts
    cuts = [cut(good[0], tmp_path, "cut0.bin"), cut(good[3], tmp_path, "cut1.bin")]
    files = [good[0], cuts[0], good[1], good[2], cuts[1], good[3]]
    analyses = list(whole)
    result = run(files, Q, analyses, progress=False, **options)
    assert result.files == good
    assert [f.path for f in result.failures] == cuts
    assert all(f.error.startswith("the file ends inside the particle block") for f in result.failures)
    assert_same_state(result["all"], whole, rel=1e-12)


@pytest.mark.parametrize("options", EXECUTORS)
def test_groups_in_one_batch_merge_separately(
    parts: tuple[list[str], str, dict[str, Any]], one_batch: None, options: dict[str, Any]
) -> None:
    good, _, _ = parts
    analyses = [
        "bulk",
        "centrality",
        "vetch.examples:ChargedMultiplicity",
        "bulk_spread",
        "centrality_spread",
    ]
    odd = good[1::2]
    result = run(good, Q, analyses, progress=False, group=lambda p: "odd" if p in odd else "even", **options)
    for group, files in (("odd", odd), ("even", good[::2])):
        expected = {name: read_file(files[0], Q, [name])[name] for name in analyses}
        second = read_file(files[1], Q, analyses)
        for name in analyses:
            expected[name] = vetch.merge.merge_function(name)([expected[name], second[name]])
        assert_same_state(result[group], expected, rel=1e-12)


@pytest.mark.parametrize("options", EXECUTORS)
@pytest.mark.parametrize(
    ("analysis", "error"),
    [
        ("ExitsThree", "sys.exit(3) called while reading this file"),
        ("Exits", "sys.exit() called while reading this file"),
    ],
)
def test_sys_exit_in_an_analysis_fails_that_file(
    parts: tuple[list[str], str, dict[str, Any]],
    misbehaving: str,
    options: dict[str, Any],
    analysis: str,
    error: str,
) -> None:
    good, marked, _ = parts
    name = f"{misbehaving}:{analysis}"
    result = run([good[0], marked, good[1]], Q, [name, "centrality"], progress=False, **options)
    assert result.files == [good[0], good[1]]
    assert [(f.path, f.error) for f in result.failures] == [(marked, error)]
    assert result["all"][name] == {"n_events": 2 * EVENTS_PER_PART}
    assert result["all"]["centrality"]["n_events"] == 2 * EVENTS_PER_PART
    with pytest.raises(FileError) as info:
        run([good[0], marked, good[1]], Q, [name], progress=False, strict=True, **options)
    assert str(info.value) == f"{marked}: {error}"


@pytest.mark.parametrize("jobs", [1, 2])
@pytest.mark.parametrize(
    ("analysis", "how"), [("KillsItsProcess", "signal 9, SIGKILL"), ("EndsItsProcess", "exit status 5")]
)
def test_a_worker_process_that_dies_fails_only_the_file_it_was_reading(
    parts: tuple[list[str], str, dict[str, Any]],
    misbehaving: str,
    one_batch: None,
    jobs: int,
    analysis: str,
    how: str,
) -> None:
    # One batch per worker: the other files of the dead worker's batch are read by a new one.
    good, marked, whole = parts
    name = f"{misbehaving}:{analysis}"
    files = [good[0], good[1], marked, good[2], good[3]]
    result = run(files, Q, [name, "bulk"], jobs=jobs, executor="processes", progress=False)
    assert result.files == good
    [failure] = result.failures
    assert str(failure) == f"{marked}: worker process died while reading this file ({how})"
    assert result["all"][name] == {"n_events": 4 * EVENTS_PER_PART}
    assert_same_state(result["all"]["bulk"], whole["bulk"])


def test_when_every_worker_dies_the_run_fails_naming_every_file(
    parts: tuple[list[str], str, dict[str, Any]], misbehaving: str, tmp_path: Path
) -> None:
    _, marked, _ = parts
    files = [marked, str(tmp_path / "marked-too.bin")]
    Path(files[1]).write_bytes(Path(marked).read_bytes())
    with pytest.raises(RunError) as info:
        run(files, Q, [f"{misbehaving}:KillsItsProcess"], jobs=2, executor="processes", progress=False)
    assert [str(f) for f in info.value.failures] == [
        f"{path}: worker process died while reading this file (signal 9, SIGKILL)" for path in files
    ]


def test_a_batch_whose_workers_die_between_files_is_tried_twice_then_fails(
    parts: tuple[list[str], str, dict[str, Any]], misbehaving: str, one_batch: None
) -> None:
    good, _, _ = parts
    with pytest.raises(RunError) as info:
        run(good[:2], Q, [f"{misbehaving}:killed_in_merge"], jobs=1, executor="processes", progress=False)
    message = "worker processes died twice between the files of this file's batch (signal 9, SIGKILL)"
    assert [(f.path, f.error) for f in info.value.failures] == [(path, message) for path in good[:2]]


# --- the command line stopped from outside ------------------------------------------------


def _alive(pid: int) -> bool:
    """Whether `pid` runs (a zombie left for its new parent to reap counts as gone)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            state = stat.read().rpartition(")")[2].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return False
    return state not in ("Z", "X")


def _wait_for(condition: Any, timeout: float) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
@pytest.mark.parametrize(
    ("stop", "status", "stderr"),
    [
        pytest.param("SIGTERM", 128 + signal.SIGTERM, "vetch: error: terminated\n", id="SIGTERM"),
        pytest.param("Ctrl-C", 128 + signal.SIGINT, "vetch: error: interrupted\n", id="Ctrl-C"),
        pytest.param("SIGKILL", -signal.SIGKILL, "", id="SIGKILL-orphans"),
    ],
)
def test_stopping_analyze_stops_its_worker_processes(
    parts: tuple[list[str], str, dict[str, Any]],
    misbehaving: str,
    tmp_path: Path,
    stop: str,
    status: int,
    stderr: str,
) -> None:
    good, marked, _ = parts
    markers = tmp_path / "markers"
    markers.mkdir()
    second = tmp_path / "marked-too.bin"
    second.write_bytes(Path(marked).read_bytes())
    path = os.pathsep.join(filter(None, [str(tmp_path / "modules"), os.environ.get("PYTHONPATH")]))
    env = {**os.environ, "VETCH_TEST_MARKERS": str(markers), "PYTHONPATH": path}
    command = [sys.executable, "-m", "vetch", "analyze", marked, str(second), good[0]]
    command += ["-a", f"{misbehaving}:Sleeps", "--processes", "-j", "2", "-o", str(tmp_path / "out")]
    # Its own session: Ctrl-C in a terminal reaches the whole process group, as here.
    cli = subprocess.Popen(
        command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True
    )
    try:
        assert _wait_for(lambda: len(list(markers.iterdir())) == 2, 60), "the workers did not start"
        workers = [int(marker.name) for marker in markers.iterdir()]
        started = time.monotonic()
        if stop == "Ctrl-C":
            os.killpg(cli.pid, signal.SIGINT)
        else:
            cli.send_signal(getattr(signal, stop))
        _, err = cli.communicate(timeout=30)
        assert (cli.returncode, err) == (status, stderr)
        assert _wait_for(lambda: not any(_alive(pid) for pid in workers), 10), "workers left running"
        assert time.monotonic() - started < 10
    finally:
        # Whatever happened, nothing of this run outlives the test.
        with contextlib.suppress(ProcessLookupError):
            os.killpg(cli.pid, signal.SIGKILL)
        cli.wait()


@pytest.mark.parametrize("stop", ["SIGTERM", "Ctrl-C"])
def test_stopping_analyze_on_threads_stops_after_the_files_being_read(
    parts: tuple[list[str], str, dict[str, Any]], misbehaving: str, tmp_path: Path, stop: str
) -> None:
    # 16 files of 2 events that take 0.4 s each: the threads must not go on to the next ones.
    files = []
    for i in range(16):
        path = tmp_path / f"slow{i}.bin"
        generate(path, EVENTS_PER_PART, seed=3, particles_per_event=50, first_event=MARK + 10 * i)
        files.append(str(path))
    log = tmp_path / "events"
    path = os.pathsep.join(filter(None, [str(tmp_path / "modules"), os.environ.get("PYTHONPATH")]))
    cli = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "vetch",
            "analyze",
            "-a",
            f"{misbehaving}:SlowLogs",
            "-j",
            "2",
            "-o",
            str(tmp_path / "out"),
            *files,
        ],
        env={**os.environ, "VETCH_TEST_MARKERS": str(tmp_path), "PYTHONPATH": path},
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        assert _wait_for(log.exists, 60), "no event was read"
        if stop == "Ctrl-C":
            os.killpg(cli.pid, signal.SIGINT)
        else:
            cli.send_signal(signal.SIGTERM)
        _, err = cli.communicate(timeout=30)
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(cli.pid, signal.SIGKILL)
        cli.wait()
    expected = (
        (130, "vetch: error: interrupted\n") if stop == "Ctrl-C" else (143, "vetch: error: terminated\n")
    )
    assert (cli.returncode, err) == expected
    files_started = {int(line) // 10 for line in log.read_text().split()}
    assert len(files_started) <= 4  # the two being read when stopped, and maybe the next two


def vetch_cli(tmp_path: Path, *args: str) -> subprocess.CompletedProcess[str]:
    """`vetch analyze --no-plots ARGS` in a new process that finds the module of MISBEHAVING."""
    path = os.pathsep.join(filter(None, [str(tmp_path / "modules"), os.environ.get("PYTHONPATH")]))
    return subprocess.run(
        [sys.executable, "-m", "vetch", "analyze", "--no-plots", *args],
        env={**os.environ, "PYTHONPATH": path},
        capture_output=True,
        text=True,
        timeout=120,
    )


@pytest.mark.parametrize(
    "executor",
    [["-j", "1"], ["-j", "2"], ["--processes", "-j", "2"]],
    ids=["sequential", "threads", "processes"],
)
def test_analyze_reports_sys_exit_of_an_analysis_as_a_failed_file(
    parts: tuple[list[str], str, dict[str, Any]], misbehaving: str, tmp_path: Path, executor: list[str]
) -> None:
    good, marked, _ = parts
    options = ["-a", f"{misbehaving}:Exits", *executor, good[0], marked]
    ran = vetch_cli(tmp_path, *options, "-o", str(tmp_path / "out"))
    assert (ran.returncode, ran.stderr) == (
        1,
        f"vetch: error: {marked}: sys.exit() called while reading this file\n",
    )
    assert ran.stdout.startswith(f"read 1 of 2 files; wrote to {tmp_path / 'out'}")
    strict = vetch_cli(tmp_path, *options, "--strict", "-o", str(tmp_path / "strict"))
    assert (strict.returncode, strict.stdout, strict.stderr) == (
        1,
        "",
        f"vetch: error: {marked}: sys.exit() called while reading this file (--strict: nothing written)\n",
    )


def test_analyze_reports_sys_exit_outside_of_reading(
    parts: tuple[list[str], str, dict[str, Any]], misbehaving: str, tmp_path: Path
) -> None:
    good, _, _ = parts
    ran = vetch_cli(tmp_path, "-a", f"{misbehaving}:ExitsInFinalize", good[0], "-o", str(tmp_path / "out"))
    assert (ran.returncode, ran.stdout, ran.stderr) == (
        1,
        "",
        "vetch: error: stopped by sys.exit(4) in an analysis; the run did not finish\n",
    )
