"""Output folders of ``vetch analyze`` and ``vetch merge``: formats, provenance, replacing earlier results."""

from __future__ import annotations

import datetime
import importlib
import json
import os
import pickle
import re
import signal
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import Any

import numpy as np
import pytest
from conftest import assert_same_state, generated_files

import vetch
from vetch import _pdg as pdg
from vetch._provenance import make_provenance
from vetch.cli import main
from vetch.quantities import STANDARD_QUANTITIES

run_module = importlib.import_module("vetch._run")

HEADER_TEXT = (
    "generator=vetch,system=PbPb,sqrt_s_nn=17.3,temperature=0.15,seed={seed},events=2,first_event={first}"
)


@pytest.fixture(scope="module")
def parts(tmp_path_factory: pytest.TempPathFactory) -> list[str]:
    return generated_files(tmp_path_factory.mktemp("outputs"), 3, 2, seed=6, particles_per_event=400)


def vetch_cli(capsys: pytest.CaptureFixture[str], *args: str) -> tuple[int, str, str]:
    status = main(list(args))
    out, err = capsys.readouterr()
    return status, out, err


def listing(folder: Path) -> dict[str, bytes]:
    return {
        p.relative_to(folder).as_posix(): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()
    }


def test_analyze_records_its_provenance_everywhere(
    parts: list[str], tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    out = tmp_path / "out"
    status, _, err = vetch_cli(capsys, "analyze", *parts[:2], "-o", str(out), "--no-plots", "-a", "bulk")
    assert (status, err) == (0, "")
    provenance = json.loads((out / "provenance.json").read_text())
    assert provenance["vetch_version"] == vetch.__version__
    assert provenance["command"] == f"vetch analyze {parts[0]} {parts[1]} -o {out} --no-plots -a bulk"
    when = datetime.datetime.fromisoformat(provenance["date"])
    assert abs((datetime.datetime.now(datetime.UTC) - when).total_seconds()) < 600
    files = [dict(entry) for entry in provenance["files"]]
    digests = [entry.pop("digest") for entry in files]
    assert all(d.startswith("sha256-ends:") and len(d) == 76 for d in digests) and digests[0] != digests[1]
    assert files == [
        {
            "path": os.path.abspath(p),
            "size": os.path.getsize(p),
            "device": os.stat(p).st_dev,
            "inode": os.stat(p).st_ino,
            "header_text": HEADER_TEXT.format(seed=6, first=2 * i),
        }
        for i, p in enumerate(parts[:2])
    ]
    assert (provenance["quantities"], provenance["analyses"]) == (list(STANDARD_QUANTITIES), ["bulk"])
    assert (provenance.pop("schema"), provenance.pop("schema_version")) == ("vetch.results", 1)
    payload = vetch.load(out)
    assert payload["provenance"] == provenance
    assert (payload["schema"], payload["schema_version"]) == ("vetch.results", 1)
    summary = json.loads((out / "summary.json").read_text())
    assert (summary["schema_version"], summary["provenance"]) == (1, provenance)


def test_json_and_root_formats_hold_the_states(
    parts: list[str], tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    import uproot

    out = tmp_path / "out"
    status, _, err = vetch_cli(
        capsys, "analyze", *parts, "-o", str(out), "--no-plots", "--format", "pickle,json", "--format", "root"
    )
    assert (status, err) == (0, "")
    assert sorted(listing(out)) == [
        "provenance.json",
        "results.json",
        "results.pkl",
        "results.root",
        "summary.json",
        "vetch-manifest.json",
    ]
    pickled = pickle.loads((out / "results.pkl").read_bytes())
    from_json = vetch.load(out)  # results.json, types brought back
    trusted = vetch.load(out, trusted=True)  # results.pkl
    for section in ("states", "results"):
        assert_same_state(from_json[section], pickled[section])
        assert_same_state(trusted[section], pickled[section])

    states, results = pickled["states"]["all"], pickled["results"]["all"]
    with uproot.open(out / "results.root") as f:
        assert f["schema"] == "vetch.results 1"
        assert json.loads(f["provenance"])["files"][2]["path"] == os.path.abspath(parts[2])
        pions = f["all/bulk/raw/pi+"]
        assert pions.classname == "TH2D"
        counts = np.reshape(states["bulk"]["spectra"][211]["counts"], (30, 30))
        np.testing.assert_array_equal(pions.values(), counts)
        # Errors of counts summed over events, from the event-by-event spread of each bin.
        spread, n = states["bulk_spread"]["species"][211]["counts"], states["bulk"]["n_events"]
        total, squares = np.asarray(spread["sum"]), np.asarray(spread["sum2"])
        variance = n / (n - 1) * (squares - total**2 / n)
        np.testing.assert_allclose(pions.errors(), np.sqrt(variance.reshape(30, 30)), rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(pions.axis(0).edges(), states["bulk"]["meta"]["pt_edges"], atol=1e-15)
        # Titles in ROOT's own notation, not matplotlib's.
        assert (pions.axis(0).member("fTitle"), pions.axis(1).member("fTitle")) == (
            "p_{T} [GeV]",
            "rapidity y",
        )
        normalised = f["all/bulk/pi+"]
        np.testing.assert_allclose(
            normalised.values(), np.reshape(results["bulk"]["spectra"][211]["counts"], (30, 30))
        )
        eta = f["all/centrality/raw/dNch_deta"]
        assert eta.classname == "TH1D"
        np.testing.assert_array_equal(eta.values(), states["centrality"]["dNch_deta"]["counts"])
        np.testing.assert_allclose(
            f["all/centrality/dNch_deta"].values(), results["centrality"]["dNch_deta"]["counts"]
        )
        keys = {k.split(";")[0] for k in f["all/bulk/raw"].keys()}  # noqa: SIM118
        assert keys == {
            # Keys that do not change with the installed particle tables: the generator's names.
            pdg.SPECIES[code].name if code in pdg.SPECIES else f"pdg{code}"
            for code in states["bulk"]["spectra"]
        }


def test_merge_of_outputs_equals_one_run_over_all_files(
    parts: list[str], tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    # One input written as pickle, the other as JSON.
    runs = [(parts[:1], "a", "pickle"), (parts[1:], "b", "json"), (parts, "all", "pickle")]
    for files, name, form in runs:
        status, _, _ = vetch_cli(
            capsys, "analyze", *files, "-o", str(tmp_path / name), "--no-plots", "--format", form
        )
        assert status == 0
    status, stdout, err = vetch_cli(
        capsys, "merge", str(tmp_path / "a"), str(tmp_path / "b"), "-o", str(tmp_path / "m"), "--trust"
    )
    assert (status, err) == (0, "")
    assert stdout.startswith("merged 2 results folders (3 files)\nread 3 of 3 files; wrote to")
    merged, whole = vetch.load(tmp_path / "m"), vetch.load(tmp_path / "all", trusted=True)
    assert_same_state(merged["states"], whole["states"])
    assert_same_state(merged["results"], whole["results"], rel=1e-12)
    assert merged["files"] == whole["files"]
    assert merged["provenance"]["files"] == whole["provenance"]["files"]
    assert [m["folder"] for m in merged["provenance"]["merged_from"]] == [
        str(tmp_path / "a"),
        str(tmp_path / "b"),
    ]
    assert sorted(listing(tmp_path / "m")) == [
        "plots/all/centrality.png", "plots/all/dndy.png", "plots/all/pt_spectra.png",
        "provenance.json", "results.json", "summary.json", "vetch-manifest.json",
    ]  # fmt: skip


def _edit_binning(folder: Path) -> None:
    payload = json.loads((folder / "results.json").read_text())
    payload["states"]["all"]["bulk"]["meta"]["pt_edges"][-1] = 4.0
    (folder / "results.json").write_text(json.dumps(payload))


@pytest.mark.parametrize(
    ("second", "edit", "message"),
    [
        (
            ["-a", "bulk"],
            None,
            "cannot merge {a} and {b}: they ran different analyses (bulk, centrality against bulk)",
        ),
        ([], None, "cannot merge {a} and {b}: both read {file}, whose events would count twice"),
        (
            [],
            _edit_binning,
            "cannot merge {a}, {b}: bulk: cannot merge states with different binning: meta ('pt_edges') "
            "differs between states 0 and 1",
        ),
    ],
    ids=["analyses", "same file", "binning"],
)
def test_merge_refuses_outputs_that_do_not_combine(
    parts: list[str],
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    second: list[str],
    edit: Any,
    message: str,
) -> None:
    a, b = tmp_path / "a", tmp_path / "b"
    vetch_cli(capsys, "analyze", parts[0], "-o", str(a), "--no-plots")
    vetch_cli(
        capsys,
        "analyze",
        parts[0] if edit is None and not second else parts[1],
        *second,
        "-o",
        str(b),
        "--no-plots",
    )
    if edit is not None:
        edit(b)
    status, _, err = vetch_cli(capsys, "merge", str(a), str(b), "-o", str(tmp_path / "m"))
    assert (status, err) == (
        2,
        "vetch: error: " + message.format(a=a, b=b, file=os.path.abspath(parts[0])) + "\n",
    )
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a", "b"]


@pytest.mark.parametrize(
    ("setup", "message"),
    [
        (lambda out: out.write_text("x"), "{out} exists and is not a folder; give a folder with -o"),
        (
            lambda out: (out.mkdir(), (out / "notes.txt").write_text("mine")),
            "{out} is not empty and holds no vetch results (no vetch-manifest.json); give a new folder "
            "with -o (for example {out}/vetch-out), or --add to write beside its files",
        ),
    ],
    ids=["a file", "a folder of something else"],
)
def test_an_output_folder_that_is_not_ours_is_refused_before_reading(
    parts: list[str],
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    monkeypatch: pytest.MonkeyPatch,
    setup: Any,
    message: str,
) -> None:
    monkeypatch.setattr(run_module, "run", _no_reading)
    out = tmp_path / "out"
    setup(out)
    before = listing(tmp_path)
    status, _, err = vetch_cli(capsys, "analyze", parts[0], "-o", str(out))
    assert (status, err) == (2, f"vetch: error: {message.format(out=out)}\n")
    assert listing(tmp_path) == before


def test_an_unwritable_output_folder_fails_before_reading(
    parts: list[str], tmp_path: Path, capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setattr(run_module, "run", _no_reading)
    blocker = tmp_path / "file"
    blocker.write_text("")
    status, _, err = vetch_cli(capsys, "analyze", parts[0], "-o", str(blocker / "out"))
    assert (status, err) == (1, f"vetch: error: cannot write to {blocker / 'out'}: Not a directory\n")


def _no_reading(*args: Any, **kwargs: Any) -> Any:
    raise AssertionError("an input was read before the output folder was checked")


def test_a_new_run_replaces_what_the_earlier_run_wrote_and_nothing_else(
    parts: list[str], tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    out = tmp_path / "out"
    assert vetch_cli(capsys, "analyze", *parts, "-o", str(out), "--format", "json,pickle")[0] == 0
    from PIL import Image

    with Image.open(out / "plots" / "all" / "dndy.png") as image:
        stamp = image.text  # type: ignore[attr-defined]
    assert stamp["Software"] == f"vetch {vetch.__version__}"
    assert stamp["Source"] == f"vetch analyze {' '.join(parts)} -o {out} --format json,pickle"
    assert stamp["Description"] == f"3 files, first {parts[0]}"
    # What a user adds to the results stays, in the folder and among the plots.
    (out / "notes.txt").write_text("run on the cluster")
    (out / "plots" / "all" / "fit.txt").write_text("T = 0.15")
    assert vetch_cli(capsys, "analyze", parts[0], "-o", str(out), "--no-plots")[0] == 0
    # No stale plots or results files of the earlier run beside the new results.
    assert sorted(listing(out)) == [
        "notes.txt", "plots/all/fit.txt", "provenance.json", "results.json", "summary.json",
        "vetch-manifest.json",
    ]  # fmt: skip
    assert (out / "notes.txt").read_text() == "run on the cluster"
    assert vetch.load(out)["files"] == [parts[0]]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out"]
    # Once the user's file goes, the folders that vetch made go with the next run.
    (out / "plots" / "all" / "fit.txt").unlink()
    assert vetch_cli(capsys, "analyze", parts[0], "-o", str(out), "--no-plots")[0] == 0
    assert sorted(p.name for p in out.iterdir()) == [
        "notes.txt", "provenance.json", "results.json", "summary.json", "vetch-manifest.json",
    ]  # fmt: skip


def test_an_interrupted_run_leaves_the_older_results(
    parts: list[str], tmp_path: Path, capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch
) -> None:
    out = tmp_path / "out"
    assert vetch_cli(capsys, "analyze", parts[0], "-o", str(out), "--no-plots")[0] == 0
    before = listing(out)

    def interrupt(*args: Any, **kwargs: Any) -> Any:
        raise KeyboardInterrupt  # after results.pkl and summary.json were written

    monkeypatch.setattr("vetch._report._save_python_results", interrupt)
    status, _, err = vetch_cli(capsys, "analyze", *parts, "-o", str(out))
    assert (status, err) == (130, "vetch: error: interrupted\n")
    assert listing(out) == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out"]


def test_a_killed_run_leaves_a_staging_folder_that_the_next_run_removes(
    parts: list[str], tmp_path: Path
) -> None:
    out = tmp_path / "out"
    assert main(["analyze", parts[1], "-o", str(out), "--no-plots"]) == 0
    before = listing(out)
    script = (
        "import os, signal, vetch._report as r\n"
        "def die(*a, **k): os.kill(os.getpid(), signal.SIGKILL)\n"
        "r._save_python_results = die\n"
        "from vetch.cli import main\n"
        f"main(['analyze', {parts[0]!r}, '-o', {str(out)!r}, '--no-plots'])\n"
    )
    killed = subprocess.run([sys.executable, "-c", script], check=False)
    assert killed.returncode == -signal.SIGKILL
    (left,) = out.glob(".vetch-partial-*")
    assert {k: v for k, v in listing(out).items() if not k.startswith(left.name)} == before
    assert vetch.load(out)["files"] == [parts[1]]
    assert main(["analyze", parts[0], "-o", str(out), "--no-plots"]) == 0
    assert sorted(p.name for p in out.iterdir()) == sorted(before)
    assert vetch.load(out)["files"] == [parts[0]]


def test_a_full_disk_leaves_the_older_results_and_no_valid_looking_file(
    parts: list[str], tmp_path: Path
) -> None:
    out = tmp_path / "out"
    assert main(["analyze", parts[0], "-o", str(out), "--no-plots"]) == 0
    before = listing(out)
    # Files may grow to 20 kB only: results.pkl (about 200 kB) cannot be written.
    code = textwrap.dedent(
        """
        import resource, signal, sys
        from vetch.cli import main
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (20_000, 20_000))
        sys.exit(main(sys.argv[1:]))
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", code, "analyze", *parts, "-o", str(out)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert (done.returncode, done.stderr) == (
        1,
        f"vetch: error: cannot write to {out}: File too large; "
        "the earlier results there are left as they were\n",
    )
    assert listing(out) == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out"]


BLOCK_PLOTTING = """
import sys
sys.modules["matplotlib"] = None  # as if not installed: importing it raises ImportError
sys.modules["mplhep"] = None
from vetch.cli import main
sys.exit(main(sys.argv[1:]))
"""


def test_without_matplotlib_everything_but_plots_is_written_with_one_line(
    parts: list[str], tmp_path: Path
) -> None:
    note = (
        "vetch: plots not written: matplotlib and mplhep are not installed "
        "(pip install 'vetch[plot]' adds plotting)\n"
    )
    analyzed = subprocess.run(
        [sys.executable, "-c", BLOCK_PLOTTING, "analyze", *parts, "-o", str(tmp_path / "out")],
        capture_output=True, text=True, timeout=120,
    )  # fmt: skip
    assert (analyzed.returncode, analyzed.stderr) == (0, note)
    assert sorted(listing(tmp_path / "out")) == [
        "provenance.json", "results.json", "summary.json", "vetch-manifest.json",
    ]  # fmt: skip
    assert vetch.load(tmp_path / "out")["states"]["all"]["bulk"]["n_events"] == 6
    demo = subprocess.run(
        [sys.executable, "-c", BLOCK_PLOTTING, "demo", "-o", str(tmp_path / "demo"), "--events", "2",
         "--particles", "200"],
        capture_output=True, text=True, timeout=120,
    )  # fmt: skip
    assert (demo.returncode, demo.stderr) == (0, "")
    assert "   " + note.removeprefix("vetch: ") in demo.stdout
    assert (tmp_path / "demo" / "results" / "summary.json").exists()


def test_root_format_without_uproot_fails_before_reading(parts: list[str], tmp_path: Path) -> None:
    code = (
        'import sys\nsys.modules["uproot"] = None\nfrom vetch.cli import main\nsys.exit(main(sys.argv[1:]))'
    )
    done = subprocess.run(
        [sys.executable, "-c", code, "analyze", parts[0], "-o", str(tmp_path / "out"), "--format", "root"],
        capture_output=True, text=True, timeout=120,
    )  # fmt: skip
    assert (done.returncode, done.stderr) == (
        2,
        "vetch: error: --format root needs uproot: pip install 'vetch[root]'\n",
    )
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["--format", "hdf5"], "argument --format: unknown format 'hdf5': use pickle, json, root"),
        (["--format", ""], None),
    ],
)
def test_format_names_are_checked(
    parts: list[str], tmp_path: Path, capsys: pytest.CaptureFixture[str], args: list[str], message: str | None
) -> None:
    if message is None:
        assert vetch_cli(capsys, "analyze", parts[0], "-o", str(tmp_path / "o"), "--no-plots", *args)[0] == 0
        assert (tmp_path / "o" / "results.json").exists()
        return
    with pytest.raises(SystemExit) as exit_info:
        main(["analyze", parts[0], "-o", str(tmp_path / "o"), *args])
    assert exit_info.value.code == 2
    assert capsys.readouterr().err == f"vetch analyze: error: {message} (see vetch analyze --help)\n"


def test_load_refuses_what_it_cannot_read(tmp_path: Path) -> None:
    with pytest.raises(ValueError, match=f"^{tmp_path / 'none'}: no such results folder$"):
        vetch.load(tmp_path / "none")
    with pytest.raises(
        ValueError,
        match="^"
        + re.escape(
            f"{tmp_path} holds no results.json; write one with vetch.save_run(..., formats=['json'])"
        ),
    ):
        vetch.load(tmp_path)
    (tmp_path / "results.json").write_text(json.dumps({"schema": "vetch.results", "schema_version": 99}))
    with pytest.raises(
        ValueError, match=r"was written by a newer vetch \(results schema 99\); this vetch .* reads up to 1; "
    ):
        vetch.load(tmp_path)


def test_merge_finalizes_python_analyses_with_their_own_code(
    parts: list[str], tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    analyses = ["-a", "centrality", "-a", "mult=vetch.examples:ChargedMultiplicity", "--no-plots"]
    assert vetch_cli(capsys, "analyze", parts[0], "-o", str(tmp_path / "a"), *analyses)[0] == 0
    assert vetch_cli(capsys, "analyze", *parts[1:], "-o", str(tmp_path / "b"), *analyses)[0] == 0
    merge = ["merge", str(tmp_path / "a"), str(tmp_path / "b"), "-o", str(tmp_path / "m")]
    # The analysis's module is imported only when the command names it, never because a file does.
    status, _, err = vetch_cli(capsys, *merge)
    assert (status, err) == (
        2,
        f"vetch: error: {tmp_path / 'a'} ran the analysis 'mult=vetch.examples:ChargedMultiplicity', "
        "which is not built in, and a merge imports no code that a results file names; give it with "
        "-a mult=vetch.examples:ChargedMultiplicity to merge it\n",
    )
    status, _, err = vetch_cli(capsys, *merge, "-a", "mult=vetch.examples:ChargedMultiplicity")
    assert (status, err) == (0, "")
    merged = vetch.load(tmp_path / "m")
    assert merged["analyses"] == ["centrality", "mult=vetch.examples:ChargedMultiplicity"]
    assert merged["states"]["all"]["mult"]["n_events"] == 6
    assert "mean_n_charged" not in merged["states"]["all"]["mult"]
    results = merged["results"]["all"]
    assert results["mult"]["mean_n_charged"] == results["centrality"]["mean_n_charged"]


def test_merge_needs_existing_results_folders(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    status, _, err = vetch_cli(capsys, "merge", str(tmp_path / "nope"), "-o", str(tmp_path / "m"))
    assert (status, err) == (2, f"vetch: error: no such results folder: {tmp_path / 'nope'}\n")
    (tmp_path / "empty").mkdir()
    status, _, err = vetch_cli(capsys, "merge", str(tmp_path / "empty"), "-o", str(tmp_path / "m"))
    assert (status, err) == (
        2,
        f"vetch: error: {tmp_path / 'empty'} holds no results.json; write one with vetch analyze "
        "--format json\n",
    )
    assert sorted(p.name for p in tmp_path.iterdir()) == ["empty"]


@pytest.mark.parametrize("compression", ["gzip", "xz", "zstd"])
def test_provenance_reads_header_texts_through_compression(
    parts: list[str], tmp_path: Path, compression: str
) -> None:
    import gzip
    import lzma

    import zstandard

    data = Path(parts[1]).read_bytes()
    packed = {"gzip": gzip.compress, "xz": lzma.compress, "zstd": zstandard.ZstdCompressor().compress}
    path = tmp_path / f"part1.bin.{compression}"
    path.write_bytes(packed[compression](data))
    files = make_provenance([str(path), "-"], ["pdg"], ["bulk"], command=["vetch", "x"])["files"]
    assert files[0].pop("digest").startswith("sha256-ends:")
    assert files == [
        {
            "path": str(path),
            "size": path.stat().st_size,
            "device": path.stat().st_dev,
            "inode": path.stat().st_ino,
            "header_text": HEADER_TEXT.format(seed=6, first=2),
        },
        {"path": "-", "size": None, "header_text": None},
    ]


@pytest.mark.slow  # the client tries for its 10 s timeout
def test_a_scheduler_that_cannot_be_reached_leaves_no_output(
    parts: list[str], tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    status, _, err = vetch_cli(
        capsys, "analyze", parts[0], "-o", str(tmp_path / "out"), "--scheduler", "tcp://127.0.0.1:1"
    )
    assert status == 1 and err.startswith(
        "vetch: error: cannot connect to the Dask scheduler at tcp://127.0.0.1:1"
    )
    assert list(tmp_path.iterdir()) == []
