"""The commands of the command line: generate, info, analyze, merge and demo."""

from __future__ import annotations

import argparse
import contextlib
import os
import warnings
from collections.abc import Iterator
from typing import Any

from ._cli_classes import (
    _OVERLAP_WARNING,
    _check_class_settings,
    _check_settings_before_calibrating,
    _class_run_options,
    _generator_physics,
    _print_classes,
    _stage_event_classes,
)
from ._cli_common import (
    EXIT_FAILED,
    CliError,
    _error,
    _expand,
    _print_failures,
    _print_report,
    _warn,
)
from ._inputs import InputError, printable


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
    from ._info import brief, describe, inspect, summary, verdict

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
    from ._analyses import prepare_analyses
    from ._inputs import DEFAULT_INPUT_TIMEOUT
    from ._run import DEFAULT_WORKER_TIMEOUT, run
    from .errors import FileError, RunError, UsageError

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
    provenance = _provenance(args, result, analyses)
    _stage_event_classes(args, output, class_plot, provenance)
    report = _save(args, output, result, analyses, provenance)
    _print_report(report, len(files), len(result.failures), len(result.partial))
    _print_classes(result)
    return EXIT_FAILED if result.failures else 0


def _open_output(args: argparse.Namespace) -> Any:
    """The output folder, checked writable (and the formats usable) before anything is read."""
    from ._output import OutputError, OutputFolder
    from ._report import check_formats, expected_files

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


def _provenance(args: argparse.Namespace, result: Any, analyses: list[str]) -> dict[str, Any]:
    """How the outputs of `result` were made: given (by a merge), or from its files."""
    from ._provenance import make_provenance

    given: dict[str, Any] | None = getattr(args, "provenance", None)
    return given or make_provenance(result.files, args.quantities, analyses, command=args.command_line)


def _save(
    args: argparse.Namespace,
    output: Any,
    result: Any,
    analyses: list[str],
    provenance: dict[str, Any] | None = None,
) -> Any:
    """Write the outputs of `result` into the folder opened by `_open_output`."""
    from ._output import OutputError
    from ._report import save_run

    try:
        return save_run(
            result,
            output,
            quantities=args.quantities,
            analyses=analyses,
            plots=args.plots,
            formats=args.formats,
            provenance=provenance or _provenance(args, result, analyses),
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
    from ._combine import combine
    from ._payload import ResultsFileError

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
    from ._demo import demo

    demo(args.output, events=args.events, particles_per_event=args.particles)
    return 0


def _analysis_list(given: list[str] | None) -> list[str]:
    from ._analyses import DEFAULT_ANALYSES

    if not given:
        return list(DEFAULT_ANALYSES)
    return [name.strip() for entry in given for name in entry.split(",") if name.strip()]


def _connect(address: str) -> Any:
    try:
        from distributed import Client
    except ImportError:
        raise CliError("--scheduler needs Dask: pip install 'dask[distributed]'") from None
    from ._dask import versions_as_installed

    try:
        with versions_as_installed():
            return Client(address, timeout="10s")  # type: ignore[no-untyped-call]
    except (OSError, TimeoutError, ValueError) as exc:
        raise CliError(f"cannot connect to the Dask scheduler at {address}: {exc}", EXIT_FAILED) from None


@contextlib.contextmanager
def _cluster_messages(client: Any) -> Iterator[None]:
    """While a run waits on a cluster: its own waiting message printed at once as one line, and
    Dask's log lines about lost workers and connections (the run names what they cost) held back."""
    if client is None:
        yield
        return
    import logging

    from .errors import WorkerWarning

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
