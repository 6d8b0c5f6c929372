"""Result kinds: hist conversions, summaries with uncertainties, finalize marks, plots' data."""

from __future__ import annotations

import copy
import math
from pathlib import Path
from typing import Any

import hist
import numpy as np
import pytest
from conftest import assert_same_state, generated_files

import _vetch
import vetch
from vetch._plots import Context
from vetch._report import plot_all, save_run
from vetch._run import RunResult, read_file
from vetch.quantities import STANDARD_QUANTITIES
from vetch.results import bulk, centrality, register_finalize

Q = list(STANDARD_QUANTITIES)
# The analyses' own binning: Δy = 8/30 and ΔpT = 0.1 for bulk, Δη = 0.1 for centrality.
BULK_BIN_AREA = (8.0 / 30.0) * 0.1
ETA_WIDTH = 0.1


class Particles(_vetch.Accessor):
    """Every particle of a file as columns, for computations independent of the analyses."""

    def __init__(self) -> None:
        super().__init__()
        self.parts: list[dict[str, np.ndarray]] = []
        self.events = 0

    def on_particle_block(self, block: Any) -> None:
        self.events += 1
        self.parts.append({k: v.copy() for k, v in self.gather_block_arrays(block)})

    def columns(self) -> dict[str, np.ndarray]:
        return {k: np.concatenate([p[k] for p in self.parts]) for k in self.parts[0]}


@pytest.fixture(scope="module")
def sample(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Any]:
    files = generated_files(tmp_path_factory.mktemp("results"), 2, 3, seed=8, particles_per_event=800)
    particles = Particles()
    for path in files:
        _vetch.BinaryReader(path, Q, particles).read()
    result = vetch.run(files, Q, ["bulk", "centrality"], jobs=1, progress=False)
    return {
        "files": files,
        "result": result,
        "particles": particles,
        "columns": particles.columns(),
        "events": particles.events,
    }


def raw(sample: dict[str, Any], name: str) -> dict[str, Any]:
    return copy.deepcopy(sample["result"]["all"][name])


def finalized(sample: dict[str, Any], name: str) -> dict[str, Any]:
    """Finalized by the analysis itself, without vetch.finalize."""
    state = raw(sample, name)
    return _vetch.create_analysis(name).finalize({"g": {name: state}})["g"][name]


# --- to_hist and from_hist ----------------------------------------------------------------


def test_bulk_to_hist_of_raw_and_finalized_states(sample: dict[str, Any]) -> None:
    state, done = raw(sample, "bulk"), finalized(sample, "bulk")
    done["finalized"] = True
    h_raw, h_done = vetch.to_hist(state)["spectra"], vetch.to_hist(done)["spectra"]
    assert [a.name for a in h_raw.axes] == ["species", "pt", "y"]
    assert [a.label for a in h_raw.axes] == ["species (PDG code)", "$p_T$ [GeV]", "rapidity $y$"]
    assert h_raw.storage_type is hist.storage.Weight
    np.testing.assert_allclose(h_raw.axes["pt"].edges, state["meta"]["pt_edges"], rtol=0, atol=1e-15)
    assert sorted(h_raw.axes["species"]) == sorted(state["spectra"])
    factor = state["n_events"] * BULK_BIN_AREA
    for code, entry in state["spectra"].items():
        counts = np.reshape(entry["counts"], (30, 30))
        np.testing.assert_array_equal(h_raw[hist.loc(code), :, :].values(), counts)
        np.testing.assert_array_equal(h_raw[hist.loc(code), :, :].variances(), counts)
        np.testing.assert_allclose(
            h_done[hist.loc(code), :, :].values(), np.reshape(done["spectra"][code]["counts"], (30, 30))
        )
        np.testing.assert_allclose(h_done[hist.loc(code), :, :].variances(), counts / factor**2)
    assert h_raw.metadata == {"analysis": "bulk", "n_events": 6, "finalized": False}


def test_centrality_to_hist_of_raw_and_finalized_states(sample: dict[str, Any]) -> None:
    state, done = raw(sample, "centrality"), finalized(sample, "centrality")
    done["finalized"] = True
    h_raw, h_done = vetch.to_hist(state)["dNch_deta"], vetch.to_hist(done)["dNch_deta"]
    assert (h_raw.axes[0].name, h_raw.axes[0].label) == ("eta", r"pseudorapidity $\eta$")
    counts = state["dNch_deta"]["counts"]
    np.testing.assert_array_equal(h_raw.values(), counts)
    np.testing.assert_array_equal(h_raw.variances(), counts)
    np.testing.assert_allclose(h_done.values(), done["dNch_deta"]["counts"])
    np.testing.assert_allclose(h_done.variances(), counts / (6 * ETA_WIDTH) ** 2)
    assert h_done.metadata["n_charged_total"] == state["n_charged_total"]


@pytest.mark.parametrize("name", ["bulk", "centrality"])
def test_from_hist_gives_back_the_raw_state(sample: dict[str, Any], name: str) -> None:
    state = raw(sample, name)
    (h,) = vetch.to_hist(state).values()
    back = vetch.from_hist(h)
    assert_same_state(back, state)
    # Merging with a state read from a file works: the edges are the analysis's own, to the bit.
    assert vetch.merge_states(name, [back, state])["n_events"] == 2 * state["n_events"]
    done = vetch.finalize({"g": {name: state}})["g"][name]
    (h_done,) = vetch.to_hist(done).values()
    again = vetch.from_hist(h_done)
    counts = [e["counts"] for e in again.get("spectra", {}).values()] or [
        again.get("dNch_deta", {})["counts"]
    ]
    wanted = [e["counts"] for e in state.get("spectra", {}).values()] or [state["dNch_deta"]["counts"]]
    for got, want in zip(counts, wanted, strict=True):
        np.testing.assert_allclose(got, want, rtol=1e-12)


def test_to_hist_follows_the_shape_of_what_it_is_given(sample: dict[str, Any]) -> None:
    results = {"a": dict(sample["result"]["all"]), "b": {"other": {"n": 1}}}
    converted = vetch.to_hist(results)
    assert set(converted) == {"a"} and set(converted["a"]) == {"bulk", "centrality"}
    assert isinstance(converted["a"]["centrality"]["dNch_deta"], hist.Hist)
    assert set(vetch.to_hist(results["a"])) == {"bulk", "centrality"}
    with pytest.raises(TypeError, match="to_hist takes a state or a dict of states, not list"):
        vetch.to_hist([1, 2])


def test_from_hist_refuses_histograms_it_does_not_know() -> None:
    h = hist.Hist(hist.axis.Regular(3, 0, 1, name="x"))
    with pytest.raises(ValueError, match=r"no analysis makes a histogram with the axes \('x',\)"):
        vetch.from_hist(h)
    eta = hist.Hist(hist.axis.Regular(120, -6, 6, name="eta"), storage=hist.storage.Weight())
    with pytest.raises(
        ValueError, match="^centrality: the histogram's metadata lacks n_events, n_spectators"
    ):
        vetch.from_hist(eta)


# --- summaries ----------------------------------------------------------------------------


def test_summary_figures_and_uncertainties_against_the_particles(sample: dict[str, Any]) -> None:
    c, n = sample["columns"], sample["events"]
    pt = np.hypot(c["px"], c["py"])
    moving = c["p0"] > np.abs(c["pz"])
    y = np.full(len(pt), np.inf)
    y[moving] = 0.5 * np.log((c["p0"][moving] + c["pz"][moving]) / (c["p0"][moving] - c["pz"][moving]))
    in_range = (pt < 3.0) & (y >= -4.0) & (y < 4.0)
    edges = -4.0 + 8.0 * np.arange(31) / 30
    window = (y >= edges[13]) & (y < edges[17])  # the four bins whose centres lie within |y| < 0.5

    summary = bulk.summarize(raw(sample, "bulk"))
    assert summary["ranges"]["dN/dy"].startswith("-0.533 <= y < 0.533")
    for code in (211, -211, 2212):
        species = summary["species"][str(code)]
        count = int(np.count_nonzero(in_range & (c["pdg"] == code)))
        assert species["yield_per_event"]["value"] == pytest.approx(count / n)
        assert species["yield_per_event"]["uncertainty"] == pytest.approx(math.sqrt(count) / n)
        mid = int(np.count_nonzero(in_range & window & (c["pdg"] == code)))
        width = 4 * 8.0 / 30
        assert species["dN/dy"]["value"] == pytest.approx(mid / (n * width))
        assert species["dN/dy"]["uncertainty"] == pytest.approx(math.sqrt(mid) / (n * width))
        centres = np.floor(pt[in_range & window & (c["pdg"] == code)] / 0.1) * 0.1 + 0.05
        assert species["mean_pt"]["value"] == pytest.approx(centres.mean())
        assert species["mean_pt"]["uncertainty"] == pytest.approx(centres.std() / math.sqrt(mid))
        assert species["mean_pt"]["method"].startswith("histogram: bin centres")
        assert species["mean_pt"]["range"] == "0 <= pT < 3 GeV (no overflow), -0.533 <= y < 0.533"

    charged = c["charge"] != 0
    spectators = np.isin(c["pdg"], [2212, 2112]) & (c["ncoll"] == 0)
    p = np.sqrt(pt**2 + c["pz"] ** 2)
    eta = np.arctanh(np.divide(c["pz"], p, out=np.zeros_like(p), where=p > 0))
    middle = charged & (eta >= -0.5) & (eta < 0.5)
    figures = centrality.summarize(raw(sample, "centrality"))
    for key, count, width in (
        ("mean_n_charged", charged.sum(), 1.0),
        ("spectators_per_event", spectators.sum(), 1.0),
        ("dNch/deta", middle.sum(), 1.0),
    ):
        assert figures[key]["value"] == pytest.approx(count / (n * width), rel=1e-3), key
        assert figures[key]["uncertainty"] == pytest.approx(math.sqrt(count) / (n * width), rel=1e-3), key
    assert "Poisson" in figures["uncertainties"]


def test_mean_pt_comes_from_exact_sums_where_an_analysis_has_them(sample: dict[str, Any]) -> None:
    c = sample["columns"]
    pt = np.hypot(c["px"], c["py"])
    protons = pt[c["pdg"] == 2212]
    sums = {
        "pt_sums": {2212: {"count": len(protons), "sum_pt": protons.sum(), "sum_pt2": (protons**2).sum()}}
    }
    summary = bulk.summarize(raw(sample, "bulk"), {"bulk": {}, "moments": sums})
    mean_pt = summary["species"]["2212"]["mean_pt"]
    assert mean_pt["value"] == pytest.approx(protons.mean())
    assert mean_pt["uncertainty"] == pytest.approx(protons.std() / math.sqrt(len(protons)))
    assert mean_pt["method"] == "exact, from the particle sums of analysis 'moments'"
    assert mean_pt["range"] == "all pT, all y"
    # Species without exact sums keep the histogram's mean, labelled as such.
    assert summary["species"]["211"]["mean_pt"]["method"].startswith("histogram")


def test_multiplicity_uncertainty_comes_from_the_spread_where_an_analysis_has_it(
    sample: dict[str, Any],
) -> None:
    per_event = np.array([np.count_nonzero(p["charge"]) for p in sample["particles"].parts], dtype=float)
    moments = {"n_events": len(per_event), "sum": per_event.sum(), "sum2": (per_event**2).sum()}
    group = {"centrality": {}, "columnar": {"charged_multiplicity_moments": moments}}
    figure = centrality.summarize(raw(sample, "centrality"), group)["mean_n_charged"]
    assert figure["value"] == pytest.approx(per_event.mean())
    assert figure["uncertainty"] == pytest.approx(per_event.std() / math.sqrt(len(per_event)))
    assert figure["method"] == "standard error from the event-by-event spread reported by analysis 'columnar'"
    assert centrality.summarize(raw(sample, "centrality"))["mean_n_charged"]["method"] == "Poisson"


# --- finalize -----------------------------------------------------------------------------


def test_finalize_returns_a_marked_copy_and_a_second_finalize_changes_nothing(sample: dict[str, Any]) -> None:
    states = {"all": dict(copy.deepcopy(sample["result"]["all"]))}
    before = copy.deepcopy(states)
    once = vetch.finalize(states)
    assert_same_state(states, before)  # the input stays raw
    twice = vetch.finalize(once)
    assert_same_state(twice, once)
    assert once["all"]["bulk"]["finalized"] is once["all"]["centrality"]["finalized"] is True
    assert (
        once["all"]["bulk"]["spectra"][211]["counts"] == finalized(sample, "bulk")["spectra"][211]["counts"]
    )


def test_finalized_states_are_refused_by_merge_and_by_save_run(
    sample: dict[str, Any], tmp_path: Path
) -> None:
    done = vetch.finalize({"all": dict(sample["result"]["all"])})
    with pytest.raises(
        ValueError, match=r"^bulk: state 1 is already finalized \(normalised per event\); merge raw"
    ):
        vetch.merge_states("bulk", [raw(sample, "bulk"), done["all"]["bulk"]])
    with pytest.raises(ValueError, match=r"^state 0 is already finalized \(normalised\); merge raw states$"):
        vetch.merge_states("other", [{"n": 1, "finalized": True}, {"n": 2}])
    with pytest.raises(
        ValueError, match="^the state of 'bulk' in group 'all' is finalized; save the raw states"
    ):
        save_run(RunResult(done, files=sample["files"]), tmp_path / "out", quantities=Q, analyses=["bulk"])
    assert not (tmp_path / "out").exists()


class Peek:
    """A Python analysis whose finalize records what each group shows it."""

    seen: list[list[str]] = []  # noqa: RUF012

    def on_particle_block(self, block: Any, accessor: Any, opts: Any) -> None:
        pass

    def on_interaction_block(self, block: Any, accessor: Any, opts: Any) -> None:
        pass

    def on_end_block(self, block: Any, accessor: Any, opts: Any) -> None:
        pass

    def to_state_dict(self) -> dict[str, Any]:
        return {"n": 1}

    def finalize(self, results: dict[str, Any]) -> None:
        for group in results.values():
            Peek.seen.append(sorted(group))
            group["bulk"] = "overwritten"


def test_finalize_of_one_analysis_leaves_the_others_alone(sample: dict[str, Any]) -> None:
    _vetch.register_python_analysis("peek", Peek)
    Peek.seen.clear()
    done = vetch.finalize({"all": {"bulk": raw(sample, "bulk"), "peek": {"n": 1}}})
    assert Peek.seen == [["peek"]]
    assert done["all"]["bulk"]["finalized"] is True and done["all"]["peek"] == {"n": 1, "finalized": True}


def test_analyses_that_live_in_python_only_bring_their_own_finalize() -> None:
    def mean(results: dict[str, Any]) -> None:
        for group in results.values():
            group["columnar"]["mean"] = group["columnar"]["sum"] / group["columnar"]["n"]

    register_finalize("columnar", mean)
    try:
        done = vetch.finalize({"g": {"columnar": {"n": 4, "sum": 10.0}}})
    finally:
        register_finalize("columnar", None)
    assert done == {"g": {"columnar": {"n": 4, "sum": 10.0, "mean": 2.5, "finalized": True}}}
    with pytest.raises(RuntimeError, match="^No such analysis: columnar$"):
        vetch.finalize({"g": {"columnar": {"n": 4, "sum": 10.0}}})


# --- plots --------------------------------------------------------------------------------


@pytest.fixture
def plotted(monkeypatch: pytest.MonkeyPatch) -> dict[str, dict[str, Any]]:
    """What every saved plot drew: per file name, title and series of error bars."""
    drawn: dict[str, dict[str, Any]] = {}
    import vetch._plots

    original = vetch._plots.save

    def record(fig: Any, path: Path, context: Any = None) -> Path:
        ax = fig.axes[0]
        series = {}
        for container in ax.containers:
            line, _, (_, vertical) = container.lines  # the bars along x (bin widths), then along y
            segments = np.array([s[:, 1] for s in vertical.get_segments()])
            series[container.get_label()] = (
                line.get_xdata(),
                line.get_ydata(),
                np.diff(segments, axis=1)[:, 0] / 2,
            )
        drawn[f"{path.parent.name}/{path.name}"] = {
            "title": ax.get_title(),
            "series": series,
            "yscale": ax.get_yscale(),
            "labels": (ax.get_xlabel(), ax.get_ylabel()),
        }
        return original(fig, path, context)

    monkeypatch.setattr(bulk, "save", record)
    monkeypatch.setattr(centrality, "save", record)
    return drawn


def test_plots_for_every_group_draw_the_finalized_values_with_errors(
    sample: dict[str, Any], plotted: dict[str, dict[str, Any]], tmp_path: Path
) -> None:
    groups = {"early": {n: raw(sample, n) for n in ("bulk", "centrality")}}
    single = {n: read_file(sample["files"][0], Q)[n] for n in ("bulk", "centrality")}
    groups["first file"] = single
    written = plot_all(groups, tmp_path, collision="PbPb, √$s_{NN}$ = 17.3 GeV")
    assert sorted(p.relative_to(tmp_path).as_posix() for p in written) == sorted(
        f"{g}/{name}"
        for g in ("early", "first_file")
        for name in ("dndy.png", "pt_spectra.png", "centrality.png")
    )
    assert (
        plotted["early/dndy.png"]["title"]
        == "early: Rapidity distributions · PbPb, √$s_{NN}$ = 17.3 GeV · 6 events"
    )
    assert plotted["first_file/centrality.png"]["title"].endswith(" · 3 events")

    for group, folder in (("early", "early"), ("first file", "first_file")):
        state = groups[group]
        n = state["bulk"]["n_events"]
        done = vetch.finalize({"g": state})["g"]
        dndy = plotted[f"{folder}/dndy.png"]
        assert dndy["yscale"] == "log" and dndy["labels"] == ("rapidity $y$", "$dN/dy$ per event")
        x, values, errors = dndy["series"]["$\\pi^{+}$"]
        per_bin = np.reshape(done["bulk"]["spectra"][211]["counts"], (30, 30)).sum(axis=0) * 0.1
        counts = np.reshape(state["bulk"]["spectra"][211]["counts"], (30, 30)).sum(axis=0)
        shown = per_bin > 0
        np.testing.assert_allclose(values, per_bin[shown])
        np.testing.assert_allclose(errors, np.sqrt(counts[shown]) / (n * 8 / 30))
        np.testing.assert_allclose(x, (-4 + 8 / 30 * (np.arange(30) + 0.5))[shown])

        spectra = plotted[f"{folder}/pt_spectra.png"]
        assert spectra["labels"] == ("$p_T$ [GeV]", r"$d^2N/(dy\,dp_T)$ per event [GeV$^{-1}$]")
        window = np.reshape(done["bulk"]["spectra"][2212]["counts"], (30, 30))[:, 13:17].mean(axis=1)
        np.testing.assert_allclose(spectra["series"]["$p$"][1], window[window > 0])

        eta = plotted[f"{folder}/centrality.png"]["series"][r"$dN_{ch}/d\eta$"]
        density = done["centrality"]["dNch_deta"]["counts"]
        np.testing.assert_allclose(eta[1], density[density > 0])
        np.testing.assert_allclose(
            eta[2], np.sqrt(state["centrality"]["dNch_deta"]["counts"][density > 0]) / (n * 0.1)
        )


def test_groups_without_events_get_no_plots(tmp_path: Path) -> None:
    empty = {k: _vetch.create_analysis(k).to_state_dict() for k in ("bulk", "centrality")}
    assert plot_all({"all": empty}, tmp_path, collision="") == []
    assert Context(group="g").title("Spectra", 1) == "g: Spectra · 1 event"
