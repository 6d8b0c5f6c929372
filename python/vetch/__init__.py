"""vetch: read and analyse binary particle files.

The native reader and analyses live in the extension module ``_vetch``; this package adds
running many files in parallel (`run`), merging partial results (`merge_states`), a sample
generator (`generate`), a file writer and the ``vetch`` command line.
"""

__version__ = "0.1.0"

from .classes import EventClasses, calibrate
from .generator import Flow, generate
from .merge import merge_states, register_merge
from .quantities import STANDARD_QUANTITIES
from .run import FileError, RunError, RunResult, finalize, read_file, run
from .writer import ParticleFileWriter

__all__ = [
    "STANDARD_QUANTITIES",
    "EventClasses",
    "FileError",
    "Flow",
    "ParticleFileWriter",
    "RunError",
    "RunResult",
    "__version__",
    "calibrate",
    "finalize",
    "generate",
    "merge_states",
    "read_file",
    "register_merge",
    "run",
]
