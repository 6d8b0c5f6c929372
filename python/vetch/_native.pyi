"""Native helpers of the vetch package (private: use the vetch package)."""

from collections.abc import Buffer, Mapping, Sequence

import numpy as np
import numpy.typing as npt

import _vetch

#: Every known quantity in canonical order, with its NumPy type string ("<f8" or "<i4").
QUANTITIES: tuple[tuple[str, str], ...]
#: The quantity list event generators usually write.
STANDARD_QUANTITIES: tuple[str, ...]
#: Built-in analysis name -> the quantities it reads.
ANALYSIS_FIELDS: dict[str, tuple[str, ...]]

def analysis_names(accessor: _vetch.DispatchingAccessor) -> list[str]:
    """The names of the analyses registered with a dispatching accessor, in registration order."""

def create_event_classes(
    variable: str,
    edges: Sequence[float],
    labels: Sequence[str],
    eta_window: tuple[float, float],
    analyses: Sequence[str],
    flow: Mapping[str, float] = ...,
    spectra: Mapping[str, float] = ...,
    record_values: bool = False,
    open_ends: tuple[bool, bool] = ...,
    include_spectators: bool = False,
    fluctuations: Mapping[str, float] = ...,
    both_sides: bool = False,
) -> _vetch.Analysis:
    """An analysis (named 'classes') that runs the named analyses per event class."""

def create_spread(of: str) -> _vetch.Analysis:
    """The analysis ('bulk_spread' or 'centrality_spread') that accumulates the event-by-event
    spread of what 'bulk' or 'centrality' counts."""

def attach_spread(owner: _vetch.Analysis, spread: _vetch.Analysis) -> None:
    """Feed `spread` from the 'bulk' or 'centrality' analysis `owner` (both registered with the
    same dispatching accessor), so that the particles are read once for both."""

def end_of_input(accessor: _vetch.DispatchingAccessor) -> None:
    """Tell the event-class analyses of an accessor that its file has ended (closes a held event)."""

def scan_end_blocks(
    filename: str, quantities: Sequence[str]
) -> tuple[npt.NDArray[np.uint32], npt.NDArray[np.float64], int]:
    """(event numbers, impact parameters, particle block count) of a file's end blocks.

    Seeks over every particle record.
    """

def add_counts(total: npt.NDArray[np.float64], counts: Sequence[float] | npt.NDArray[np.float64]) -> None:
    """Add a list (or 1-D array) of counts into a float64 array, in place."""

class CancelFlag:
    """Ends the reads that watch it at their next check, from any thread."""
    def __init__(self) -> None: ...
    def set(self) -> None: ...
    def clear(self) -> None: ...
    def is_set(self) -> bool: ...

class WalkEnd:
    """Where and why a walk over a file's blocks stopped."""
    #: "complete", "unknown tag", "limit", "truncated", "overflow", "too large", "interrupted" or
    #: "not started".
    @property
    def stop(self) -> str: ...
    @property
    def offset(self) -> int: ...
    @property
    def tag(self) -> int: ...
    #: "p", "i", "f", "h" (the header), or "" when the walk was between blocks.
    @property
    def block(self) -> str: ...
    @property
    def missing(self) -> int: ...
    @property
    def shrank(self) -> bool: ...
    #: "too large": the header's text bytes, or the block's records, that it claims.
    @property
    def claimed(self) -> int: ...

#: The most bytes of text a file header may claim.
MAX_HEADER_TEXT: int
#: The most bytes of records a block may claim.
MAX_BLOCK_BYTES: int

class BlockTally:
    """What a walk met: header fields and block counts."""
    @property
    def has_header(self) -> bool: ...
    @property
    def magic(self) -> bytes: ...
    @property
    def word1(self) -> int: ...
    @property
    def word2(self) -> int: ...
    @property
    def text_length(self) -> int: ...
    @property
    def text_preview(self) -> bytes: ...
    @property
    def header_size(self) -> int: ...
    @property
    def particle_blocks(self) -> int: ...
    @property
    def interaction_blocks(self) -> int: ...
    @property
    def end_blocks(self) -> int: ...
    @property
    def particles(self) -> int: ...
    @property
    def incoming(self) -> int: ...
    @property
    def outgoing(self) -> int: ...
    @property
    def events(self) -> int: ...
    @property
    def distinct_event_numbers(self) -> int: ...
    @property
    def min_event(self) -> int: ...
    @property
    def max_event(self) -> int: ...
    @property
    def max_particle_blocks_per_event(self) -> int: ...
    @property
    def events_with_several_particle_blocks(self) -> int: ...
    @property
    def complete_events_end(self) -> int: ...

class ScanResult:
    """The block structure of a file for one record size."""
    @property
    def file_size(self) -> int: ...
    @property
    def end(self) -> WalkEnd: ...
    @property
    def tally(self) -> BlockTally: ...
    #: (file offset, record count) of the first particle blocks' records.
    @property
    def sample(self) -> list[tuple[int, int]]: ...

class ReadOutcome:
    """Where a read stopped and what it delivered."""
    @property
    def end(self) -> WalkEnd: ...
    @property
    def tally(self) -> BlockTally: ...
    @property
    def particle_blocks_skipped(self) -> int: ...
    @property
    def values_refused(self) -> bool: ...
    @property
    def clean(self) -> bool:
        """The read went through the whole file, its first particles' values fitting."""
    @property
    def events(self) -> int: ...
    @property
    def error(self) -> str | None: ...

def scan(path: str | bytes, record_size: int, sample_records: int = 0) -> ScanResult:
    """Walk the blocks of a regular file for one record size, seeking over the records."""

def fitting_record_sizes(path: str | bytes, candidates: Sequence[int]) -> list[int]:
    """The candidate record sizes whose blocks land exactly on the end of the file."""

def read(
    path: str | bytes,
    quantities: Sequence[str],
    accessor: _vetch.Accessor,
    *,
    stop_at: int | None = None,
    last_particle_block_per_event: bool = False,
    cancel: CancelFlag | None = None,
    value_check: ValueCheck | None = None,
) -> ReadOutcome:
    """Read a file into an accessor; failures in the file's bytes come back in the outcome."""

def read_plain(
    path: str | bytes,
    quantities: Sequence[str],
    accessor: _vetch.Accessor,
    *,
    last_particle_block_per_event: bool,
    cancel: CancelFlag | None,
    value_check: ValueCheck | None,
    foreign_magic: Sequence[bytes],
) -> ReadOutcome | None:
    """Read a regular, uncompressed particle file into an accessor, as `read` does; None,
    with nothing read, for any other input (missing, not a regular file, compressed, too short
    for its header)."""

class ValueCheck:
    """Judges the first particles of a read against a quantity list (shared by any number of reads)."""
    def __init__(
        self,
        quantities: Sequence[str],
        *,
        sample_particles: int,
        window_slack: int,
        pass_share: float,
        mass_shell_tolerance: float,
        max_abs_charge: int,
        known_codes: Sequence[int],
        known_charges: Sequence[int],
        vector: bool = True,
    ) -> None: ...
    @property
    def window_bytes(self) -> int: ...
    def tally(self, records: Buffer) -> dict[str, int | bool]:
        """What the checks count in these packed records, and whether they fit the list."""

class ColumnReader:
    """Decodes one particle file into columns, chunk by chunk (see vetch.arrays)."""

    def __init__(
        self,
        path: str,
        quantities: Sequence[str],
        fields: Sequence[str],
        kind: str,
        *,
        forward_final_states: bool = False,
        stop_at: int | None = None,
        events: bool = False,
    ) -> None: ...
    def skip_blocks(self, n: int) -> int: ...
    def read(
        self, record_bytes: int, blocks: int, accessor: object | None = None
    ) -> tuple[dict[str, np.ndarray], int, int, int, int]: ...
    @property
    def finished(self) -> bool: ...
    @property
    def blocks_passed(self) -> int: ...
    #: (offset, byte) where the stream ended at a byte that is no block tag, else None.
    @property
    def stopped_at_unknown_tag(self) -> tuple[int, int] | None: ...
    #: Particle blocks kept from the accessor by `forward_final_states` (earlier states).
    @property
    def particle_blocks_held_back(self) -> int: ...
    @property
    def record_size(self) -> int: ...
    #: Where and why the walk over the blocks stopped ("not started" while it goes on).
    @property
    def end(self) -> WalkEnd: ...
    #: End blocks met so far (read or skipped).
    @property
    def end_blocks(self) -> int: ...

def kernel_path() -> str:
    """The build of the built-in analyses' particle loops in use: 'avx512', 'avx2' or 'portable'"""

def kernel_paths() -> list[str]:
    """The builds of the particle loops this processor runs, best first"""

def set_kernel_path(highest: str) -> None:
    """Cap the build of the particle loops ('portable' forces the portable one), in every thread"""

def read_ahead_mode() -> str:
    """When files are read ahead on a second thread: 'auto', 'always' or 'off'"""

def set_read_ahead_mode(mode: str) -> None:
    """Set when files whose reading starts later are read ahead: 'auto', 'always' or 'off'"""
