"""The ``vetch`` command line: generate, inspect and analyse particle files.

Exit status: 0 on success; 1 when a file could not be read (the results of the other files
are still written, unless --strict); 2 for bad input found before anything is read (a
missing file, an unknown quantity or analysis, bad arguments); 130 after Ctrl-C and 143
after SIGTERM, which stop the workers first.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import signal
import sys
import threading
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import NoReturn

from ._cli_classes import (
    _add_calibration_options,
    _add_class_options,
    _add_generator_physics_options,
    _calibrate,
)
from ._cli_commands import _analyze, _demo, _generate, _info, _merge
from ._cli_common import (
    EXIT_BAD_INPUT,
    EXIT_FAILED,
    EXIT_INTERRUPTED,
    EXIT_TERMINATED,
    CliError,
    _count,
    _error,
    _formats,
    _positive,
    _quantities,
    _seconds,
)
from ._inputs import PARTICLE_FILE_PATTERNS, printable
from ._version import __version__
from .quantities import QUANTITY_TYPES, STANDARD_QUANTITIES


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

    from ._cli_convert import add_parser as add_convert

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


# --- commands ---------------------------------------------------------------------------


# --- event classes, flow and spectra -------------------------------------------------------


# --- helpers ----------------------------------------------------------------------------
