"""The ``vetch`` command line: generate, inspect and analyse particle files.

Exit status: 0 on success; 1 when a file could not be read (the results of the other files
are still written, unless --strict); 2 for bad input found before anything is read (a
missing file, an unknown quantity or analysis, bad arguments); 130 after Ctrl-C and 143
after SIGTERM, which stop the workers first.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import os
import signal
import sys
import threading
import warnings
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import Any, NoReturn

from ._version import __version__
from .errors import command_line_text
from .inputs import PARTICLE_FILE_PATTERNS, InputError, printable
from .quantities import QUANTITY_TYPES, STANDARD_QUANTITIES, check_quantities

EXIT_FAILED = 1
EXIT_BAD_INPUT = 2
EXIT_INTERRUPTED = 128 + signal.SIGINT
EXIT_TERMINATED = 128 + signal.SIGTERM


class CliError(Exception):
    """A user error: printed as one line, no traceback."""

    def __init__(self, message: str, status: int = EXIT_BAD_INPUT) -> None:
        super().__init__(message)
        self.status = status


def main(argv: Sequence[str] | None = None) -> int:
    # File names that are no valid UTF-8 come back out as the bytes they were given as.
    for stream in (sys.stdout, sys.stderr):
        reconfigure = getattr(stream, "reconfigure", None)
        if reconfigure is not None:
            reconfigure(errors="surrogateescape")
    parser = _parser()
    args = parser.parse_args(argv)
    args.command_line = ["vetch", *(sys.argv[1:] if argv is None else argv)]
    if args.command is None:
        parser.print_help(sys.stderr)
        return EXIT_BAD_INPUT
    try:
        with _stop_on_sigterm():
            status: int = args.handler(args)
        return status
    except CliError as exc:
        _error(str(exc))
        return exc.status
    except _Terminated:
        _error("terminated")
        return EXIT_TERMINATED
    except KeyboardInterrupt:
        _error("interrupted")
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader of our output went away (`vetch info ... | head`): nothing left to say.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_FAILED
    except SystemExit as exc:
        # Reads turn it into a failed file; this is one raised outside a read (by loading an
        # analysis, or by its finalize or save_results).
        code = "" if exc.code is None else repr(exc.code)
        _error(f"stopped by sys.exit({code}) in an analysis; the run did not finish")
        return EXIT_FAILED


class _Terminated(KeyboardInterrupt):
    """SIGTERM, raised like Ctrl-C so that everything that stops for Ctrl-C stops for it."""


@contextlib.contextmanager
def _stop_on_sigterm() -> Iterator[None]:
    """Turn SIGTERM into `_Terminated`: the workers are stopped on the way out."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return

    def terminate(signum: int, frame: object) -> None:
        raise _Terminated

    previous = signal.signal(signal.SIGTERM, terminate)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        # One line, like every other user error; the usage is one --help away.
        self.exit(EXIT_BAD_INPUT, f"{self.prog}: error: {printable(message)} (see {self.prog} --help)\n")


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

    files_help = (
        "particle files; '-' reads standard input, a folder its files matching "
        f"{', '.join(PARTICLE_FILE_PATTERNS)}, @LIST the paths listed in LIST (one a line); "
        "gzip, xz and zstd files are read directly"
    )
    p = commands.add_parser("info", help="print the header, block counts and record size of files")
    p.add_argument("files", nargs="+", metavar="FILE", help=files_help)
    p.add_argument(
        "-q", "--quantities", type=_quantities, default=list(STANDARD_QUANTITIES), help=quantities_help
    )
    _reading_arguments(p, blocks=False)  # what analyze would accept; --blocks changes nothing of it
    p.add_argument(
        "--long",
        action="store_true",
        help="describe every file in full (the default for one file; several get a line each and a summary)",
    )
    p.set_defaults(handler=_info)

    p = commands.add_parser(
        "analyze",
        aliases=["analyse"],
        help="run analyses over files, merge, finalize, plot",
        epilog=f"quantity names for -q: {', '.join(QUANTITY_TYPES)} (docs/command-line.md#quantities)",
    )
    p.add_argument("files", nargs="+", metavar="FILE", help=files_help)
    p.add_argument(
        "-q", "--quantities", type=_quantities, default=list(STANDARD_QUANTITIES), help=quantities_help
    )
    _reading_arguments(p)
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
    p.add_argument(
        "--worker-timeout",
        type=_seconds,
        default=None,
        metavar="SECONDS",
        help="with --scheduler: how long to wait for a live Dask worker before the files not read "
        "fail (default 60)",
    )
    p.add_argument(
        "--input-timeout",
        type=_seconds,
        default=None,
        metavar="SECONDS",
        help="how long to wait for a writer to open a named pipe given as FILE before it fails (default 60)",
    )
    p.add_argument("--group", default="all", help="name of the results group (default: all)")
    p.add_argument(
        "--strict", action="store_true", help="stop at the first file that fails and write nothing"
    )
    _output_options(p)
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

    p = commands.add_parser(
        "merge", help="combine the results of earlier 'vetch analyze' runs into one output folder"
    )
    p.add_argument("inputs", nargs="+", metavar="OUTDIR", help="output folders of 'vetch analyze'")
    p.add_argument(
        "-o", "--output", type=Path, required=True, metavar="OUTDIR", help="folder for the merged results"
    )
    p.add_argument(
        "-a",
        "--analysis",
        dest="analyses",
        action="append",
        default=[],
        metavar="NAME=package.module:factory",
        help="a Python analysis that the outputs ran, repeatable: its module is imported to merge "
        "and finalize its states (a results file never chooses what is imported)",
    )
    p.add_argument(
        "--trust",
        action="store_true",
        help="read results.pkl where there is one: unpickling runs code that the file names, so "
        "only for folders you trust (default: results.json only)",
    )
    _output_options(p)
    p.set_defaults(handler=_merge)

    from .convert_command import add_parser as add_convert

    add_convert(commands, _quantities, list(STANDARD_QUANTITIES), files_help)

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


def _output_options(p: argparse.ArgumentParser) -> None:
    p.add_argument(
        "--format",
        dest="formats",
        type=_formats,
        action="extend",
        metavar="FORMAT[,FORMAT]",
        help="results file formats, repeatable: json (results.json, the default), pickle (results.pkl, "
        "read back only when trusted), root (results.root, histograms as TH1D/TH2D; needs vetch[root])",
    )
    p.add_argument("--no-plots", dest="plots", action="store_false", help="write no plots")
    p.add_argument(
        "--add",
        action="store_true",
        help="write into a folder that holds other files too; vetch replaces only files it wrote",
    )


def _reading_arguments(p: argparse.ArgumentParser, *, blocks: bool = True) -> None:
    p.add_argument(
        "--allow-trailing",
        action="store_true",
        help="read a file whose blocks stop at a byte that is no tag up to there (with a warning)",
    )
    p.add_argument(
        "--keep-complete-events",
        action="store_true",
        help="read a file cut inside a block up to its last complete event (a partial file)",
    )
    p.add_argument(
        "--no-check",
        dest="check",
        action="store_false",
        help="do not check the first particles' values against the quantity list",
    )
    if not blocks:
        return
    p.add_argument(
        "--blocks",
        choices=("last", "all"),
        default="last",
        help="where an event has several particle blocks (several times), feed the analyses "
        "the last (its final state, the default) or all",
    )


# --- argument types ---------------------------------------------------------------------


def _quantities(text: str) -> list[str]:
    names = [name.strip() for name in text.split(",") if name.strip()]
    if not names:
        raise argparse.ArgumentTypeError("the quantity list is empty")
    try:
        return check_quantities(names)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def _formats(text: str) -> list[str]:
    from .report import FORMATS

    names = [name.strip().lower() for name in text.split(",") if name.strip()]
    for name in names:
        if name not in FORMATS:
            raise argparse.ArgumentTypeError(f"unknown format {name!r}: use {', '.join(FORMATS)}")
    return names


def _count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {value}")
    return value


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = 0.0
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"expected a number of seconds above 0, got {text!r}")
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
        f"wrote {printable(str(info.path))}: {info.events} events, {info.particles} particles, "
        f"{info.interactions} interactions, {info.size} bytes"
    )
    return 0


def _info(args: argparse.Namespace) -> int:
    from .info import brief, describe, inspect, summary, verdict

    paths = _expand(args.files)
    long = args.long or len(paths) == 1
    seen: list[tuple[Any, str | None]] = []
    failed = 0
    for i, path in enumerate(paths):
        try:
            info = inspect(path, args.quantities)
        except InputError as exc:
            failed += 1
            if long:
                _error(str(exc))
            else:
                print(printable(f"{exc.path}  refused: {exc.reason}"))
            continue
        refused = verdict(
            info,
            allow_trailing=args.allow_trailing,
            keep_complete_events=args.keep_complete_events,
            check=args.check,
        )
        seen.append((info, refused))
        if long:
            # Line by line: what a file holds (its name, its header text) reaches no terminal raw.
            print(("\n" if i else "") + "\n".join(map(printable, describe(info).split("\n"))))
            if refused:
                _error(f"{info.path}: {refused}")
        else:
            print(printable(brief(info, refused)))
    if not long:
        print(summary(seen, failed))
    return EXIT_FAILED if failed or any(refused for _, refused in seen) else 0


def _analyze(args: argparse.Namespace) -> int:
    from .errors import FileError, RunError, UsageError
    from .inputs import DEFAULT_INPUT_TIMEOUT
    from .run import DEFAULT_WORKER_TIMEOUT, prepare_analyses, run

    if args.worker_timeout is not None and not args.scheduler:
        raise CliError("--worker-timeout needs --scheduler (it is how long to wait for a Dask worker)")
    files = _expand(args.files, absolute=bool(args.scheduler or args.processes))
    if "-" in files and (args.scheduler or args.processes):
        where = "--processes" if args.processes else "--scheduler"
        raise CliError(
            f"standard input ('-') is read in this process only, not with {where}: leave out "
            f"{where}, or save the stream to a file and give that"
        )
    analyses = _analysis_list(args.analyses)
    client = None
    _check_settings_before_calibrating(args, analyses)
    class_options = _class_run_options(args, files)
    try:
        prepare_analyses(analyses, args.quantities, distributed=bool(args.scheduler or args.processes))
        _check_class_settings(analyses, args.quantities, class_options)
    except ValueError as exc:
        raise CliError(str(exc)) from None
    class_plot = class_options["classes"]
    output = _open_output(args)
    if args.scheduler:
        try:
            client = _connect(args.scheduler)
        except BaseException:
            output.discard()
            raise
    with _cluster_messages(client), warnings.catch_warnings():
        # The check before reading has said it as a line already.
        warnings.filterwarnings("ignore", message=_OVERLAP_WARNING)
        try:
            result = run(
                files,
                args.quantities,
                analyses,
                jobs=args.jobs,
                executor="processes" if args.processes else "threads",
                client=client,
                group=args.group,
                strict=args.strict,
                progress=args.progress,
                allow_trailing=args.allow_trailing,
                keep_complete_events=args.keep_complete_events,
                check=args.check,
                blocks=args.blocks,
                worker_timeout=args.worker_timeout or DEFAULT_WORKER_TIMEOUT,
                input_timeout=args.input_timeout or DEFAULT_INPUT_TIMEOUT,
                **class_options,
            )
        except UsageError as exc:  # a bad argument that only the run itself tells
            output.discard()
            raise CliError(str(exc)) from None
        except RunError as exc:  # before FileError, which it is
            output.discard()
            _print_failures(exc.failures)
            raise CliError("no file could be read; nothing written", EXIT_FAILED) from None
        except FileError as exc:
            output.discard()
            raise CliError(f"{exc} (--strict: nothing written)", EXIT_FAILED) from None
        except BaseException:
            output.discard()
            raise
        finally:
            if client is not None:
                client.close()
    _print_failures(result.failures)
    for warning in result.warnings:
        _warn(warning)
    _stage_event_classes(args, output, class_plot)
    report = _save(args, output, result, analyses)
    _print_report(report, len(files), len(result.failures), len(result.partial))
    _print_classes(result)
    return EXIT_FAILED if result.failures else 0


def _open_output(args: argparse.Namespace) -> Any:
    """The output folder, checked writable (and the formats usable) before anything is read."""
    from .output import OutputError, OutputFolder
    from .report import check_formats, expected_files

    args.formats = list(dict.fromkeys(args.formats or ["json"]))
    try:
        check_formats(args.formats)
        return OutputFolder(args.output, add=args.add, expected=expected_files(args.formats))
    except OutputError as exc:
        raise CliError(exc.for_command_line()) from None
    except ValueError as exc:
        raise CliError(str(exc)) from None
    except OSError as exc:
        raise CliError(f"cannot write to {args.output}: {exc.strerror or exc}", EXIT_FAILED) from None


def _save(args: argparse.Namespace, output: Any, result: Any, analyses: list[str]) -> Any:
    """Write the outputs of `result` into the folder opened by `_open_output`."""
    from .output import OutputError
    from .report import make_provenance, save_run

    try:
        return save_run(
            result,
            output,
            quantities=args.quantities,
            analyses=analyses,
            plots=args.plots,
            formats=args.formats,
            provenance=getattr(args, "provenance", None)
            or make_provenance(result.files, args.quantities, analyses, command=args.command_line),
        )
    except OutputError as exc:
        output.discard()
        raise CliError(f"{exc.for_command_line()}; nothing written", EXIT_FAILED) from None
    except OSError as exc:
        output.discard()
        raise CliError(
            f"cannot write to {args.output}: {exc.strerror or exc}; the earlier results there are "
            "left as they were",
            EXIT_FAILED,
        ) from None
    except BaseException:
        output.discard()
        raise


def _merge(args: argparse.Namespace) -> int:
    from .payload import ResultsFileError
    from .report import combine

    for path in args.inputs:
        if not os.path.isdir(path):
            raise CliError(f"no such results folder: {path}")
    output = _open_output(args)
    try:
        combined = combine(args.inputs, analyses=args.analyses, trusted=args.trust, command=args.command_line)
    except ResultsFileError as exc:
        output.discard()
        raise CliError(exc.for_command_line()) from None
    except ValueError as exc:
        output.discard()
        raise CliError(str(exc)) from None
    except BaseException:
        output.discard()
        raise
    args.quantities, args.provenance = combined.quantities, combined.provenance
    report = _save(args, output, combined.result, combined.analyses)
    result = combined.result
    n_files = len(result.files) + len(result.failures)
    print(f"merged {len(args.inputs)} results folders ({n_files} files)")
    _print_report(report, n_files, len(result.failures))
    return 0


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
    from .classes import DEFAULT_ETA_WINDOW, DEFAULT_PERCENTILES, EventClasses, calibrate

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
    from .classes import DEFAULT_PERCENTILES, check_settings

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
    from .classes import classed_analyses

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


def _stage_event_classes(args: argparse.Namespace, output: Any, classes: Any) -> None:
    """Into the output folder before it is committed: a calibration made by this command
    (classes.json) and the plot of the class variable's distribution with the class edges."""
    if classes is None:
        return
    if getattr(args, "calibrated", False):
        classes.save(output.staging / "classes.json")
    if args.plots and "distribution" in classes.provenance:
        from .flow_plots import plot_class_variable

        folder = output.staging / "plots"
        folder.mkdir(parents=True, exist_ok=True)
        # Without plotting installed the other outputs say so; this plot is then left out.
        with contextlib.suppress(ImportError):
            plot_class_variable(classes, folder / "class_variable.png")


def _calibrate(args: argparse.Namespace) -> int:
    from .classes import DEFAULT_ETA_WINDOW, DEFAULT_PERCENTILES, calibrate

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


def _numbers(text: str) -> list[float]:
    try:
        return [float(part) for part in text.split(",") if part.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a comma-separated list of numbers: {text!r}") from None


def _estimator(args: argparse.Namespace) -> tuple[float, float] | None:
    """The --estimator-eta window, if given."""
    if args.estimator_eta is not None and args.eta_window is not None:
        raise CliError("give either --eta-window or --estimator-eta, not both")
    return None if args.estimator_eta is None else _window(args.estimator_eta, "--estimator-eta")


def _window(values: list[float], flag: str = "--eta-window") -> tuple[float, float]:
    if len(values) != 2:
        raise CliError(f"{flag} needs two numbers, LOW,HIGH, not {len(values)}")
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


def _expand(args: Sequence[str], *, absolute: bool = False) -> list[str]:
    """The files the arguments stand for, each once; a path that is not there is bad input."""
    from .inputs import expand_inputs

    try:
        expanded = expand_inputs(args, absolute=absolute)
    except InputError as exc:
        raise CliError(str(exc)) from None
    for warning in expanded.warnings:
        _warn(warning)
    return expanded.paths


def _connect(address: str) -> Any:
    try:
        from distributed import Client
    except ImportError:
        raise CliError("--scheduler needs Dask: pip install 'dask[distributed]'") from None
    try:
        return Client(address, timeout="10s")  # type: ignore[no-untyped-call]
    except (OSError, TimeoutError, ValueError) as exc:
        raise CliError(f"cannot connect to the Dask scheduler at {address}: {exc}", EXIT_FAILED) from None


def _print_report(report: Any, n_files: int, n_failed: int, n_partial: int = 0) -> None:
    read = n_files - n_failed
    partial = f" ({n_partial} partial)" if n_partial else ""
    outdir = printable(str(report.outdir))
    print(f"read {read} of {n_files} file{'s' * (n_files != 1)}{partial}; wrote to {outdir}:")
    for path in report.files:
        print(f"  {printable(str(path))}")
    for group, entries in report.summary["groups"].items():
        centrality = entries.get("centrality")
        if isinstance(centrality, dict) and centrality["mean_n_charged"]["value"] is not None:
            charged, spectators = centrality["mean_n_charged"], centrality["spectators_per_event"]
            print(
                f"{printable(group)}: {centrality['n_events']} events, mean charged multiplicity "
                f"{charged['value']:.1f} ± {charged['uncertainty']:.1f}, "
                f"spectators per event {spectators['value']:.1f} ± {spectators['uncertainty']:.1f}"
            )
    for note in report.notes:
        print(f"vetch: {printable(note)}", file=sys.stderr)


#: Failures with the same reason beyond this many are printed as one line.
_FAILURES_NAMED = 3


def _print_failures(failures: Sequence[Any]) -> None:
    """A line per failed file, or, for many files that failed alike, one line for them all."""
    by_reason: dict[str, list[str]] = {}
    for failure in failures:
        by_reason.setdefault(failure.error, []).append(failure.path)
    for reason, paths in by_reason.items():
        if len(paths) <= _FAILURES_NAMED:
            for path in paths:
                _error(f"{path}: {reason}")
            continue
        named = ", ".join(paths[:_FAILURES_NAMED])
        _error(f"{reason} ({len(paths)} files: {named} and {len(paths) - _FAILURES_NAMED} more)")


@contextlib.contextmanager
def _cluster_messages(client: Any) -> Iterator[None]:
    """While a run waits on a cluster: its own waiting message printed at once as one line, and
    Dask's log lines about lost workers and connections (the run names what they cost) held back."""
    if client is None:
        yield
        return
    import logging

    from .run import WorkerWarning

    # Dask's configuration gives some of its loggers their own levels: each is held back.
    names = [name for name in logging.root.manager.loggerDict if name.startswith(("distributed", "tornado"))]
    names = list(dict.fromkeys(["distributed", "tornado", "asyncio", *names]))
    loggers = [logging.getLogger(name) for name in names]
    levels = [logger.level for logger in loggers]
    with warnings.catch_warnings():
        shown = warnings.showwarning

        def show(message: Any, category: type[Warning], *args: Any, **kwargs: Any) -> None:
            if isinstance(message, WorkerWarning):
                _warn(f"{message.waiting()} (--worker-timeout SECONDS sets how long)")
            else:
                shown(message, category, *args, **kwargs)

        warnings.showwarning = show
        warnings.simplefilter("always", WorkerWarning)
        for logger in loggers:
            logger.setLevel(logging.CRITICAL)
        try:
            yield
        finally:
            for logger, level in zip(loggers, levels, strict=True):
                logger.setLevel(level)


@contextlib.contextmanager
def _warnings_as_lines() -> Iterator[None]:
    """The warnings of the calls inside, each printed as one line on stderr."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield
    for warning in caught:
        _warn(str(warning.message))


# The library's messages name its keyword arguments; here they name the flags instead.
def _error(message: str) -> None:
    print(f"vetch: error: {printable(command_line_text(message))}", file=sys.stderr)


def _warn(message: str) -> None:
    print(f"vetch: warning: {printable(command_line_text(message))}", file=sys.stderr)
