"""What the commands of the command line share: exit statuses, the error that ends a command
with one line, argument types, and how files, failures and warnings are printed."""

from __future__ import annotations

import argparse
import contextlib
import signal
import sys
import warnings
from collections.abc import Iterator, Sequence
from typing import Any

from ._inputs import InputError, printable
from .errors import command_line_text
from .quantities import check_quantities

EXIT_FAILED = 1


EXIT_BAD_INPUT = 2


EXIT_INTERRUPTED = 128 + signal.SIGINT


EXIT_TERMINATED = 128 + signal.SIGTERM


class CliError(Exception):
    """A user error: printed as one line, no traceback."""

    def __init__(self, message: str, status: int = EXIT_BAD_INPUT) -> None:
        super().__init__(message)
        self.status = status


def _quantities(text: str) -> list[str]:
    names = [name.strip() for name in text.split(",") if name.strip()]
    if not names:
        raise argparse.ArgumentTypeError("the quantity list is empty")
    try:
        return check_quantities(names)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def _formats(text: str) -> list[str]:
    from ._report import FORMATS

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


def _numbers(text: str) -> list[float]:
    try:
        return [float(part) for part in text.split(",") if part.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a comma-separated list of numbers: {text!r}") from None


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


def _expand(args: Sequence[str], *, absolute: bool = False) -> list[str]:
    """The files the arguments stand for, each once; a path that is not there is bad input."""
    from ._inputs import expand_inputs

    try:
        expanded = expand_inputs(args, absolute=absolute)
    except InputError as exc:
        raise CliError(str(exc)) from None
    for warning in expanded.warnings:
        _warn(warning)
    return expanded.paths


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
