"""Python analyses that keep `hist` histograms in their states: merged with + across files and
workers, written to JSON (UHI schema) and ROOT, and refused before reading when their
histograms cannot be merged."""

from __future__ import annotations

import itertools
import json
from pathlib import Path
from typing import Any

import hist
import numpy as np
import pytest
from conftest import generated_files

import vetch
from vetch.cli import main
from vetch.merge import merge_generic


class PtHistogram:
    """The pT of every particle into a histogram, and the species seen into a growing axis."""

    def __init__(self) -> None:
        self.pt = hist.Hist(
            hist.axis.Regular(20, 0.0, 2.0, name="pt", label="$p_T$ [GeV]"), label="particles"
        )
        self.species = hist.Hist(
            hist.axis.IntCategory([], growth=True, name="pdg"), storage=hist.storage.Weight()
        )
        self.mean = hist.Hist(hist.axis.Regular(4, -2.0, 2.0, name="y"), storage=hist.storage.Mean())

    def on_particle_block(self, block: Any, accessor: Any, opts: Any) -> None:
        accessor.set_resolved_fields(["px", "py", "pz", "p0", "pdg"])
        c = dict(accessor.gather_block_arrays(block))
        pt = np.hypot(c["px"], c["py"])
        self.pt.fill(pt)
        self.species.fill(c["pdg"])
        self.mean.fill(0.5 * np.log((c["p0"] + c["pz"]) / (c["p0"] - c["pz"])), sample=pt)

    def on_interaction_block(self, block: Any, accessor: Any, opts: Any) -> None:
        pass

    def on_end_block(self, block: Any, accessor: Any, opts: Any) -> None:
        pass

    def to_state_dict(self) -> dict[str, Any]:
        return {"histograms": {"pt": self.pt, "species": self.species}, "mean_pt_y": self.mean, "n": 1}


_instances = itertools.count()


class Unmergeable(PtHistogram):
    """Each instance bins differently: its states cannot be added."""

    def __init__(self) -> None:
        super().__init__()
        self.pt = hist.Hist(hist.axis.Regular(10 + next(_instances), 0.0, 2.0, name="pt"))


@pytest.fixture(scope="module")
def files(tmp_path_factory: pytest.TempPathFactory) -> list[str]:
    return generated_files(tmp_path_factory.mktemp("hists"), 3, 2, seed=8, particles_per_event=200)


@pytest.mark.parametrize("executor", ["threads", "processes"])
def test_histograms_merge_across_files_and_workers(files: list[str], executor: str) -> None:
    name = f"h={__name__}:PtHistogram"
    found = vetch.run(files, vetch.STANDARD_QUANTITIES, [name], jobs=2, executor=executor, progress=False)  # type: ignore[arg-type]
    merged = found["all"]["h"]
    singles = [vetch.read_file(path, vetch.STANDARD_QUANTITIES, [name])["h"] for path in files]
    assert merged["n"] == 3
    expected = sum((s["histograms"]["pt"] for s in singles), start=singles[0]["histograms"]["pt"] * 0)
    np.testing.assert_array_equal(merged["histograms"]["pt"].values(), expected.values())
    # The growing species axis is the union of the files' species, with their counts.
    counts: dict[int, float] = {}
    for s in singles:
        for code, value in zip(
            s["histograms"]["species"].axes[0], s["histograms"]["species"].values(), strict=True
        ):
            counts[code] = counts.get(code, 0.0) + value
    species = merged["histograms"]["species"]
    assert dict(zip(species.axes[0], species.values(), strict=True)) == counts
    assert merged["mean_pt_y"].sum().count == sum(s["mean_pt_y"].sum().count for s in singles)


@pytest.mark.parametrize(
    ("other", "message"),
    [
        (
            hist.Hist(hist.axis.Regular(5, 0.0, 1.0)),
            r"cannot merge state\['h'\]: the histograms of states 0 and 1",
        ),
        (
            hist.Hist(hist.axis.Regular(4, 0.0, 1.0), storage=hist.storage.Weight()),
            "Double and Weight|storage",
        ),
        (3.0, r"cannot merge state\['h'\]: state 1 holds a float where others hold a histogram"),
    ],
)
def test_histograms_that_do_not_add_are_refused_with_their_place(other: Any, message: str) -> None:
    first = {"h": hist.Hist(hist.axis.Regular(4, 0.0, 1.0))}
    with pytest.raises(ValueError, match=message):
        merge_generic([first, {"h": other}])


def test_histograms_go_into_json_and_root(files: list[str], tmp_path: Path) -> None:
    out = tmp_path / "out"
    arguments = ["-a", f"h={__name__}:PtHistogram", "-o", str(out), "--format", "json,root", "--no-plots"]
    assert main(["analyze", *files, *arguments]) == 0
    written = json.loads((out / "results.json").read_text())["states"]["all"]["h"]["histograms"]["pt"]
    assert written["uhi_schema"] == 1 and written["axes"][0]["bins"] == 20
    loaded = vetch.load(out)["states"]["all"]["h"]
    state = vetch.run(files, vetch.STANDARD_QUANTITIES, [f"h={__name__}:PtHistogram"], progress=False)["all"][
        "h"
    ]
    assert isinstance(loaded["histograms"]["pt"], hist.Hist)
    np.testing.assert_array_equal(loaded["histograms"]["pt"].values(), state["histograms"]["pt"].values())
    uproot = pytest.importorskip("uproot")
    with uproot.open(out / "results.root") as f:
        pt = f["all/h/raw/histograms/pt"]
        np.testing.assert_array_equal(pt.values(), state["histograms"]["pt"].values())
        assert pt.member("fXaxis").member("fTitle") == "p_{T} [GeV]"
        assert f["all/h/raw/mean_pt_y"].classname == "TProfile"


def test_unmergeable_histograms_are_refused_before_reading(
    files: list[str], tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    out = tmp_path / "out"
    assert main(["analyze", *files, "-a", f"bad={__name__}:Unmergeable", "-o", str(out)]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1
    assert err.startswith(
        "vetch: error: Analysis 'bad': its states cannot be merged across files (cannot merge "
    )
    assert not out.exists()


def test_outputs_in_json_merge_into_the_run_over_all_files(files: list[str], tmp_path: Path) -> None:
    name = f"h={__name__}:PtHistogram"
    for i, path in enumerate(files):
        assert main(["analyze", path, "-a", name, "-o", str(tmp_path / f"part{i}"), "--format", "json"]) == 0
    parts = [str(tmp_path / f"part{i}") for i in range(len(files))]
    assert main(["merge", *parts, "-o", str(tmp_path / "all"), "--no-plots", "-a", name]) == 0
    merged = vetch.load(tmp_path / "all")["states"]["all"]["h"]
    whole = vetch.run(files, vetch.STANDARD_QUANTITIES, [name], progress=False)["all"]["h"]
    np.testing.assert_array_equal(merged["histograms"]["pt"].values(), whole["histograms"]["pt"].values())
    assert merged["mean_pt_y"].sum().count == whole["mean_pt_y"].sum().count
