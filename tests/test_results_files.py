"""Results files are data: read as checked JSON, pickles only when trusted, no code imported."""

from __future__ import annotations

import copy
import json
import os
import pickle
import random
import shutil
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
import pytest
from conftest import generated_files

import vetch
from vetch.cli import main

CLASSED = [
    "-a",
    "bulk",
    "-a",
    "centrality",
    "-a",
    "flow",
    "-a",
    "spectra",
    "--by",
    "b",
    "--class-edges",
    "0,6,20",
]


@pytest.fixture(scope="module")
def parts(tmp_path_factory: pytest.TempPathFactory) -> list[str]:
    return generated_files(tmp_path_factory.mktemp("results"), 2, 3, seed=8, particles_per_event=300)


@pytest.fixture(scope="module")
def outputs(parts: list[str], tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    """Outputs with event classes: of each part as JSON and as pickle, and of both parts at once."""
    root = tmp_path_factory.mktemp("outputs")
    runs = {"a.json": ([parts[0]], "json"), "b.json": ([parts[1]], "json"), "a.pkl": ([parts[0]], "pickle"),
            "b.pkl": ([parts[1]], "pickle"), "both": (parts, "json")}  # fmt: skip
    for name, (files, form) in runs.items():
        assert (
            main(["analyze", *files, *CLASSED, "--no-plots", "--format", form, "-o", str(root / name)]) == 0
        )
    return {name: root / name for name in runs}


def cli(capsys: pytest.CaptureFixture[str], *args: str) -> tuple[int, str]:
    status = main(list(args))
    return status, capsys.readouterr().err


def assert_equal_types_close_values(a: Any, b: Any, where: str = "") -> None:
    """Same keys of the same types, same container types, numbers equal up to summation order."""
    assert type(a) is type(b), where
    if isinstance(a, dict):
        assert [(type(k), k) for k in sorted(a, key=repr)] == [(type(k), k) for k in sorted(b, key=repr)], (
            where
        )
        for key in a:
            assert_equal_types_close_values(a[key], b[key], f"{where}[{key!r}]")
    elif isinstance(a, np.ndarray | list) and len(a) and not isinstance(a[0], dict | str | list):
        np.testing.assert_allclose(np.asarray(a, float), np.asarray(b, float), rtol=1e-12, err_msg=where)
    elif isinstance(a, float):
        assert a == pytest.approx(b, rel=1e-12, nan_ok=True), where
    else:
        assert a == b, where


# --- one key type in every format -----------------------------------------------------------


def test_load_gives_the_types_of_a_fresh_run_from_json_and_from_a_trusted_pickle(
    parts: list[str], outputs: dict[str, Path]
) -> None:
    from vetch.classes import EventClasses

    classes = EventClasses.from_edges("b", [0, 6, 20])
    fresh = vetch.run(
        [parts[0]], vetch.STANDARD_QUANTITIES, ["bulk", "centrality", "flow", "spectra"], classes=classes
    )
    from_json, from_pickle = vetch.load(outputs["a.json"]), vetch.load(outputs["a.pkl"], trusted=True)
    for loaded in (from_json, from_pickle):
        assert_equal_types_close_values(dict(fresh), loaded["states"])
    assert_equal_types_close_values(from_pickle["results"], from_json["results"])
    per_class = from_json["states"]["all"]["classes"]["classes"]["0-6 fm"]
    assert 211 in per_class["bulk"]["spectra"] and 211 in per_class["spectra"]["species"]
    assert {"charged", 211} <= set(per_class["flow"]["species"])


@pytest.mark.parametrize(
    ("first", "second"), [("a.pkl", "b.json"), ("a.json", "b.pkl"), ("a.json", "b.json")]
)
def test_merge_across_formats_equals_one_run(
    outputs: dict[str, Path], tmp_path: Path, capsys: pytest.CaptureFixture[str], first: str, second: str
) -> None:
    merged = tmp_path / "merged"
    assert cli(capsys, "merge", str(outputs[first]), str(outputs[second]), "-o", str(merged), "--trust") == (
        0,
        "",
    )
    whole, together = vetch.load(outputs["both"]), vetch.load(merged)
    for section in ("states", "results"):
        assert_equal_types_close_values(whole[section], together[section])
    summary = json.loads((merged / "summary.json").read_text())["groups"]["all"]["bulk"]["species"]
    expected = json.loads((outputs["both"] / "summary.json").read_text())["groups"]["all"]["bulk"]["species"]
    assert summary.keys() == expected.keys()
    assert summary["211"]["dN/dy"]["value"] == pytest.approx(expected["211"]["dN/dy"]["value"], rel=1e-12)


class PtSums:
    """Exact pT sums per species, as the summary of "bulk" takes them from any analysis."""

    fields = ("px", "py", "pdg")

    def process(self, chunk: Any) -> dict[str, Any]:
        pt = np.hypot(chunk["px"], chunk["py"])
        return {
            "n_events": len(chunk.events),
            "pt_sums": {
                int(code): {"count": int(n), "sum_pt": float(pt[chunk["pdg"] == code].sum()), "sum_pt2": 0.0}
                for code, n in zip(*np.unique(chunk["pdg"], return_counts=True), strict=True)
            },
        }


def test_exact_pt_sums_merge_across_formats_by_pdg_code(
    parts: list[str], tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    sums = f"sums={__name__}:PtSums"
    runs = (("a", [parts[0]], "pickle"), ("b", [parts[1]], "json"), ("both", parts, "json"))
    for name, files, form in runs:
        command = ["analyze", *files, "-a", "bulk", "-a", sums, "--no-plots", "--format", form]
        assert cli(capsys, *command, "-o", str(tmp_path / name)) == (0, "")
    merge = [
        "merge",
        str(tmp_path / "a"),
        str(tmp_path / "b"),
        "-o",
        str(tmp_path / "m"),
        "--trust",
        "-a",
        sums,
    ]
    assert cli(capsys, *merge) == (0, "")
    merged, whole = (vetch.load(tmp_path / name)["states"]["all"]["sums"] for name in ("m", "both"))
    assert_equal_types_close_values(whole, merged)
    assert all(type(code) is int for code in merged["pt_sums"])


def test_merge_refuses_keys_that_json_could_not_keep(
    parts: list[str], tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    species = "species=vetch.examples:SpeciesMeanPt"
    for name, part, form in (("a", parts[0], "pickle"), ("b", parts[1], "json")):
        command = ["analyze", part, "-a", species, "--no-plots", "--format", form, "-o", str(tmp_path / name)]
        assert cli(capsys, *command)[0] == 0
    a, b = tmp_path / "a", tmp_path / "b"
    status, err = cli(capsys, "merge", str(a), str(b), "-o", str(tmp_path / "m"), "--trust", "-a", species)
    assert (status, err) == (
        2,
        f"vetch: error: cannot merge {a} and {b}: the states of 'species' have keys that are not text, "
        "which results.json keeps as text; merge outputs written in one format\n",
    )


# --- the same file twice ----------------------------------------------------------------------


@pytest.mark.parametrize("how", ["symlink", "hard link", "copy"])
def test_merge_refuses_two_outputs_of_one_file_by_any_name(
    parts: list[str], tmp_path: Path, capsys: pytest.CaptureFixture[str], how: str
) -> None:
    other = tmp_path / "other.bin"
    if how == "symlink":
        other.symlink_to(parts[0])
    elif how == "hard link":
        other.hardlink_to(parts[0])
    else:
        shutil.copy(parts[0], other)
    a, b = tmp_path / "a", tmp_path / "b"
    assert cli(capsys, "analyze", parts[0], "--no-plots", "-o", str(a)) == (0, "")
    assert cli(capsys, "analyze", str(other), "--no-plots", "-o", str(b)) == (0, "")
    status, err = cli(capsys, "merge", str(a), str(b), "-o", str(tmp_path / "m"))
    assert (status, err) == (
        2,
        f"vetch: error: cannot merge {a} and {b}: both read the same file ({os.path.abspath(parts[0])} and "
        f"{other}), whose events would count twice\n",
    )
    assert not (tmp_path / "m").exists()


# --- pickles only when trusted ----------------------------------------------------------------


class Trap:
    """Unpickling this runs code: it leaves a file behind."""

    def __init__(self, marker: Path) -> None:
        self.marker = marker

    def __reduce__(self) -> tuple[Any, ...]:
        return (Path.write_text, (self.marker, "code ran"))


def test_a_pickle_is_not_read_unless_trusted(
    outputs: dict[str, Path], tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    marker = tmp_path / "ran"
    crafted = tmp_path / "crafted"
    crafted.mkdir()
    (crafted / "results.pkl").write_bytes(pickle.dumps({"schema": Trap(marker)}))
    message = f"{crafted} holds results.pkl but no results.json, and a pickle runs code when it is read; "
    with pytest.raises(
        ValueError, match=r"pass trusted=True if you trust the folder \(you wrote it yourself\)$"
    ):
        vetch.load(crafted)
    assert cli(capsys, "merge", str(crafted), str(outputs["b.json"]), "-o", str(tmp_path / "m")) == (
        2,
        f"vetch: error: {message}give --trust if you trust the folder (you wrote it yourself)\n",
    )
    # Beside a results.json, the pickle is not even looked at.
    shutil.copy(outputs["a.json"] / "results.json", crafted / "results.json")
    assert vetch.load(crafted)["files"] == vetch.load(outputs["a.json"])["files"]
    assert cli(capsys, "merge", str(crafted), str(outputs["b.json"]), "-o", str(tmp_path / "m")) == (0, "")
    assert not marker.exists()


# --- analyses come from the command, never from the file ------------------------------------


def test_merge_imports_nothing_that_a_results_file_names(
    outputs: dict[str, Path],
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    monkeypatch.chdir(tmp_path)  # modules of the current folder are importable
    (tmp_path / "trap.py").write_text(
        "import pathlib\npathlib.Path('imported').write_text('')\nfactory = print\n"
    )
    crafted = tmp_path / "crafted"
    shutil.copytree(outputs["a.json"], crafted)
    payload = json.loads((crafted / "results.json").read_text())
    payload["analyses"].append("x=trap:factory")
    payload["states"]["all"]["x"] = {"n": 1}
    (crafted / "results.json").write_text(json.dumps(payload))
    status, err = cli(capsys, "merge", str(crafted), str(crafted), "-o", str(tmp_path / "m"))
    assert (status, err) == (
        2,
        f"vetch: error: {crafted} ran the analysis 'x=trap:factory', which is not built in, and a merge "
        "imports no code that a results file names; give it with -a x=trap:factory to merge it\n",
    )
    assert not (tmp_path / "imported").exists()


# --- crafted results.json: one line, exit 2 ----------------------------------------------------


def _set(path: tuple[Any, ...], value: Any) -> Callable[[dict[str, Any]], None]:
    def edit(payload: dict[str, Any]) -> None:
        target = payload
        for key in path[:-1]:
            target = target[key]
        target[path[-1]] = value

    return edit


def _delete(path: tuple[Any, ...]) -> Callable[[dict[str, Any]], None]:
    def edit(payload: dict[str, Any]) -> None:
        target = payload
        for key in path[:-1]:
            target = target[key]
        del target[path[-1]]

    return edit


BULK = ("states", "all", "bulk")
IN_CLASS = ("states", "all", "classes", "classes", "0-6 fm")
# Where the messages point to.
B = "states['all']['bulk']"
C = "states['all']['classes']['classes']['0-6 fm']"
COUNT = "is no count (a whole number, 0 or more)"


@pytest.mark.parametrize(
    ("edit", "problem"),
    [
        (_set((*BULK, "n_events"), -1000), f"{B}['n_events']: -1000 {COUNT}"),
        (_set((*BULK, "n_events"), 2.5), f"{B}['n_events']: 2.5 {COUNT}"),
        (
            _set((*BULK, "spectra", "211", "counts", 0), -3.0),
            f"{B}['spectra'][211]['counts']: numbers that are not finite or are negative",
        ),
        (
            _set((*BULK, "spectra", "211", "counts"), [1.0]),
            f"{B}['spectra'][211]['counts']: 1 numbers where 900 belong",
        ),
        (_set((*BULK, "spectra", "pion"), {}), f"{B}['spectra']: the key 'pion' is no PDG code"),
        (
            _set((*BULK, "meta", "pt_edges"), [1.0, 0.0]),
            f"{B}['meta']['pt_edges']: not rising bin edges (at least two)",
        ),
        (_set((*BULK, "finalized"), True), f"{B}: a finalized state where raw states belong"),
        (
            _set((*IN_CLASS, "centrality", "dNch_deta", "counts"), [0.0] * 3),
            f"{C}['centrality']['dNch_deta']['counts']: 3 numbers where 120 belong",
        ),
        (
            _set((*IN_CLASS, "flow", "species", "charged", "v2", "n"), "many"),
            f"{C}['flow']['species']['charged']['v2']['n']: not a list of numbers",
        ),
        (
            _set((*IN_CLASS, "spectra", "species", "211", "sum_pt"), -1.0),
            f"{C}['spectra']['species'][211]['sum_pt']: -1.0 is not a finite number, 0 or more",
        ),
        (
            _set(("states", "all", "classes", "meta", "labels"), ["a"]),
            "states['all']['classes']['meta']['labels']: 1 labels for 2 classes",
        ),
        (
            _set(("states", "all", "evil"), {}),
            "states['all']['evil']: the state of an analysis that 'analyses' lacks",
        ),
        (_set(("analyses",), "bulk"), "analyses: not a list of text"),
        (_set(("quantities", 0), "mass2"), "quantities: unknown quantity 'mass2'"),
        (_set(("schema",), "other"), "schema: 'other' is not 'vetch.results'"),
        (_set(("provenance", "files", 0, "inode"), -4), f"provenance['files'][0]['inode']: -4 {COUNT}"),
        (_set(("failures",), [{"file": 1}]), "failures[0]['error']: missing"),
        (
            _set((*BULK, "n_events"), 2**63),
            f"{B}['n_events']: 9223372036854775808 is more than a count can be (at most 9223372036854775807)",
        ),
        (_set((*BULK, "n_events"), "12"), f"{B}['n_events']: '12' {COUNT}"),
        (_delete((*BULK, "n_events")), f"{B}: lacks 'n_events'"),
        (_delete(("states",)), "states: missing"),
        (_set(("states",), []), "states: a list, not an object of groups"),
        (_set(BULK, None), f"{B}: a null, not an object"),
        (
            _set((*BULK, "spectra", "211", "counts"), [1.0] * 1_000_000),
            f"{B}['spectra'][211]['counts']: 1000000 numbers where 900 belong",
        ),
        (
            _set((*BULK, "spectra", "211", "counts"), [[{"a": [1]}]]),
            f"{B}['spectra'][211]['counts']: not a list of numbers",
        ),
        (
            _set(("states", "all", "classes", "meta", "labels"), ["x"] * 100_000),
            "states['all']['classes']['meta']['labels']: 100000 labels for 2 classes",
        ),
    ],
)
def test_crafted_values_are_refused_with_one_line(
    outputs: dict[str, Path],
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    edit: Callable[[dict[str, Any]], None],
    problem: str,
) -> None:
    crafted = tmp_path / "crafted"
    shutil.copytree(outputs["a.json"], crafted)
    payload = json.loads((crafted / "results.json").read_text())
    edit(payload)
    (crafted / "results.json").write_text(json.dumps(payload))
    message = (
        f"{crafted / 'results.json'} is not a results file of this vetch: {problem}; "
        "write it anew with vetch analyze"
    )
    with pytest.raises(ValueError) as raised:
        vetch.load(crafted)
    assert str(raised.value) == message
    assert cli(capsys, "merge", str(crafted), str(outputs["b.json"]), "-o", str(tmp_path / "m")) == (
        2,
        f"vetch: error: {message}\n",
    )
    assert not (tmp_path / "m").exists()


@pytest.mark.parametrize(
    ("text", "problem"),
    [
        (b'{"schema": "vetch.results", "n": NaN}', "the file: not valid JSON (NaN is no number JSON allows)"),
        (b"[" * 100_000 + b"]" * 100_000, "the file: nested too deeply"),
        (b"\xff\xfe", "the file: not valid JSON"),
        (b"[]", "the file: holds a list, not the results payload (an object)"),
        (
            b'{"schema": "vetch.results", "n": 1e999}',
            "the file: not valid JSON (1e999 is beyond the range of a number)",
        ),
    ],
    ids=["NaN", "deep", "not text", "a list", "infinity"],
)
def test_files_that_are_no_payload_are_refused_with_one_line(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], text: bytes, problem: str
) -> None:
    (tmp_path / "results.json").write_bytes(text)
    status, err = cli(capsys, "merge", str(tmp_path), "-o", str(tmp_path / "m"))
    assert status == 2
    assert err.startswith(
        f"vetch: error: {tmp_path / 'results.json'} is not a results file of this vetch: {problem}"
    )
    assert err.count("\n") == 1


MUTATIONS: list[Any] = [-1, 10**30, "x", None, [], {}, [-1.0], {"1": -1}, True, 1.5]


def _leaves(value: Any, path: tuple[Any, ...] = ()) -> list[tuple[Any, ...]]:
    """Paths to every key of every object, and to the first and last item of every list."""
    found = [path] if path else []
    if isinstance(value, dict):
        for key, item in value.items():
            found += _leaves(item, (*path, key))
    elif isinstance(value, list) and value:
        for index in sorted({0, len(value) - 1}):
            found += _leaves(value[index], (*path, index))
    return found


@pytest.mark.slow  # a sweep of 150 crafted files, about a minute
def test_any_crafted_value_ends_in_a_result_or_one_line(
    outputs: dict[str, Path], tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    original = json.loads((outputs["a.json"] / "results.json").read_text())
    del original["results"]  # not read back for the built-in analyses; keeps the walk short
    original["results"] = {}
    chosen = random.Random(5).sample(_leaves(original), 150)
    outcomes = set()
    for i, path in enumerate(chosen):
        payload = copy.deepcopy(original)
        target = payload
        for key in path[:-1]:
            target = target[key]
        mutation = MUTATIONS[i % len(MUTATIONS)]
        if i % 11 == 0:
            del target[path[-1]]
        else:
            target[path[-1]] = mutation
        crafted = tmp_path / f"c{i}"
        crafted.mkdir()
        (crafted / "results.json").write_text(json.dumps(payload))
        status, err = cli(
            capsys, "merge", str(crafted), str(outputs["b.json"]), "-o", str(tmp_path / f"m{i}"), "--no-plots"
        )
        assert status in (0, 2) and err.count("\n") == (status == 2), (path, mutation, err)
        outcomes.add(status)
    assert outcomes == {0, 2}
