"""Native helpers of the vetch package (private: use the vetch package)."""

import _vetch

#: Every known quantity in canonical order, with its NumPy type string ("<f8" or "<i4").
QUANTITIES: tuple[tuple[str, str], ...]
#: The quantity list event generators usually write.
STANDARD_QUANTITIES: tuple[str, ...]
#: Built-in analysis name -> the quantities it reads.
ANALYSIS_FIELDS: dict[str, tuple[str, ...]]

def analysis_names(accessor: _vetch.DispatchingAccessor) -> list[str]:
    """The names of the analyses registered with a dispatching accessor, in registration order."""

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
