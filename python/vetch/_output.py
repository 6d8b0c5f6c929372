"""Output folders: vetch writes and replaces only the files it wrote there itself.

A folder is vetch's when its manifest (`MANIFEST`, written by vetch) says so; the manifest
lists the files and the folders that vetch made in it. `OutputFolder(target)` is opened
before any input is read:

* a missing `target` is made (following the umask), an empty one is taken, and one that
  holds vetch's manifest is taken; any other folder is refused unless the caller asks to
  write beside its files (``add=True``, ``--add``), and then a file that vetch would write
  but did not write (a ``results.json`` of another tool) is refused all the same;
* the folder is locked (`flock`) for as long as the run goes on, so that a second run into
  it is told at once instead of one run's files silently replacing the other's;
* everything is written into a hidden staging folder inside it (`STAGING_PREFIX`).

`commit` then keeps the earlier results as hard links in a hidden folder (`PREVIOUS_PREFIX`),
moves the new files into place one by one, removes the files that the earlier manifest
listed and this run did not write (stale plots), and writes the new manifest. Files a user
added are never touched, and the folder itself is never renamed (it may be the current
folder or a mount point), so a commit stopped half way still leaves the folder: its manifest
then says that it is incomplete and where the earlier results are (`vetch.load` refuses it,
and the next run into it first puts the earlier results back, whole). Anything that stops the run
before `commit` (an error, Ctrl-C, a full disk) removes the staging folder and leaves the
earlier results as they were; a killed run leaves its staging folder, which the next run
into the folder removes.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import json
import os
import shutil
import stat
import tempfile
from collections.abc import Iterable
from dataclasses import dataclass, field
from pathlib import Path, PurePosixPath
from types import TracebackType
from typing import Any

from ._version import __version__

#: The manifest: which files and folders in an output folder vetch wrote.
MANIFEST = "vetch-manifest.json"
MANIFEST_SCHEMA = "vetch.output"
MANIFEST_VERSION = 1
#: Where a run writes before its commit: a hidden folder inside the output folder.
STAGING_PREFIX = ".vetch-partial-"
#: Where a commit keeps the earlier results (hard links) until the new ones are all in place.
PREVIOUS_PREFIX = ".vetch-previous-"


class OutputError(ValueError):
    """An output folder that vetch will not write to; says why and what to do.

    `str()` gives the advice of the Python interface (keyword arguments); `for_command_line`
    that of the command line (flags).
    """

    def __init__(self, problem: str, library: str, command_line: str) -> None:
        super().__init__(f"{problem}; {library}")
        self.problem = problem
        self.command_line = command_line

    def for_command_line(self) -> str:
        return f"{self.problem}; {self.command_line}"


def _another_folder(problem: str) -> OutputError:
    return OutputError(problem, "give another folder", "give another folder with -o")


@dataclass
class Manifest:
    """What the manifest of an output folder says (paths relative to the folder, POSIX)."""

    files: set[str] = field(default_factory=set)
    folders: set[str] = field(default_factory=set)
    complete: bool = True
    #: While a commit goes on: the folder (in this one) that keeps the earlier results.
    previous: str | None = None

    def to_json(self) -> dict[str, Any]:
        data = {
            "schema": MANIFEST_SCHEMA,
            "schema_version": MANIFEST_VERSION,
            "vetch_version": __version__,
            "complete": self.complete,
            "files": sorted(self.files),
            "folders": sorted(self.folders),
        }
        if self.previous is not None:
            data["previous"] = self.previous
        return data


def read_manifest(folder: Path) -> Manifest | None:
    """The manifest of `folder`, None if it has none; OutputError if it is not one vetch reads."""
    path = folder / MANIFEST
    try:
        text = path.read_bytes()
    except FileNotFoundError:
        return None
    except OSError as exc:
        raise _another_folder(f"cannot read {path}: {exc.strerror or exc}") from None
    try:
        data = json.loads(text)
        return _parse_manifest(data)
    except (ValueError, RecursionError) as exc:
        raise _another_folder(f"{path} is no manifest this vetch reads ({exc})") from None


def _parse_manifest(data: Any) -> Manifest:
    if not isinstance(data, dict) or data.get("schema") != MANIFEST_SCHEMA:
        raise ValueError(f"its schema is not {MANIFEST_SCHEMA!r}")
    version = data.get("schema_version")
    if type(version) is not int or not 1 <= version <= MANIFEST_VERSION:
        raise ValueError(f"schema version {version!r}; this vetch reads up to {MANIFEST_VERSION}")
    if type(data.get("complete")) is not bool:
        raise ValueError("'complete' is not true or false")
    previous = data.get("previous")
    if previous is not None and (
        not isinstance(previous, str) or not previous.startswith(PREVIOUS_PREFIX) or "/" in previous
    ):
        raise ValueError(f"'previous' is {previous!r}, no folder of earlier results")
    return Manifest(_paths(data, "files"), _paths(data, "folders"), data["complete"], previous)


def _paths(data: dict[str, Any], key: str) -> set[str]:
    """The relative paths under `key`: none may leave the folder or name it."""
    entries = data.get(key)
    if not isinstance(entries, list) or not all(isinstance(e, str) for e in entries):
        raise ValueError(f"{key!r} is not a list of paths")
    for entry in entries:
        parts = PurePosixPath(entry).parts
        if not parts or entry.startswith("/") or ".." in parts or "\0" in entry or "." in entry.split("/"):
            raise ValueError(f"{entry!r} is no path inside the folder")
    return set(entries)


class OutputFolder:
    def __init__(
        self, target: str | os.PathLike[str], *, add: bool = False, expected: Iterable[str] = ()
    ) -> None:
        """Open `target` for a run; `expected` names files the run will write at its top, so
        that one of them that is not vetch's fails here, before any input is read."""
        # A link to a folder stands for that folder: the results go where it points.
        self.target = Path(target).resolve() if Path(target).is_symlink() else Path(target)
        self.committed = False
        self._created = False
        self._lock: int | None = None
        if self.target.exists() and not self.target.is_dir():
            raise OutputError(
                f"{self.target} exists and is not a folder", "give a folder", "give a folder with -o"
            )
        if not self.target.exists():
            _make_folders(self.target)
            self._created = True
        try:
            self._lock = _lock(self.target)
            if self._lock is not None:
                _restore_previous(self.target)
            self.manifest = self._check(add, tuple(expected))
            _remove_stale_staging(self.target, locked=self._lock is not None)
            self.staging = Path(tempfile.mkdtemp(prefix=STAGING_PREFIX, dir=self.target))
        except BaseException:
            self._release()
            raise

    def _check(self, add: bool, expected: tuple[str, ...]) -> Manifest:
        """The earlier manifest (an empty one for a new or added-to folder), or OutputError."""
        manifest = read_manifest(self.target)
        if manifest is None:
            if _foreign_entries(self.target) and not add:
                raise OutputError(
                    f"{self.target} is not empty and holds no vetch results (no {MANIFEST})",
                    "give a new or empty folder (a subfolder of it, for example), or add=True to "
                    "write beside its files",
                    f"give a new folder with -o (for example {self.target / 'vetch-out'}), or --add "
                    "to write beside its files",
                )
            manifest = Manifest()
        for name in expected:
            if name not in manifest.files and _occupied(self.target, name):
                raise _not_ours(self.target / name)
        return manifest

    def commit(self) -> Path:
        """Put the staged files in place of the earlier ones; other files stay as they are.

        Until the new files are all in place, the earlier ones are kept (hard links) in a
        folder that the manifest names: a commit killed half way is undone by the next run
        into the folder (`_restore_previous`), so the earlier results are never lost."""
        new = _files_under(self.staging)
        for rel in sorted(new):
            if rel not in self.manifest.files and _occupied(self.target, rel):
                raise _not_ours(self.target / rel)
        _sync_tree(self.staging)
        made = self._folders_for(new)
        folders = self.manifest.folders | made
        previous = self._keep_previous()
        # Until the last step the manifest lists old and new files alike: a commit stopped
        # half way leaves a folder that the next run knows whole.
        self._write_manifest(Manifest(self.manifest.files | new, folders, complete=False, previous=previous))
        for rel in sorted(made, key=lambda p: p.count("/")):
            with contextlib.suppress(FileExistsError):
                (self.target / rel).mkdir()
        for rel in sorted(new):
            os.replace(self.staging / rel, self.target / rel)
        for rel in sorted(self.manifest.files - new):
            _remove_file(self.target, rel)
        kept = _remove_empty_folders(self.target, folders)
        self._write_manifest(Manifest(new, kept, complete=True))
        for rel in {"", *kept}:
            _sync_folder(self.target / rel)
        if previous is not None:
            shutil.rmtree(self.target / previous, ignore_errors=True)
        self.committed = True
        self._release()
        return self.target

    def _keep_previous(self) -> str | None:
        """A folder with the earlier results (hard links to them) and their manifest, made and
        flushed before any of them is replaced; its name, or None when there were none."""
        if not self.manifest.files:
            return None
        folder = Path(tempfile.mkdtemp(prefix=PREVIOUS_PREFIX, dir=self.target))
        try:
            self._link_previous(folder)
        except BaseException:
            shutil.rmtree(folder, ignore_errors=True)
            raise
        return folder.name

    def _link_previous(self, folder: Path) -> None:
        """Hard links to the earlier results in `folder`, with a manifest of those linked."""
        kept = set()
        for rel in sorted(self.manifest.files):
            source = _real_folder_inside(self.target, str(PurePosixPath(rel).parent))
            path = None if source is None else source / PurePosixPath(rel).name
            if path is None or not path.is_file() or path.is_symlink():
                continue
            (folder / rel).parent.mkdir(parents=True, exist_ok=True)
            try:
                os.link(path, folder / rel)
            except OSError:  # a file system without hard links
                shutil.copy2(path, folder / rel)
            kept.add(rel)
        earlier = Manifest(kept, self.manifest.folders, complete=True)
        write_file(folder / MANIFEST, json.dumps(earlier.to_json(), indent=2).encode() + b"\n")
        _sync_tree(folder)
        _sync_folder(self.target)

    def discard(self) -> None:
        """Remove the staging folder unless it was committed; the target stays as it was."""
        self._release()

    def _folders_for(self, files: set[str]) -> set[str]:
        """The folders that the new files need and that do not exist yet."""
        needed = {str(parent) for rel in files for parent in PurePosixPath(rel).parents if str(parent) != "."}
        return {rel for rel in needed if not (self.target / rel).is_dir()}

    def _write_manifest(self, manifest: Manifest) -> None:
        temporary = self.staging / MANIFEST
        write_file(temporary, json.dumps(manifest.to_json(), indent=2).encode() + b"\n")
        os.replace(temporary, self.target / MANIFEST)

    def _release(self) -> None:
        staging = getattr(self, "staging", None)
        if staging is not None:
            shutil.rmtree(staging, ignore_errors=True)
        if self._created and not self.committed:
            with contextlib.suppress(OSError):
                self.target.rmdir()  # only if nothing else came into it meanwhile
        if self._lock is not None:
            os.close(self._lock)
            self._lock = None

    def __enter__(self) -> OutputFolder:
        return self

    def __exit__(
        self, kind: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        self.discard()


def _not_ours(path: Path) -> OutputError:
    return _another_folder(f"{path} was not written by vetch, which would replace it")


def _make_folders(target: Path) -> None:
    """Make `target` and its missing parents, each with the mode that the umask gives."""
    existing = next(p for p in (target.absolute(), *target.absolute().parents) if p.exists())
    if not existing.is_dir():
        raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), str(existing))
    target.mkdir(parents=True, exist_ok=True)


def _lock(folder: Path) -> int | None:
    """Hold a lock on `folder` for as long as this process lives or the descriptor is open.

    OutputError if another run holds it; None where the file system offers no locks."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as exc:
        os.close(fd)
        if exc.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
            raise OutputError(
                f"{folder} is being written by another vetch run",
                "wait for it to end or give another folder",
                "wait for it to end or give another folder with -o",
            ) from None
        return None
    return fd


def _foreign_entries(folder: Path) -> list[str]:
    """What the folder holds besides the staging folders of vetch runs."""
    return [name for name in os.listdir(folder) if not name.startswith((STAGING_PREFIX, PREVIOUS_PREFIX))]


def _restore_previous(folder: Path) -> None:
    """Undo a commit that was stopped half way: the earlier results back in place (each step
    can be taken again, should this be stopped too). Only under the folder's lock."""
    try:
        manifest = read_manifest(folder)
    except OutputError:
        return  # refused by the checks that follow
    if manifest is None or manifest.complete or manifest.previous is None:
        return
    kept = folder / manifest.previous
    try:
        earlier = _parse_manifest(json.loads((kept / MANIFEST).read_bytes()))
    except (OSError, ValueError, RecursionError):
        return  # nothing to restore from: the next commit replaces what is there
    for rel in sorted(manifest.files | earlier.files):
        if rel in earlier.files:
            parent = _folders_inside(folder, str(PurePosixPath(rel).parent))
            if os.path.lexists(kept / rel) and parent is not None:
                os.replace(kept / rel, parent / PurePosixPath(rel).name)
        else:
            _remove_file(folder, rel)
    _remove_empty_folders(folder, manifest.folders - earlier.folders)
    _sync_folder(folder)
    os.replace(kept / MANIFEST, folder / MANIFEST)
    _sync_folder(folder)
    shutil.rmtree(kept, ignore_errors=True)


def _remove_stale_staging(folder: Path, *, locked: bool) -> None:
    """Remove the staging folders that killed runs left behind.

    Only under the folder's lock: then no other run is writing into it."""
    if not locked:
        return
    for name in os.listdir(folder):
        path = folder / name
        if name.startswith((STAGING_PREFIX, PREVIOUS_PREFIX)) and path.is_dir() and not path.is_symlink():
            shutil.rmtree(path, ignore_errors=True)


def _files_under(root: Path) -> set[str]:
    return {p.relative_to(root).as_posix() for p in root.rglob("*") if p.is_file() or p.is_symlink()}


def _occupied(target: Path, rel: str) -> bool:
    """Whether something not vetch's stands where `rel` would go (the file, or a parent that is
    not a folder)."""
    path = target
    for part in PurePosixPath(rel).parent.parts:
        path = path / part
        if os.path.lexists(path) and not path.is_dir():
            return True
    return os.path.lexists(target / rel)


def _real_folder_inside(target: Path, rel: str) -> Path | None:
    """target/rel if every folder on the way is a real folder (no link leads outside)."""
    path = target
    for part in PurePosixPath(rel).parts:
        path = path / part
        try:
            if not stat.S_ISDIR(path.lstat().st_mode):
                return None
        except OSError:
            return None
    return path


def _folders_inside(target: Path, rel: str) -> Path | None:
    """target/rel, its missing folders made (a commit may have emptied and removed them); None
    where something that is no real folder stands on the way (no link leads outside)."""
    path = target
    for part in PurePosixPath(rel).parts:
        path = path / part
        if not os.path.lexists(path):
            path.mkdir()
        elif not stat.S_ISDIR(path.lstat().st_mode):
            return None
    return path


def _remove_file(target: Path, rel: str) -> None:
    """Remove a file that vetch wrote earlier, if it is still a file inside the folder."""
    parent = _real_folder_inside(target, str(PurePosixPath(rel).parent))
    if parent is None:
        return
    path = parent / PurePosixPath(rel).name
    with contextlib.suppress(OSError):
        if not stat.S_ISDIR(path.lstat().st_mode):
            path.unlink()


def _remove_empty_folders(target: Path, folders: set[str]) -> set[str]:
    """Remove the folders that vetch made where nothing is left in them, deepest first (a
    folder of folders empties as its folders go); the ones that stay."""
    kept = set()
    for rel in sorted(folders, key=lambda p: -p.count("/")):
        folder = _real_folder_inside(target, rel)
        if folder is None:
            continue  # gone, or replaced by something that is not vetch's
        try:
            folder.rmdir()
        except OSError:
            kept.add(rel)
    return kept


def write_file(path: Path, data: bytes) -> Path:
    """Write `data` to `path` and flush it to disk (a full disk fails here, not later)."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    return path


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
