"""vetch: read and analyse binary particle files.

The native reader and analyses live in the extension module ``_vetch``; this package adds
particles as arrays (`arrays`, `interactions`, `iterate`, lazily on Dask with `dask`),
Parquet files (`to_parquet`), running many files in parallel (`run`, with block-wise and
columnar analyses), merging partial results (`merge_states`), finalizing (`finalize`),
histograms of the ecosystem (`to_hist`, `from_hist`), reading back what ``vetch analyze``
wrote (`load`), a sample generator (`generate`), a file writer and the
``vetch`` command line. Its errors form one hierarchy (`vetch.errors`): `VetchError`, and under
it `FileError` (with `RunError`) and `UsageError`.
"""

import importlib
from types import ModuleType

from ._arrays import Chunk, arrays, interactions, iterate
from ._lazy import dask
from ._parquet import to_parquet
from ._reading import ReadOptions
from ._report import load
from ._run import RunResult, WorkerWarning, read_file, run
from ._version import __version__
from .classes import EventClasses, calibrate
from .errors import FileError, ReadWarning, RunError, UsageError, VetchError
from .generator import Flow, generate
from .merge import merge_states, register_merge
from .quantities import STANDARD_QUANTITIES
from .results import finalize, from_hist, to_hist
from .writer import ParticleFileWriter

__all__ = [
    "STANDARD_QUANTITIES",
    "Chunk",
    "EventClasses",
    "FileError",
    "Flow",
    "ParticleFileWriter",
    "ReadOptions",
    "ReadWarning",
    "RunError",
    "RunResult",
    "UsageError",
    "VetchError",
    "WorkerWarning",
    "__version__",
    "arrays",
    "calibrate",
    "dask",
    "finalize",
    "from_hist",
    "generate",
    "interactions",
    "iterate",
    "load",
    "merge_states",
    "read_file",
    "register_merge",
    "run",
    "to_hist",
    "to_parquet",
]

#: The modules a user reads and imports; the others (named with a leading underscore) are the
#: package's own.
_PUBLIC_MODULES = (
    "classes",
    "cli",
    "columnar",
    "errors",
    "examples",
    "flow",
    "fluctuations",
    "generator",
    "merge",
    "quantities",
    "results",
    "spectra",
    "writer",
)


def __dir__() -> list[str]:
    return sorted({*__all__, *_PUBLIC_MODULES})


def __getattr__(name: str) -> ModuleType:
    # The public modules not imported with the package (the command line, for one) load here.
    if name in _PUBLIC_MODULES:
        return importlib.import_module(f".{name}", __name__)
    raise AttributeError(f"module 'vetch' has no attribute {name!r}")
