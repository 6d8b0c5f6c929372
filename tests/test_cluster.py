"""Runs on clusters and worker processes: the code that runs is the caller's code as it is
now, a cluster without workers is said and waited for a bounded time, a file that kills its
workers fails alone, and the states are bit-identical however the reads are scheduled."""

from __future__ import annotations

import importlib
import itertools
import json
import pickle
import random
import textwrap
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
from conftest import generated_files, local_cluster, run_python

import vetch
from vetch import _order
from vetch._run import RunError, WorkerWarning, run
from vetch.cli import main
from vetch.quantities import STANDARD_QUANTITIES

run_module = importlib.import_module("vetch._run")
progress_module = importlib.import_module("vetch._progress")
distributed = pytest.importorskip("distributed")

Q = list(STANDARD_QUANTITIES)

COUNTING = """
{step}


class Count:
    def __init__(self):
        self.n = 0

    def on_particle_block(self, block, accessor, opts):
        self.n += STEP

    def on_interaction_block(self, block, accessor, opts):
        pass

    def on_end_block(self, block, accessor, opts):
        pass

    def to_state_dict(self):
        return {{"n": self.n}}
"""

_names = itertools.count()


def write_analysis(folder: Path, name: str, layout: str, step: int) -> str:
    """An analysis counting `step` per particle block, as the module file NAME.py or in the
    package folder NAME, whose other module holds the step; returns its factory. Written again,
    it changes within the same second and keeps its length: an edit that a .pyc hides."""
    if layout == "module":
        (folder / f"{name}.py").write_text(COUNTING.format(step=f"STEP = {step}"))
        return f"{name}:Count"
    package = folder / name
    package.mkdir(exist_ok=True)
    (package / "__init__.py").write_text("")
    (package / "steps.py").write_text(f"STEP = {step}\n")
    (package / "counting.py").write_text(COUNTING.format(step="from .steps import STEP"))
    return f"{name}.counting:Count"


@pytest.fixture(scope="module")
def files(tmp_path_factory: pytest.TempPathFactory) -> list[str]:
    """Six one-event files."""
    return generated_files(tmp_path_factory.mktemp("cluster"), 6, 1, seed=3, particles_per_event=300)


def hermetic_client(n_workers: int) -> Any:
    """A Dask cluster of threads in this process (in-process transport), without dashboard."""
    return distributed.LocalCluster(
        n_workers=n_workers,
        threads_per_worker=1,
        processes=False,
        scheduler_port=0,
        dashboard_address=None,
        scheduler_kwargs={"dashboard_address": ":0"},
    )


# --- the code that runs is the caller's code as it is now ---------------------------------


def _runs_in(executor: str) -> Callable[..., Any]:
    """`run` on one kind of executor, with the cluster kept for both runs of a test."""

    def threads(*args: Any) -> Any:
        return run(*args, jobs=2, progress=False)

    def processes(*args: Any) -> Any:
        return run(*args, jobs=2, executor="processes", progress=False)

    return {"threads": threads, "processes": processes}[executor]


@pytest.mark.parametrize("layout", ["module", "package"])
@pytest.mark.parametrize(
    "executor",
    ["threads", "processes", "dask in-process", pytest.param("dask processes", marks=pytest.mark.slow)],
)
def test_an_analysis_edited_between_two_runs_runs_as_edited(
    files: list[str], tmp_path: Path, monkeypatch: pytest.MonkeyPatch, layout: str, executor: str
) -> None:
    folder = tmp_path / "analysis"
    folder.mkdir()
    monkeypatch.chdir(folder)  # where the user runs from: the module is found there
    name = f"counting{next(_names)}"
    with _executor(executor, tmp_path, monkeypatch) as read:
        factory = write_analysis(folder, name, layout, step=1)
        first = read(files, Q, [factory])
        write_analysis(folder, name, layout, step=2)
        second = read(files, Q, [factory])
    assert (first["all"][factory], second["all"][factory]) == ({"n": 6}, {"n": 12})


class _executor:
    """A context giving `read(files, quantities, analyses)` on one executor."""

    def __init__(self, kind: str, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
        self._kind, self._tmp, self._monkeypatch = kind, tmp_path, monkeypatch
        self._stack: list[Any] = []

    def __enter__(self) -> Callable[..., Any]:
        if self._kind in ("threads", "processes"):
            return _runs_in(self._kind)
        if self._kind == "dask in-process":
            cluster = hermetic_client(2)
        else:
            # Workers start elsewhere: neither the module nor its folder is there.
            elsewhere = self._tmp / "workers"
            elsewhere.mkdir()
            with self._monkeypatch.context() as patch:
                patch.chdir(elsewhere)
                cluster = local_cluster()
        client = distributed.Client(cluster)
        self._stack = [client, cluster]

        def read(*args: Any) -> Any:
            return run(*args, client=client, progress=False)

        return read

    def __exit__(self, *exc: object) -> None:
        for thing in self._stack:
            thing.close()


# --- a cluster without a live worker ------------------------------------------------------


def test_a_cluster_without_workers_says_so_and_fails_the_files_after_the_timeout(files: list[str]) -> None:
    with hermetic_client(0) as cluster, distributed.Client(cluster) as client:
        address = cluster.scheduler_address
        waiting = (
            f"the Dask scheduler at {address} has no live worker; waiting up to 0.5 s for one "
            "(worker_timeout sets how long)"
        )
        with pytest.warns(WorkerWarning) as said, pytest.raises(RunError) as failed:
            run(files, Q, ["bulk"], client=client, progress=False, worker_timeout=0.5)
    assert [str(w.message) for w in said] == [waiting]
    reason = f"not read: the Dask scheduler at {address} had no live worker for 0.5 s"
    assert [(f.path, f.error) for f in failed.value.failures] == [(path, reason) for path in files]


def test_a_worker_that_joins_while_the_run_waits_reads_the_files(
    files: list[str], monkeypatch: pytest.MonkeyPatch
) -> None:
    from vetch import _dask

    with hermetic_client(0) as cluster, distributed.Client(cluster) as client:
        looked = _dask._DaskRun._has_workers

        def look_and_start_one(self: Any) -> bool:
            live = looked(self)
            if not live:
                cluster.scale(1)  # the worker a batch system starts late
            return live

        monkeypatch.setattr(_dask._DaskRun, "_has_workers", look_and_start_one)
        with pytest.warns(WorkerWarning):
            result = run(files, Q, ["bulk"], client=client, progress=False, worker_timeout=120)
    assert result.files == files and result.failures == []
    assert result["all"]["bulk"]["n_events"] == len(files)


def test_analyze_on_a_cluster_without_workers_says_it_in_three_lines(
    files: list[str], tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    with hermetic_client(0) as cluster:
        address = cluster.scheduler_address
        out = tmp_path / "out"
        argv = ["analyze", *files, "--scheduler", address, "--worker-timeout", "0.5", "-o", str(out)]
        status = main(argv)
    stderr = capsys.readouterr().err
    assert status == 1 and not out.exists()
    assert stderr.splitlines() == [
        f"vetch: warning: the Dask scheduler at {address} has no live worker; waiting up to 0.5 s for one "
        "(--worker-timeout SECONDS sets how long)",
        f"vetch: error: not read: the Dask scheduler at {address} had no live worker for 0.5 s "
        f"(6 files: {', '.join(files[:3])} and 3 more)",
        "vetch: error: no file could be read; nothing written",
    ]


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (
            ["--worker-timeout", "0"],
            "argument --worker-timeout: expected a number of seconds above 0, got '0'",
        ),
        (["--worker-timeout", "5"], "--worker-timeout needs --scheduler"),
    ],
)
def test_bad_worker_timeouts_are_bad_input(
    files: list[str], tmp_path: Path, capsys: pytest.CaptureFixture[str], argv: list[str], message: str
) -> None:
    try:
        status = main(["analyze", files[0], "-o", str(tmp_path / "out"), *argv])
    except SystemExit as exit:  # argparse's own errors
        status = exit.code  # type: ignore[assignment]
    stderr = capsys.readouterr().err
    assert status == 2 and len(stderr.splitlines()) == 1 and message in stderr
    assert not (tmp_path / "out").exists()
    with pytest.raises(ValueError, match=r"^Bad worker_timeout 0: give a number of seconds above 0$"):
        run(files, Q, ["bulk"], worker_timeout=0)


# --- a file that kills its worker --------------------------------------------------------

KILLER = """
import os
import signal


class KillsOnEvent1000:
    def __init__(self):
        self.n = 0

    def on_particle_block(self, block, accessor, opts):
        if block.event_number == 1000:
            os.kill(os.getpid(), signal.SIGKILL)
        self.n += 1

    def on_interaction_block(self, block, accessor, opts):
        pass

    def on_end_block(self, block, accessor, opts):
        pass

    def to_state_dict(self):
        return {"n": self.n}
"""


@pytest.mark.slow
@pytest.mark.filterwarnings("ignore::vetch._run.WorkerWarning")  # while the worker restarts
def test_a_file_that_kills_its_dask_worker_fails_alone(
    files: list[str], tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    import dask

    (tmp_path / "vetch_killer.py").write_text(textwrap.dedent(KILLER))
    monkeypatch.syspath_prepend(str(tmp_path))
    killer = generated_files(tmp_path, 1, 1, seed=4, name="killer", particles_per_event=300)[0]
    Path(killer).rename(tmp_path / "killer.bin")
    vetch.generate(tmp_path / "killer.bin", 1, seed=4, first_event=1000, particles_per_event=300)
    given = [files[0], str(tmp_path / "killer.bin"), files[1], files[2]]
    monkeypatch.setattr(run_module, "BATCHES_PER_WORKER", 1)  # all four files in one batch
    analyses = ["count=vetch_killer:KillsOnEvent1000", "bulk"]
    # A task is given up after its first worker died: the test needs no four deaths per try.
    config = dask.config.set({"distributed.scheduler.allowed-failures": 0})
    with config, local_cluster(1) as cluster, distributed.Client(cluster) as client:
        result = run(given, Q, analyses, client=client, progress=False)
    reason = "Dask workers died while reading this file, each that tried it (KilledWorker)"
    assert [(f.path, f.error) for f in result.failures] == [(given[1], reason)]
    assert result.files == files[:3]
    expected = run(files[:3], Q, analyses[1:], jobs=1, progress=False)
    assert pickle.dumps(result["all"]["bulk"]) == pickle.dumps(expected["all"]["bulk"])
    assert result["all"]["count"] == {"n": 3}


# --- the same files give the same bits ----------------------------------------------------

FLOATS = """
import numpy as np


class Sums:
    def __init__(self):
        self.total = 0.0
        self.squares = 0.0

    def on_particle_block(self, block, accessor, opts):
        accessor.set_resolved_fields(["px"])
        px = dict(accessor.gather_block_arrays(block))["px"]
        self.total += float(np.sum(px * 1e3))
        self.squares += float(np.sum(px**2)) / 7

    def on_interaction_block(self, block, accessor, opts):
        pass

    def on_end_block(self, block, accessor, opts):
        pass

    def to_state_dict(self):
        return {"total": self.total, "squares": self.squares}
"""


@pytest.fixture(scope="module")
def floats(tmp_path_factory: pytest.TempPathFactory) -> Iterator[str]:
    folder = tmp_path_factory.mktemp("floats")
    (folder / "vetch_float_sums.py").write_text(textwrap.dedent(FLOATS))
    with pytest.MonkeyPatch.context() as patch:
        patch.syspath_prepend(str(folder))
        yield "sums=vetch_float_sums:Sums"


@pytest.fixture(scope="module")
def many(tmp_path_factory: pytest.TempPathFactory) -> list[str]:
    """Twenty files of one or two events, of different sizes."""
    root = tmp_path_factory.mktemp("many")
    return [
        path
        for i in range(20)
        for path in generated_files(
            root, 1, 1 + i % 2, seed=i, name=f"f{i:02}_", particles_per_event=100 + 37 * i
        )
    ]


def _reordered(order: str) -> Callable[..., Iterator[Any]]:
    """`_batch_results` whose batches come back in another order than they finished in."""
    batch_results = run_module._batch_results

    def reorder(*args: Any, **kwargs: Any) -> Iterator[Any]:
        batches = list(batch_results(*args, **kwargs))
        if order == "reversed":
            batches.reverse()
        elif order == "shuffled":
            random.Random(7).shuffle(batches)
        yield from batches

    return reorder


SCHEDULES = [
    pytest.param("threads", "as finished", id="threads"),
    pytest.param("threads", "reversed", id="threads-reversed"),
    pytest.param("threads", "shuffled", id="threads-shuffled"),
    pytest.param("sequential", "as finished", id="sequential"),
    pytest.param("processes", "reversed", id="processes-reversed"),
    pytest.param("dask", "shuffled", id="dask-in-process-shuffled"),
]


@pytest.fixture(scope="module")
def reference(many: list[str], floats: str) -> bytes:
    """The pickled states of one sequential run."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(run_module, "MERGE_FAN_IN", 3)
        patch.setattr(_order, "MIN_CHUNKS", 8)  # chunks of three files: every level of the tree
        result = run(many, Q, ["bulk", "centrality", "flow", "spectra", floats], jobs=1, progress=False)
    return pickle.dumps(dict(result))


@pytest.mark.parametrize(("executor", "order"), SCHEDULES)
def test_the_same_files_give_bit_identical_states_on_any_schedule(
    many: list[str], floats: str, reference: bytes, monkeypatch: pytest.MonkeyPatch, executor: str, order: str
) -> None:
    monkeypatch.setattr(run_module, "MERGE_FAN_IN", 3)
    monkeypatch.setattr(_order, "MIN_CHUNKS", 8)
    monkeypatch.setattr(run_module, "_batch_results", _reordered(order))
    analyses = ["bulk", "centrality", "flow", "spectra", floats]
    if executor == "dask":
        with hermetic_client(2) as cluster, distributed.Client(cluster) as client:
            result = run(many, Q, analyses, client=client, progress=False)
    else:
        options: dict[str, Any] = {"jobs": 1} if executor == "sequential" else {"jobs": 3}
        if executor == "processes":
            options["executor"] = "processes"
        result = run(many, Q, analyses, progress=False, **options)
    assert result.files == many
    assert pickle.dumps(dict(result)) == reference


def test_a_run_that_loses_its_scheduler_fails_the_files_not_read(
    files: list[str], monkeypatch: pytest.MonkeyPatch
) -> None:
    import dask

    from vetch import _dask

    waited = _dask._DaskRun._wait
    # The client, and its calls to the lost scheduler, give up after a second.
    config = dask.config.set({"distributed.comm.timeouts.connect": "1s"})
    with config, hermetic_client(1) as cluster, distributed.Client(cluster, timeout=1) as client:

        def lose_the_scheduler_then_wait(self: Any, futures: list[Any]) -> Any:
            if cluster.scheduler.status.name == "running":
                client.sync(cluster.scheduler.close)  # its machine goes away
            return waited(self, futures)

        monkeypatch.setattr(_dask._DaskRun, "_wait", lose_the_scheduler_then_wait)
        with pytest.raises(RunError) as failed:
            run(files, Q, ["bulk"], client=client, progress=False, worker_timeout=60)
    lost = f"not read: the run lost its Dask scheduler at {cluster.scheduler_address}"
    assert [(f.path, f.error) for f in failed.value.failures] == [(path, lost) for path in files]


CONNECT_AND_TELL = """
import json, sys
from vetch._cli_commands import _connect

def versions_sent(dask_scheduler, who):
    return dask_scheduler.clients[who].versions["packages"]


client = _connect(sys.argv[1])
sent = client.run_on_scheduler(versions_sent, who=client.id)
imported = [name for name in ("pandas", "pyarrow") if name in sys.modules]
print(json.dumps({"sent": sent, "imported": imported}))
client.close()
"""


def test_the_command_line_connects_without_importing_pandas_and_reports_its_true_versions() -> None:
    from distributed import versions

    with distributed.LocalCluster(
        n_workers=0,
        processes=False,
        protocol="tcp://",
        host="127.0.0.1",
        scheduler_port=0,
        dashboard_address=None,
    ) as cluster:
        told = json.loads(run_python(CONNECT_AND_TELL, cluster.scheduler_address).stdout)
    assert told["imported"] == []
    assert told["sent"] == versions.get_versions()["packages"]  # what importing each tells
    assert told["sent"]["pandas"] is not None


# --- code that cannot be pinned --------------------------------------------------------


def test_a_package_too_large_to_send_is_refused_before_any_read(
    files: list[str], tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    from vetch import _code

    factory = write_analysis(tmp_path, f"counting{next(_names)}", "package", step=1)
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.setattr(_code, "MAX_SHIPPED_BYTES", 100)
    folder = tmp_path / factory.partition(".")[0]
    with pytest.raises(
        ValueError, match=r"^Analysis module counting\d+ \(.*\) holds 3 files, 0.0 MiB"
    ) as info:
        run(files, Q, [factory], executor="processes", progress=False)
    assert str(folder) in str(info.value) and str(info.value).endswith(
        "install it on the workers (pip install) instead"
    )
    assert run(files, Q, [factory], jobs=1, progress=False)["all"][factory] == {
        "n": 6
    }  # threads need no copy


def test_an_installed_module_that_differs_on_a_worker_fails_its_files(files: list[str]) -> None:
    from vetch import _code

    pinned = _code.locate("vetch.examples")
    assert pinned is not None and pinned.files is None  # installed: it goes by its digest only
    elsewhere = _code.ModuleCode(pinned.module, "0" * 64, "/caller/site-packages/vetch/examples.py", None)
    with pytest.raises(_code.CodeMismatch) as info:
        _code.ensure_loaded(elsewhere)
    assert str(info.value).startswith("Analysis module vetch.examples differs here (")
    assert str(info.value).endswith(
        "from the one the run started with (/caller/site-packages/vetch/examples.py): install the "
        "same version wherever the files are read"
    )


# --- the progress bar moves within a large file read elsewhere ----------------------------


@pytest.mark.parametrize(
    "executor", ["processes", pytest.param("dask", marks=pytest.mark.slow, id="dask-worker-processes")]
)
def test_workers_elsewhere_report_how_far_they_have_read_a_large_file(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, executor: str
) -> None:
    from vetch.generator import Collision, Flow, generate

    path = tmp_path / "large.bin"
    generate(path, 60, seed=3, particles_per_event=3000, collision=Collision.minimum_bias(), flow=Flow())
    size = path.stat().st_size
    monkeypatch.setattr(progress_module._Progress, "WATCH_INTERVAL", 0.005)  # the workers' step too
    shown: list[tuple[int, int]] = []
    show = progress_module._Progress._show

    def record(self: Any, within: int) -> None:
        shown.append((within, len(self._counted)))
        show(self, within)

    monkeypatch.setattr(progress_module._Progress, "_show", record)
    analyses = ["bulk", "flow", "spectra"]
    if executor == "dask":
        # Worker processes: the bar sees their reads only through what they report.
        with local_cluster(1) as cluster, distributed.Client(cluster) as client:
            result = run([str(path)], Q, analyses, client=client, progress=True)
    else:
        result = run([str(path)], Q, analyses, executor="processes", jobs=1, progress=True)
    assert result.files == [str(path)]
    within_the_file = [within for within, counted in shown if counted == 0 and 0 < within < size]
    assert within_the_file, f"the bar moved only with whole files: {shown[:5]}"
