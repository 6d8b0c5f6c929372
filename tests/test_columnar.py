"""Columnar analyses in `vetch.run` and `vetch analyze`, and lazy arrays on a Dask cluster."""

from __future__ import annotations

from collections.abc import Sequence
from pathlib import Path
from typing import Any

import awkward as ak
import numpy as np
import numpy_reference
import pytest
from conftest import assert_same_state, fblock, iblock, pblock, write_file

import _vetch
import vetch
from vetch.cli import main

Q = list(vetch.STANDARD_QUANTITIES)
SPECIES = "species=vetch.examples:SpeciesMeanPt"


@pytest.fixture(scope="module")
def files(tmp_path_factory: pytest.TempPathFactory) -> list[str]:
    root = tmp_path_factory.mktemp("columnar")
    paths = []
    for seed, events in ((1, 4), (2, 3), (3, 5)):
        path = root / f"part{seed}.bin"
        vetch.generate(path, events, seed=seed, particles_per_event=300, interactions_per_event=2)
        paths.append(str(path))
    return paths


def species_by_hand(paths: Sequence[str]) -> dict[str, Any]:
    """What SpeciesMeanPt must find, from the NumPy decoding of the files."""
    columns = [numpy_reference.particle_columns(p, Q, ["px", "py", "pdg"]) for p in paths]
    pdg = np.concatenate([c["pdg"] for c in columns])
    pt = np.hypot(np.concatenate([c["px"] for c in columns]), np.concatenate([c["py"] for c in columns]))
    return {
        "kind": "species-mean-pt",
        "n_events": sum(len(c["block_n_particles"]) for c in columns),
        "species": {
            int(code): {"count": int((pdg == code).sum()), "sum_pt": float(pt[pdg == code].sum())}
            for code in np.unique(pdg)
        },
    }


@pytest.mark.parametrize(
    "options",
    [
        {"jobs": 1},
        {"jobs": 2},
        {"jobs": 2, "executor": "processes"},
    ],
    ids=["sequential", "2-threads", "2-processes"],
)
def test_columnar_analysis_equals_the_numpy_decoding(files: list[str], options: dict[str, Any]) -> None:
    result = vetch.run(files, Q, [SPECIES], progress=False, **options)
    assert_same_state(result["all"]["species"], species_by_hand(files), rel=1e-12)


@pytest.fixture(scope="module")
def cluster() -> Any:
    distributed = pytest.importorskip("distributed")
    # Without a dashboard the scheduler still serves HTTP (metrics), by default on port
    # 8787, which another process may hold: a free port instead.
    with distributed.LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=False,
        dashboard_address=None,
        scheduler_port=0,
        scheduler_kwargs={"dashboard_address": ":0"},
    ) as local:
        yield local


def test_columnar_analysis_on_a_dask_cluster(files: list[str], cluster: Any) -> None:
    from distributed import Client

    with Client(cluster) as client:
        result = vetch.run(files, Q, [SPECIES], client=client, progress=False)
    assert_same_state(result["all"]["species"], species_by_hand(files), rel=1e-12)


def test_one_read_feeds_columnar_built_in_and_block_wise_analyses(
    files: list[str], monkeypatch: pytest.MonkeyPatch
) -> None:
    mult = "mult=vetch.examples:ChargedMultiplicity"
    alone = vetch.run(files, Q, ["bulk", "centrality", mult], progress=False)
    species = vetch.run(files, Q, [SPECIES], progress=False)

    def no_second_read(*args: Any) -> None:
        raise AssertionError("the file was read a second time")

    monkeypatch.setattr(_vetch, "BinaryReader", no_second_read)
    both = vetch.run(files, Q, ["bulk", SPECIES, mult, "centrality"], jobs=2, progress=False)
    assert list(both["all"]) == ["bulk", "species", "mult", "centrality", "bulk_spread", "centrality_spread"]
    for name in ("bulk", "centrality", "mult"):
        assert_same_state(both["all"][name], alone["all"][name], rel=1e-12)
    assert_same_state(both["all"]["species"], species["all"]["species"], rel=1e-12)


class EventsInChunks:
    """Records the chunks it gets (as Awkward Arrays, three events each) and merges by hand."""

    library = "ak"
    fields = ("pz",)
    step_size = 3

    def process(self, chunk: vetch.Chunk) -> dict[str, Any]:
        return {
            "chunks": [[chunk.path, chunk.events.start, chunk.events.stop]],
            "particles": int(ak.sum(ak.num(chunk.data.particles))),
            "fields": ak.fields(chunk.data.particles),
        }

    @staticmethod
    def merge(states: Sequence[dict[str, Any]]) -> dict[str, Any]:
        return {
            "chunks": sorted(c for s in states for c in s["chunks"]),
            "particles": sum(s["particles"] for s in states),
            "fields": states[0]["fields"],
        }


class NeedsPz:
    fields = ("px", "pz")

    def process(self, chunk: vetch.Chunk) -> dict[str, Any]:
        return {}


class WantsArrow:
    library = "arrow"

    def process(self, chunk: vetch.Chunk) -> dict[str, Any]:
        return {}


def test_chunks_library_fields_and_merge_come_from_the_class(files: list[str]) -> None:
    result = vetch.run(files, Q, [f"chunks={__name__}:EventsInChunks"], jobs=2, progress=False)
    state = result["all"]["chunks"]
    assert state["chunks"] == sorted(
        [[files[0], 0, 3], [files[0], 3, 4], [files[1], 0, 3], [files[2], 0, 3], [files[2], 3, 5]]
    )
    assert state["fields"] == ["pz"]
    assert state["particles"] == sum(int(vetch.arrays(p, fields=["pz"])["block_offsets"][-1]) for p in files)


@pytest.mark.parametrize(
    ("analysis", "quantities", "message"),
    [
        (f"x={__name__}:NeedsPz", ["px", "py"], "Analysis 'x': Field 'pz' is not in the quantity list"),
        (f"x={__name__}:WantsArrow", Q, "Analysis 'x': unknown library 'arrow': use 'np', 'ak' or 'pd'"),
    ],
)
def test_a_columnar_analysis_that_cannot_work_is_refused_before_reading(
    files: list[str], analysis: str, quantities: list[str], message: str
) -> None:
    with pytest.raises(ValueError) as info:
        vetch.run(files, quantities, [analysis], progress=False)
    assert str(info.value) == message


def test_a_cut_file_fails_alone(files: list[str], tmp_path: Path) -> None:
    cut = tmp_path / "cut.bin"
    cut.write_bytes(Path(files[0]).read_bytes()[:5000])
    result = vetch.run([files[1], str(cut), files[2]], Q, ["bulk", SPECIES], progress=False)
    assert result.files == [files[1], files[2]]
    assert [f.path for f in result.failures] == [str(cut)]
    assert result.failures[0].reason.startswith("the file ends inside the particle block at offset")
    assert_same_state(result["all"]["species"], species_by_hand(files[1:]), rel=1e-12)


def test_the_reading_checks_and_options_apply_to_columnar_runs(files: list[str], tmp_path: Path) -> None:
    trailing = tmp_path / "trailing.bin"
    trailing.write_bytes(Path(files[0]).read_bytes() + b"\x00junk")
    refused = vetch.run([str(trailing), files[1]], Q, ["bulk", SPECIES], progress=False)
    assert [f.path for f in refused.failures] == [str(trailing)]
    assert "byte 0x00 is no block tag" in refused.failures[0].error
    accepted = vetch.run([str(trailing)], Q, ["bulk", SPECIES], progress=False, allow_trailing=True)
    assert_same_state(accepted["all"]["species"], species_by_hand(files[:1]), rel=1e-12)
    swapped = [*Q]
    swapped[Q.index("charge")], swapped[Q.index("ncoll")] = "ncoll", "charge"
    with pytest.raises(vetch.RunError, match="look swapped in the quantity list"):
        vetch.run([files[0]], swapped, ["bulk", SPECIES], progress=False)


def test_a_columnar_run_keeps_the_complete_events_of_a_cut_file(files: list[str], tmp_path: Path) -> None:
    data = Path(files[0]).read_bytes()
    cut = tmp_path / "cut.bin"
    cut.write_bytes(data[:-50])  # inside the last event
    complete = tmp_path / "complete.bin"
    record_size = vetch.quantities.record_dtype(Q).itemsize
    complete.write_bytes(data[: vetch._native.scan(str(cut), record_size).tally.complete_events_end])
    result = vetch.run([str(cut)], Q, ["bulk", SPECIES], progress=False, keep_complete_events=True)
    assert result.partial == [str(cut)]
    assert_same_state(result["all"]["species"], species_by_hand([str(complete)]), rel=1e-12)
    assert result["all"]["bulk"]["n_events"] == 3


def test_vetch_analyze_runs_a_columnar_analysis(files: list[str], tmp_path: Path) -> None:
    out = tmp_path / "out"
    # A pickle keeps the integer species keys of this analysis's results (JSON has text keys).
    command = ["analyze", *files, "-a", "bulk", "-a", SPECIES, "-o", str(out), "--no-plots"]
    assert main([*command, "--format", "pickle"]) == 0
    payload = vetch.load(out, trusted=True)
    species = payload["results"]["all"]["species"]
    expected = species_by_hand(files)
    assert species["n_events"] == expected["n_events"] == 12
    for code, entry in expected["species"].items():
        assert species["species"][code]["mean_pt"] == pytest.approx(
            entry["sum_pt"] / entry["count"], rel=1e-12
        )
        assert species["species"][code]["per_event"] == entry["count"] / 12


# --- lazy arrays ----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("step_size", "partition_bytes", "partitions"),
    [
        pytest.param(None, None, 1, id="small files share a task"),
        pytest.param(None, 1, 3, id="a task per large file"),
        pytest.param(2, None, 7, id="2 events a task"),  # of 4, 3 and 5 events: 2+2, 2+1, 2+2+1
        pytest.param(
            7, None, 2, id="7 events a task"
        ),  # the 3 events of the second file join the 4 of the first
        pytest.param("1 MB", None, 1, id="1 MB a task"),
    ],
)
def test_dask_array_computed_on_a_cluster_equals_the_arrays(
    files: list[str],
    cluster: Any,
    monkeypatch: pytest.MonkeyPatch,
    step_size: Any,
    partition_bytes: int | None,
    partitions: int,
) -> None:
    from distributed import Client

    if partition_bytes is not None:
        monkeypatch.setattr(vetch._lazy, "PARTITION_BYTES", partition_bytes)
    lazy = vetch.dask(files, fields=["px", "pdg"], step_size=step_size)
    eager = ak.concatenate([vetch.arrays(p, fields=["px", "pdg"], library="ak") for p in files])
    assert lazy.npartitions == partitions
    with Client(cluster):
        computed = lazy.compute()
        n_charged = ak.sum(ak.num(lazy.particles.pdg[lazy.particles.pdg != 111])).compute()
    assert computed.tolist() == eager.tolist()
    assert n_charged == ak.sum(ak.num(eager.particles.pdg[eager.particles.pdg != 111]))


def test_dask_arrays_of_relative_paths_compute_from_another_folder(
    files: list[str], tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    import dask

    monkeypatch.chdir(Path(files[0]).parent)
    lazy = vetch.dask([Path(f).name for f in files], fields=["pdg"], step_size=3)
    # As a worker started elsewhere computes it.
    monkeypatch.chdir(tmp_path)
    with dask.config.set(scheduler="sync"):
        computed = lazy.compute()
    assert (
        computed.tolist()
        == ak.concatenate([vetch.arrays(f, fields=["pdg"], library="ak") for f in files]).tolist()
    )


def test_dask_refuses_bad_arguments(files: list[str]) -> None:
    with pytest.raises(ValueError, match="^Field 'pz' is not in the quantity list$"):
        vetch.dask(files, ["px"], ["pz"])
    with pytest.raises(ValueError, match="^No files to read$"):
        vetch.dask([])


@pytest.mark.parametrize("per_class", [["flow"], ["spectra"], ["bulk", "flow"]])
def test_a_columnar_analysis_runs_with_the_analyses_per_event_class(
    files: list[str], per_class: list[str]
) -> None:
    classes = vetch.EventClasses.from_edges("b", [0.0, 5.0, 20.0])
    alone = vetch.run(files, Q, per_class, progress=False, classes=classes, jobs=1)
    together = vetch.run(files, Q, [*per_class, SPECIES], progress=False, classes=classes, jobs=1)
    assert together.failures == []
    assert_same_state(together["all"]["species"], species_by_hand(files), rel=1e-12)
    for name in alone["all"]:
        assert_same_state(together["all"][name], alone["all"][name], rel=1e-12)


class CountsLiveStates:
    """Counts the states it made that are still alive, and the most alive at once."""

    step_size = 1  # one event a chunk
    fields = ("pdg",)
    alive = 0
    most = 0

    class State(dict[str, Any]):
        def __init__(self, **values: Any) -> None:
            super().__init__(values)
            CountsLiveStates.alive += 1
            CountsLiveStates.most = max(CountsLiveStates.most, CountsLiveStates.alive)

        def __del__(self) -> None:
            CountsLiveStates.alive -= 1

    def process(self, chunk: vetch.Chunk) -> dict[str, Any]:
        return CountsLiveStates.State(events=len(chunk.events))

    @staticmethod
    def merge(states: Sequence[dict[str, Any]]) -> dict[str, Any]:
        return CountsLiveStates.State(events=sum(s["events"] for s in states))


def test_a_columnar_analysis_merges_each_chunk_as_it_ends(tmp_path: Path) -> None:
    path = tmp_path / "many.bin"
    vetch.generate(path, 40, seed=5, particles_per_event=20)
    CountsLiveStates.alive = CountsLiveStates.most = 0
    result = vetch.run([str(path)], Q, [f"live={__name__}:CountsLiveStates"], jobs=1, progress=False)
    assert result["all"]["live"]["events"] == 40
    # The running state, the chunk's own and their merge: never the 40 chunks' states.
    assert CountsLiveStates.most <= 3


class BlockOffsets:
    """Keeps the particle offsets of the blocks it gets (no field)."""

    fields = ()

    def process(self, chunk: vetch.Chunk) -> dict[str, Any]:
        return {"offsets": chunk["block_offsets"].tolist()}


def test_a_columnar_run_without_quantities_counts_the_particles(tmp_path: Path) -> None:
    """No quantities: records of no bytes, whatever the counts say, handed on to a block-wise
    analysis too (with the columns taken from the blocks handed on)."""
    path = write_file(tmp_path, [], pblock(1, None, n_particles=5), iblock(None, None, n_in=2), fblock(1))
    analyses = [f"offsets={__name__}:BlockOffsets", "quiet=conftest:QuietAnalysis"]
    result = vetch.run([path], [], analyses, progress=False, check=False)
    assert result["all"]["offsets"] == {"offsets": [0, 5]}
