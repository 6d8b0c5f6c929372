"""The known per-particle quantities and their storage types."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np

#: Quantity name -> NumPy scalar type of its field in a particle record.
QUANTITY_TYPES: dict[str, type] = {
    "t": np.float64,
    "x": np.float64,
    "y": np.float64,
    "z": np.float64,
    "mass": np.float64,
    "p0": np.float64,
    "px": np.float64,
    "py": np.float64,
    "pz": np.float64,
    "pdg": np.int32,
    "id": np.int32,
    "charge": np.int32,
    "ncoll": np.int32,
    "form_time": np.float64,
    "xsecfac": np.float64,
    "proc_id_origin": np.int32,
    "proc_type_origin": np.int32,
    "time_last_coll": np.float64,
    "pdg_mother1": np.int32,
    "pdg_mother2": np.int32,
    "baryon_number": np.int32,
    "strangeness": np.int32,
    "tau": np.float64,
    "eta": np.float64,
    "eta_s": np.float64,
    "mt": np.float64,
    "Rap": np.float64,
    "y_rap": np.float64,
    "perturbative_weight": np.float64,
}

#: A common full list of quantities, as event generators usually write them.
STANDARD_QUANTITIES: tuple[str, ...] = (
    "t", "x", "y", "z", "mass", "p0", "px", "py", "pz",
    "pdg", "id", "charge", "ncoll", "form_time", "xsecfac",
    "proc_id_origin", "proc_type_origin", "time_last_coll",
    "pdg_mother1", "pdg_mother2",
)  # fmt: skip


def check_quantities(quantities: Sequence[str]) -> list[str]:
    """Return the quantity list, refusing a bare string and unknown names."""
    if isinstance(quantities, str):
        raise TypeError("quantities must be a sequence of names, not a single string")
    names = list(quantities)
    for name in names:
        if name not in QUANTITY_TYPES:
            raise ValueError(f"Unknown quantity: {name}")
    return names


def record_dtype(quantities: Sequence[str]) -> np.dtype:
    """The packed little-endian NumPy dtype of one particle record.

    A name listed twice occupies two fields; the second gets a ``#1`` suffix so
    that the dtype stays valid.
    """
    names: list[str] = []
    formats: list[str] = []
    seen: dict[str, int] = {}
    for name in check_quantities(quantities):
        count = seen.get(name, 0)
        seen[name] = count + 1
        names.append(name if count == 0 else f"{name}#{count}")
        formats.append("<f8" if QUANTITY_TYPES[name] is np.float64 else "<i4")
    return np.dtype({"names": names, "formats": formats})
