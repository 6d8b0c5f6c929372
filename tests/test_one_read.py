"""One checked read: every API that reads a file gives the same verdict, as the same error.

A quantity list with two quantities swapped, a file cut inside a block and bytes after the
last block are refused alike by `read_file`, `arrays`, `interactions`, `iterate`, `dask`,
`run` (blocks or columns): a `vetch.FileError` with the same path, reason and offset (from
`run`, whose every file failed, as the `RunError` that carries it). The options that accept
a file (`check`, `allow_trailing`, `keep_complete_events`) accept it alike.
"""

from __future__ import annotations

import gzip
import importlib
import inspect
import pickle
import warnings
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

import vetch

Q = list(vetch.STANDARD_QUANTITIES)
SWAPPED = [{"p0": "pz", "pz": "p0"}.get(name, name) for name in Q]
SPECIES = "species=vetch.examples:SpeciesMeanPt"
EVENTS = 3


def compute(lazy: Any) -> Any:
    return lazy.compute(scheduler="sync")


#: Every way to read a file, each a function of (path, quantities, **reading options).
READS: dict[str, Callable[..., Any]] = {
    "read_file": lambda p, q, **o: vetch.read_file(p, q, **o),
    "arrays": lambda p, q, **o: vetch.arrays(p, q, ["px"], **o),
    "arrays-slice": lambda p, q, **o: vetch.arrays(p, q, ["px"], events=slice(0, 1), **o),
    "interactions": lambda p, q, **o: vetch.interactions(p, q, ["px"], **o),
    "iterate": lambda p, q, **o: list(vetch.iterate([p], q, ["px"], step_size=1, **o)),
    "dask": lambda p, q, **o: compute(vetch.dask([p], q, ["px"], **o)),
    "dask-chunks": lambda p, q, **o: compute(vetch.dask([p], q, ["px"], step_size=1, **o)),
    "run": lambda p, q, **o: vetch.run([p], q, progress=False, **o),
    "run-processes": lambda p, q, **o: vetch.run([p], q, progress=False, executor="processes", **o),
    "run-columns": lambda p, q, **o: vetch.run([p], q, ["bulk", SPECIES], progress=False, **o),
}


@pytest.fixture(scope="module")
def sample(tmp_path_factory: pytest.TempPathFactory) -> bytes:
    path = tmp_path_factory.mktemp("one-read") / "sample.bin"
    vetch.generate(path, EVENTS, seed=4, particles_per_event=200, interactions_per_event=2)
    return path.read_bytes()


def faulty(tmp_path: Path, sample: bytes, fault: str, *, compress: bool = False) -> str:
    """A copy of the sample with one fault: "cut" inside its last block, "trailing" bytes
    after it, or none ("whole", for the swapped list)."""
    data = {"cut": sample[:-40], "trailing": sample + b"\x00junk", "whole": sample}[fault]
    path = tmp_path / (f"{fault}.bin.gz" if compress else f"{fault}.bin")
    path.write_bytes(gzip.compress(data) if compress else data)
    return str(path)


def refusal(read: Callable[..., Any], path: str, quantities: list[str]) -> vetch.FileError:
    with pytest.raises(vetch.FileError) as info:
        read(path, quantities)
    error = info.value
    if isinstance(error, vetch.RunError):  # a run of one file: every file failed
        assert [(f.path, f.reason, f.offset) for f in error.failures] == [
            (error.path, error.reason, error.offset)
        ]
        assert str(error) == f"all 1 file failed; first: {error.path}: {error.reason}"
    else:
        assert type(error) is vetch.FileError
    return error


@pytest.mark.parametrize(
    ("fault", "quantities", "reason"),
    [
        ("whole", SWAPPED, "'pz' and 'p0' look swapped in the quantity list; check=False skips this check"),
        (
            "cut",
            Q,
            "(a writer stopped before the end); keep_complete_events=True keeps the 2 complete events",
        ),
        ("trailing", Q, "byte 0x00 is no block tag, with 5 bytes left unread"),
    ],
)
def test_every_read_refuses_a_fault_with_the_same_file_error(
    tmp_path: Path, sample: bytes, fault: str, quantities: list[str], reason: str
) -> None:
    path = faulty(tmp_path, sample, fault)
    verdicts = {name: refusal(read, path, quantities) for name, read in READS.items()}
    expected = verdicts["read_file"]
    assert reason in expected.reason
    assert expected.path == path and expected.offset is not None
    for name, error in verdicts.items():
        assert (error.path, error.reason, error.offset) == (
            expected.path,
            expected.reason,
            expected.offset,
        ), name
    # The error travels between processes whole.
    assert vars(pickle.loads(pickle.dumps(expected))) == vars(expected)


@pytest.mark.parametrize("fault", ["cut", "trailing"])
def test_a_compressed_stream_is_refused_alike(tmp_path: Path, sample: bytes, fault: str) -> None:
    path = faulty(tmp_path, sample, fault, compress=True)
    verdicts = {name: refusal(READS[name], path, Q) for name in ("read_file", "arrays", "iterate", "run")}
    reasons = {(error.reason, error.offset) for error in verdicts.values()}
    assert len(reasons) == 1, verdicts


@pytest.mark.parametrize(
    ("fault", "quantities", "options"),
    [
        ("whole", SWAPPED, {"check": False}),
        ("trailing", Q, {"allow_trailing": True}),
        ("cut", Q, {"keep_complete_events": True}),
    ],
)
def test_the_options_accept_a_file_alike_everywhere(
    tmp_path: Path, sample: bytes, fault: str, quantities: list[str], options: dict[str, bool]
) -> None:
    path = faulty(tmp_path, sample, fault)
    events: dict[str, int] = {}
    told: dict[str, list[str]] = {}
    for name in ("read_file", "arrays", "iterate", "dask", "run", "run-columns"):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            got = READS[name](path, quantities, **options)
        told[name] = [str(w.message) for w in caught if issubclass(w.category, vetch.ReadWarning)]
        if name == "read_file":
            events[name] = got["bulk"]["n_events"]
        elif name == "arrays":
            events[name] = len(got["block_n_particles"])
        elif name == "iterate":
            events[name] = sum(len(chunk.events) for chunk in got)
        elif name == "dask":
            events[name] = len(got)
        else:
            events[name] = got["all"]["bulk"]["n_events"]
            told[name] = got.warnings
    # One particle block per event here: every reader read the same events, and said alike
    # what it accepted.
    assert events == dict.fromkeys(events, EVENTS - 1 if fault == "cut" else EVENTS)
    assert all(messages == told["read_file"] for messages in told.values()), told
    assert len(told["read_file"]) == (fault != "whole")


def test_one_error_hierarchy() -> None:
    assert issubclass(vetch.FileError, vetch.VetchError) and issubclass(vetch.FileError, RuntimeError)
    assert issubclass(vetch.RunError, vetch.FileError)
    assert issubclass(vetch.UsageError, vetch.VetchError) and issubclass(vetch.UsageError, ValueError)
    assert importlib.import_module("vetch._run").FileError is vetch.FileError
    # A run's error travels between processes whole, its failures with it.
    first, second = vetch.FileError("a.bin", "cut", 12), vetch.FileError("b.bin", "trailing", 40)
    error = pickle.loads(pickle.dumps(vetch.RunError([first, second])))
    assert (error.path, error.reason, error.offset) == ("a.bin", "cut", 12)
    assert [vars(f) for f in error.failures] == [vars(first), vars(second)]
    assert str(error) == "all 2 files failed; first: a.bin: cut"


@pytest.mark.parametrize(
    "call",
    [
        lambda p: vetch.read_file(p, ["px", "rap"]),
        lambda p: vetch.arrays(p, ["px", "rap"]),
        lambda p: vetch.iterate(p, ["px", "rap"]),
        lambda p: vetch.dask([p], ["px", "rap"]),
        lambda p: vetch.run([p], ["px", "rap"]),
    ],
    ids=["read_file", "arrays", "iterate", "dask", "run"],
)
def test_an_unknown_quantity_is_a_usage_error_everywhere(
    tmp_path: Path, sample: bytes, call: Callable[[str], Any]
) -> None:
    path = faulty(tmp_path, sample, "whole")
    with pytest.raises(
        vetch.UsageError, match=r"^Unknown quantity: rap \(did you mean y_rap or Rap\? known: t, x, "
    ):
        call(path)


def test_the_command_line_names_its_flags_where_the_library_names_keywords(
    tmp_path: Path, sample: bytes, capsys: pytest.CaptureFixture[str]
) -> None:
    from vetch.cli import main

    path = faulty(tmp_path, sample, "whole")
    status = main(["analyze", path, "-q", ",".join(SWAPPED), "-o", str(tmp_path / "out"), "--no-plots"])
    err = capsys.readouterr().err
    assert status == 1
    assert "look swapped in the quantity list; --no-check skips this check" in err
    assert "check=False" not in err


#: Every public function that takes the files' quantity list.
TAKES_QUANTITIES = {
    "run": vetch.run,
    "read_file": vetch.read_file,
    "calibrate": vetch.calibrate,
    "arrays": vetch.arrays,
    "interactions": vetch.interactions,
    "iterate": vetch.iterate,
    "dask": vetch.dask,
    "to_parquet": vetch.to_parquet,
}


@pytest.mark.parametrize("name", sorted(TAKES_QUANTITIES))
def test_the_quantity_list_has_one_default_everywhere(name: str) -> None:
    default = inspect.signature(TAKES_QUANTITIES[name]).parameters["quantities"].default
    assert tuple(default) == tuple(vetch.STANDARD_QUANTITIES)


def test_a_generated_file_reads_without_naming_its_quantities(tmp_path: Path, sample: bytes) -> None:
    path = tmp_path / "sample.bin"
    path.write_bytes(sample)
    named = pickle.dumps(dict(vetch.run([path], Q, progress=False)))
    assert pickle.dumps(dict(vetch.run([path], progress=False))) == named
    assert pickle.dumps(vetch.read_file(path)) == pickle.dumps(vetch.read_file(path, Q))
    classes = vetch.calibrate([path], by="b", percentiles=[0, 50, 100])
    assert classes.edges == vetch.calibrate([path], Q, by="b", percentiles=[0, 50, 100]).edges
