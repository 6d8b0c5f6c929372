"""An output folder that is replaced whole or not at all.

`OutputFolder(target)` is opened before any input is read: it checks that the folder can be
written (by creating a hidden staging folder beside it, on the same file system) and that an
existing `target` holds earlier results rather than anything else. Everything is written into
the staging folder; `commit` swaps it into place in one rename (or two, where the file system
cannot exchange folders atomically) and only then removes the older results. Anything that
stops the run before `commit` (an error, Ctrl-C, a full disk) removes the staging folder and
leaves the older results as they were; a killed process leaves at most a hidden
``.NAME.partial-*`` folder, never a file under a valid-looking name, and the next run into
the same folder removes it: a staging folder is locked (`flock`) by the process that writes
it, and a lock dies with its process.
"""

from __future__ import annotations

import contextlib
import ctypes
import errno
import fcntl
import glob
import os
import shutil
import tempfile
import time
from pathlib import Path
from types import TracebackType

#: Files that mark a folder as one this package wrote (any one of them).
MARKERS = ("summary.json", "provenance.json", "results.pkl", "results.json", "results.root")

#: A staging folder without a live lock is left alone this long after its last change: the
#: run that made it may not have locked it yet.
STALE_AFTER_SECONDS = 60.0


class OutputFolder:
    def __init__(self, target: str | os.PathLike[str]) -> None:
        # A link to a folder stands for that folder: the results go where it points.
        self.target = Path(target).resolve() if Path(target).is_symlink() else Path(target)
        if self.target.exists():
            if not self.target.is_dir():
                raise ValueError(f"{self.target} exists and is not a folder; give a folder with -o")
            if any(self.target.iterdir()) and not any((self.target / m).exists() for m in MARKERS):
                raise ValueError(
                    f"{self.target} exists and holds no vetch results; give a new or empty folder with -o"
                )
        parent = self.target.absolute().parent
        existing = next(p for p in (parent, *parent.parents) if p.exists())
        if not existing.is_dir():
            raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), str(existing))
        parent.mkdir(parents=True, exist_ok=True)
        _remove_stale_staging(parent, self.target.name)
        self.staging = Path(tempfile.mkdtemp(prefix=f".{self.target.name}.partial-", dir=parent))
        self._lock: int | None = _lock(self.staging)
        self.committed = False

    def commit(self) -> Path:
        """Put the staging folder in place of the target; the older results go after."""
        _sync_tree(self.staging)
        if self.target.is_dir():
            if _exchange(self.staging, self.target):
                shutil.rmtree(self.staging, ignore_errors=True)
            else:
                old = Path(tempfile.mkdtemp(prefix=f".{self.target.name}.old-", dir=self.staging.parent))
                os.replace(self.target, old / "results")
                os.replace(self.staging, self.target)
                shutil.rmtree(old, ignore_errors=True)
        else:
            os.replace(self.staging, self.target)
        _sync_folder(self.target.absolute().parent)
        self.committed = True
        self._unlock()
        return self.target

    def discard(self) -> None:
        """Remove the staging folder unless it was committed; the target stays as it was."""
        if not self.committed:
            shutil.rmtree(self.staging, ignore_errors=True)
        self._unlock()

    def _unlock(self) -> None:
        if self._lock is not None:
            os.close(self._lock)
            self._lock = None

    def __enter__(self) -> OutputFolder:
        return self

    def __exit__(
        self, kind: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        self.discard()


def _lock(folder: Path) -> int | None:
    """Hold a lock on `folder` for as long as this process lives or the descriptor is open."""
    try:
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return None
    return fd


def _remove_stale_staging(parent: Path, name: str) -> None:
    """Remove the staging folders of `name` that runs killed before their end left behind."""
    try:
        candidates = list(parent.glob(f".{glob.escape(name)}.partial-*"))
    except OSError:
        return
    for folder in candidates:
        try:
            if time.time() - folder.lstat().st_mtime < STALE_AFTER_SECONDS or not folder.is_dir():
                continue
        except OSError:
            continue
        fd = _lock(folder)
        if fd is None:
            continue  # a live run holds it
        try:
            shutil.rmtree(folder, ignore_errors=True)
        finally:
            os.close(fd)


def write_file(path: Path, data: bytes) -> Path:
    """Write `data` to `path` and flush it to disk (a full disk fails here, not later)."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    return path


_RENAME_EXCHANGE = 2
_AT_FDCWD = -100


def _exchange(a: Path, b: Path) -> bool:
    """Swap two folders in one atomic step (Linux renameat2); False where that is not offered."""
    try:
        renameat2 = ctypes.CDLL(None, use_errno=True).renameat2
    except (AttributeError, OSError):
        return False
    result = renameat2(_AT_FDCWD, os.fsencode(a), _AT_FDCWD, os.fsencode(b), _RENAME_EXCHANGE)
    if result == 0:
        return True
    code = ctypes.get_errno()
    if code in (errno.EINVAL, errno.ENOSYS, errno.ENOTSUP):
        return False
    raise OSError(code, os.strerror(code), str(b))


def _sync_tree(root: Path) -> None:
    for folder, _, _ in os.walk(root):
        _sync_folder(Path(folder))


def _sync_folder(folder: Path) -> None:
    with contextlib.suppress(OSError):
        fd = os.open(folder, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
