"""Results folders written by earlier versions of vetch stay readable.

tests/data/results/<schema version>/<name>.tar.xz each hold a folder that `vetch analyze`
wrote once (the recipes are in tests/data/results/README.md), kept as it was: `vetch.load`
reads it, its figures agree with the sample it was made from and with each other, and this
vetch derives from its raw states the summary that was written beside them.
"""

from __future__ import annotations

import json
import math
import re
import tarfile
from pathlib import Path
from typing import Any

import pytest

import vetch
from vetch._payload import SCHEMA_VERSION
from vetch.cli import main

SAVED = Path(__file__).resolve().parent / "data" / "results"
ARCHIVES = sorted(SAVED.glob("*/*.tar.xz"))
IDS = [f"{p.parent.name}/{p.name.removesuffix('.tar.xz')}" for p in ARCHIVES]


@pytest.fixture(params=ARCHIVES, ids=IDS)
def folder(request: pytest.FixtureRequest, tmp_path: Path) -> Path:
    archive: Path = request.param
    version = tmp_path / archive.parent.name  # the folder unpacks under its schema version
    with tarfile.open(archive) as packed:
        packed.extractall(version, filter="data")
    return version / archive.name.removesuffix(".tar.xz")


def same(a: Any, b: Any, where: str = "") -> None:
    """`a` (made now) holds every entry of `b` (saved) equal, floats to rounding and NaN equal to
    NaN; says where they differ. A newer vetch may add entries to a summary, never change one."""
    if isinstance(a, dict) and isinstance(b, dict):
        assert b.keys() <= a.keys(), f"{where}: keys {sorted(b)} not all in {sorted(a)}"
        for key in b:
            same(a[key], b[key], f"{where}/{key}")
    elif isinstance(a, list) and isinstance(b, list):
        assert len(a) == len(b), f"{where}: {len(a)} != {len(b)} entries"
        for i, (x, y) in enumerate(zip(a, b, strict=True)):
            same(x, y, f"{where}[{i}]")
    elif isinstance(a, float) and isinstance(b, float):
        assert (math.isnan(a) and math.isnan(b)) or math.isclose(a, b, rel_tol=1e-12, abs_tol=1e-300), (
            f"{where}: {a} != {b}"
        )
    else:
        assert a == b, f"{where}: {a!r} != {b!r}"


def test_every_schema_version_is_kept() -> None:
    versions = {int(p.parent.name) for p in ARCHIVES}
    assert versions == set(range(1, SCHEMA_VERSION + 1))


def test_saved_folder_loads_with_its_figures(folder: Path) -> None:
    payload = vetch.load(folder)
    assert payload["schema_version"] == int(folder.parent.name)
    assert not payload["failures"]
    (read,) = payload["provenance"]["files"]
    # The generator writes the event count into the header text.
    header = re.search(r"\bevents=(\d+)", read["header_text"])
    assert header, read["header_text"]
    events = int(header[1])
    states, results = payload["states"]["all"], payload["results"]["all"]
    centrality = states["centrality"]
    assert centrality["n_events"] == events
    assert results["centrality"]["mean_n_charged"] == pytest.approx(centrality["n_charged_total"] / events)
    assert sum(centrality["dNch_deta"]["counts"]) <= centrality["n_charged_total"]
    if "bulk" in states:
        assert states["bulk"]["n_events"] == results["bulk"]["n_events"] == events
    if "classes" in states:
        classes = states["classes"]
        per_class = [entries["centrality"]["n_events"] for entries in classes["classes"].values()]
        assert classes["n_events"] == events
        assert sum(per_class) + classes["n_out_of_range"] + classes["n_without_end_block"] == events
        assert (
            sum(entries["centrality"]["n_charged_total"] for entries in classes["classes"].values())
            <= (centrality["n_charged_total"])
        )
    if (folder / "results.pkl").exists():
        pickled = vetch.load(folder, trusted=True)
        assert pickled["states"]["all"]["centrality"]["n_charged_total"] == centrality["n_charged_total"]


def test_saved_states_give_the_saved_summary(folder: Path, tmp_path: Path) -> None:
    # A merge of one folder finalizes and summarizes its raw states again with this vetch.
    again = tmp_path / "again"
    assert main(["merge", str(folder), "-o", str(again), "--no-plots"]) == 0
    saved = json.loads((folder / "summary.json").read_text(encoding="utf-8"))
    made = json.loads((again / "summary.json").read_text(encoding="utf-8"))
    same(made["groups"], saved["groups"], "groups")
    assert made["quantities"] == saved["quantities"]
