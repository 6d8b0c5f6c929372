"""The code of Python analyses, pinned by content so that every worker runs what the caller has.

A run takes the source of each Python analysis's module when it starts: a module or package
folder that is not installed (the user's own, found on ``sys.path``, the current folder
included) travels with the run as its files and their digest; an installed module goes by
the digest of its file, and every worker must have the same. A process loads a module again
when the digest differs from the one it loaded (an edit between two runs), always from the
exact bytes that were hashed (never from a cached ``.pyc``, whose timestamp check misses an
edit within the same second), so no run mixes two versions of one analysis.
"""

from __future__ import annotations

import hashlib
import importlib
import importlib.abc
import importlib.machinery
import importlib.util
import os
import site
import sys
import sysconfig
import tempfile
import threading
from collections.abc import Sequence
from dataclasses import dataclass
from types import ModuleType

#: The files of a module folder that a run carries to its workers, at most.
MAX_SHIPPED_BYTES = 16 * 2**20
MAX_SHIPPED_FILES = 1000


@dataclass(frozen=True)
class ModuleCode:
    """What a Python analysis's module is made of when the run starts.

    `module` is the top-level module or package of an analysis that is not installed (then
    `files` holds every file of it, by path relative to `root`, the folder on ``sys.path``
    that holds it), or the analysis's own module when it is installed (`files` is None and
    `root` its file). `digest` is a SHA-256 of the paths and contents.
    """

    module: str
    digest: str
    root: str
    files: tuple[tuple[str, bytes], ...] | None

    @property
    def size(self) -> int:
        return sum(len(data) for _, data in self.files or ())

    def check_shippable(self) -> None:
        """Raise ValueError when the module folder is too large to send with every batch."""
        count = len(self.files or ())
        if count > MAX_SHIPPED_FILES or self.size > MAX_SHIPPED_BYTES:
            raise ValueError(
                f"Analysis module {self.module} ({os.path.join(self.root, self.module)}) holds {count} "
                f"files, {self.size / 2**20:.1f} MiB: too much to send to every worker; install it on "
                "the workers (pip install) instead"
            )


def locate(module: str) -> ModuleCode | None:
    """The code of `module` as it is on disk now; None when it has no file (``__main__``)."""
    top = module.partition(".")[0]
    if top in sys.stdlib_module_names or top in ("__main__", "__mp_main__"):
        return None
    located = importlib.machinery.PathFinder.find_spec(top)
    folder = _module_path(located)
    if located is not None and folder is not None and top != "vetch" and not _installed(folder):
        root = os.path.dirname(folder)
        files = _gather(root, top, os.path.isdir(folder))
        return ModuleCode(top, _digest(files), root, files)
    path = _installed_file(module)
    if path is None:
        return None
    with open(path, "rb") as handle:
        return ModuleCode(module, _digest(((os.path.basename(path), handle.read()),)), path, None)


class CodeMismatch(ValueError):
    """An installed analysis module differs here from the caller's."""


_loaded: dict[str, str] = {}  # module -> digest of what this process runs
_lock = threading.RLock()


def ensure_loaded(code: ModuleCode) -> bool:
    """Make this process import `code` for its module; True when it (re)loaded the module.

    A module that something else imported before (the user, a test runner) is taken as it is
    when its files still have the digest; otherwise it is loaded again from `code`'s bytes.
    Raises CodeMismatch when an installed module's file differs from the caller's.
    """
    with _lock:
        if _loaded.get(code.module) == code.digest and code.module in sys.modules:
            return False
        if code.files is None:
            return _ensure_installed(code)
        if code.module not in _loaded and _matches_loaded(code):
            _loaded[code.module] = code.digest
            return False
        local = _gather_digest(code)
        root = code.root if local == code.digest else _materialize(code)
        _FINDER.serve(code, root)
        _purge(code.module)
        importlib.invalidate_caches()
        _loaded[code.module] = code.digest
        return True


def _ensure_installed(code: ModuleCode) -> bool:
    path = _installed_file(code.module)
    here = None
    if path is not None:
        with open(path, "rb") as handle:
            here = _digest(((os.path.basename(path), handle.read()),))
    if here != code.digest:
        raise CodeMismatch(
            f"Analysis module {code.module} differs here ({path or 'not installed'}) from the one "
            f"the run started with ({code.root}): install the same version wherever the files are read"
        )
    reloaded = code.module in _loaded  # it was loaded before with other content: load it anew
    if reloaded:
        _purge(code.module, submodules=False)
    _loaded[code.module] = code.digest
    return reloaded


def _matches_loaded(code: ModuleCode) -> bool:
    """Whether a module imported by something else has the files that `code` holds."""
    module = sys.modules.get(code.module)
    if module is None:
        return False
    return _folder_of(module) == os.path.join(code.root, code.module) and _gather_digest(code) == code.digest


def _folder_of(module: ModuleType) -> str | None:
    path = getattr(module, "__file__", None)
    if path is None:
        locations = [str(p) for p in getattr(module, "__path__", []) or []]
        return os.path.abspath(locations[0]) if locations else None
    path = os.path.abspath(str(path))
    if os.path.basename(path) == "__init__.py":
        return os.path.dirname(path)
    return path.removesuffix(".py")


def _gather_digest(code: ModuleCode) -> str | None:
    """The digest of what lies at `code`'s place on this machine, None when nothing does."""
    folder = os.path.join(code.root, code.module)
    if os.path.isdir(folder):
        return _digest(_gather(code.root, code.module, True))
    if os.path.isfile(folder + ".py"):
        return _digest(_gather(code.root, code.module, False))
    return None


def _module_path(located: importlib.machinery.ModuleSpec | None) -> str | None:
    """The module's folder (a package) or its path without ``.py`` (a module file)."""
    if located is None:
        return None
    if located.origin and located.origin.endswith(".py"):
        origin: str = os.path.abspath(located.origin)
        if located.submodule_search_locations is not None:
            return os.path.dirname(origin)
        return origin.removesuffix(".py")
    locations = list(located.submodule_search_locations or [])
    if located.origin in (None, "namespace") and locations:
        folder: str = os.path.abspath(locations[0])
        return folder
    return None  # an extension module or a zip: installed code


def _installed(path: str) -> bool:
    """Whether `path` lies in the interpreter's own folders or a site-packages folder."""
    roots = {sys.prefix, sys.base_prefix, sys.exec_prefix, site.getusersitepackages()}
    roots.update(site.getsitepackages())
    roots.update(p for key, p in sysconfig.get_paths().items() if key in ("stdlib", "purelib", "platlib"))
    path = os.path.realpath(path)
    return any(path == r or path.startswith(os.path.realpath(r) + os.sep) for r in roots if r)


def _installed_file(module: str) -> str | None:
    try:
        located = importlib.util.find_spec(module)
    except (ImportError, ValueError):
        return None
    origin = getattr(located, "origin", None)
    return origin if origin and os.path.isfile(origin) else None


def _gather(root: str, top: str, package: bool) -> tuple[tuple[str, bytes], ...]:
    """The files of a module (``top.py``) or of a package folder, without caches and hidden ones."""
    if not package:
        with open(os.path.join(root, top + ".py"), "rb") as handle:
            return ((top + ".py", handle.read()),)
    found: list[tuple[str, bytes]] = []
    for folder, dirs, names in os.walk(os.path.join(root, top)):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d != "__pycache__")
        for name in sorted(names):
            if name.startswith(".") or name.endswith((".pyc", ".pyo")):
                continue
            path = os.path.join(folder, name)
            with open(path, "rb") as handle:
                found.append((os.path.relpath(path, root).replace(os.sep, "/"), handle.read()))
    return tuple(sorted(found))


def _digest(files: Sequence[tuple[str, bytes]]) -> str:
    hasher = hashlib.sha256()
    for name, data in files:
        encoded = name.encode("utf-8", "surrogateescape")
        hasher.update(len(encoded).to_bytes(8, "little") + encoded)
        hasher.update(len(data).to_bytes(8, "little") + data)
    return hasher.hexdigest()


def _materialize(code: ModuleCode) -> str:
    """Write `code`'s files into a folder named by their digest (for paths such as ``__file__``)."""
    base = os.path.join(tempfile.gettempdir(), f"vetch-code-{os.getuid()}")
    target = os.path.join(base, code.digest[:32])
    if os.path.isdir(target):
        return target
    os.makedirs(base, exist_ok=True)
    staging = tempfile.mkdtemp(prefix=".staging-", dir=base)
    for name, data in code.files or ():
        path = os.path.join(staging, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as handle:
            handle.write(data)
    try:
        os.rename(staging, target)
    except OSError:  # another worker of this machine wrote it first: the same bytes
        import shutil

        shutil.rmtree(staging, ignore_errors=True)
    return target


def _purge(module: str, *, submodules: bool = True) -> None:
    for name in list(sys.modules):
        if name == module or (submodules and name.startswith(module + ".")):
            del sys.modules[name]


class _ExactSource(importlib.abc.SourceLoader):
    """Loads a module from the bytes it was pinned with, bypassing the bytecode cache."""

    def __init__(self, path: str, source: bytes) -> None:
        self._path = path
        self._source = source

    def get_filename(self, fullname: str) -> str:
        return self._path

    def get_data(self, path: str) -> bytes:
        if path == self._path:
            return self._source
        with open(path, "rb") as handle:
            return handle.read()


class _PinnedFinder(importlib.abc.MetaPathFinder):
    """Finds the modules of pinned code (top-level name and everything below it)."""

    def __init__(self) -> None:
        self._served: dict[str, tuple[dict[str, bytes], str]] = {}
        self._installed = False

    def serve(self, code: ModuleCode, root: str) -> None:
        self._served[code.module] = (dict(code.files or ()), root)
        if not self._installed:
            sys.meta_path.insert(0, self)
            self._installed = True

    def find_spec(
        self, fullname: str, path: Sequence[str] | None = None, target: ModuleType | None = None
    ) -> importlib.machinery.ModuleSpec | None:
        entry = self._served.get(fullname.partition(".")[0])
        if entry is None:
            return None
        files, root = entry
        stem = fullname.replace(".", "/")
        for name, package in ((stem + "/__init__.py", True), (stem + ".py", False)):
            if name in files:
                origin = os.path.join(root, *name.split("/"))
                return importlib.util.spec_from_file_location(
                    fullname,
                    origin,
                    loader=_ExactSource(origin, files[name]),
                    submodule_search_locations=[os.path.dirname(origin)] if package else None,
                )
        if any(name.startswith(stem + "/") for name in files):  # a folder without __init__.py
            located = importlib.machinery.ModuleSpec(fullname, None, is_package=True)
            located.submodule_search_locations = [os.path.join(root, *stem.split("/"))]
            return located
        return None


_FINDER = _PinnedFinder()
