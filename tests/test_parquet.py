"""Parquet files and Arrow tables of particles, read back by pyarrow and pandas alone."""

from __future__ import annotations

import json
from collections.abc import Callable
from pathlib import Path

import numpy as np
import pytest
from conftest import fblock, particles, pblock

import vetch
from vetch.cli import main

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
pd = pytest.importorskip("pandas")

Q = ["t", "x", "y", "z", "p0", "px", "py", "pz", "pdg", "charge"]
TEXTS = ("system=PbPb,sqrt_s_nn=17.3", "system=AuAu,sqrt_s_nn=200")


@pytest.fixture
def two_files(make_file: Callable[..., str]) -> list[str]:
    """Two files with header texts, one with a block that no end block closes."""
    first = make_file(
        Q, pblock(0, particles(Q, 40)), fblock(0, 3.5), pblock(1, particles(Q, 25, 100)),
        fblock(1, 7.25), name="first.bin", text=TEXTS[0],
    )  # fmt: skip
    second = make_file(
        Q, pblock(5, particles(Q, 30, 200)), pblock(6, None), pblock(7, particles(Q, 12, 300)),
        fblock(7, 0.5), name="second.bin", text=TEXTS[1],
    )  # fmt: skip
    return [first, second]


def test_parquet_holds_every_particle_with_its_event_and_metadata(
    two_files: list[str], tmp_path: Path
) -> None:
    out = vetch.to_parquet(two_files, tmp_path / "all.parquet", Q, step_size=1, check=False)
    assert pq.ParquetFile(out).num_row_groups == 4  # one per chunk of one block that holds particles
    table = pq.read_table(out)
    assert table.column_names == ["file", "block", "particle", "event_number", "impact_parameter", *Q]
    frames = [vetch.arrays(path, Q, library="pd", check=False).reset_index() for path in two_files]
    expected = pd.concat(frames, ignore_index=True)
    got = table.to_pandas()
    for name in ["block", "particle", "event_number", "impact_parameter", *Q]:
        np.testing.assert_array_equal(got[name].to_numpy(), expected[name].to_numpy(), err_msg=name)
    assert got["file"].tolist() == [two_files[0]] * 65 + [two_files[1]] * 42
    assert got["impact_parameter"].isna().sum() == 30  # the block of event 5 has no end block
    metadata = table.schema.metadata
    assert json.loads(metadata[b"vetch.quantities"]) == Q
    assert json.loads(metadata[b"vetch.header_text"]) == list(TEXTS)
    assert [f["path"] for f in json.loads(metadata[b"vetch.provenance"])["files"]] == two_files


def test_pandas_reads_the_frame_of_arrays(two_files: list[str], tmp_path: Path) -> None:
    fields = ["px", "pdg"]
    vetch.to_parquet(two_files[1], tmp_path / "one.parquet", Q, fields, check=False)
    frame = pd.read_parquet(tmp_path / "one.parquet").set_index(["block", "particle"])
    expected = vetch.arrays(two_files[1], Q, fields, library="pd", check=False)
    pd.testing.assert_frame_equal(frame.drop(columns="file"), expected, check_dtype=False)
    arrow = vetch.arrays(two_files[1], Q, fields, library="arrow", check=False)
    assert arrow.equals(pq.read_table(tmp_path / "one.parquet").drop_columns(["file"]))


def test_arrow_gives_particle_blocks_only(two_files: list[str]) -> None:
    with pytest.raises(ValueError, match="^library 'arrow' gives particle blocks; read interactions with"):
        vetch.interactions(two_files[0], Q, library="arrow")


def test_a_failed_read_leaves_no_file(two_files: list[str], tmp_path: Path) -> None:
    cut = tmp_path / "cut.bin"
    cut.write_bytes(Path(two_files[0]).read_bytes()[:-200])
    with pytest.raises(RuntimeError, match="cut.bin"):
        vetch.to_parquet([two_files[1], cut], tmp_path / "out.parquet", Q, check=False)
    assert not [p.name for p in tmp_path.iterdir() if "out.parquet" in p.name]


def test_convert_command(two_files: list[str], tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    out = tmp_path / "conv.parquet"
    assert (
        main(["convert", *two_files, "-o", str(out), "-q", ",".join(Q), "--fields", "px,pdg", "--no-check"])
        == 0
    )
    assert capsys.readouterr().out == f"wrote {out}: 107 particles from 2 files\n"
    assert pq.read_table(out).column_names[-2:] == ["px", "pdg"]


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        (["--fields", "px,nonsense"], "Unknown field 'nonsense': not a known quantity"),
        (["--step-size", "lots"], "Bad step_size 'lots'"),
        (["-o", "."], "is a folder: give the path of the Parquet file to write"),
        (["-o", "no/such/folder/x.parquet"], "cannot write to no/such/folder"),
    ],
)
def test_convert_refuses_bad_input_in_one_line(
    two_files: list[str], tmp_path: Path, capsys: pytest.CaptureFixture[str], arguments: list[str],
    message: str, monkeypatch: pytest.MonkeyPatch,
) -> None:  # fmt: skip
    monkeypatch.chdir(tmp_path)
    assert main(["convert", two_files[0], "-q", ",".join(Q), "-o", "x.parquet", *arguments]) == 2
    err = capsys.readouterr().err
    assert message in err and err.count("\n") == 1
    assert not (tmp_path / "x.parquet").exists()
