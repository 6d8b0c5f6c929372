"""Per-class runs on a Dask cluster against the same run on threads, and what the command line
adds on Dask.

    python bench/cluster.py             # 24 files of about 4 MB, 2 workers
    python bench/cluster.py --files 48  # more files

The run is "flow" and "spectra" in 5 classes by impact parameter over a few tens of files
from `vetch.generate` (minimum bias with flow, cached in bench/data/). The same `vetch.run`
goes on threads (``jobs=N``) and on a `distributed.LocalCluster` of N worker processes of one
thread each, interleaved, after a warm-up run of each; figures are medians of wall time. It
prints the pickled size of the states of one batch as a worker sends them back, and:

* ``RATIO dask_vs_threads_classes X``: the run on the cluster over the run on threads
  (target <= 1.2);
* ``RATIO cli_dask_overhead_s X``: the seconds that ``vetch analyze --scheduler`` takes
  beyond ``vetch analyze --jobs N``, less what the library run on the cluster takes beyond
  the library run on threads: what the command line itself adds on Dask (connecting,
  waiting, closing).
"""

from __future__ import annotations

import argparse
import importlib
import os
import pickle
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import vetch
from vetch.classes import EventClasses
from vetch.generator import Collision, Flow, events_for_size, generate

run_module = importlib.import_module("vetch._run")

BENCH_DIR = Path(__file__).resolve().parent
QUANTITIES = list(vetch.STANDARD_QUANTITIES)
PARTICLES = 2000
EDGES = [0.0, 3.0, 6.0, 9.0, 12.0, 20.0]
ANALYSES = ["flow", "spectra"]


def inputs(count: int, megabytes: float) -> list[str]:
    folder = BENCH_DIR / "data" / f"cluster-{count}x{megabytes:g}mb-{PARTICLES}-v1"
    folder.mkdir(parents=True, exist_ok=True)
    events = events_for_size(int(megabytes * 1e6), PARTICLES)
    paths = [folder / f"part{i:03d}.bin" for i in range(count)]
    for i, path in enumerate(paths):
        if not path.exists():
            partial = path.with_suffix(".partial")
            generate(
                partial,
                events,
                seed=1,
                first_event=i * events,
                particles_per_event=PARTICLES,
                collision=Collision.minimum_bias(),
                flow=Flow(),
            )
            partial.replace(path)
    return [str(p) for p in paths]


def batch_state_bytes(files: list[str], classes: EventClasses, workers: int) -> int:
    """The pickled size of what a worker sends back for the first batch of the run."""
    names = vetch.quantities.check_quantities(QUANTITIES)
    refs = run_module._prepare_with_classes(
        ANALYSES, names, classes, {"flow": None, "spectra": None, "fluctuations": None}, distributed=True
    )
    sizes = [os.path.getsize(f) for f in files]
    chunks = run_module._plan_chunks(files, ["all"] * len(files), sizes)
    batch = run_module._plan_batches(chunks, sizes, workers)[0]
    task = run_module._ReadTask(vetch._reading.ReadOptions())
    result = run_module._read_batch(batch, names, refs, False, task)
    return len(pickle.dumps(result, protocol=pickle.HIGHEST_PROTOCOL))


def timed(action: Callable[[], Any]) -> float:
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=24)
    parser.add_argument("--mb", type=float, default=4.0, help="size of each file in MB (default 4)")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--reps", type=int, default=3)
    args = parser.parse_args()

    from distributed import Client, LocalCluster

    files = inputs(args.files, args.mb)
    classes = EventClasses.from_edges("b", EDGES)
    workers = args.workers
    print(f"{len(files)} files, {sum(os.path.getsize(f) for f in files) / 1e6:.0f} MB, {workers} workers")
    print(f"state of one batch, pickled: {batch_state_bytes(files, classes, workers) / 2**20:.2f} MiB")

    with (
        tempfile.TemporaryDirectory() as scratch,
        LocalCluster(
            n_workers=workers,
            threads_per_worker=1,
            processes=True,
            scheduler_port=0,
            dashboard_address=None,
            scheduler_kwargs={"dashboard_address": ":0"},
        ) as cluster,
        Client(cluster) as client,
    ):
        classes_json = Path(scratch) / "classes.json"
        classes.save(classes_json)
        options: dict[str, Any] = {"classes": classes, "progress": False}

        def threads() -> Any:
            return vetch.run(files, QUANTITIES, ANALYSES, jobs=workers, **options)

        def dask() -> Any:
            return vetch.run(files, QUANTITIES, ANALYSES, client=client, **options)

        def cli(*how: str) -> Callable[[], None]:
            command = [sys.executable, "-m", "vetch", "analyze", *files, "--classes", str(classes_json)]
            command += [arg for name in ANALYSES for arg in ("-a", name)]
            command += ["-o", str(Path(scratch) / "out"), "--no-plots", "--no-progress", *how]

            def call() -> None:
                subprocess.run(command, check=True, stdout=subprocess.DEVNULL)

            return call

        contenders = {
            "run on threads": threads,
            "run on Dask": dask,
            "analyze --jobs": cli("--jobs", str(workers)),
            "analyze --scheduler": cli("--scheduler", cluster.scheduler_address),
        }
        if pickle.dumps(dict(threads())) != pickle.dumps(dict(dask())):
            sys.exit("the states on threads and on Dask differ")
        for action in contenders.values():  # warm: page cache, imports on the workers
            action()
        times: dict[str, list[float]] = {name: [] for name in contenders}
        for _ in range(args.reps):
            for name, action in contenders.items():
                times[name].append(timed(action))
    median = {name: statistics.median(t) for name, t in times.items()}
    print(f"median of {args.reps}:")
    for name, value in median.items():
        print(f"  {name:24s} {value:7.3f} s")
    library = median["run on Dask"] - median["run on threads"]
    command_line = median["analyze --scheduler"] - median["analyze --jobs"]
    print(f"RATIO dask_vs_threads_classes {median['run on Dask'] / median['run on threads']:.3f}")
    print(f"RATIO cli_dask_overhead_s {command_line - library:.3f}")


if __name__ == "__main__":
    main()
