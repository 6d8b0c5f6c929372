"""Native helpers of the vetch package (private: use the vetch package)."""

from collections.abc import Mapping, Sequence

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
) -> _vetch.Analysis:
    """An analysis (named 'classes') that runs the named analyses per event class."""

def end_of_input(accessor: _vetch.DispatchingAccessor) -> None:
    """Tell the event-class analyses of an accessor that its file has ended (closes a held event)."""

def scan_end_blocks(
    filename: str, quantities: Sequence[str]
) -> tuple[npt.NDArray[np.uint32], npt.NDArray[np.float64], int]:
    """(event numbers, impact parameters, particle block count) of a file's end blocks.

    Seeks over every particle record.
    """
