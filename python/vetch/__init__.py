"""vetch: read and analyse binary particle files.

The native reader and analyses live in the extension module ``_vetch``; this package adds
particles as arrays (`arrays`, `interactions`, `iterate`, lazily on Dask with `dask`),
running many files in parallel (`run`, with block-wise and columnar analyses), merging
partial results (`merge_states`), a sample generator (`generate`), a file writer and the
``vetch`` command line.
"""

__version__ = "0.1.0"

from .arrays import Chunk, arrays, interactions, iterate
from .generator import generate
from .lazy import dask
from .merge import merge_states, register_merge
from .quantities import STANDARD_QUANTITIES
from .run import FileError, RunError, RunResult, finalize, read_file, run
from .writer import ParticleFileWriter

__all__ = [
    "STANDARD_QUANTITIES",
    "Chunk",
    "FileError",
    "ParticleFileWriter",
    "RunError",
    "RunResult",
    "__version__",
    "arrays",
    "dask",
    "finalize",
    "generate",
    "interactions",
    "iterate",
    "merge_states",
    "read_file",
    "register_merge",
    "run",
]
