"""Reading many files on threads, processes and a Dask cluster, merged as one read would be."""

from __future__ import annotations

import copy
import importlib
import os
import re
import shutil
import textwrap
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any

import numpy as np
import pytest
from conftest import assert_same_state, generated_files, local_cluster

from vetch._run import FileError, RunError, finalize, read_file, run
from vetch.generator import generate
from vetch.merge import register_merge
from vetch.quantities import STANDARD_QUANTITIES

# The package exports the function `run` under the module's name.
run_module = importlib.import_module("vetch._run")

Q = list(STANDARD_QUANTITIES)
PYTHON = "vetch.examples:ChargedMultiplicity"
ANALYSES = ["bulk", "centrality", PYTHON]
EVENTS_PER_PART = 2


@pytest.fixture(scope="module")
def sample(tmp_path_factory: pytest.TempPathFactory) -> tuple[list[str], dict[str, Any]]:
    """Four files of two events each, and the states of one read over all eight events."""
    root = tmp_path_factory.mktemp("run")
    options: dict[str, Any] = {"seed": 21, "particles_per_event": 600, "interactions_per_event": 1}
    parts = generated_files(root, 4, EVENTS_PER_PART, **options)
    whole = root / "whole.bin"
    generate(whole, 4 * EVENTS_PER_PART, **options)
    return parts, read_file(whole, Q, ANALYSES)


# What `corrupt` is refused with.
CUT = (
    "the file ends inside the particle block at offset 651, 1825 bytes short "
    "(a writer stopped before the end); no event before it is complete"
)


@pytest.fixture
def corrupt(tmp_path: Path, sample: tuple[list[str], dict[str, Any]]) -> str:
    """A part file cut in the middle of a particle block."""
    data = Path(sample[0][0]).read_bytes()
    path = tmp_path / "cut.bin"
    path.write_bytes(data[: len(data) // 2])
    return str(path)


@pytest.mark.parametrize(
    "options",
    [
        {"jobs": 1},
        {"jobs": 2},
        {"jobs": 4, "executor": "threads"},
        {"jobs": 2, "executor": "processes"},
    ],
    ids=["sequential", "2-threads", "4-threads", "2-processes"],
)
def test_parallel_runs_equal_one_read_of_all_events(
    sample: tuple[list[str], dict[str, Any]], options: dict[str, Any]
) -> None:
    parts, whole = sample
    result = run(parts, Q, ANALYSES, progress=False, **options)
    assert list(result) == ["all"]
    assert_same_state(result["all"], whole, rel=1e-12)
    assert result.files == parts and result.failures == []


def test_any_executor_with_submit_can_run_the_reads(sample: tuple[list[str], dict[str, Any]]) -> None:
    parts, whole = sample
    with ThreadPoolExecutor(2) as pool:
        result = run(parts, Q, ANALYSES, client=pool, progress=False)
    assert_same_state(result["all"], whole, rel=1e-12)


def test_dask_cluster_with_two_worker_processes(sample: tuple[list[str], dict[str, Any]]) -> None:
    distributed = pytest.importorskip("distributed")
    parts, whole = sample
    with local_cluster() as cluster, distributed.Client(cluster) as client:
        result = run(parts, Q, ANALYSES, client=client, progress=False)
        workers = client.run(lambda: __import__("os").getpid())
    assert len(set(workers.values())) == 2
    assert_same_state(result["all"], whole, rel=1e-12)


def test_finalized_run_equals_finalized_single_read(sample: tuple[list[str], dict[str, Any]]) -> None:
    parts, whole = sample
    merged = finalize(run(parts, Q, ANALYSES, jobs=2, progress=False))
    expected = finalize({"all": copy.deepcopy(whole)})
    assert_same_state(merged, expected, rel=1e-12)
    assert merged["all"]["centrality"]["mean_n_charged"] > 0
    assert merged["all"][PYTHON]["mean_n_charged"] == merged["all"]["centrality"]["mean_n_charged"]


def test_states_merge_in_a_tree_of_small_groups(
    sample: tuple[list[str], dict[str, Any]], monkeypatch: pytest.MonkeyPatch, tmp_path: Path
) -> None:
    parts, whole = sample
    monkeypatch.setattr(run_module, "MERGE_FAN_IN", 2)
    # A copy, not the same path again: one file given twice is read once.
    copy_of_first = tmp_path / "copy.bin"
    shutil.copyfile(parts[0], copy_of_first)
    result = run([*parts, str(copy_of_first)], Q, ANALYSES, jobs=2, progress=False)
    extra = read_file(parts[0], Q, ["centrality"])["centrality"]
    assert result["all"]["centrality"]["n_events"] == whole["centrality"]["n_events"] + EVENTS_PER_PART
    np.testing.assert_array_equal(
        result["all"]["centrality"]["dNch_deta"]["counts"],
        whole["centrality"]["dNch_deta"]["counts"] + extra["dNch_deta"]["counts"],
    )


def test_groups_merge_separately(sample: tuple[list[str], dict[str, Any]]) -> None:
    parts, _ = sample
    result = run(
        parts,
        Q,
        ["centrality"],
        jobs=2,
        progress=False,
        group=lambda path: "early" if path in parts[:2] else "late",
    )
    for group, files in (("early", parts[:2]), ("late", parts[2:])):
        expected = run(files, Q, ["centrality"], jobs=1, progress=False)["all"]
        assert_same_state(result[group], expected, rel=1e-12)


@pytest.mark.parametrize("executor", ["threads", "processes"])
def test_a_failing_file_is_named_and_the_others_kept(
    sample: tuple[list[str], dict[str, Any]], corrupt: str, executor: str
) -> None:
    parts, _ = sample
    files = [parts[1], corrupt, parts[2]]
    result = run(files, Q, ["bulk", "centrality"], jobs=2, executor=executor, progress=False)  # type: ignore[arg-type]
    assert result.files == [parts[1], parts[2]]
    [failure] = result.failures
    assert isinstance(failure, FileError)
    assert (failure.path, failure.error) == (corrupt, CUT)
    assert str(failure) == f"{corrupt}: {CUT}"
    sequential = run([parts[1], parts[2]], Q, ["bulk", "centrality"], jobs=1, progress=False)
    assert_same_state(result["all"], sequential["all"], rel=1e-12)


@pytest.mark.parametrize("jobs", [1, 2])
def test_strict_raises_the_first_failure(
    sample: tuple[list[str], dict[str, Any]], corrupt: str, jobs: int
) -> None:
    parts, _ = sample
    with pytest.raises(FileError, match=f"^{re.escape(f'{corrupt}: {CUT}')}$"):
        run([parts[0], corrupt, parts[1]], Q, ["bulk"], jobs=jobs, strict=True, progress=False)


def test_when_every_file_fails_the_run_fails(tmp_path: Path, corrupt: str) -> None:
    missing = str(tmp_path / "missing.bin")
    with pytest.raises(RunError, match="all 2 files failed") as info:
        run([corrupt, missing], Q, ["bulk"], jobs=2, progress=False)
    assert [(f.path, f.error) for f in info.value.failures] == [
        (corrupt, CUT),
        (missing, "No such file or directory"),
    ]


FAILING_ANALYSIS = """
class Failing:
    def on_particle_block(self, block, accessor, opts):
        raise KeyError("no luck")
    def on_interaction_block(self, block, accessor, opts):
        pass
    def on_end_block(self, block, accessor, opts):
        pass
    def to_state_dict(self):
        return {}
"""

LARGEST_ANALYSIS = '''
class Largest:
    """Keeps the largest event number; merging takes the maximum, not the sum."""
    def __init__(self):
        self.largest = -1
    def on_particle_block(self, block, accessor, opts):
        self.largest = max(self.largest, block.event_number)
    def on_interaction_block(self, block, accessor, opts):
        pass
    def on_end_block(self, block, accessor, opts):
        pass
    def to_state_dict(self):
        return {"largest": self.largest}

def largest():
    return Largest()

largest.merge_states = lambda states: {"largest": max(s["largest"] for s in states)}
'''


@pytest.fixture
def analysis_module(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[str]:
    module = tmp_path / "vetch_test_analyses.py"
    module.write_text(textwrap.dedent(FAILING_ANALYSIS + LARGEST_ANALYSIS))
    monkeypatch.syspath_prepend(str(tmp_path))
    yield "vetch_test_analyses"
    register_merge("vetch_test_analyses:largest", None)
    register_merge("named", None)


@pytest.mark.parametrize("executor", ["threads", "processes"])
def test_exceptions_of_python_analyses_name_file_and_error(
    sample: tuple[list[str], dict[str, Any]], analysis_module: str, executor: str
) -> None:
    parts, _ = sample
    with pytest.raises(RunError) as info:
        run(parts[:2], Q, [f"{analysis_module}:Failing"], jobs=2, executor=executor, progress=False)  # type: ignore[arg-type]
    assert [str(f) for f in info.value.failures] == [f"{p}: KeyError: 'no luck'" for p in parts[:2]]


def test_a_factory_brings_its_own_merge_function(
    sample: tuple[list[str], dict[str, Any]], analysis_module: str
) -> None:
    parts, _ = sample
    name = f"{analysis_module}:largest"
    result = run(parts, Q, [name, f"named={name}"], jobs=2, progress=False)
    # The merge function goes with the factory, under whatever name it is registered.
    assert result["all"][name] == result["all"]["named"] == {"largest": 4 * EVENTS_PER_PART - 1}


@pytest.mark.parametrize(
    ("quantities", "analyses", "options", "message"),
    [
        (Q, ["nope"], {}, "No such analysis: nope"),
        ([*Q, "bogus"], ["bulk"], {}, "Unknown quantity: bogus"),
        (["p0", "px", "py", "pz"], ["bulk"], {}, "'bulk' needs the quantities pdg, which"),
        (["pdg", "px", "py", "pz"], ["centrality"], {}, "'centrality' needs the quantities ncoll, charge"),
        (Q, ["no_such_module_here:factory"], {}, "Cannot load analysis 'no_such_module_here:factory'"),
        (Q, ["vetch.examples:Missing"], {}, "Cannot load analysis 'vetch.examples:Missing'"),
        (Q, ["vetch.examples:KIND"], {}, "is not callable"),
        (Q, ["bulk", "bulk"], {}, "'bulk' given twice"),
        (Q, ["a=b"], {}, "Bad analysis 'a=b'"),
        (Q, ["bulk"], {"executor": "fibres"}, "Unknown executor 'fibres'"),
    ],
)
def test_bad_requests_fail_before_any_read(
    tmp_path: Path, quantities: list[str], analyses: list[str], options: dict[str, Any], message: str
) -> None:
    never_read = str(tmp_path / "never-read.bin")
    with pytest.raises(ValueError, match=message):
        run([never_read], quantities, analyses, progress=False, **options)


def test_analyses_registered_only_here_cannot_go_to_worker_processes(
    sample: tuple[list[str], dict[str, Any]],
) -> None:
    import _vetch
    from vetch.examples import ChargedMultiplicity

    _vetch.register_python_analysis("local-only", ChargedMultiplicity)
    parts, _ = sample
    with pytest.raises(ValueError, match="'local-only' is registered in this process only"):
        run(parts, Q, ["local-only"], executor="processes", progress=False)
    assert run(parts, Q, ["local-only"], jobs=2, progress=False)["all"]["local-only"]["n_events"] == 8


def test_the_progress_bar_sees_how_far_a_file_being_read_has_come(tmp_path: Path) -> None:
    from vetch._progress import read_positions

    path = tmp_path / "big.bin"
    path.write_bytes(bytes(10_000))
    other = tmp_path / "other.bin"
    other.write_bytes(bytes(100))
    wanted = {os.path.realpath(path): 0, os.path.realpath(other): 1}
    assert read_positions(wanted) == {}
    with open(path, "rb", buffering=0) as reading:
        reading.seek(4_096)
        assert read_positions(wanted) == {0: 4_096}
    assert read_positions(wanted) == {}
