"""Every plot that vetch analyze writes in the common style: titles with the collision and the
events, y ranges that an outlier does not set, missing figures (NaN) not drawn."""

from __future__ import annotations

import copy
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
import pytest

pytest.importorskip("matplotlib")
pytest.importorskip("mplhep")

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt
from PIL import Image

import vetch
import vetch._flow_plots as flow_plots
from vetch._event_classes import EventClasses
from vetch._plots import Context, points, robust_range, robust_ylim, title
from vetch.cli import main
from vetch.generator import Collision, Flow, generate

N_EVENTS = 60
COLLISION = "PbPb, √$s_{NN}$ = 17.3 GeV"
ANALYSES = ("bulk", "centrality", "flow", "spectra", "fluctuations")


@pytest.fixture(scope="module")
def sample(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("style") / "mb.bin"
    generate(path, N_EVENTS, seed=5, particles_per_event=300, collision=Collision.minimum_bias(), flow=Flow())
    return path


@pytest.fixture(scope="module")
def analyzed(sample: Path) -> Path:
    """The output folder of vetch analyze with every analysis that plots, by calibrated classes."""
    out = sample.parent / "out"
    options = [option for name in ANALYSES for option in ("-a", name)]
    assert (
        main(["analyze", str(sample), *options, "--by", "b", "--percentiles", "0,50,100", "-o", str(out)])
        == 0
    )
    return out


@pytest.fixture(scope="module")
def per_class(sample: Path) -> dict[str, Any]:
    classes = EventClasses.from_edges("b", [0.0, 6.0, 10.0, 14.0])
    result = vetch.run(
        [sample], vetch.STANDARD_QUANTITIES, ["flow", "spectra", "fluctuations"], classes=classes
    )
    found: dict[str, Any] = vetch.finalize(result)["all"]["classes"]["classes"]
    # So few events leave the reference flow and v2 as measured unknown (NaN): known stand-ins,
    # so that their plots have points to range and to leave out.
    for i, entries in enumerate(found.values()):
        reference = entries["flow"]["reference"]
        for j, name in enumerate(("v2{2}", "v2{4}", "v3{2}")):
            reference[name], reference[f"{name}_error"] = 0.06 + 0.01 * (i - j), 0.005
        measured = entries["flow"]["species"]["charged"]["measured"]["v2{SP}"]
        bins = len(measured["value"])
        measured["value"], measured["error"] = np.linspace(0.0, 0.2, bins) + 0.01 * i, np.full(bins, 0.01)
        # Bin-width corrected cumulants need events per estimator value that 20 events of a
        # class lack: stand-ins for the ratios drawn.
        for quantity in entries["fluctuations"]["quantities"].values():
            for j, ratio in enumerate(flow_plots.RATIOS_SHOWN):
                quantity["cbwc"][ratio] = {"value": 1.0 + 0.05 * (i - j), "error": 0.1}
    return found


#: The plots of all events of a group, and of each class.
GROUP_PLOTS = ("dndy.png", "pt_spectra.png", "centrality.png")
CLASS_PLOTS = ("v2_pt.png", "v1_y.png", "flow_methods.png", "v2_measured_pt.png", "dv1_dy.png",
               "fluctuations.png", "dndy.png")  # fmt: skip
WRITTEN = (
    "plots/class_variable.png",
    *(f"plots/all/{name}" for name in GROUP_PLOTS),
    *(f"plots/all/classes/{name}" for name in CLASS_PLOTS),
)


def test_analyze_writes_every_plot(analyzed: Path) -> None:
    assert sorted(p.relative_to(analyzed).as_posix() for p in analyzed.rglob("*.png")) == sorted(WRITTEN)


@pytest.mark.parametrize("name", WRITTEN)
def test_every_plot_is_titled_with_collision_and_events(analyzed: Path, name: str) -> None:
    with Image.open(analyzed / name) as image:
        text = dict(image.text)  # type: ignore[attr-defined]
    # Every event falls into one of the classes, so each plot counts all of them.
    assert text["Title"].endswith(f" · {COLLISION} · {N_EVENTS} events"), text["Title"]
    assert text["Software"].startswith("vetch ")


@pytest.mark.parametrize(
    ("context", "n", "expected"),
    [
        (Context(collision=COLLISION), 60, f"flow · {COLLISION} · 60 events"),
        (Context(group="early", collision=COLLISION), 1, f"early: flow · {COLLISION} · 1 event"),
        (Context(), 2, "flow · 2 events"),
    ],
)
def test_title_names_group_collision_and_events(context: Context, n: int, expected: str) -> None:
    assert context.title("flow", n) == expected
    for ncols in (1, 2):  # on the axes of a single plot, above the panels of several
        fig, _ = plt.subplots(1, ncols)
        assert title(fig, context, "flow", n) == expected
        shown = fig.axes[0].get_title() if ncols == 1 else fig.get_suptitle()
        plt.close(fig)
        assert shown == expected


# --- axis ranges ------------------------------------------------------------------------------

VALUES = np.array([0.02, 0.05, 0.07, 0.06, 0.04, 0.03])
ERRORS = np.full(6, 0.01)


@pytest.mark.parametrize(
    ("change", "log"),
    [
        ({2: (1e6, 0.01)}, False),  # one huge value with a small error
        ({2: (-1e6, 0.01)}, False),
        ({2: (0.05, 1e3)}, False),  # an error far larger than the values' range
        ({2: (np.nan, 0.01), 3: (0.05, np.nan), 4: (np.inf, 0.01)}, False),  # missing figures
        ({2: (1e9, 1.0)}, True),
        ({2: (1e-12, 1e-13), 3: (-1.0, 0.01)}, True),  # far below, and not positive on a log axis
    ],
)
def test_outliers_do_not_set_the_range(change: dict[int, tuple[float, float]], log: bool) -> None:
    values, errors = VALUES.copy(), ERRORS.copy()
    clean = robust_range(values, values - errors, values + errors, log=log)
    for i, (value, error) in change.items():
        values[i], errors[i] = value, error
    got = robust_range(values, values - errors, values + errors, log=log)
    assert clean is not None and got is not None
    # The other points still set it, error bars included.
    kept = np.ones(len(values), dtype=bool)
    kept[list(change)] = False
    assert got[0] <= (VALUES - ERRORS)[kept].min() and got[1] >= (VALUES + ERRORS)[kept].max()
    assert clean[0] <= got[0] and got[1] <= clean[1]


def test_no_range_without_known_points() -> None:
    nan = np.full(3, np.nan)
    assert robust_range(nan, nan, nan) is None
    assert robust_range(-VALUES, -VALUES - 1, -VALUES + 1, log=True) is None


def test_a_range_for_points_that_all_agree() -> None:
    same = np.full(4, 0.3)
    low, high = robust_range(same, same - 0.01, same + 0.01) or (np.nan, np.nan)
    assert low < 0.29 and high > 0.31


@pytest.mark.parametrize("scale", ["linear", "log"])
def test_ylim_from_the_drawn_points_and_their_errors(scale: str) -> None:
    fig, axes = plt.subplots(1, 2, sharey=True)
    axes[0].set_yscale(scale)
    x = np.arange(len(VALUES), dtype=float)
    points(axes[0], x, VALUES, ERRORS)
    outlier = VALUES.copy()
    outlier[0] = 1e6
    points(axes[1], x, outlier, ERRORS)
    found = robust_ylim(*axes, include=(0.0,) if scale == "linear" else ())
    ylims = [ax.get_ylim() for ax in axes]
    plt.close(fig)
    assert found is not None and all(lim == pytest.approx(found) for lim in ylims)
    assert found[0] <= (VALUES - ERRORS).min() and (VALUES + ERRORS).max() <= found[1] < 1.0


def test_points_leave_missing_figures_out() -> None:
    fig, ax = plt.subplots()
    values = np.array([0.1, np.nan, 0.3, 0.4])
    errors = np.array([0.01, 0.01, np.inf, 0.01])
    drawn = points(ax, np.arange(4.0), values, errors)
    assert points(ax, np.arange(2.0), np.full(2, np.nan), np.ones(2)) is None
    plt.close(fig)
    assert drawn.lines[0].get_xdata().tolist() == [0.0, 3.0]
    assert drawn.lines[0].get_ydata().tolist() == [0.1, 0.4]


# --- the plots per class, with an outlier and with a missing figure ------------------------------


def _point(entry: dict[str, Any], value: float) -> None:
    """Set one known point of a figure with "value" and "error" (a number or per bin)."""
    if np.ndim(entry["value"]) == 0:
        entry["value"] = value
        return
    values = np.array(entry["value"], dtype=float)
    known = np.flatnonzero(np.isfinite(values) & np.isfinite(entry["error"]))
    values[known[len(known) // 2]] = value
    entry["value"] = values


def _at(*keys: Any) -> Callable[[dict[str, Any], float], None]:
    def change(entries: dict[str, Any], value: float) -> None:
        found = entries
        for key in keys:
            found = found[key]
        _point(found, value)

    return change


def _fluctuation(entries: dict[str, Any], value: float) -> None:
    quantity = next(iter(entries["fluctuations"]["quantities"].values()))
    _point(quantity["cbwc"]["C2/C1"], value)


def _reference(entries: dict[str, Any], value: float) -> None:
    entries["flow"]["reference"]["v2{2}"] = value


#: Per plot: how to draw it, and how to change one of its points in a class's results.
PLOTS: list[tuple[str, Callable[..., Path], Callable[[dict[str, Any], float], None]]] = [
    ("v2_pt", flow_plots.plot_v2_pt, _at("flow", "species", "charged", "v2")),
    ("v1_y", flow_plots.plot_v1_y, _at("flow", "species", "charged", "v1")),
    ("dndy", flow_plots.plot_dndy, _at("spectra", "species", 211, "dN/dy")),
    ("v2_measured_pt", flow_plots.plot_measured_pt, _at("flow", "species", "charged", "measured", "v2{SP}")),
    ("dv1_dy", flow_plots.plot_dv1_dy, _at("flow", "species", "charged", "dv1/dy")),
    ("flow_methods", flow_plots.plot_flow_methods, _reference),
    ("fluctuations", flow_plots.plot_fluctuations, _fluctuation),
]


def _draw(
    monkeypatch: pytest.MonkeyPatch, tmp_path: Path, plot: Callable[..., Path], per_class: dict[str, Any]
) -> list[dict[str, Any]]:
    """Per panel of the plot: its y range and the points it drew (x, y)."""
    drawn: list[dict[str, Any]] = []

    def record(fig: Any, path: Path, context: Any = None) -> Path:
        for ax in fig.axes:
            xy = [(c.lines[0].get_xdata(), c.lines[0].get_ydata()) for c in ax.containers]
            drawn.append({"ylim": ax.get_ylim(), "points": xy})
        return path

    monkeypatch.setattr(flow_plots, "save", record)
    plot(per_class, tmp_path / "plot.png", Context(collision=COLLISION))
    return drawn


def _with(
    per_class: dict[str, Any], change: Callable[[dict[str, Any], float], None], value: float
) -> dict[str, Any]:
    """A copy of the results with one point of the middle class set to `value`."""
    changed = copy.deepcopy(per_class)
    change(changed[list(changed)[1]], value)
    return changed


@pytest.mark.parametrize(("name", "plot", "where"), PLOTS, ids=[p[0] for p in PLOTS])
def test_an_outlier_does_not_set_the_range_of_a_plot(
    per_class: dict[str, Any],
    monkeypatch: pytest.MonkeyPatch,
    tmp_path: Path,
    name: str,
    plot: Callable[..., Path],
    where: Callable[[dict[str, Any], float], None],
) -> None:
    clean = _draw(monkeypatch, tmp_path, plot, per_class)
    spoiled = _draw(monkeypatch, tmp_path, plot, _with(per_class, where, 1e6))
    assert any(1e6 in y for p in spoiled for _, y in p["points"]), "the outlier is drawn"
    for before, after in zip(clean, spoiled, strict=True):
        top = max(abs(before["ylim"][0]), abs(before["ylim"][1]))
        assert max(abs(after["ylim"][0]), abs(after["ylim"][1])) < 10 * top < 1e5, name


@pytest.mark.parametrize(("name", "plot", "where"), PLOTS, ids=[p[0] for p in PLOTS])
def test_a_missing_figure_is_not_drawn(
    per_class: dict[str, Any],
    monkeypatch: pytest.MonkeyPatch,
    tmp_path: Path,
    name: str,
    plot: Callable[..., Path],
    where: Callable[[dict[str, Any], float], None],
) -> None:
    def count(drawn: list[dict[str, Any]]) -> int:
        return sum(len(y) for p in drawn for _, y in p["points"])

    clean = _draw(monkeypatch, tmp_path, plot, per_class)
    missing = _draw(monkeypatch, tmp_path, plot, _with(per_class, where, np.nan))
    assert count(missing) == count(clean) - 1, name
    assert all(np.isfinite(y).all() for p in missing for _, y in p["points"])
