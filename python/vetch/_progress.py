"""The progress bar of a run: files done, and how far the open files have been read (from this
process's descriptors, and from what worker processes and Dask workers report)."""

from __future__ import annotations

import contextlib
import os
import sys
import threading
from collections.abc import Callable, Iterable, Iterator, Mapping
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    pass


def _marks(on_file: Callable[[int], None] | None) -> Callable[[int], None] | None:
    """A `reading` callback for one worker that calls `on_file` once a file is read."""
    if on_file is None:
        return None
    current = -1

    def mark(index: int) -> None:
        nonlocal current
        if index < 0 <= current:
            on_file(current)
        current = index

    return mark


def read_positions(wanted: Mapping[str, int]) -> dict[int, int]:
    """How far this process has read the files of `wanted` (real path -> index): the offsets of
    its open descriptors of them, from /proc (empty where there is none)."""
    found: dict[int, int] = {}
    try:
        descriptors = os.listdir("/proc/self/fd")
    except OSError:
        return found
    for fd in descriptors:
        try:
            index = wanted.get(os.readlink(f"/proc/self/fd/{fd}"))
            if index is None:
                continue
            with open(f"/proc/self/fdinfo/{fd}") as info:
                position = int(info.readline().split()[1])  # "pos:\t<offset>"
        except (OSError, ValueError, IndexError):
            continue  # closed meanwhile, or no offset to tell
        found[index] = max(found.get(index, 0), position)
    return found


class _Progress:
    """A tqdm bar over bytes and files on stderr, or nothing; files are counted once each.

    Within a file the bar moves too: a watcher thread adds how far the files being read in
    this process have been read (`read_positions`), and in the worker processes as they
    report it (`watch`), so a large file does not hold it still."""

    #: Seconds between two looks at how far the files being read have come.
    WATCH_INTERVAL = 0.5

    def __init__(self, paths: list[str], enabled: bool | None) -> None:
        self._files = len(paths)
        self._sizes: list[int] = []
        self._counted: set[int] = set()
        self._lock = threading.Lock()  # reading threads advance it
        self._bar: Any = None
        self._within = 0  # bytes shown for files not yet counted
        self._stop = threading.Event()
        self._sources: list[Callable[[], dict[int, int]]] = []
        self._real = {os.path.realpath(p): i for i, p in enumerate(paths)}
        if enabled is None:
            enabled = sys.stderr.isatty()
        if enabled:
            try:
                from tqdm import tqdm
            except ImportError:
                return
            self._sizes = [_size(p) for p in paths]
            self._bar = tqdm(
                total=sum(self._sizes),
                unit="B",
                unit_scale=True,
                unit_divisor=1024,
                desc="reading",
                file=sys.stderr,
                dynamic_ncols=True,
            )
            self._bar.set_postfix_str(f"0/{len(paths)} files")
            threading.Thread(target=self._watch, name="vetch-progress", daemon=True).start()

    def advance(self, index: int) -> None:
        if self._bar is None:
            return
        with self._lock:
            if index in self._counted:
                return
            self._counted.add(index)
            self._show(self._within)
            self._bar.set_postfix_str(f"{len(self._counted)}/{self._files} files")

    def _show(self, within: int) -> None:
        """The bar at the bytes of the files read whole plus `within` of those being read; it
        never moves back (a file counted whole may have been shown in part already)."""
        shown = sum(self._sizes[i] for i in self._counted) + within
        if shown > self._bar.n:
            self._bar.update(shown - self._bar.n)

    def _watch(self) -> None:
        while not self._stop.wait(self.WATCH_INTERVAL):
            positions = read_positions(self._real)
            for source in list(self._sources):
                for index, position in source().items():
                    positions[index] = max(positions.get(index, 0), position)
            with self._lock:
                if self._stop.is_set():
                    return  # the bar is closed or closing
                self._within = sum(
                    min(position, self._sizes[index])
                    for index, position in positions.items()
                    if index not in self._counted
                )
                self._show(self._within)

    def watch(self, source: Callable[[], dict[int, int]]) -> None:
        """Add how far `source` says files have been read (``{file index: bytes}``) to the bar."""
        if self._bar is not None:
            self._sources.append(source)

    def watcher(self) -> Callable[[Callable[[], dict[int, int]]], None] | None:
        """What to give the functions that tell how far other processes have read, when there
        is a bar."""
        return None if self._bar is None else self.watch

    def on_file(self) -> Callable[[int], None] | None:
        """What to call as each file is read, when there is a bar."""
        return None if self._bar is None else self.advance

    def __enter__(self) -> _Progress:
        return self

    def __exit__(self, *exc: object) -> None:
        self._stop.set()
        if self._bar is not None:
            with self._lock:
                self._bar.close()


def _size(path: str) -> int:
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


@contextlib.contextmanager
def reporting(items: Iterable[tuple[int, str, str]], report: tuple[str, float] | None) -> Iterator[None]:
    """On a Dask worker: while the batch is read, say every few tenths of a second how far its
    files have been read (as this process's descriptors of them show)."""
    worker = None
    if report is not None:
        from distributed import get_worker

        with contextlib.suppress(ValueError):  # not on a worker: nothing to report to
            worker = get_worker()
    if worker is None or report is None:
        yield
        return
    topic, every = report
    files = {os.path.realpath(path): index for index, path, _ in items}
    stop = threading.Event()

    def tell() -> None:
        while not stop.wait(every):
            found = read_positions(files)
            if found:  # as pairs: events travel as msgpack, whose maps take text keys only
                worker.log_event(topic, [[index, position] for index, position in found.items()])

    thread = threading.Thread(target=tell, name="vetch-progress", daemon=True)
    thread.start()
    try:
        yield
    finally:
        stop.set()
        thread.join()
