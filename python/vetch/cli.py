"""The ``vetch`` command line: generate, inspect and analyse particle files.

Exit status: 0 on success; 1 when a file could not be read (the results of the other files
are still written, unless --strict); 2 for bad input found before anything is read (a
missing file, an unknown quantity or analysis, bad arguments).
"""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Sequence
from pathlib import Path
from typing import Any, NoReturn

from . import __version__
from .quantities import STANDARD_QUANTITIES, check_quantities

EXIT_FAILED = 1
EXIT_BAD_INPUT = 2


class CliError(Exception):
    """A user error: printed as one line, no traceback."""

    def __init__(self, message: str, status: int = EXIT_BAD_INPUT) -> None:
        super().__init__(message)
        self.status = status


def main(argv: Sequence[str] | None = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_help(sys.stderr)
        return EXIT_BAD_INPUT
    try:
        status: int = args.handler(args)
        return status
    except CliError as exc:
        _error(str(exc))
        return exc.status
    except KeyboardInterrupt:
        _error("interrupted")
        return 130


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        # One line, like every other user error; the usage is one --help away.
        self.exit(EXIT_BAD_INPUT, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="vetch", description="Read and analyse binary particle files.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    quantities_help = "comma-separated quantity list of the files (default: what 'vetch generate' writes)"

    p = commands.add_parser("generate", help="write a synthetic sample file")
    p.add_argument("output", metavar="OUT.bin")
    p.add_argument("--events", type=_count, default=10, help="number of events (default 10)")
    p.add_argument("--seed", type=_count, default=0, help="random seed (default 0)")
    p.add_argument(
        "--particles",
        type=_count,
        default=3000,
        help="mean number of produced particles per event (default 3000)",
    )
    p.add_argument("--interactions", type=_count, default=0, help="interaction blocks per event (default 0)")
    p.add_argument("--first-event", type=_count, default=0, help="number of the first event (default 0)")
    p.add_argument(
        "-q", "--quantities", type=_quantities, default=list(STANDARD_QUANTITIES), help=quantities_help
    )
    _add_generator_physics_options(p)
    p.set_defaults(handler=_generate)

    p = commands.add_parser("info", help="print the header and block counts of files")
    p.add_argument("files", nargs="+", metavar="FILE")
    p.add_argument(
        "-q", "--quantities", type=_quantities, default=list(STANDARD_QUANTITIES), help=quantities_help
    )
    p.set_defaults(handler=_info)

    p = commands.add_parser(
        "analyze", aliases=["analyse"], help="run analyses over files, merge, finalize, plot"
    )
    p.add_argument("files", nargs="+", metavar="FILE")
    p.add_argument(
        "-q", "--quantities", type=_quantities, default=list(STANDARD_QUANTITIES), help=quantities_help
    )
    p.add_argument(
        "-a",
        "--analysis",
        dest="analyses",
        action="append",
        metavar="NAME",
        help="analysis to run, repeatable: a registered name ('bulk', 'centrality'), 'flow', "
        "'spectra' (run per event class), "
        "package.module:factory or NAME=package.module:factory (default: bulk and centrality)",
    )
    p.add_argument(
        "-o",
        "--output",
        type=Path,
        default=Path("out"),
        metavar="OUTDIR",
        help="directory for results and plots (default: out)",
    )
    p.add_argument(
        "-j", "--jobs", type=_positive, default=None, help="files read at once (default: one per CPU)"
    )
    p.add_argument("--processes", action="store_true", help="read in worker processes instead of threads")
    p.add_argument(
        "--scheduler", metavar="ADDRESS", help="read on the Dask cluster at ADDRESS (e.g. tcp://host:8786)"
    )
    p.add_argument("--group", default="all", help="name of the results group (default: all)")
    p.add_argument(
        "--strict", action="store_true", help="stop at the first file that fails and write nothing"
    )
    p.add_argument("--no-plots", dest="plots", action="store_false", help="write no plots")
    p.add_argument(
        "--no-progress",
        dest="progress",
        action="store_false",
        default=None,
        help="no progress bar (it is shown only when stderr is a terminal anyway)",
    )
    _add_class_options(p)
    p.set_defaults(handler=_analyze)

    p = commands.add_parser(
        "calibrate", help="event classes at percentiles of the files' own distribution, as JSON"
    )
    p.add_argument("files", nargs="+", metavar="FILE")
    p.add_argument(
        "-q", "--quantities", type=_quantities, default=list(STANDARD_QUANTITIES), help=quantities_help
    )
    p.add_argument("-o", "--output", type=Path, required=True, metavar="CLASSES.json")
    _add_calibration_options(p, by_default="b")
    p.add_argument(
        "-j", "--jobs", type=_positive, default=None, help="files read at once (default: one per CPU)"
    )
    p.set_defaults(handler=_calibrate)

    p = commands.add_parser("demo", help="generate the built-in sample, read it, analyse it and plot it")
    p.add_argument(
        "-o",
        "--output",
        type=Path,
        default=None,
        metavar="OUTDIR",
        help="directory for the sample and outputs (default: a new temporary directory)",
    )
    p.add_argument("--events", type=_positive, default=20, help="number of events (default 20)")
    p.add_argument(
        "--particles", type=_count, default=3000, help="mean produced particles per event (default 3000)"
    )
    p.set_defaults(handler=_demo)
    return parser


# --- argument types ---------------------------------------------------------------------


def _quantities(text: str) -> list[str]:
    names = [name.strip() for name in text.split(",") if name.strip()]
    if not names:
        raise argparse.ArgumentTypeError("the quantity list is empty")
    try:
        return check_quantities(names)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def _count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {value}")
    return value


def _positive(text: str) -> int:
    value = _count(text)
    if value == 0:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


# --- commands ---------------------------------------------------------------------------


def _generate(args: argparse.Namespace) -> int:
    from .generator import generate

    try:
        info = generate(
            args.output,
            args.events,
            seed=args.seed,
            particles_per_event=args.particles,
            quantities=args.quantities,
            interactions_per_event=args.interactions,
            first_event=args.first_event,
            **_generator_physics(args),
        )
    except OSError as exc:
        raise CliError(f"cannot write {args.output}: {exc.strerror or exc}", EXIT_FAILED) from None
    print(
        f"wrote {info.path}: {info.events} events, {info.particles} particles, "
        f"{info.interactions} interactions, {info.size} bytes"
    )
    return 0


def _info(args: argparse.Namespace) -> int:
    from .info import describe, inspect

    _require_files(args.files)
    status = 0
    for i, path in enumerate(args.files):
        try:
            info = inspect(path, args.quantities)
        except OSError as exc:
            _error(f"{path}: {exc.strerror or exc}")
            status = EXIT_FAILED
            continue
        print(("\n" if i else "") + describe(info))
        if info.error:
            _error(f"{path}: {info.error}")
            status = EXIT_FAILED
    return status


def _analyze(args: argparse.Namespace) -> int:
    from .report import save_run
    from .run import FileError, RunError, prepare_analyses, run

    _require_files(args.files)
    analyses = _analysis_list(args.analyses)
    client = None
    class_options = _class_run_options(args, analyses)
    try:
        if [a for a in analyses if a not in class_options["per_class_only"]]:
            prepare_analyses(
                [a for a in analyses if a not in class_options["per_class_only"]],
                args.quantities,
                distributed=bool(args.scheduler or args.processes),
            )
    except ValueError as exc:
        raise CliError(str(exc)) from None
    del class_options["per_class_only"]
    class_plot = class_options["classes"]
    if args.scheduler:
        client = _connect(args.scheduler)
    try:
        result = run(
            args.files,
            args.quantities,
            analyses,
            jobs=args.jobs,
            executor="processes" if args.processes else "threads",
            client=client,
            group=args.group,
            strict=args.strict,
            progress=args.progress,
            **class_options,
        )
    except FileError as exc:
        raise CliError(f"{exc} (--strict: nothing written)", EXIT_FAILED) from None
    except RunError as exc:
        for failure in exc.failures:
            _error(str(failure))
        raise CliError("no file could be read; nothing written", EXIT_FAILED) from None
    finally:
        if client is not None:
            client.close()
    for failure in result.failures:
        _error(str(failure))
    try:
        report = save_run(
            result, args.output, quantities=args.quantities, analyses=analyses, plots=args.plots
        )
    except OSError as exc:
        raise CliError(f"cannot write to {args.output}: {exc.strerror or exc}", EXIT_FAILED) from None
    if args.plots and class_plot is not None:
        report.files += _plot_class_variable(class_plot, args.output)
    _print_report(report, len(args.files), len(result.failures))
    _print_classes(result)
    return EXIT_FAILED if result.failures else 0


def _demo(args: argparse.Namespace) -> int:
    from .demo import demo

    demo(args.output, events=args.events, particles_per_event=args.particles)
    return 0


# --- event classes, flow and spectra -------------------------------------------------------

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
        help="class edges in percent of the cross-section, 0 most central "
        "(default: 0,5,10,20,30,40,50,60,70,80,90,100)",
    )
    p.add_argument(
        "--eta-window",
        type=_numbers,
        default=None,
        metavar="LOW,HIGH",
        help="pseudorapidity window of the charged multiplicity (default: -0.5,0.5)",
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
    p.add_argument(
        "--flow-option",
        dest="flow_options",
        action="append",
        type=_setting,
        default=[],
        metavar="NAME=VALUE",
        help="flow setting, repeatable: pt_min, pt_max, pt_bins, y_min, y_max, y_bins, eta_min, "
        "eta_max, ref_pt_min, ref_pt_max, subsamples, plane_angle",
    )
    p.add_argument(
        "--spectra-option",
        dest="spectra_options",
        action="append",
        type=_setting,
        default=[],
        metavar="NAME=VALUE",
        help="spectra setting, repeatable: y_min, y_max (rapidity window), pt_min, pt_max, "
        "pt_bins, mt_min, mt_max, mt_bins, dndy_min, dndy_max, dndy_bins",
    )


def _class_run_options(args: argparse.Namespace, analyses: Sequence[str]) -> dict[str, Any]:
    """The event-class keyword arguments of `vetch.run`; calibrates first when asked to."""
    from .classes import (
        DEFAULT_ETA_WINDOW,
        DEFAULT_PERCENTILES,
        PACKAGE_ANALYSES,
        EventClasses,
        calibrate,
    )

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
            )
        elif args.class_edges is not None:
            if args.by is None:
                raise CliError("--class-edges needs --by (b or nch)")
            classes = EventClasses.from_edges(
                args.by, args.class_edges, eta_window=eta_window or DEFAULT_ETA_WINDOW
            )
        elif args.by is not None or args.percentiles is not None:
            classes = calibrate(
                args.files,
                args.quantities,
                args.by or "b",
                args.percentiles or DEFAULT_PERCENTILES,
                eta_window=eta_window or DEFAULT_ETA_WINDOW,
                jobs=args.jobs,
            )
            args.output.mkdir(parents=True, exist_ok=True)
            classes.save(args.output / "classes.json")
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
        "per_class_only": [a for a in analyses if a in PACKAGE_ANALYSES],
    }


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
        print(f"{group}: events per class: {', '.join(counts) or 'no analyses per class'}")
        missing, outside = state["n_without_end_block"], state["n_out_of_range"]
        if missing:
            fate = "left out" if state["meta"]["variable"] == "impact_parameter" else "classified"
            print(f"{group}: {missing} events without an end block ({fate})")
        if outside:
            print(f"{group}: {outside} events outside the class edges (left out)")


def _plot_class_variable(classes: Any, outdir: Path) -> list[Path]:
    """The calibration's distribution with the class edges, when the classes carry it."""
    if "distribution" not in classes.provenance:
        return []
    from .flow_plots import plot_class_variable

    folder = outdir / "plots"
    folder.mkdir(parents=True, exist_ok=True)
    return [plot_class_variable(classes, folder / "class_variable.png")]


def _calibrate(args: argparse.Namespace) -> int:
    from .classes import DEFAULT_ETA_WINDOW, DEFAULT_PERCENTILES, calibrate

    _require_files(args.files)
    try:
        classes = calibrate(
            args.files,
            args.quantities,
            args.by,
            args.percentiles or DEFAULT_PERCENTILES,
            eta_window=_window(args.eta_window) if args.eta_window is not None else DEFAULT_ETA_WINDOW,
            jobs=args.jobs,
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
    print(f"wrote {args.output}: {len(classes.labels)} classes by {classes.variable} from {events} events")
    for label, low, high in zip(classes.labels, classes.edges, classes.edges[1:], strict=False):
        print(f"  {label}: {low:g} to {high:g}")
    missing = classes.provenance.get("events_without_end_block", 0)
    if missing:
        _error(f"{missing} events without an end block were not counted")
    return 0


def _numbers(text: str) -> list[float]:
    try:
        return [float(part) for part in text.split(",") if part.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a comma-separated list of numbers: {text!r}") from None


def _window(values: list[float]) -> tuple[float, float]:
    if len(values) != 2:
        raise CliError(f"--eta-window needs two numbers, LOW,HIGH, not {len(values)}")
    return values[0], values[1]


def _setting(text: str) -> tuple[str, float]:
    name, sep, value = text.partition("=")
    try:
        if not sep or not name.strip():
            raise ValueError
        return name.strip(), float(value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected NAME=NUMBER, not {text!r}") from None


# --- helpers ----------------------------------------------------------------------------


def _analysis_list(given: list[str] | None) -> list[str]:
    from .run import DEFAULT_ANALYSES

    if not given:
        return list(DEFAULT_ANALYSES)
    return [name.strip() for entry in given for name in entry.split(",") if name.strip()]


def _require_files(files: Sequence[str]) -> None:
    for path in files:
        if not os.path.exists(path):
            raise CliError(f"no such file: {path}")
        if os.path.isdir(path):
            raise CliError(f"is a directory, not a file: {path}")


def _connect(address: str) -> Any:
    try:
        from distributed import Client
    except ImportError:
        raise CliError("--scheduler needs Dask: pip install 'dask[distributed]'") from None
    try:
        return Client(address, timeout="10s")  # type: ignore[no-untyped-call]
    except (OSError, TimeoutError, ValueError) as exc:
        raise CliError(f"cannot connect to the Dask scheduler at {address}: {exc}", EXIT_FAILED) from None


def _print_report(report: Any, n_files: int, n_failed: int) -> None:
    read = n_files - n_failed
    print(f"read {read} of {n_files} file{'s' * (n_files != 1)}; wrote to {report.outdir}:")
    for path in report.files:
        print(f"  {path}")
    for group, entries in report.summary["groups"].items():
        centrality = entries.get("centrality")
        if isinstance(centrality, dict) and centrality.get("mean_n_charged") is not None:
            print(
                f"{group}: {centrality['n_events']} events, mean charged multiplicity "
                f"{centrality['mean_n_charged']:.1f}, "
                f"spectators per event {centrality['spectators_per_event']:.1f}"
            )


def _error(message: str) -> None:
    print(f"vetch: error: {message}", file=sys.stderr)
