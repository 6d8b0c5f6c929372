"""The inputs a user has: paths, folders, lists of paths, standard input, compressed files.

`expand_inputs` turns command-line arguments into the files to read: ``-`` is standard input,
a folder stands for its particle files (`PARTICLE_FILE_PATTERNS`), ``@list.txt`` for the paths
it lists (one per line; blank lines and lines starting with ``#`` are skipped; relative paths
are taken from the current folder), and a file given twice is read once.

`open_input` opens one of them for the native reader: a regular file as it is, a gzip, xz or
zstd file (recognised by its first bytes) through a thread that decompresses into a pipe
(the libraries release the interpreter lock while they work; `vetch._decompress` checks every
unit of the data and keeps memory bounded), and standard input through
the same kind of pipe, so that its first bytes can be looked at without losing them. A URL
(``https://...``, any fsspec protocol) is streamed through that pipe too (`vetch._remote`).
A named pipe is opened once, without waiting, and then given a while (``input_timeout``) for
a writer; no wait for an input ignores Ctrl-C, SIGTERM or a stopped run.
"""

from __future__ import annotations

import contextlib
import fcntl
import fnmatch
import os
import select
import stat
import sys
import threading
import time
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import IO, Any, cast

from ._decompress import CompressedDataError, decompressed
from ._remote import check_exists, is_url, open_remote
from .errors import FileError

#: What a folder given as input stands for: its files matching these, sorted by name.
PARTICLE_FILE_PATTERNS = ("*.bin", "*.bin.gz", "*.bin.xz", "*.bin.zst")

#: How much of a stream is held back and looked at before the reader starts.
HEAD_SIZE = 1 << 20

_CHUNK = 1 << 20
# How long a pump may take to notice that its reader is done.
_PUMP_GRACE = 2.0
# A pipe this large lets the decompressing thread and the reader take turns less often.
_PIPE_SIZE = 1 << 20
#: Seconds that a read waits for a writer to open a named pipe (``input_timeout``).
DEFAULT_INPUT_TIMEOUT = 60.0
# How often a wait for a stream looks whether its run was stopped meanwhile.
_WAIT_STEP = 0.1

STDIN = "-"

#: A path as the operating system takes it: text, bytes (any file name), or a path object.
InputPath = str | bytes | os.PathLike[str] | os.PathLike[bytes]

# Magic bytes of compressed files: those read directly, and those only named.
_READABLE = {
    b"\x1f\x8b": "gzip",
    b"\xfd7zXZ\x00": "xz",
    b"\x28\xb5\x2f\xfd": "zstd",
    # zstd data may begin with a skippable frame (magic 0x184D2A50 to 0x184D2A5F), as the
    # frame index that parallel compressors write does.
    **{bytes([0x50 + low]) + b"\x2a\x4d\x18": "zstd" for low in range(16)},
}
_NAMED = {b"BZh": "bzip2", b"PK\x03\x04": "zip", b"\x04\x22\x4d\x18": "lz4"}
#: The magic bytes of every compression recognised: a file beginning so is no plain particle file.
COMPRESSION_MAGIC = [*_READABLE, *_NAMED]


class InputError(FileError):
    """An input that cannot be read as a particle file; the message names it and says why.

    Raised where inputs are found and opened; readers report it as the `FileError` it is."""

    def __init__(self, path: str, message: str, offset: int | None = None) -> None:
        super().__init__(path, message, offset)


def display(path: InputPath) -> str:
    """A path as text that can always be printed: undecodable bytes and control characters
    as \\x escapes."""
    raw = os.fsencode(path)
    return printable(raw.decode("utf-8", errors="backslashreplace"))


# Characters that a terminal acts on rather than shows: C0 and C1 controls, DEL, the line
# and paragraph separators, the bidirectional overrides (which reorder what follows them).
# Bytes that are no UTF-8, carried as lone surrogates, are escaped like `display` does.
_UNPRINTABLE = {
    **{c: f"\\x{c:02x}" for c in (*range(0x20), 0x7F, *range(0x80, 0xA0))},
    **{c: f"\\u{c:04x}" for c in (0x061C, 0x200E, 0x200F, 0x2028, 0x2029, *range(0x202A, 0x202F))},
    **{c: f"\\u{c:04x}" for c in range(0x2066, 0x206A)},
    **{0xDC00 + b: f"\\x{b:02x}" for b in range(0x80, 0x100)},
}


def printable(text: str) -> str:
    """`text` with every character that a terminal would act on escaped (\\x1b, \\u202e)."""
    return text.translate(_UNPRINTABLE)


def compression_of(head: bytes) -> str | None:
    """'gzip', 'xz', 'zstd', another compression's name, or None, from a file's first bytes."""
    for magic, name in (*_READABLE.items(), *_NAMED.items()):
        if head.startswith(magic):
            return name
    return None


@dataclass
class Expanded:
    """The files to read, and the warnings about what was left out."""

    paths: list[str] = field(default_factory=list)
    warnings: list[str] = field(default_factory=list)


def expand_inputs(args: Sequence[InputPath], *, absolute: bool = False, missing_ok: bool = False) -> Expanded:
    """The files that `args` stand for, each once, in the order given.

    Raises InputError for a path that does not exist (unless `missing_ok`: it then stays, to
    fail when it is read), a list file that cannot be read, or a folder without particle
    files. With `absolute`, paths are made absolute (for readers in other processes or on
    other machines).
    """
    out = Expanded()
    seen: dict[tuple[int, int] | str, str] = {}
    for arg in args:
        for path in _expand_one(os.fsdecode(arg), missing_ok):
            key = _identity(path)
            if key in seen:
                out.warnings.append(
                    f"{display(path)} is the same file as {display(seen[key])}; reading it once"
                )
                continue
            seen[key] = path
            keep = path == STDIN or is_url(path)
            out.paths.append(os.path.abspath(path) if absolute and not keep else path)
    return out


def _expand_one(arg: str, missing_ok: bool, lists: tuple[tuple[str, str], ...] = ()) -> list[str]:
    if arg == STDIN:
        return [STDIN]
    if is_url(arg):  # read as a stream through fsspec (`vetch._remote`)
        reason = None if missing_ok else check_exists(arg)
        if reason is not None:
            raise InputError(arg, reason)
        return [arg]
    if arg.startswith("@") and len(arg) > 1:
        return _from_list(arg[1:], missing_ok, lists)
    try:
        info = os.stat(arg)
    except OSError as exc:
        if missing_ok:
            return [arg]
        raise InputError(display(arg), exc.strerror or str(exc)) from None
    if stat.S_ISDIR(info.st_mode):
        names = sorted(
            name
            for name in os.listdir(arg)
            if any(fnmatch.fnmatchcase(name, pattern) for pattern in PARTICLE_FILE_PATTERNS)
            and not os.path.isdir(os.path.join(arg, name))
        )
        if not names:
            patterns = ", ".join(PARTICLE_FILE_PATTERNS)
            raise InputError(display(arg), f"folder without particle files ({patterns})")
        return [os.path.join(arg, name) for name in names]
    return [arg]


def _from_list(list_path: str, missing_ok: bool, lists: tuple[tuple[str, str], ...]) -> list[str]:
    """The paths of a list file; `lists` are the list files that led to it, outermost first,
    each as (real path, name given)."""
    here = (os.path.realpath(list_path), list_path)
    real = [entry[0] for entry in lists]
    if here[0] in real:
        chain = [given for _, given in lists[real.index(here[0]) :]] + [list_path]
        raise InputError(
            display(list_path),
            f"the list of files names itself ({' -> '.join('@' + display(p) for p in chain)})",
        )
    try:
        with open(list_path, "rb") as f:
            lines = f.read().splitlines()
    except OSError as exc:
        raise InputError(
            display(list_path), f"cannot read the list of files: {exc.strerror or exc}"
        ) from None
    paths: list[str] = []
    for line in lines:
        entry = line.strip()
        if entry and not entry.startswith(b"#"):
            paths.extend(_expand_one(os.fsdecode(entry), missing_ok, (*lists, here)))
    if not paths:
        raise InputError(display(list_path), "the list of files is empty")
    return paths


def _identity(path: str) -> tuple[int, int] | str:
    """Device and inode: one file by any name (links, /dev/stdin, /proc/self/fd/N, and ``-``
    for what standard input is); a URL by its text."""
    if is_url(path):
        return path
    try:
        info = os.fstat(0) if path == STDIN else os.stat(path)
    except OSError:
        return STDIN if path == STDIN else os.path.realpath(path)
    return (info.st_dev, info.st_ino)


# --- opening one input --------------------------------------------------------------------


@dataclass
class Source:
    """One input opened for the native reader, which opens `native_path`.

    `size` is the file's size when it is a regular file read as it is (None for streams);
    `compression` names the compression it is read through; `head` holds the stream's first
    bytes (up to HEAD_SIZE) for checks, as the reader will see them.
    """

    path: str
    native_path: str
    size: int | None
    compression: str | None = None
    head: bytes = b""
    _pump: _Pump | None = None
    #: The open descriptor of a regular file read as it is (behind `native_path`).
    fd: int | None = None

    def stream_error(self) -> str | None:
        """Why decompressing or relaying the stream failed, once the reader is done."""
        return self._pump.finish() if self._pump is not None else None


@contextmanager
def open_input(
    path: str, *, timeout: float = DEFAULT_INPUT_TIMEOUT, cancelled: Callable[[], bool] | None = None
) -> Iterator[Source]:
    """Open `path` (or ``-``) for one native read; raises InputError with the system's reason.

    Nothing here waits without end: a named pipe is opened without waiting and then given
    `timeout` seconds for a writer, and every wait for a stream stops soon after `cancelled`
    turns true (the run was stopped) or a signal's handler raises.
    """
    name = display(path)
    if is_url(path):
        try:
            remote = open_remote(path)
        except OSError as exc:
            raise InputError(name, str(exc)) from None
        with _Pump.start(name, remote, cancelled) as pump:
            yield Source(name, f"/dev/fd/{pump.read_end}", None, pump.compression, pump.head, pump)
        return
    if path == STDIN:
        fd = os.dup(sys.stdin.fileno())
    else:
        try:
            # Without O_NONBLOCK, opening a named pipe waits for its writer, unstoppably.
            fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
        except OSError as exc:
            raise InputError(name, exc.strerror or str(exc)) from None
    try:
        info = os.fstat(fd)
        if stat.S_ISDIR(info.st_mode):
            raise InputError(name, os.strerror(21))  # "Is a directory"
        if path != STDIN:
            if stat.S_ISFIFO(info.st_mode) and not _anonymous_pipe(info):
                _wait_for_writer(fd, name, timeout, cancelled)
            os.set_blocking(fd, True)
        regular = stat.S_ISREG(info.st_mode)
        magic = os.pread(fd, 8, 0) if regular else b""
        kind = compression_of(magic)
        if regular and kind is None:
            yield Source(name, f"/dev/fd/{fd}", info.st_size, fd=fd)
            return
        if kind is not None and kind not in _READABLE.values():
            raise InputError(
                name,
                f"{kind}-compressed file: decompress it first (gzip, xz and zstd files are read directly)",
            )
        with _Pump.start(name, os.fdopen(os.dup(fd), "rb", buffering=0), cancelled) as pump:
            yield Source(name, f"/dev/fd/{pump.read_end}", None, pump.compression, pump.head, pump)
    finally:
        os.close(fd)


def _wait_for_writer(fd: int, name: str, timeout: float, cancelled: Callable[[], bool] | None) -> None:
    """Wait until a writer of the named pipe behind `fd` (opened without waiting) wrote or went.

    Linux tells neither readable nor hung up until a first writer came: the pipe's first
    bytes, or its end, tell that one came."""
    poller = select.poll()
    poller.register(fd, select.POLLIN | select.POLLPRI)
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise InputError(name, f"no writer opened the named pipe within {timeout:g} s")
        # Short steps: a stopped run is noticed; a signal's handler runs in between (PEP 475).
        if poller.poll(min(left, _WAIT_STEP) * 1000):
            return
        if cancelled is not None and cancelled():
            raise InputError(name, STOPPED)


def _anonymous_pipe(info: os.stat_result) -> bool:
    """Whether `info` is that of a pipe without a name (``/dev/stdin`` of ``a | vetch ...``,
    ``@<(...)``): its writer was there when it was made, however slowly it writes."""
    global _pipe_device
    if _pipe_device is None:
        read_end, write_end = os.pipe()
        try:
            _pipe_device = os.fstat(read_end).st_dev  # every such pipe lives on one file system
        finally:
            os.close(read_end)
            os.close(write_end)
    return info.st_dev == _pipe_device


_pipe_device: int | None = None


#: Why a read that was waiting for its stream ended: the run was stopped meanwhile.
STOPPED = "the run was stopped while waiting for this stream"


class _Pump:
    """A thread that writes a stream (decompressed if it is compressed) into a pipe."""

    def __init__(self, name: str, raw: IO[bytes]) -> None:
        self.name = name
        self._raw = raw
        self.read_end, self._write_end = os.pipe()
        # A smaller pipe only costs more turns.
        with contextlib.suppress(OSError, AttributeError):
            fcntl.fcntl(self._write_end, fcntl.F_SETPIPE_SZ, _PIPE_SIZE)
        self.compression: str | None = None
        self.head = b""
        self._error: str | None = None
        self._head_ready = threading.Event()
        self._thread = threading.Thread(target=self._run, name=f"vetch-input {name}", daemon=True)

    @classmethod
    @contextmanager
    def start(cls, name: str, raw: IO[bytes], cancelled: Callable[[], bool] | None = None) -> Iterator[_Pump]:
        pump = cls(name, raw)
        pump._thread.start()
        grace = _PUMP_GRACE
        try:
            # In steps: a slow stream holds up neither a stopped run nor a signal's handler.
            while not pump._head_ready.wait(_WAIT_STEP):
                if cancelled is not None and cancelled():
                    raise InputError(name, STOPPED)
            yield pump
        except Exception:
            raise  # a failed read: the pump meets the closed pipe at once
        except BaseException:
            grace = 0.0  # Ctrl-C, SIGTERM: nothing waits for a pump held up by its source
            raise
        finally:
            # The reader is done (or gave up): a pump still writing meets a closed pipe.
            os.close(pump.read_end)
            # A pump still waiting for a slow producer is left to end with the process (its
            # source stays open for it).
            if cancelled is not None and cancelled():
                grace = 0.0
            pump._thread.join(grace)
            if not pump._thread.is_alive():
                raw.close()

    def finish(self) -> str | None:
        """The pump's failure, if it had one by the time the reader was done."""
        self._thread.join(_PUMP_GRACE)
        return self._error

    def _run(self) -> None:
        try:
            try:
                stream = self._opened()
                self._relay(stream)
            finally:
                self._head_ready.set()
                os.close(self._write_end)
        except BrokenPipeError:
            pass  # the reader stopped early; what it did not take is its own business
        except CompressedDataError as exc:
            self._error = str(exc)
        except (OSError, EOFError, ValueError) as exc:
            what = f"the {self.compression} data" if self.compression else "the input"
            self._error = f"{what} is corrupt or cut short: {exc}"
        except Exception as exc:  # reported with the file, never lost
            self._error = f"{type(exc).__name__}: {exc}"

    def _opened(self) -> IO[bytes]:
        first = b""
        while len(first) < 8 and (more := self._raw.read(8 - len(first))):
            first += more
        self.compression = compression_of(first)
        source: Any = _Prefixed(first, self._raw)
        if self.compression is not None and self.compression in _READABLE.values():
            return decompressed(self.compression, source)
        return cast(IO[bytes], source)

    def _relay(self, stream: IO[bytes]) -> None:
        # The head is filled to HEAD_SIZE (or the stream's end) before anything goes on, plain
        # streams too: the checks of the header and the first particles see them whatever
        # sizes the writer wrote in (a pipe gives what is there, a few bytes at first maybe).
        head = bytearray()
        try:
            while len(head) < HEAD_SIZE:
                chunk = stream.read(HEAD_SIZE - len(head))
                if not chunk:
                    break
                head += chunk
        finally:
            # What came before a failure is read as well; the failure is reported after.
            self.head = bytes(head)
            self._head_ready.set()
        self._write_all(self.head)
        while chunk := stream.read(_CHUNK):
            self._write_all(chunk)

    def _write_all(self, data: bytes) -> None:
        view = memoryview(data)
        while view:
            view = view[os.write(self._write_end, view) :]


class _Prefixed:
    """A raw stream with bytes already taken from it put back in front."""

    def __init__(self, prefix: bytes, raw: IO[bytes]) -> None:
        self._prefix = prefix
        self._raw = raw

    def read(self, n: int = -1) -> bytes:
        if not self._prefix:
            return self._raw.read(n)
        if n < 0:
            out, self._prefix = self._prefix + self._raw.read(), b""
            return out
        out, self._prefix = self._prefix[:n], self._prefix[n:]
        return out

    def readable(self) -> bool:
        return True

    def close(self) -> None:
        pass
