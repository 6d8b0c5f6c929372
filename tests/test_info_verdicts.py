"""`vetch info` says what `vetch analyze` would do with a file, by its exit status too, and
`vetch merge` of a run and the re-run of its failures lists no failure of a file read."""

from __future__ import annotations

from pathlib import Path

import pytest

import vetch
from vetch.cli import main
from vetch.generator import generate
from vetch.quantities import STANDARD_QUANTITIES


@pytest.fixture(scope="module")
def kinds(tmp_path_factory: pytest.TempPathFactory) -> dict[str, str]:
    """Files that `analyze` reads, refuses, or reads only with a reading option."""
    root = tmp_path_factory.mktemp("kinds")
    good = root / "good.bin"
    generate(good, 3, seed=2, particles_per_event=200)
    data = good.read_bytes()
    made = {
        "cut": data[: len(data) * 5 // 6],  # inside the last event: two events are complete
        "trailing": data + b"\x07 trailing bytes",
        "empty": b"",
        "text": b"particles, but as text\n" * 10,
    }
    paths = {"good": str(good)}
    for name, content in made.items():
        (root / f"{name}.bin").write_bytes(content)
        paths[name] = str(root / f"{name}.bin")
    return paths


SWAPPED = ",".join(q if q not in ("p0", "px") else {"p0": "px", "px": "p0"}[q] for q in STANDARD_QUANTITIES)


@pytest.mark.parametrize(
    ("kind", "options", "status"),
    [
        ("good", [], 0),
        ("cut", [], 1),
        ("cut", ["--keep-complete-events"], 0),
        ("cut", ["--allow-trailing"], 1),
        ("trailing", [], 1),
        ("trailing", ["--allow-trailing"], 0),
        ("good", ["-q", SWAPPED], 1),
        ("good", ["-q", SWAPPED, "--no-check"], 0),
        ("empty", ["--allow-trailing", "--keep-complete-events"], 1),
        ("text", ["--no-check"], 1),
    ],
)
def test_info_exits_as_analyze_does(
    kinds: dict[str, str],
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    kind: str,
    options: list[str],
    status: int,
) -> None:
    analyzed = main(["analyze", kinds[kind], *options, "-o", str(tmp_path / "out"), "--no-plots"])
    informed = main(["info", kinds[kind], *options])
    capsys.readouterr()
    assert (informed, analyzed) == (status, status)


def test_info_on_many_files_gives_a_line_each_and_a_summary(
    kinds: dict[str, str], capsys: pytest.CaptureFixture[str]
) -> None:
    status = main(["info", kinds["good"], kinds["trailing"], kinds["empty"]])
    out, err = capsys.readouterr()
    lines = out.splitlines()
    assert status == 1 and err == ""
    assert len(lines) == 4
    assert lines[0].startswith(f"{kinds['good']}  ") and lines[0].endswith("  3 events  ok")
    assert (
        lines[1].startswith(f"{kinds['trailing']}  ") and "  3 events  refused: stopped at offset" in lines[1]
    )
    assert lines[2] == f"{kinds['empty']}  0 B  0 events  refused: empty file (0 bytes), not a particle file"
    assert lines[3].startswith("3 files, ") and lines[3].endswith(" 6 events: 1 read by analyze, 2 refused")


def test_merging_a_run_with_the_rerun_of_its_failures_lists_no_failure(
    kinds: dict[str, str], tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    late = tmp_path / "late.bin"
    late.write_bytes(Path(kinds["cut"]).read_bytes())  # not yet written whole when the run read it
    assert main(["analyze", kinds["good"], str(late), "-o", str(tmp_path / "first"), "--no-plots"]) == 1
    late.write_bytes(Path(kinds["good"]).read_bytes().replace(b"seed=2", b"seed=9"))
    assert main(["analyze", str(late), "-o", str(tmp_path / "rerun"), "--no-plots"]) == 0
    merged = tmp_path / "merged"
    assert (
        main(["merge", str(tmp_path / "first"), str(tmp_path / "rerun"), "-o", str(merged), "--no-plots"])
        == 0
    )
    capsys.readouterr()
    payload = vetch.load(merged)
    assert payload["failures"] == []
    assert sorted(payload["files"]) == sorted([kinds["good"], str(late)])
