"""Event classes: definitions, calibration, holding events until their end block, merging."""

from __future__ import annotations

import json
import os
import threading
from pathlib import Path
from typing import Any

import numpy as np
import pytest
from conftest import fblock, local_cluster, pblock, run_python, write_file

import _vetch
import vetch
from vetch import _native
from vetch._report import load_run
from vetch.classes import ClassedAnalyses, EventClasses, calibrate, event_values, merge_classes
from vetch.cli import main
from vetch.generator import Collision, Flow, generate

QUANTITIES = ["p0", "px", "py", "pz", "pdg", "charge", "ncoll"]


def pions(n: int, pz: float = 0.0, charge: int = 1) -> dict[str, Any]:
    """n charged pions at rest along z, pT 0.5 GeV at azimuths spread over the circle."""
    phi = np.linspace(0.0, 2 * np.pi, n, endpoint=False)
    px, py = 0.5 * np.cos(phi), 0.5 * np.sin(phi)
    p0 = np.sqrt(0.14**2 + 0.25 + pz * pz)
    return {
        "p0": np.full(n, p0), "px": px, "py": py, "pz": np.full(n, pz),
        "pdg": np.full(n, 211 * charge if charge else 111, dtype=np.int32),
        "charge": np.full(n, charge, dtype=np.int32), "ncoll": np.ones(n, dtype=np.int32),
    }  # fmt: skip


def read_classes(path: str, classes: EventClasses | None, analyses: tuple[str, ...]) -> dict[str, Any]:
    """The "classes" state of one file; every particle block is delivered (blocks="all"), so
    that an event written in several blocks reaches the classes whole."""
    classed = ClassedAnalyses(analyses=analyses, classes=classes)
    states = vetch.read_file(path, QUANTITIES, [classed], blocks="all")
    return states["classes"]


def events_per_class(state: dict[str, Any]) -> dict[str, int]:
    return {label: entries["centrality"]["n_events"] for label, entries in state["classes"].items()}


# --- definitions ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("edges", "message"),
    [
        ([], "event classes: at least two edges are needed (one class)"),
        ([3.0], "event classes: at least two edges are needed (one class)"),
        ([0.0, 2.0, 2.0], "event classes: edges must rise strictly, but edge 2 (2) is not above edge 1 (2)"),
        ([0.0, 4.0, 2.0], "event classes: edges must rise strictly, but edge 2 (2) is not above edge 1 (4)"),
        ([0.0, float("nan")], "event classes: edge 1 (nan) is not finite"),
    ],
)
def test_bad_class_edges_are_one_clear_error_in_python_and_natively(edges: list[float], message: str) -> None:
    with pytest.raises(ValueError) as python_error:
        EventClasses.from_edges("b", edges)
    assert str(python_error.value) == message
    labels = [str(i) for i in range(max(len(edges) - 1, 0))]
    with pytest.raises(ValueError) as native_error:
        _native.create_event_classes("impact_parameter", edges, labels, (-0.5, 0.5), ["bulk"])
    # The native check says the same where both check the same thing.
    if "finite" not in message:
        assert str(native_error.value) == message


@pytest.mark.parametrize(
    ("percentiles", "message"),
    [
        ([10.0], "event classes: at least two percentiles are needed (one class)"),
        ([0.0, 50.0, 50.0], "event classes: percentiles must rise strictly, but 50 follows 50"),
        ([0.0, 60.0, 30.0], "event classes: percentiles must rise strictly, but 30 follows 60"),
        ([0.0, 120.0], "event classes: percentile 120 is outside 0 to 100"),
    ],
)
def test_bad_percentiles_are_refused(percentiles: list[float], message: str) -> None:
    with pytest.raises(ValueError) as error:
        EventClasses.from_percentiles("b", np.arange(100.0), percentiles)
    assert str(error.value) == message


def test_percentile_edges_with_most_central_first_for_both_variables() -> None:
    values = np.arange(1.0, 101.0)  # 100 events
    by_b = EventClasses.from_percentiles("b", values, [0, 10, 50, 100])
    assert by_b.labels == ("0-10%", "10-50%", "50-100%")
    np.testing.assert_allclose(by_b.edges, np.percentile(values, [0, 10, 50, 100]))
    by_n = EventClasses.from_percentiles("nch", values, [0, 10, 50, 100])
    # Most particles = most central: the class 0-10% holds the top of the distribution.
    assert by_n.labels == ("50-100%", "10-50%", "0-10%")
    np.testing.assert_allclose(by_n.edges, np.percentile(values, [0, 50, 90, 100]))


def test_ties_that_collapse_a_class_are_refused_before_reading() -> None:
    values = np.array([5.0] * 50 + [6.0] * 50)
    with pytest.raises(ValueError) as error:
        EventClasses.from_percentiles("nch", values, [0, 10, 20, 100])
    assert str(error.value) == (
        "event classes: the classes 10-20% and 0-10% meet at the same charged multiplicity (6): "
        "too few events or too many ties for classes this fine"
    )


def test_classes_survive_json_and_refuse_other_settings(tmp_path: Path) -> None:
    classes = EventClasses.from_percentiles(
        "nch", np.arange(50.0), [0, 20, 100], eta_window=(-1.0, 1.0), provenance={"quantities": ["px"]}
    )
    classes.save(tmp_path / "c.json")
    loaded = EventClasses.load(tmp_path / "c.json")
    assert loaded == classes and loaded.provenance == {"quantities": ["px"]}
    loaded.require(variable="nch", percentiles=[0, 20, 100], eta_window=(-1.0, 1.0))
    cases = [
        ({"variable": "b"},
         "calibrated with the variable charged_multiplicity, but impact_parameter is asked"),
        ({"percentiles": [0, 50, 100]},
         "calibrated with the percentiles [0.0, 20.0, 100.0], but [0.0, 50.0, 100.0] is asked"),
        ({"eta_window": (-0.5, 0.5)},
         "calibrated with the pseudorapidity window [-1.0, 1.0], but [-0.5, 0.5] is asked"),
        ({"quantities": ["px", "py"]}, "calibrated with the quantity list px, but px,py is asked"),
    ]  # fmt: skip
    for settings, reason in cases:
        with pytest.raises(ValueError) as error:
            loaded.require(source="c.json", **settings)
        assert str(error.value) == f"c.json: {reason}; calibrate again with the settings of this run"
    (tmp_path / "other.json").write_text(json.dumps({"edges": [0, 1]}))
    with pytest.raises(
        ValueError, match=r"other.json: not an event-class file \(written by 'vetch calibrate'\)"
    ):
        EventClasses.load(tmp_path / "other.json")


# --- classifying while reading --------------------------------------------------------------


def test_events_at_edges_out_of_range_and_split_over_blocks(tmp_path: Path) -> None:
    classes = EventClasses.from_edges("b", [0.0, 2.0, 4.0])
    path = write_file(
        tmp_path,
        QUANTITIES,
        pblock(0, pions(4)), fblock(0, 0.0),  # at the lowest edge: first class
        pblock(1, pions(3)), pblock(1, pions(5)), fblock(1, 2.0),  # split; at an inner edge: second
        pblock(2, pions(6)), fblock(2, 4.0),  # at the last edge: last class (closed above)
        pblock(3, pions(2)), fblock(3, 4.5),  # beyond: out of range
        pblock(4, pions(7)), fblock(4, 1.0),
    )  # fmt: skip
    state = read_classes(path, classes, ("bulk", "centrality"))
    assert (state["n_events"], state["n_out_of_range"], state["n_without_end_block"]) == (5, 1, 0)
    assert events_per_class(state) == {"0-2 fm": 2, "2-4 fm": 2}
    charged = {label: e["centrality"]["n_charged_total"] for label, e in state["classes"].items()}
    # The split event counts once, with all its particles.
    assert charged == {"0-2 fm": 4 + 7, "2-4 fm": 3 + 5 + 6}
    assert {label: e["bulk"]["n_events"] for label, e in state["classes"].items()} == {
        "0-2 fm": 2,
        "2-4 fm": 2,
    }


def test_events_without_end_block_are_counted_and_never_misclassified(tmp_path: Path) -> None:
    blocks = [
        pblock(0, pions(4)),  # its end block never comes: event 1 starts
        pblock(1, pions(6)), fblock(1, 1.0),
        fblock(2, 3.0),  # an end block without particles: an empty event
        pblock(3, pions(8)), fblock(9, 1.0),  # an end block of another event
        pblock(4, pions(10)),  # the file ends without its end block
    ]  # fmt: skip
    path = write_file(tmp_path, QUANTITIES, *blocks)
    by_b = read_classes(path, EventClasses.from_edges("b", [0.0, 2.0, 4.0]), ("centrality",))
    assert (by_b["n_events"], by_b["n_without_end_block"], by_b["n_out_of_range"]) == (6, 3, 0)
    assert events_per_class(by_b) == {"0-2 fm": 2, "2-4 fm": 1}
    assert by_b["classes"]["0-2 fm"]["centrality"]["n_charged_total"] == 6  # event 9: no particles
    # By multiplicity the class comes from the particles, so such events are classified.
    by_n = read_classes(path, EventClasses.from_edges("nch", [0, 5, 100]), ("centrality",))
    assert (by_n["n_events"], by_n["n_without_end_block"], by_n["n_out_of_range"]) == (6, 3, 0)
    assert events_per_class(by_n) == {"0-5": 3, "5-100": 3}


def test_multiplicity_counts_only_charged_particles_in_the_window(tmp_path: Path) -> None:
    forward = pions(9, pz=5.0)  # eta about 3: outside |eta| < 0.5
    neutral = pions(9, charge=0)
    path = write_file(
        tmp_path, QUANTITIES,
        pblock(0, pions(3)), pblock(0, forward), pblock(0, neutral), fblock(0),
        pblock(1, pions(4)), fblock(1),
    )  # fmt: skip
    state = _native.create_event_classes(
        "charged_multiplicity", [0.0, 1e9], ["all"], (-0.5, 0.5), [], record_values=True
    )
    accessor = _vetch.DispatchingAccessor()
    accessor.register_analysis(state)
    _vetch.BinaryReader(path, QUANTITIES, accessor).read()
    assert state.to_state_dict()["values"].tolist() == [3.0, 4.0]


def test_calibration_reads_only_end_blocks_and_matches_the_reader(tmp_path: Path) -> None:
    path = tmp_path / "mb.bin"
    generate(
        path,
        400,
        seed=3,
        particles_per_event=20,
        collision=Collision.minimum_bias(),
        interactions_per_event=1,
    )
    numbers, impact, particle_blocks = _native.scan_end_blocks(str(path), list(vetch.STANDARD_QUANTITIES))
    assert particle_blocks == 400 and numbers.tolist() == list(range(400))
    values, _ = event_values([path], vetch.STANDARD_QUANTITIES, "b")
    np.testing.assert_array_equal(values, impact)
    # Minimum bias: b is distributed as b db, so the p-th percentile lies at b_max sqrt(p).
    b_max = Collision.minimum_bias().b_max
    classes = calibrate([path], vetch.STANDARD_QUANTITIES, "b", [0, 10, 50, 100])
    np.testing.assert_allclose(classes.edges[1:3], b_max * np.sqrt([0.1, 0.5]), rtol=0.08)
    assert classes.provenance["events"] == 400
    assert classes.provenance["files"][0]["size"] == path.stat().st_size


def test_end_block_scan_reads_a_pipe_too(tmp_path: Path) -> None:
    path = tmp_path / "events.bin"
    generate(path, 5, seed=2, particles_per_event=400, interactions_per_event=1)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    feeder = threading.Thread(target=lambda: fifo.write_bytes(path.read_bytes()))
    feeder.start()
    try:
        piped = _native.scan_end_blocks(str(fifo), list(vetch.STANDARD_QUANTITIES))
    finally:
        feeder.join()
    direct = _native.scan_end_blocks(str(path), list(vetch.STANDARD_QUANTITIES))
    np.testing.assert_array_equal(piped[1], direct[1])
    assert piped[2] == direct[2] == 5 and len(direct[1]) == 5


def test_end_block_scan_fails_as_the_reader_does(tmp_path: Path) -> None:
    path = tmp_path / "cut.bin"
    generate(path, 2, seed=1, particles_per_event=30)
    data = path.read_bytes()
    path.write_bytes(data[:-40])  # cuts the last particle block
    with pytest.raises(RuntimeError, match="^read_chunk: failed$"):
        _native.scan_end_blocks(str(path), list(vetch.STANDARD_QUANTITIES))
    with pytest.raises(RuntimeError, match="^Could not open file: nowhere.bin$"):
        _native.scan_end_blocks("nowhere.bin", list(vetch.STANDARD_QUANTITIES))
    with pytest.raises(RuntimeError, match="^Unknown quantity: bogus$"):
        _native.scan_end_blocks(str(path), ["bogus"])


# --- whole runs -------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def flow_files(tmp_path_factory: pytest.TempPathFactory) -> tuple[Path, list[Path]]:
    """One file of 120 minimum-bias events with flow, and the same events in three files."""
    folder = tmp_path_factory.mktemp("flow")
    options: dict[str, Any] = {
        "seed": 8,
        "particles_per_event": 300,
        "collision": Collision.minimum_bias(),
        "flow": Flow(),
    }
    whole = folder / "whole.bin"
    generate(whole, 120, **options)
    parts = [folder / f"part{i}.bin" for i in range(3)]
    for i, part in enumerate(parts):
        generate(part, 40, first_event=40 * i, **options)
    return whole, parts


def assert_close_states(a: Any, b: Any, path: str = "state") -> None:
    """Same keys and integers, floats equal up to the order of summation."""
    if isinstance(a, dict):
        assert isinstance(b, dict) and a.keys() == b.keys(), path
        for key in a:
            assert_close_states(a[key], b[key], f"{path}[{key!r}]")
    elif isinstance(a, np.ndarray | list) and len(a) and not isinstance(a[0], str):
        np.testing.assert_allclose(
            np.asarray(b, dtype=float), np.asarray(a, dtype=float), rtol=1e-12, atol=1e-12, err_msg=path
        )
    elif isinstance(a, float):
        assert a == pytest.approx(b, rel=1e-12), path
    else:
        assert a == b, path


@pytest.mark.parametrize("executor", ["threads", "processes"])
def test_merge_across_files_equals_one_run(flow_files: tuple[Path, list[Path]], executor: str) -> None:
    whole, parts = flow_files
    analyses = ["bulk", "centrality", "flow", "spectra"]
    classes = EventClasses.from_edges("b", [0.0, 5.0, 9.0, 14.0])
    one = vetch.run([whole], vetch.STANDARD_QUANTITIES, analyses, classes=classes)
    split = vetch.run(
        parts, vetch.STANDARD_QUANTITIES, analyses, classes=classes, jobs=2,
        executor=executor,  # type: ignore[arg-type]
    )  # fmt: skip
    assert (
        one["all"].keys()
        == split["all"].keys()
        == {"bulk", "centrality", "bulk_spread", "centrality_spread", "classes"}
    )
    assert_close_states(one["all"]["classes"], split["all"]["classes"])
    assert one["all"]["classes"]["n_events"] == 120


@pytest.mark.slow
def test_dask_workers_give_the_same_classes(flow_files: tuple[Path, list[Path]]) -> None:
    distributed = pytest.importorskip("distributed")
    whole, parts = flow_files
    classes = EventClasses.from_edges("b", [0.0, 7.0, 14.0])
    one = vetch.run([whole], vetch.STANDARD_QUANTITIES, ["flow", "spectra"], classes=classes)
    with (
        local_cluster() as cluster,
        distributed.Client(cluster) as client,
    ):
        split = vetch.run(
            parts, vetch.STANDARD_QUANTITIES, ["flow", "spectra"], classes=classes, client=client
        )
    assert_close_states(one["all"]["classes"], split["all"]["classes"])


def test_different_binning_or_classes_are_refused_on_merge(flow_files: tuple[Path, list[Path]]) -> None:
    _, parts = flow_files
    coarse = ClassedAnalyses(analyses=("flow",), flow=(("pt_bins", 10.0),))
    states = [
        vetch.read_file(parts[0], vetch.STANDARD_QUANTITIES, [coarse]),
        vetch.read_file(parts[1], vetch.STANDARD_QUANTITIES, [ClassedAnalyses(analyses=("flow",))]),
    ]
    with pytest.raises(ValueError, match=r"cannot merge state\['meta'\]: the binning differs between states"):
        merge_classes([s["classes"] for s in states])
    other = vetch.read_file(
        parts[1], vetch.STANDARD_QUANTITIES,
        [ClassedAnalyses(analyses=("flow",), classes=EventClasses.from_edges("b", [0, 20]))],
    )  # fmt: skip
    finalized = vetch.finalize({"all": {"classes": states[1]["classes"]}})["all"]["classes"]
    with pytest.raises(ValueError, match=r"^classes: state 1 is finalized; merge the raw states$"):
        merge_classes([states[1]["classes"], finalized])
    with pytest.raises(ValueError) as error:
        merge_classes([states[1]["classes"], other["classes"]])
    assert str(error.value) == (
        "classes: cannot merge states with different class definitions (variable, edges, labels "
        "differs between states 0 and 1)"
    )


def test_unknown_settings_and_missing_quantities_fail_before_reading(tmp_path: Path) -> None:
    with pytest.raises(ValueError) as error:
        vetch.run(["missing.bin"], vetch.STANDARD_QUANTITIES, ["flow"], flow={"pt_bin": 3})
    assert str(error.value) == (
        "flow: unknown setting 'pt_bin' (known: eta_max, eta_min, gap, include_spectators, "
        "middle_eta, middle_gap, plane_angle, pt_bins, pt_max, pt_min, ref_pt_max, ref_pt_min, "
        "subevent_eta_max, subsamples, "
        "y_bins, y_max, y_min)"
    )
    with pytest.raises(ValueError) as error:
        vetch.run(["missing.bin"], ["px", "py", "pz"], ["flow"])
    assert str(error.value) == (
        "Analysis 'classes' (flow) needs the quantities p0, pdg, charge, ncoll, which the quantity list lacks"
    )
    with pytest.raises(
        ValueError, match=r"^spectra pT axis: the number of bins must be between 1 and 100000$"
    ):
        vetch.run(["missing.bin"], vetch.STANDARD_QUANTITIES, ["spectra"], spectra={"pt_bins": 0})


def test_registry_keeps_only_the_builtin_analyses(flow_files: tuple[Path, list[Path]]) -> None:
    whole, _ = flow_files
    code = """
        import sys, _vetch
        before = _vetch.list_analyses()
        import vetch
        vetch.run([sys.argv[1]], vetch.STANDARD_QUANTITIES, ["flow", "spectra"], progress=False)
        print(sorted(before), sorted(_vetch.list_analyses()))
    """
    result = run_python(code, str(whole))
    assert result.stdout == "['bulk', 'centrality'] ['bulk', 'centrality']\n"


# --- command line ---------------------------------------------------------------------------


def test_calibrate_then_analyze_and_both_in_one_command(
    flow_files: tuple[Path, list[Path]], tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    _, parts = flow_files
    files = [str(p) for p in parts]
    classes_file = tmp_path / "classes.json"
    assert main(["calibrate", *files, "-o", str(classes_file), "--percentiles", "0,30,100"]) == 0
    out = capsys.readouterr().out
    assert out.startswith(f"wrote {classes_file}: 2 classes by impact_parameter from 120 events\n")
    assert (
        main(
            [
                "analyze",
                *files,
                "-a",
                "flow",
                "--classes",
                str(classes_file),
                "-o",
                str(tmp_path / "a"),
                "--no-plots",
            ]
        )
        == 0
    )
    assert (
        main(
            [
                "analyze",
                *files,
                "-a",
                "flow",
                "--by",
                "b",
                "--percentiles",
                "0,30,100",
                "-o",
                str(tmp_path / "b"),
                "--no-plots",
            ]
        )
        == 0
    )
    capsys.readouterr()
    first = load_run(tmp_path / "a")["states"]["all"]["classes"]
    second = load_run(tmp_path / "b")["states"]["all"]["classes"]
    assert_close_states(first, second)
    assert EventClasses.load(tmp_path / "b" / "classes.json").edges == EventClasses.load(classes_file).edges
    summary = json.loads((tmp_path / "a" / "summary.json").read_text())
    assert list(summary["groups"]["all"]["classes"]["classes"]) == ["0-30%", "30-100%"]
    assert (
        main(["analyze", *files, "--classes", str(classes_file), "--by", "nch", "-o", str(tmp_path / "c")])
        == 2
    )
    assert capsys.readouterr().err == (
        f"vetch: error: {classes_file}: calibrated with the variable impact_parameter, but "
        "charged_multiplicity is asked; calibrate again with the settings of this run\n"
    )
    assert main(["analyze", *files, "--by", "b", "--class-edges", "0,5,5", "-o", str(tmp_path / "d")]) == 2
    assert capsys.readouterr().err == (
        "vetch: error: event classes: edges must rise strictly, but edge 2 (5) is not above edge 1 (5)\n"
    )


def test_generate_writes_minimum_bias_events_with_flow(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    out = tmp_path / "mb.bin"
    assert (
        main(["generate", str(out), "--events", "40", "--particles", "50", "--minimum-bias", "--flow"]) == 0
    )
    capsys.readouterr()
    direct = tmp_path / "direct.bin"
    generate(direct, 40, seed=0, particles_per_event=50, collision=Collision.minimum_bias(), flow=Flow())
    assert out.read_bytes() == direct.read_bytes()


def test_analyze_reports_events_that_no_class_took(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    path = write_file(
        tmp_path,
        QUANTITIES,
        pblock(0, pions(4)),
        fblock(0, 1.0),
        pblock(1, pions(3)),
        pblock(2, pions(5)),
        fblock(2, 20.0),
    )
    status = main(
        ["analyze", path, "-q", ",".join(QUANTITIES), "-a", "flow", "--by", "b", "--class-edges", "0,5,10",
         "-o", str(tmp_path / "out"), "--no-plots"]
    )  # fmt: skip
    assert status == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[-3:] == [
        "all: events per class: 0-5 fm: 1, 5-10 fm: 0",
        "all: 1 events without an end block (left out)",
        "all: 1 events outside the class edges (left out)",
    ]


def test_merging_output_folders_equals_one_analysis(
    flow_files: tuple[Path, list[Path]], tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    _, parts = flow_files
    options = ["-a", "flow", "-a", "spectra", "--by", "b", "--class-edges", "0,6,14", "--no-plots"]
    for i, part in enumerate(parts[:2]):
        assert main(["analyze", str(part), *options, "-o", str(tmp_path / f"o{i}")]) == 0
    assert main(["analyze", str(parts[0]), str(parts[1]), *options, "-o", str(tmp_path / "both")]) == 0
    assert main(["merge", str(tmp_path / "o0"), str(tmp_path / "o1"), "-o", str(tmp_path / "merged")]) == 0
    capsys.readouterr()
    merged = load_run(tmp_path / "merged")["states"]["all"]["classes"]
    assert_close_states(load_run(tmp_path / "both")["states"]["all"]["classes"], merged)
    assert merged["n_events"] == 80


# --- estimators like detectors: windows on both sides, and windows that overlap --------------


def test_a_window_on_both_sides_counts_forward_and_backward(tmp_path: Path) -> None:
    # pz = 5 GeV at pT 0.5: eta about 3; pz = 1: eta about 1.4; at rest: eta 0.
    path = write_file(
        tmp_path, QUANTITIES,
        pblock(0, pions(3, pz=5.0)), pblock(0, pions(2, pz=-5.0)), pblock(0, pions(4, pz=1.0)),
        pblock(0, pions(6)), fblock(0),
        pblock(1, pions(1, pz=-5.0)), fblock(1),
    )  # fmt: skip
    values, _ = event_values([path], QUANTITIES, "nch", estimator_eta=(2.0, 4.0))
    assert values.tolist() == [5.0, 1.0]
    one_side, _ = event_values([path], QUANTITIES, "nch", eta_window=(2.0, 4.0))
    assert one_side.tolist() == [3.0, 0.0]
    with pytest.raises(ValueError, match="not both"):
        event_values([path], QUANTITIES, "nch", eta_window=(1.0, 2.0), estimator_eta=(2.0, 4.0))
    with pytest.raises(ValueError, match="needs a lower edge of 0 or more"):
        EventClasses.from_edges("nch", [0, 5, 10], estimator_eta=(-1.0, 4.0))


def test_classes_by_a_forward_window_follow_the_impact_parameter(tmp_path: Path) -> None:
    path = tmp_path / "mb.bin"
    generate(path, 150, seed=8, particles_per_event=400, collision=Collision.minimum_bias())
    q = list(vetch.STANDARD_QUANTITIES)
    classes = calibrate([path], q, "nch", (0, 20, 50, 100), estimator_eta=(1.5, 4.0))
    assert classes.both_sides and classes.window_text == "1.5<|eta|<4"
    again = EventClasses.from_json(json.loads(json.dumps(classes.to_json())))
    assert again.both_sides and again.eta_window == (1.5, 4.0)
    forward, _ = event_values([path], q, "nch", estimator_eta=(1.5, 4.0))
    impact, _ = event_values([path], q, "b")
    # The forward count as numpy finds it, event by event.
    a = vetch.arrays(path, q, ["px", "py", "pz", "charge", "ncoll"])
    event = np.repeat(np.arange(len(a["block_n_particles"])), a["block_n_particles"])
    eta = np.arcsinh(a["pz"] / np.hypot(a["px"], a["py"]))
    counted = (a["charge"] != 0) & (a["ncoll"] > 0) & (np.abs(eta) >= 1.5) & (np.abs(eta) < 4.0)
    np.testing.assert_array_equal(forward, np.bincount(event, weights=counted, minlength=len(forward)))
    # The run's classes by the forward window: the mean impact parameter rises from central on.
    state = vetch.run([path], q, ["bulk"], classes=classes, progress=False)["all"]["classes"]
    assert state["meta"]["both_sides"] is True
    order = np.searchsorted(np.asarray(classes.edges[1:-1]), forward, side="right")
    taken = [state["classes"][label]["bulk"]["n_events"] for label in classes.labels]
    assert taken == np.bincount(order, minlength=len(taken)).tolist()
    # Classes in rising multiplicity: from the most peripheral (largest b) to the most central.
    mean_b = [impact[order == i].mean() for i in range(len(classes.labels))]
    assert mean_b == sorted(mean_b, reverse=True) and mean_b[0] > mean_b[-1] + 3, mean_b


OVERLAP = (
    "the centrality estimator's window {window} overlaps the region {analysis} measures ({region}): "
    "its classes bias the figures; choose a window outside it"
)


@pytest.mark.parametrize(
    ("window", "analyses", "settings", "expected"),
    [
        ({"estimator_eta": (0.5, 1.0)}, ["flow"], {},
         OVERLAP.format(window="0.5<|eta|<1", analysis="flow", region="|eta|<2")),
        ({"estimator_eta": (2.8, 5.1)}, ["flow", "fluctuations", "spectra"], {}, None),
        ({"estimator_eta": (2.8, 5.1)}, ["flow"], {"subevent_eta_max": 3.0},
         OVERLAP.format(window="2.8<|eta|<5.1", analysis="flow", region="|eta|<3")),
        ({"eta_window": (-0.5, 0.5)}, ["fluctuations"], {},
         OVERLAP.format(window="-0.5<eta<0.5", analysis="fluctuations", region="|y|<0.5")),
        ({"eta_window": (1.0, 3.0)}, ["spectra", "fluctuations"], {}, None),
        ({"eta_window": (-3.0, -2.5)}, ["flow"], {"eta_min": -2.8},
         OVERLAP.format(window="-3<eta<-2.5", analysis="flow", region="-2.8<eta<2")),
    ],
)  # fmt: skip
def test_an_estimator_window_that_overlaps_a_measured_region_is_warned_of(
    window: dict[str, Any], analyses: list[str], settings: dict[str, float], expected: str | None
) -> None:
    import warnings

    classes = EventClasses.from_edges("nch", [0, 10, 1000], **window)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        vetch.classes.classed_analyses(analyses, vetch.STANDARD_QUANTITIES, classes, flow=settings)
    assert [str(w.message) for w in caught] == ([expected] if expected else [])
    assert all(w.category is vetch.classes.CalibrationWarning for w in caught)
    # Classes by impact parameter share no particle with anything measured.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        vetch.classes.classed_analyses(
            analyses, vetch.STANDARD_QUANTITIES, EventClasses.from_edges("b", [0, 5])
        )
    assert not caught


def test_the_command_line_calibrates_by_a_window_on_both_sides(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    path = tmp_path / "mb.bin"
    generate(path, 40, seed=3, particles_per_event=200, collision=Collision.minimum_bias())
    out = tmp_path / "forward.json"
    assert main(["calibrate", str(path), "--by", "nch", "--estimator-eta", "1.5,4", "-o", str(out),
                 "--percentiles", "0,50,100"]) == 0  # fmt: skip
    saved = EventClasses.load(out)
    assert saved.both_sides and saved.eta_window == (1.5, 4.0)
    capsys.readouterr()
    both = ["calibrate", str(path), "--by", "nch", "--eta-window=-1,1", "--estimator-eta", "1,2"]
    both += ["-o", str(out)]
    assert main(both) == 2
    assert "give either --eta-window or --estimator-eta, not both" in capsys.readouterr().err
    # A window inside flow's subevents: one line says so, once, and the run goes on.
    near = [
        "analyze",
        str(path),
        "-a",
        "flow",
        "--by",
        "nch",
        "--estimator-eta",
        "0.5,1",
        "--percentiles",
        "0,50,100",
    ]
    assert main([*near, "-o", str(tmp_path / "near"), "--no-plots"]) == 0
    assert [line for line in capsys.readouterr().err.splitlines() if "warning" in line] == [
        "vetch: warning: the centrality estimator's window 0.5<|eta|<1 overlaps the region flow measures "
        "(|eta|<2): its classes bias the figures; choose a window outside it"
    ]


@pytest.mark.parametrize(
    ("asked", "message"),
    [
        ({"eta_window": (1.5, 4.0)}, "calibrated with the window 1.5<|eta|<4, but 1.5<eta<4 is asked"),
        ({"estimator_eta": (1.0, 4.0)}, "calibrated with the window 1.5<|eta|<4, but 1<|eta|<4 is asked"),
        ({"estimator_eta": (1.5, 4.0)}, None),
    ],
)
def test_a_calibration_on_both_sides_refuses_another_window(
    asked: dict[str, Any], message: str | None
) -> None:
    classes = EventClasses.from_percentiles("nch", np.arange(50.0), [0, 50, 100], estimator_eta=(1.5, 4.0))
    if message is None:
        classes.require(**asked)
        return
    with pytest.raises(ValueError, match=message.replace("|", "\\|")):
        classes.require(**asked)
