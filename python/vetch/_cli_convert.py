"""``vetch convert FILES -o OUT.parquet``: particle files into one Parquet file (`vetch.to_parquet`)."""

from __future__ import annotations

import argparse
import os
from pathlib import Path
from typing import Any


def add_parser(commands: Any, quantities: Any, default_quantities: list[str], files_help: str) -> None:
    """Register the command with the subparsers of the ``vetch`` parser."""
    p = commands.add_parser("convert", help="write the particles of files to one Parquet file")
    p.add_argument("files", nargs="+", metavar="FILE", help=files_help)
    p.add_argument("-o", "--output", type=Path, required=True, metavar="OUT.parquet")
    p.add_argument(
        "-q", "--quantities", type=quantities, default=default_quantities,
        help="comma-separated quantity list of the files (default: what 'vetch generate' writes)",
    )  # fmt: skip
    p.add_argument(
        "--fields", type=_names, default=None, metavar="NAME[,NAME]",
        help="the quantities to write (default: all of the list)",
    )  # fmt: skip
    p.add_argument(
        "--step-size", default="100 MB", metavar="SIZE",
        help="record bytes decoded at a time, one row group each (default: 100 MB)",
    )  # fmt: skip
    p.add_argument(
        "--no-check", dest="check", action="store_false",
        help="skip the check that the first particles' values fit the quantity list",
    )  # fmt: skip
    p.set_defaults(handler=convert)


def _names(text: str) -> list[str]:
    names = [name.strip() for name in text.split(",") if name.strip()]
    if not names:
        raise argparse.ArgumentTypeError("the field list is empty")
    return names


def convert(args: argparse.Namespace) -> int:
    from ._arrays import MISSING
    from ._cli_common import EXIT_FAILED, CliError, _expand
    from ._inputs import printable
    from ._parquet import to_parquet

    try:
        import pyarrow.parquet as pq
    except ImportError:
        raise CliError(MISSING) from None
    files = _expand(args.files)
    if "-" in files:
        raise CliError("convert reads files, not standard input: save the stream to a file first")
    out: Path = args.output
    if out.is_dir():
        raise CliError(f"{out} is a folder: give the path of the Parquet file to write")
    if not os.access(out.parent if str(out.parent) else Path("."), os.W_OK):
        raise CliError(f"cannot write to {out.parent}: no such folder, or not writable")
    try:
        to_parquet(files, out, args.quantities, args.fields, step_size=args.step_size, check=args.check)
    except ValueError as exc:
        raise CliError(str(exc)) from None
    except (RuntimeError, OSError) as exc:
        raise CliError(f"{exc}; nothing written", EXIT_FAILED) from None
    rows = pq.ParquetFile(out).metadata.num_rows
    print(f"wrote {printable(str(out))}: {rows} particles from {len(files)} file{'s' * (len(files) != 1)}")
    return 0
