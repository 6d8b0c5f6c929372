"""The errors of vetch: one hierarchy, and the same class for the same fault on every path.

* `VetchError`: the base of every error that vetch raises on purpose.
* `FileError` (also a ``RuntimeError``): one file cannot be read whole. `path` names it,
  `reason` says why, `offset` is the byte of the file where the fault lies (None where it has
  none, such as a file that cannot be opened). `read_file`, `arrays`, `interactions`,
  `iterate`, `dask` and `run` raise it alike for the same file.
* `RunError`, a `FileError`: no file of a run could be read. `failures` holds a `FileError`
  per file; its own `path`, `offset` and `reason` are those of the first, so that a run of
  one file fails as reading that file does.
* `UsageError` (also a ``ValueError``): the call itself is wrong (an unknown quantity, field
  or option value), found before any file is read.
* `ReadWarning`: a file was read as far as the options accept, not whole.

Messages name the keyword arguments that change a verdict (``check=False``,
``allow_trailing=True``, ``keep_complete_events=True``); the command line shows its own
flags in their place (`command_line_text`).
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any


class VetchError(Exception):
    """Base of the errors that vetch raises."""


class FileError(VetchError, RuntimeError):
    """Reading one file failed: `path` names it, `reason` says why, `offset` where (or None)."""

    def __init__(self, path: str, reason: str, offset: int | None = None) -> None:
        super().__init__(f"{path}: {reason}")
        self.path = path
        self.reason = reason
        self.offset = offset

    @property
    def error(self) -> str:
        """The reason (the name this attribute had before `reason`)."""
        return self.reason

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), (self.path, self.reason, self.offset))

    @classmethod
    def wrap(cls, path: str, exc: BaseException) -> FileError:
        """The `FileError` that an exception raised while reading `path` stands for."""
        if type(exc) is FileError:
            return exc
        if isinstance(exc, FileError):  # a subclass (an input that cannot be opened): one class
            return FileError(exc.path, exc.reason, exc.offset)
        if isinstance(exc, SystemExit):
            code = "" if exc.code is None else repr(exc.code)
            return FileError(path, f"sys.exit({code}) called while reading this file")
        message = str(exc) or type(exc).__name__
        # The native errors are RuntimeErrors whose message says everything already.
        if type(exc) is not RuntimeError:
            message = f"{type(exc).__name__}: {message}"
        return FileError(path, message)


class RunError(FileError):
    """No file of a run could be read; `failures` holds a `FileError` per file, and `path`,
    `offset` and `reason` are those of the first."""

    def __init__(self, failures: Sequence[FileError]) -> None:
        if not failures:
            raise ValueError("RunError needs at least one failure")
        first = failures[0]
        count = len(failures)
        super().__init__(first.path, first.reason, first.offset)
        # The message counts the files; the attributes stay those of the first failure.
        self.args = (f"all {count} file{'s' * (count != 1)} failed; first: {first}",)
        self.failures = list(failures)

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), (self.failures,))


class UsageError(VetchError, ValueError):
    """A call that cannot work whatever the files hold: a bad argument, found before reading."""


class ReadWarning(UserWarning):
    """A file was read as far as the options accept, not whole."""


#: Keyword arguments named in messages, and the command-line flags that stand for them.
COMMAND_LINE_FLAGS = {
    "check=False": "--no-check",
    "allow_trailing=True": "--allow-trailing",
    "keep_complete_events=True": "--keep-complete-events",
    "blocks='all'": "--blocks all",
    "formats=['root']": "--format root",
    "formats=['pickle'] or ['json']": "--format pickle or json",
}


def command_line_text(message: str) -> str:
    """A library message as the command line says it: its flags in place of keywords."""
    for keyword, flag in COMMAND_LINE_FLAGS.items():
        message = message.replace(keyword, flag)
    return message


class WorkerWarning(UserWarning):
    """A Dask cluster has no live worker: the run waits `timeout` seconds for one."""

    def __init__(self, address: str, timeout: float) -> None:
        self.address = address
        self.timeout = timeout
        super().__init__(f"{self.waiting()} (worker_timeout sets how long)")

    def waiting(self) -> str:
        return (
            f"the Dask scheduler at {self.address} has no live worker; "
            f"waiting up to {self.timeout:g} s for one"
        )


class CalibrationWarning(UserWarning):
    """A calibration sample whose percentiles may not be those of the cross-section."""
