"""Native helpers of the vetch package (private: use the vetch package)."""

import numpy as np

#: Every known quantity in canonical order, with its NumPy type string ("<f8" or "<i4").
QUANTITIES: tuple[tuple[str, str], ...]
#: The quantity list event generators usually write.
STANDARD_QUANTITIES: tuple[str, ...]
#: Built-in analysis name -> the quantities it reads.
ANALYSIS_FIELDS: dict[str, tuple[str, ...]]

class ColumnReader:
    """Decodes one particle file into columns, chunk by chunk (see vetch.arrays)."""

    def __init__(self, path: str, quantities: list[str], fields: list[str], kind: str) -> None: ...
    def skip_blocks(self, n: int) -> int: ...
    def read(
        self, record_bytes: int, blocks: int, accessor: object | None = None
    ) -> tuple[dict[str, np.ndarray], int, int, int, int]: ...
    @property
    def finished(self) -> bool: ...
    @property
    def blocks_passed(self) -> int: ...
    @property
    def record_size(self) -> int: ...
