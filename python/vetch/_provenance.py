"""Provenance: how results were made (vetch version, command line, date, quantities,
analyses) and what each input was (size, identity, digest, header text), local or remote."""

from __future__ import annotations

import datetime
import gzip
import hashlib
import lzma
import os
import shlex
import stat
import sys
from collections.abc import Iterable, Mapping, Sequence
from pathlib import Path
from typing import Any

from ._version import __version__
from .writer import HEADER

#: Header text kept per file in the provenance (the rest is counted, not copied).
HEADER_TEXT_LIMIT = 4096


def make_provenance(
    files: Iterable[str],
    quantities: Sequence[str],
    analyses: Sequence[str],
    *,
    command: Sequence[str] | None = None,
) -> dict[str, Any]:
    """How results were made: vetch version, command line, date, files, quantities, analyses.

    Each file is given by absolute path, size and the start of its header text.
    """
    argv = list(command) if command is not None else [Path(sys.argv[0]).name, *sys.argv[1:]]
    return {
        "vetch_version": __version__,
        "command": shlex.join(argv),
        "date": datetime.datetime.now(datetime.UTC).isoformat(timespec="seconds"),
        "files": [_file_provenance(path) for path in files],
        "quantities": list(quantities),
        "analyses": list(analyses),
    }


def _file_provenance(path: str) -> dict[str, Any]:
    """Path, size, device and inode, a digest and the header text of one input.

    Device and inode tell a regular file by any of its names (links); the digest tells its
    copies. Pipes and devices get neither, and say that they are a stream: another run's pipe
    may reuse the inode, and what came through is gone."""
    if path == "-":
        return _stdin_provenance()
    entry: dict[str, Any] = {"path": os.path.abspath(path)}
    try:
        info = os.stat(path)
    except OSError as exc:
        return {**entry, "size": None, "header_text": None, "header_error": exc.strerror or str(exc)}
    if not stat.S_ISREG(info.st_mode):
        # A pipe or a device was read once, by the run: opening it again would wait forever.
        return {**entry, "size": None, "header_text": None, "stream": True}
    entry.update(device=info.st_dev, inode=info.st_ino, size=info.st_size)
    try:
        with open(path, "rb") as f:
            entry["digest"] = _digest(f.fileno(), info.st_size)
        length, text = _header_text(path)
    except Exception as exc:  # the provenance notes what it cannot read; it never fails a run
        entry["header_text"] = None
        entry["header_error"] = str(exc)
        return entry
    entry["header_text"] = text.decode("utf-8", errors="backslashreplace")
    if length > len(text):
        entry["header_text_length"] = length
    return entry


def _stdin_provenance() -> dict[str, Any]:
    """Standard input: a regular file behind it is told like any file (read where it lies,
    without moving the offset), a stream is not read again."""
    entry: dict[str, Any] = {"path": "-", "size": None, "header_text": None}
    try:
        info = os.fstat(0)
        if stat.S_ISREG(info.st_mode):
            entry.update(device=info.st_dev, inode=info.st_ino, size=info.st_size)
            entry["digest"] = _digest(0, info.st_size)
    except OSError:
        pass  # no standard input to tell
    return entry


def _digest(fd: int, size: int) -> str:
    """SHA-256 of the size, the first and the last DIGEST_SPAN bytes (all of a small file)."""
    digest = hashlib.sha256(f"{size}\n".encode())
    digest.update(os.pread(fd, DIGEST_SPAN, 0))
    if size > DIGEST_SPAN:
        start = max(DIGEST_SPAN, size - DIGEST_SPAN)
        digest.update(os.pread(fd, size - start, start))
    return f"sha256-ends:{digest.hexdigest()}"


def _header_text(path: str) -> tuple[int, bytes]:
    """(length, first HEADER_TEXT_LIMIT bytes) of a file's header text, through compression."""
    with _open_maybe_compressed(path) as f:
        head = f.read(HEADER.size)
        if len(head) < HEADER.size:
            return 0, b""
        length = HEADER.unpack(head)[3]
        return length, f.read(min(length, HEADER_TEXT_LIMIT))


def _open_maybe_compressed(path: str) -> Any:
    with open(path, "rb") as f:
        magic = f.read(6)
    if magic.startswith(b"\x1f\x8b"):
        return gzip.open(path, "rb")
    if magic.startswith(b"\xfd7zXZ\x00"):
        return lzma.open(path, "rb")
    if magic.startswith(b"\x28\xb5\x2f\xfd"):
        import zstandard

        return zstandard.ZstdDecompressor().stream_reader(open(path, "rb"), closefd=True)
    return open(path, "rb")


def collision(provenance: Mapping[str, Any]) -> str:
    """The colliding system and energy that the files' header texts agree on, for titles."""
    found: set[str] = set()
    for entry in provenance.get("files", []):
        text = entry.get("header_text") or ""
        meta = dict(piece.split("=", 1) for piece in text.split(",") if "=" in piece)
        parts = []
        if meta.get("system"):
            parts.append(meta["system"])
        energy = next((meta[k] for k in ("sqrt_s_nn", "sqrt_s", "sqrts", "ecm") if meta.get(k)), None)
        if energy:
            parts.append(f"√$s_{{NN}}$ = {energy} GeV")
        found.add(", ".join(parts))
    return found.pop() if len(found) == 1 else ""


def remote_header(url: str) -> dict[str, Any]:
    """The provenance entry of a remote file: its URL and header text, from the first bytes
    of its stream (decompressed, as the reader sees them)."""
    from ._inputs import open_input
    from .writer import HEADER

    entry: dict[str, Any] = {"path": url, "size": None}
    try:
        with open_input(url) as source:
            head = source.head
    except Exception as exc:  # the provenance notes what it cannot read; it never fails a run
        return entry | {"header_text": None, "header_error": str(exc)}
    length = HEADER.unpack(head[: HEADER.size])[3] if len(head) >= HEADER.size else 0
    text = head[HEADER.size : HEADER.size + min(length, HEADER_TEXT_LIMIT)]
    entry["header_text"] = text.decode("utf-8", errors="backslashreplace")
    if length > len(text):
        entry["header_text_length"] = length
    return entry


#: The digest of a file covers its size and this much of its start and of its end: enough to
#: know a copy of a file of random momenta, without a second read of every byte of a run.
DIGEST_SPAN = 1 << 20
