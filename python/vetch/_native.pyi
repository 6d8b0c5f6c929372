"""Native helpers of the vetch package (private: use the vetch package)."""

from collections.abc import Sequence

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

def add_counts(total: npt.NDArray[np.float64], counts: Sequence[float] | npt.NDArray[np.float64]) -> None:
    """Add a list (or 1-D array) of counts into a float64 array, in place."""
