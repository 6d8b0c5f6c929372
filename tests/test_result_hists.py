"""Histograms of every result kind: flow and spectra with the errors of the results, per-class
results with a class axis, and all of them in the ROOT file with ROOT's notation of titles."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import numpy as np
import pytest

import vetch
from vetch._report import save_run
from vetch._root_output import root_title
from vetch.classes import EventClasses
from vetch.generator import Collision, Flow

EDGES = (0.0, 7.0, 20.0)


@pytest.fixture(scope="module")
def classed(tmp_path_factory: pytest.TempPathFactory) -> tuple[vetch.RunResult, dict[str, Any]]:
    path = tmp_path_factory.mktemp("classes") / "mb.bin"
    vetch.generate(path, 60, seed=4, particles_per_event=600, collision=Collision.minimum_bias(), flow=Flow())
    result = vetch.run(
        [path], vetch.STANDARD_QUANTITIES, ["centrality", "flow", "spectra"],
        classes=EventClasses.from_edges("b", EDGES, labels=["central 0-20%", "20-100%"]), progress=False,
    )  # fmt: skip
    return result, vetch.finalize(result)


def test_class_axis_holds_each_class_with_the_errors_of_its_results(
    classed: tuple[vetch.RunResult, dict[str, Any]],
) -> None:
    _, results = classed
    state = results["all"]["classes"]
    labels = list(state["classes"])
    hists = vetch.to_hist(results)["all"]["classes"]
    for analysis, name, figure, species in [
        ("flow", "v2/charged", "v2", "charged"),
        ("flow", "v1/pi+", "v1", 211),
        ("flow", "v2{2}/p", "v2{2}", 2212),
        ("spectra", "invariant_yield/pi+", "invariant_yield", 211),
        ("spectra", "dN/dy/K-", "dN/dy", -321),
    ]:
        h = hists[analysis][name]
        assert h.axes[0].name == "class"
        assert list(h.axes[0]) == labels
        for i, label in enumerate(labels):
            entry = state["classes"][label][analysis]["species"][species][figure]
            np.testing.assert_array_equal(h.values()[i], entry["value"], err_msg=f"{name} {label}")
            np.testing.assert_allclose(h.variances()[i], np.square(entry["error"]), err_msg=f"{name} {label}")
    # The built-in kinds per class keep their own histograms and the spread of their class.
    eta = hists["centrality"]["dNch_deta"]
    for i, label in enumerate(labels):
        entries = state["classes"][label]
        own = vetch.results.kind("centrality").to_hist(entries["centrality"], entries)["dNch_deta"]
        np.testing.assert_array_equal(eta.values()[i], own.values())
        np.testing.assert_array_equal(eta.variances()[i], own.variances())


def test_raw_spectra_give_counts_with_the_event_spread(
    classed: tuple[vetch.RunResult, dict[str, Any]],
) -> None:
    raw, _ = classed
    state = raw["all"]["classes"]
    label = next(iter(state["classes"]))
    entry = state["classes"][label]["spectra"]
    h = vetch.to_hist(state)["spectra"]["pt_counts/pi+"]
    counts = np.asarray(entry["species"][211]["pt_counts"])
    squares = np.asarray(entry["species"][211]["pt_counts_sq"])
    n = entry["n_events"]
    np.testing.assert_array_equal(h.values()[0], counts)
    np.testing.assert_allclose(h.variances()[0], (squares - counts**2 / n) * n / (n - 1))
    # Raw flow holds sums: its histograms are the coefficients that finalizing gives.
    raw_flow = vetch.to_hist(state)["flow"]["v2/charged"]
    finalized = vetch.to_hist(vetch.finalize(raw)["all"]["classes"])["flow"]["v2/charged"]
    np.testing.assert_array_equal(raw_flow.values(), finalized.values())


@pytest.mark.parametrize(
    ("label", "title"),
    [
        ("$p_T$ [GeV]", "p_{T} [GeV]"),
        (r"pseudorapidity $\eta$", "pseudorapidity #eta"),
        (r"$d^2N/(dy\,dp_T)$ per event [GeV$^{-1}$]", "d^{2}N/(dy dp_{T}) per event [GeV^{-1}]"),
        (r"$\overline{\Lambda}$", "#bar{#Lambda}"),
        (r"$v_2\{2\}$ (reaction plane)", "v_{2}{2} (reaction plane)"),
        (r"$^{2}\mathrm{D}$", "^{2}{D}"),
        ("species (PDG code)", "species (PDG code)"),
    ],
)
def test_root_titles(label: str, title: str) -> None:
    assert root_title(label) == title


def test_root_file_holds_every_kind_with_errors_and_titles(
    classed: tuple[vetch.RunResult, dict[str, Any]], tmp_path: Path
) -> None:
    uproot = pytest.importorskip("uproot")
    raw, results = classed
    analyses = ["centrality", "flow", "spectra"]
    report = save_run(
        raw, tmp_path / "out", quantities=vetch.STANDARD_QUANTITIES, analyses=analyses, plots=False,
        formats=["root"],
    )  # fmt: skip
    state = results["all"]["classes"]
    label = next(iter(state["classes"]))
    flow = state["classes"][label]["flow"]["species"]["charged"]["v2"]
    with uproot.open(report.outdir / "results.root") as f:
        v2 = f["all/classes/central_0-20%/flow/v2/charged"]
        assert v2.classname == "TH1D"
        finite = np.isfinite(flow["value"])
        assert finite.sum() >= 3
        np.testing.assert_allclose(v2.values()[finite], flow["value"][finite])
        np.testing.assert_allclose(v2.errors()[finite], flow["error"][finite])
        assert v2.member("fXaxis").member("fTitle") == "p_{T} [GeV]"
        assert v2.member("fTitle") == "v_{2} (reaction plane), all charged"
        spectra = f["all/classes/central_0-20%/spectra/invariant_yield/pi+"]
        assert spectra.member("fTitle").startswith("1/(2#pi p_{T}) d^{2}N/(dp_{T} dy)")
        eta = f["all/centrality/dNch_deta"]
        assert eta.member("fXaxis").member("fTitle") == "pseudorapidity #eta"
        assert "$" not in eta.member("fTitle")


# --- measured flow, fluctuations and dv1/dy in every output ----------------------------------


@pytest.fixture(scope="module")
def measured_run(tmp_path_factory: pytest.TempPathFactory) -> tuple[Any, dict[str, Any]]:
    folder = tmp_path_factory.mktemp("measured")
    path = folder / "mb.bin"
    vetch.generate(
        path, 300, seed=9, particles_per_event=300, collision=Collision.minimum_bias(),
        flow=Flow(v2_fluctuation=0.2),
    )  # fmt: skip
    analyses = ["flow", "fluctuations"]
    raw = vetch.run(
        [path], vetch.STANDARD_QUANTITIES, analyses, classes=EventClasses.from_edges("b", EDGES),
        progress=False,
    )  # fmt: skip
    formats = ["json", "root"] if _has("uproot") else ["json"]
    report = save_run(
        raw, folder / "out", quantities=vetch.STANDARD_QUANTITIES, analyses=analyses,
        plots=_has("matplotlib"), formats=formats,
    )  # fmt: skip
    return report, vetch.finalize(raw)["all"]["classes"]


def _has(module: str) -> bool:
    import importlib.util

    return importlib.util.find_spec(module) is not None


#: (analysis, histogram, its bin, where the figure sits in the finalized state of a class)
FIGURES = [
    ("flow", "reference", "v2{2}",
     lambda s: (s["flow"]["reference"]["v2{2}"], s["flow"]["reference"]["v2{2}_error"])),
    ("flow", "reference", "v2{2,gap}", lambda s: _pair(s["flow"]["measured"]["v2{2,gap}"])),
    ("flow", "reference", "NSC(3,2)", lambda s: _pair(s["flow"]["measured"]["NSC(3,2)"])),
    ("flow", "reference", "v2{4,3-sub}", lambda s: _pair(s["flow"]["measured"]["v2{4,3-sub}"])),
    ("flow", "dv1/dy", "charged", lambda s: _pair(s["flow"]["species"]["charged"]["dv1/dy"])),
    ("fluctuations", "cbwc/net_charge", "C4/C2",
     lambda s: _pair(s["fluctuations"]["quantities"]["net_charge"]["cbwc"]["C4/C2"])),
    ("fluctuations", "pooled/proton", "C2",
     lambda s: _pair(s["fluctuations"]["quantities"]["proton"]["pooled"]["C2"])),
]  # fmt: skip


def _pair(entry: dict[str, Any]) -> tuple[float, float]:
    return float(entry["value"]), float(entry["error"])


@pytest.mark.parametrize(("analysis", "name", "figure", "where"), FIGURES)
def test_new_figures_have_a_class_axis_and_their_jackknife_errors(
    measured_run: tuple[Any, dict[str, Any]], analysis: str, name: str, figure: str, where: Any
) -> None:
    _, state = measured_run
    h = vetch.to_hist(state)[analysis][name]
    assert [axis.name for axis in h.axes] == ["class", "species" if name == "dv1/dy" else "figure"]
    at = list(h.axes[1]).index(figure)
    for i, label in enumerate(state["classes"]):
        value, error = where(state["classes"][label])
        np.testing.assert_array_equal(h.values()[i, at], value, err_msg=label)
        np.testing.assert_array_equal(h.variances()[i, at], error**2, err_msg=label)


def test_new_figures_in_the_summary_root_file_and_plots(measured_run: tuple[Any, dict[str, Any]]) -> None:
    report, state = measured_run
    label = list(state["classes"])[-1]  # the peripheral class: the most flow
    summary = report.summary["groups"]["all"]["classes"]
    figures = summary["classes"][label]
    measured = state["classes"][label]["flow"]["measured"]
    assert figures["measured_flow"]["v2{4,2-sub}"]["value"] == measured["v2{4,2-sub}"]["value"] or (
        np.isnan(measured["v2{4,2-sub}"]["value"])
    )
    assert figures["measured_flow"]["v2{4,2-sub}"]["method"] == (
        "four-particle cumulant, two particles from each of two subevents 0.5<=|eta|<2 on either side; "
        "jackknife errors"
    )
    assert figures["measured_flow"]["v3{4,3-sub}"]["method"].startswith(
        "four-particle cumulant from three subevents, two particles from |eta|<0.6 and one each from "
        "0.8<=|eta|<2"
    )
    assert figures["dv1/dy"]["charged"] == state["classes"][label]["flow"]["species"]["charged"]["dv1/dy"]
    assert "cbwc" in summary["methods"]["fluctuations"]
    if _has("uproot"):
        import uproot

        def reference(label: str) -> np.ndarray:
            found = vetch.results.class_hists.reference_figures(state["classes"][label]["flow"])
            return np.array(list(found.values())).T

        # The class with the most figures measured (thin classes leave some replicas empty).
        richest = max(state["classes"], key=lambda label: np.isfinite(reference(label)[0]).sum())
        with uproot.open(report.outdir / "results.root") as f:
            h = f[f"all/classes/{richest.replace(' ', '_')}/flow/reference"]
            assert h.classname == "TH1D"
            assert list(h.axis().labels()) == list(vetch.results.class_hists.REFERENCE_FIGURES)
            value, error = reference(richest)
            finite = np.isfinite(value)
            assert finite.sum() >= 3
            np.testing.assert_allclose(h.values()[finite], value[finite])
            np.testing.assert_allclose(h.errors()[finite], error[finite])
            gap = f[f"all/classes/{label.replace(' ', '_')}/flow/v2_2_gap_/charged"]
            assert gap.member("fTitle") == "v_{2}{2,|#Delta#eta|>{gap}} (cumulant with a gap), all charged"
            assert (
                f[f"all/classes/{label.replace(' ', '_')}/fluctuations/cbwc/net_proton"].classname == "TH1D"
            )
    if _has("matplotlib"):
        names = {p.name for p in report.files}
        assert {"flow_methods.png", "v2_measured_pt.png", "dv1_dy.png", "fluctuations.png"} <= names
