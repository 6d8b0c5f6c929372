"""The ``vetch`` command line end to end: outputs, exit codes, one-line errors."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path
from typing import Any

import numpy as np
import pytest
from conftest import generated_files, local_cluster

from vetch import load
from vetch._run import finalize, read_file
from vetch.cli import main
from vetch.generator import generate
from vetch.quantities import STANDARD_QUANTITIES

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
PLOTS = ["dndy.png", "pt_spectra.png", "centrality.png"]


@pytest.fixture(scope="module")
def samples(tmp_path_factory: pytest.TempPathFactory) -> list[str]:
    return generated_files(
        tmp_path_factory.mktemp("cli"), 2, 2, seed=4, name="sample", particles_per_event=500,
        interactions_per_event=1,
    )  # fmt: skip


# Where `corrupt` ends, as the user reads it.
CUT_AT = "the file ends inside the particle block at offset 72654, 982 bytes short"
CUT = (
    f"{CUT_AT} (a writer stopped before the end); --keep-complete-events keeps the 1 complete event before it"
)
# The same reason as the library gives it (and the results record it): keywords, not flags.
CUT_AS_LIBRARY = CUT.replace("--keep-complete-events", "keep_complete_events=True")


@pytest.fixture
def corrupt(tmp_path: Path, samples: list[str]) -> str:
    data = Path(samples[0]).read_bytes()
    path = tmp_path / "cut.bin"
    path.write_bytes(data[: len(data) - 1000])
    return str(path)


def vetch(*args: str, capsys: pytest.CaptureFixture[str]) -> tuple[int, str, str]:
    status = main(list(args))
    out, err = capsys.readouterr()
    return status, out, err


def assert_png(path: Path) -> None:
    import matplotlib.image

    assert path.read_bytes()[:8] == PNG_SIGNATURE
    image = matplotlib.image.imread(path)
    assert image.ndim == 3 and image.shape[0] > 100 and image.shape[1] > 100
    assert image.std() > 0  # not a blank canvas


def test_analyze_writes_states_results_summary_and_plots(
    samples: list[str], tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    out = tmp_path / "out"
    status, stdout, stderr = vetch("analyze", *samples, "-o", str(out), "-j", "2", capsys=capsys)
    assert (status, stderr) == (0, "")
    assert "read 2 of 2 files" in stdout and "mean charged multiplicity" in stdout

    payload = load(out)
    assert payload["files"] == samples and payload["failures"] == []
    assert payload["quantities"] == list(STANDARD_QUANTITIES) and payload["analyses"] == [
        "bulk",
        "centrality",
    ]
    states = payload["states"]["all"]
    single = [read_file(p, STANDARD_QUANTITIES) for p in samples]
    assert states["bulk"]["n_events"] == states["centrality"]["n_events"] == 4
    assert states["centrality"]["n_charged_total"] == sum(s["centrality"]["n_charged_total"] for s in single)
    np.testing.assert_array_equal(
        states["centrality"]["dNch_deta"]["counts"],
        sum(s["centrality"]["dNch_deta"]["counts"] for s in single),
    )
    # The saved raw states are raw: finalizing them again gives the saved results.
    refinalized = finalize({"all": states})["all"]
    assert (
        refinalized["centrality"]["mean_n_charged"]
        == payload["results"]["all"]["centrality"]["mean_n_charged"]
    )
    assert (
        refinalized["bulk"]["spectra"][211]["counts"]
        == payload["results"]["all"]["bulk"]["spectra"][211]["counts"]
    )

    summary = json.loads((out / "summary.json").read_text())
    centrality = summary["groups"]["all"]["centrality"]
    assert centrality["n_events"] == 4
    assert centrality["mean_n_charged"]["value"] == pytest.approx(states["centrality"]["n_charged_total"] / 4)
    assert summary["groups"]["all"]["bulk"]["species"]["211"]["name"] == "pi+"
    assert summary["groups"]["all"]["bulk"]["species"]["211"]["dN/dy"]["value"] > 0

    for name in PLOTS:
        assert_png(out / "plots" / "all" / name)


def test_analyze_with_a_python_analysis_and_processes(
    samples: list[str], tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    out = tmp_path / "out"
    status, _, stderr = vetch(
        "analyze",
        *samples,
        "-o",
        str(out),
        "-a",
        "centrality",
        "-a",
        "mult=vetch.examples:ChargedMultiplicity",
        "--processes",
        "--no-plots",
        "--group",
        "run-1",
        capsys=capsys,
    )
    assert (status, stderr) == (0, "")
    payload = load(out)
    results = payload["results"]["run-1"]
    assert results["mult"]["mean_n_charged"] == results["centrality"]["mean_n_charged"]
    assert payload["states"]["run-1"]["mult"]["n_events"] == 4
    assert "mean_n_charged" not in payload["states"]["run-1"]["mult"]
    assert not (out / "plots").exists()


def test_analyze_on_a_dask_scheduler(
    samples: list[str], tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    out = tmp_path / "out"
    with local_cluster() as cluster:
        status, _, stderr = vetch(
            "analyze",
            *samples,
            "-o",
            str(out),
            "--no-plots",
            "-a",
            "centrality",
            "-a",
            "vetch.examples:ChargedMultiplicity",
            "--scheduler",
            cluster.scheduler_address,
            capsys=capsys,
        )
    assert (status, stderr) == (0, "")
    states = load(out)["states"]["all"]
    expected = [read_file(p, STANDARD_QUANTITIES, ["centrality"])["centrality"] for p in samples]
    assert states["centrality"]["n_charged_total"] == sum(s["n_charged_total"] for s in expected)
    assert (
        states["vetch.examples:ChargedMultiplicity"]["n_charged"] == states["centrality"]["n_charged_total"]
    )


def test_a_corrupt_file_is_named_and_the_other_results_are_written(
    samples: list[str], corrupt: str, tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    out = tmp_path / "out"
    status, stdout, stderr = vetch("analyze", samples[1], corrupt, "-o", str(out), capsys=capsys)
    assert status == 1
    assert stderr == f"vetch: error: {corrupt}: {CUT}\n"
    assert "read 1 of 2 files" in stdout
    payload = load(out)
    assert payload["files"] == [samples[1]]
    assert payload["failures"] == [{"file": corrupt, "error": CUT_AS_LIBRARY}]
    assert payload["states"]["all"]["centrality"]["n_events"] == 2
    assert json.loads((out / "summary.json").read_text())["failures"] == payload["failures"]


@pytest.mark.parametrize("files", [["good", "corrupt"], ["corrupt"]], ids=["strict", "all-failed"])
def test_nothing_is_written_when_strict_or_when_every_file_fails(
    samples: list[str], corrupt: str, tmp_path: Path, capsys: pytest.CaptureFixture[str], files: list[str]
) -> None:
    out = tmp_path / "out"
    paths = [samples[0] if f == "good" else corrupt for f in files]
    status, _, stderr = vetch("analyze", *paths, "-o", str(out), "--strict", capsys=capsys)
    assert status == 1
    lines = stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"vetch: error: {corrupt}: {CUT}")
    assert not out.exists()


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["analyze", "{missing}", "-o", "{out}"], "vetch: error: {missing}: No such file or directory"),
        (["info", "{missing}"], "vetch: error: {missing}: No such file or directory"),
        (["analyze", "{sample}", "-q", "px,bogus", "-o", "{out}"], "Unknown quantity: bogus"),
        (["analyze", "{sample}", "-a", "nope", "-o", "{out}"], "vetch: error: No such analysis: nope"),
        (
            ["analyze", "{sample}", "-a", "not_a_module:f", "-o", "{out}"],
            "Cannot load analysis 'not_a_module:f'",
        ),
        (["analyze", "{sample}", "-q", "px,py", "-o", "{out}"], "'bulk' needs the quantities p0, pz, pdg"),
        (["analyze", "{sample}", "--jobs", "0", "-o", "{out}"], "must be at least 1"),
        (["generate", "{out}/x.bin", "--events", "many"], "not a whole number: 'many'"),
        (["frobnicate"], "invalid choice: 'frobnicate'"),
    ],
)
def test_bad_input_gets_one_line_and_status_2(
    samples: list[str], tmp_path: Path, capsys: pytest.CaptureFixture[str], args: list[str], message: str
) -> None:
    where = {"missing": str(tmp_path / "missing.bin"), "out": str(tmp_path / "out"), "sample": samples[0]}
    with_paths = [a.format(**where) for a in args]
    try:
        status = main(with_paths)
    except SystemExit as exit:  # argparse's own errors
        status = exit.code  # type: ignore[assignment]
    _out, err = capsys.readouterr()
    assert status == 2
    assert len(err.splitlines()) == 1 and message.format(**where) in err
    assert "Traceback" not in err and not (tmp_path / "out").exists()


def test_generate_then_info(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    path = tmp_path / "gen.bin"
    status, stdout, _ = vetch(
        "generate",
        str(path),
        "--events",
        "3",
        "--seed",
        "5",
        "--particles",
        "200",
        "--interactions",
        "2",
        capsys=capsys,
    )
    assert status == 0 and f"wrote {path}: 3 events" in stdout
    assert path.read_bytes() == _reference(tmp_path / "ref.bin")

    status, stdout, stderr = vetch("info", str(path), capsys=capsys)
    assert (status, stderr) == (0, "")
    assert "magic 'VTCH'  word1 7  word2 1" in stdout and "seed=5" in stdout
    assert "blocks     3 particle, 6 interaction, 3 end" in stdout
    assert "events     3 (by end blocks), numbers 0 to 2; 1 particle block each" in stdout
    assert "records    the blocks fit 128-byte records (for example the standard 20-quantity list)" in stdout
    particles = sum(len(s) for s in _pdg_columns(path))
    assert f"particles  {particles} in particle blocks; 12 incoming and" in stdout


def test_info_on_a_corrupt_file_counts_what_it_can_and_fails(
    samples: list[str], corrupt: str, capsys: pytest.CaptureFixture[str]
) -> None:
    status, stdout, stderr = vetch("info", "--long", samples[0], corrupt, capsys=capsys)
    assert status == 1
    assert stderr == f"vetch: error: {corrupt}: {CUT_AT}\n"
    assert "blocks     2 particle" in stdout  # the whole sample
    assert "blocks     1 particle, 2 interaction, 1 end" in stdout and f"stopped    {CUT_AT}" in stdout


def test_demo_prints_blocks_and_writes_plots(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    status, stdout, stderr = vetch(
        "demo", "-o", str(tmp_path), "--events", "2", "--particles", "300", capsys=capsys
    )
    assert (status, stderr) == (0, "")
    assert (
        "particle    event 0" in stdout and "interaction 2 in" in stdout and "end         event 0" in stdout
    )
    assert " px = [" in stdout
    assert f"Outputs in {tmp_path}" in stdout
    for name in PLOTS:
        assert_png(tmp_path / "results" / "plots" / "all" / name)


@pytest.mark.parametrize("command", [["-m", "vetch"], ["vetch"]], ids=["python -m vetch", "console script"])
def test_installed_command_exit_codes_without_tracebacks(
    samples: list[str], tmp_path: Path, command: list[str]
) -> None:
    argv = (
        [sys.executable, *command] if command[0] == "-m" else [str(Path(sys.executable).with_name("vetch"))]
    )
    ok = subprocess.run(
        [*argv, "analyze", *samples, "-o", str(tmp_path / "ok"), "--no-plots"],
        capture_output=True,
        text=True,
        timeout=120,
    )
    # Not a terminal: no progress bar, nothing on stderr.
    assert (ok.returncode, ok.stderr) == (0, "")
    missing = subprocess.run(
        [*argv, "info", str(tmp_path / "nope.bin")], capture_output=True, text=True, timeout=120
    )
    assert (missing.returncode, missing.stderr) == (
        2,
        f"vetch: error: {tmp_path / 'nope.bin'}: No such file or directory\n",
    )


def _reference(path: Path) -> bytes:
    generate(path, 3, seed=5, particles_per_event=200, interactions_per_event=2)
    return path.read_bytes()


def _pdg_columns(path: Path) -> list[Any]:
    import _vetch

    columns: list[Any] = []

    class Pdg(_vetch.Accessor):
        def on_particle_block(self, block: Any) -> None:
            columns.append(dict(self.gather_block_arrays(block))["pdg"])

    _vetch.BinaryReader(str(path), list(STANDARD_QUANTITIES), Pdg()).read()
    return columns
