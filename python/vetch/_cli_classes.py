"""The command line's options of event classes, flow, spectra and fluctuations, and the
`vetch calibrate` command."""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import os
from collections.abc import Mapping, Sequence
from typing import Any

from ._cli_common import (
    EXIT_FAILED,
    CliError,
    _error,
    _expand,
    _numbers,
    _setting,
    _warnings_as_lines,
    _window,
)
from ._inputs import printable

_PLANES = {"x": 0.0, "-x": 3.141592653589793, "y": 1.5707963267948966, "-y": -1.5707963267948966}


def _add_generator_physics_options(p: argparse.ArgumentParser) -> None:
    p.add_argument(
        "--minimum-bias",
        action="store_true",
        help="impact parameters over the whole range where the nuclei touch (default: 0 to 8 fm)",
    )
    p.add_argument(
        "--flow",
        action="store_true",
        help="give produced particles v1(y) and v2(pT, b) around the reaction plane (the x axis)",
    )


def _generator_physics(args: argparse.Namespace) -> dict[str, Any]:
    from .generator import Collision, Flow

    options: dict[str, Any] = {}
    if args.minimum_bias:
        options["collision"] = Collision.minimum_bias()
    if args.flow:
        options["flow"] = Flow()
    return options


def _add_calibration_options(p: argparse.ArgumentParser, by_default: str | None) -> None:
    p.add_argument(
        "--by",
        default=by_default,
        metavar="VARIABLE",
        help="class variable: b (impact parameter, from the end blocks) or nch (charged "
        "multiplicity in the pseudorapidity window)" + (" (default: b)" if by_default else ""),
    )
    p.add_argument(
        "--percentiles",
        type=_numbers,
        default=None,
        metavar="P0,P1,...",
        help="class edges in percentiles of the calibration sample, 0 most central; percentiles "
        "of the cross-section when the sample is minimum bias "
        "(default: 0,5,10,20,30,40,50,60,70,80,90,100)",
    )
    p.add_argument(
        "--eta-window",
        type=_numbers,
        default=None,
        metavar="LOW,HIGH",
        help="pseudorapidity window of the charged multiplicity (default: -0.5,0.5)",
    )
    p.add_argument(
        "--estimator-eta",
        type=_numbers,
        default=None,
        metavar="LOW,HIGH",
        help="count the charged multiplicity on both sides, LOW <= |eta| < HIGH, as forward "
        "and backward detectors do (instead of --eta-window)",
    )
    p.add_argument(
        "--include-spectators",
        action="store_true",
        help="count spectator nucleons (2212 and 2112 with ncoll 0) in the charged multiplicity",
    )


def _add_class_options(p: argparse.ArgumentParser) -> None:
    p.add_argument(
        "--classes",
        metavar="CLASSES.json",
        help="event classes from 'vetch calibrate': bulk and centrality also run per class, "
        "flow and spectra per class",
    )
    p.add_argument(
        "--class-edges",
        type=_numbers,
        default=None,
        metavar="E0,E1,...",
        help="event classes from edges in the --by variable (fm for b)",
    )
    _add_calibration_options(p, by_default=None)
    p.add_argument(
        "--reaction-plane",
        choices=sorted(_PLANES),
        default=None,
        help="direction of the impact parameter for the flow analysis (default: x)",
    )
    for flag, dest, what in _SETTING_OPTIONS:
        p.add_argument(
            flag, dest=dest, action="append", type=_setting, default=[], metavar="NAME=VALUE",
            help=f"{what}, repeatable",
        )  # fmt: skip


#: The settings of the analyses that run per class: flag, destination, what they set.
_SETTING_OPTIONS = (
    ("--flow-option", "flow_options", "flow setting: pt_min, pt_max, pt_bins, y_min, y_max, y_bins, "
     "eta_min, eta_max, ref_pt_min, ref_pt_max, subsamples, plane_angle, include_spectators, gap, "
     "subevent_eta_max, middle_eta, middle_gap"),
    ("--spectra-option", "spectra_options", "spectra setting: y_min, y_max (rapidity window), pt_min, "
     "pt_max, pt_bins, mt_min, mt_max, mt_bins, dndy_min, dndy_max, dndy_bins"),
    ("--fluctuation-option", "fluctuation_options", "fluctuations setting: y_min, y_max, pt_min, "
     "pt_max (the acceptance), estimator_eta_min, estimator_eta_max (|eta| window of the "
     "multiplicity of the bin-width correction), subsamples"),
)  # fmt: skip


def _class_run_options(args: argparse.Namespace, files: Sequence[Any]) -> dict[str, Any]:
    """The event-class keyword arguments of `vetch.run`; calibrates first when asked to."""
    from ._calibration import calibrate
    from ._event_classes import DEFAULT_ETA_WINDOW, DEFAULT_PERCENTILES, EventClasses

    eta_window = _window(args.eta_window) if args.eta_window is not None else None
    classes: EventClasses | None = None
    try:
        if args.classes is not None:
            if args.class_edges is not None:
                raise CliError("give either --classes or --class-edges, not both")
            if not os.path.isfile(args.classes):
                raise CliError(f"no such file: {args.classes}")
            classes = EventClasses.load(args.classes)
            classes.require(
                variable=args.by,
                percentiles=args.percentiles,
                eta_window=eta_window,
                source=args.classes,
                estimator_eta=_estimator(args),
            )
        elif args.class_edges is not None:
            if args.by is None:
                raise CliError("--class-edges needs --by (b or nch)")
            classes = dataclasses.replace(
                EventClasses.from_edges(
                    args.by,
                    args.class_edges,
                    eta_window=eta_window or DEFAULT_ETA_WINDOW,
                    estimator_eta=_estimator(args),
                ),
                include_spectators=args.include_spectators,
            )
        elif args.by is not None or args.percentiles is not None:
            with _warnings_as_lines():
                classes = calibrate(
                    files,
                    args.quantities,
                    args.by or "b",
                    args.percentiles or DEFAULT_PERCENTILES,
                    eta_window=eta_window or DEFAULT_ETA_WINDOW,
                    jobs=args.jobs,
                    include_spectators=args.include_spectators,
                    estimator_eta=_estimator(args),
                )
            args.calibrated = True
    except ValueError as exc:
        raise CliError(str(exc)) from None
    except RuntimeError as exc:
        raise CliError(f"calibration failed: {exc}", EXIT_FAILED) from None
    flow = dict(args.flow_options)
    if args.reaction_plane is not None:
        flow["plane_angle"] = _PLANES[args.reaction_plane]
    return {
        "classes": classes,
        "flow": flow,
        "spectra": dict(args.spectra_options),
        "fluctuations": dict(args.fluctuation_options),
    }


def _check_settings_before_calibrating(args: argparse.Namespace, analyses: list[str]) -> None:
    """Settings that cannot work end the command before a calibration reads the files."""
    from ._classed import check_settings
    from ._event_classes import DEFAULT_PERCENTILES

    if args.class_edges is not None:
        classes = len(args.class_edges) - 1
    elif args.by is not None or args.percentiles is not None:
        classes = len(args.percentiles or DEFAULT_PERCENTILES) - 1
    else:
        return  # no calibration: the settings are checked with the classes themselves
    try:
        check_settings(
            analyses,
            max(classes, 1),
            flow=dict(args.flow_options),
            spectra=dict(args.spectra_options),
            fluctuations=dict(args.fluctuation_options),
        )
    except ValueError as exc:
        raise CliError(str(exc)) from None


def _check_class_settings(analyses: list[str], quantities: list[str], options: dict[str, Any]) -> None:
    """Refuse unknown or bad settings of the analyses per class, and settings that need more state
    than a worker may hold, before reading, as one line (they name the known ones); say when the
    classes' multiplicity window overlaps what an analysis measures."""
    from ._classed import classed_analyses

    with _warnings_as_lines():
        classed_analyses(
            analyses,
            quantities,
            options["classes"],
            flow=options["flow"],
            spectra=options["spectra"],
            fluctuations=options["fluctuations"],
        )


#: The start of the warning that a class window overlaps a measured region.
_OVERLAP_WARNING = "the centrality estimator's window"


def _print_classes(result: Any) -> None:
    """Events per class, and the events that no class took."""
    for group, entries in result.items():
        state = entries.get("classes")
        if not isinstance(state, dict):
            continue
        counts = []
        for label, analyses in state["classes"].items():
            first = next(iter(analyses.values()), None)
            if isinstance(first, dict) and "n_events" in first:
                counts.append(f"{label}: {first['n_events']}")
        print(printable(f"{group}: events per class: {', '.join(counts) or 'no analyses per class'}"))
        missing, outside = state["n_without_end_block"], state["n_out_of_range"]
        if missing:
            fate = "left out" if state["meta"]["variable"] == "impact_parameter" else "classified"
            print(printable(f"{group}: {missing} events without an end block ({fate})"))
        if outside:
            print(printable(f"{group}: {outside} events outside the class edges (left out)"))


def _stage_event_classes(
    args: argparse.Namespace, output: Any, classes: Any, provenance: Mapping[str, Any]
) -> None:
    """Into the output folder before it is committed: a calibration made by this command
    (classes.json) and the plot of the class variable's distribution with the class edges,
    titled with the collision of `provenance`."""
    if classes is None:
        return
    if getattr(args, "calibrated", False):
        classes.save(output.staging / "classes.json")
    if args.plots and "distribution" in classes.provenance:
        from ._flow_plots import plot_class_variable
        from ._report import plot_context

        folder = output.staging / "plots"
        folder.mkdir(parents=True, exist_ok=True)
        # Without plotting installed the other outputs say so; this plot is then left out.
        with contextlib.suppress(ImportError):
            plot_class_variable(classes, folder / "class_variable.png", plot_context(provenance))


def _calibrate(args: argparse.Namespace) -> int:
    from ._calibration import calibrate
    from ._event_classes import DEFAULT_ETA_WINDOW, DEFAULT_PERCENTILES

    files = _expand(args.files)
    try:
        with _warnings_as_lines():
            classes = calibrate(
                files,
                args.quantities,
                args.by,
                args.percentiles or DEFAULT_PERCENTILES,
                eta_window=_window(args.eta_window) if args.eta_window is not None else DEFAULT_ETA_WINDOW,
                jobs=args.jobs,
                include_spectators=args.include_spectators,
                estimator_eta=_estimator(args),
            )
    except ValueError as exc:
        raise CliError(str(exc)) from None
    except RuntimeError as exc:
        raise CliError(f"calibration failed: {exc}", EXIT_FAILED) from None
    try:
        classes.save(args.output)
    except OSError as exc:
        raise CliError(f"cannot write {args.output}: {exc.strerror or exc}", EXIT_FAILED) from None
    events = classes.provenance.get("events", 0)
    print(
        f"wrote {printable(str(args.output))}: {len(classes.labels)} classes by {classes.variable} "
        f"from {events} events"
    )
    for label, low, high in zip(classes.labels, classes.edges, classes.edges[1:], strict=False):
        print(f"  {printable(label)}: {low:g} to {high:g}")
    missing = classes.provenance.get("events_without_end_block", 0)
    if missing:
        _error(f"{missing} events without an end block were not counted")
    return 0


def _estimator(args: argparse.Namespace) -> tuple[float, float] | None:
    """The --estimator-eta window, if given."""
    if args.estimator_eta is not None and args.eta_window is not None:
        raise CliError("give either --eta-window or --estimator-eta, not both")
    return None if args.estimator_eta is None else _window(args.estimator_eta, "--estimator-eta")
