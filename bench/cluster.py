"""Per-class runs on a Dask cluster against the same run on threads, and what the command line
adds on Dask.

    python bench/cluster.py                    # 48 files of 20 MB, and 24 of 4 MB; 2 workers
    python bench/cluster.py --files 96 --mb 10 # another large set

The run is "flow" and "spectra" in 5 classes by impact parameter over a few tens of files
from `vetch.generate` (minimum bias with flow, cached in bench/data/). The same `vetch.run`
goes on threads (``jobs=N``) and on a `distributed.LocalCluster` of N worker processes of one
thread each, interleaved, after a warm-up run of each; figures are medians of wall time. Two
sets of files are run: a large one (about 1 GB, default; about a second of reading per worker,
the size of run a cluster is for) and a small one (about 110 MB), where what a Dask run costs
beyond its reads (a task and a fetch per batch, the last fetch after the last read) is seen
against a run of a third of a second. It prints the pickled size of the states of one batch
as a worker sends them back, and:

* ``RATIO dask_vs_threads_classes X``: the run on the cluster over the run on threads, on
  the large set (target <= 1.2);
* ``RATIO dask_vs_threads_classes_small X``: the same on the small set;
* ``RATIO dask_extra_s X``: the seconds the run on the cluster takes beyond the run on
  threads, on the small set;
* ``RATIO cli_dask_overhead_s X``: the seconds that ``vetch analyze --scheduler`` takes
  beyond ``vetch analyze --jobs N``, less what the library run on the cluster takes beyond
  the library run on threads (small set): what the command line itself adds on Dask
  (connecting, waiting, closing).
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
    parser.add_argument("--files", type=int, default=48, help="files of the large set (default 48)")
    parser.add_argument("--mb", type=float, default=20.0, help="size of each of them in MB (default 20)")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--reps", type=int, default=3)
    args = parser.parse_args()

    from distributed import Client, LocalCluster

    sets = {"large": inputs(args.files, args.mb), "small": inputs(24, 4.0)}
    classes = EventClasses.from_edges("b", EDGES)
    workers = args.workers
    for name, files in sets.items():
        size = sum(os.path.getsize(f) for f in files) / 1e6
        state = batch_state_bytes(files, classes, workers) / 2**20
        print(f"{name}: {len(files)} files, {size:.0f} MB; state of one batch, pickled: {state:.2f} MiB")
    print(f"{workers} workers")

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

        def threads(files: list[str]) -> Callable[[], Any]:
            return lambda: vetch.run(files, QUANTITIES, ANALYSES, jobs=workers, **options)

        def dask(files: list[str]) -> Callable[[], Any]:
            return lambda: vetch.run(files, QUANTITIES, ANALYSES, client=client, **options)

        def cli(files: list[str], *how: str) -> Callable[[], None]:
            command = [sys.executable, "-m", "vetch", "analyze", *files, "--classes", str(classes_json)]
            command += [arg for name in ANALYSES for arg in ("-a", name)]
            command += ["-o", str(Path(scratch) / "out"), "--no-plots", "--no-progress", *how]

            def call() -> None:
                subprocess.run(command, check=True, stdout=subprocess.DEVNULL)

            return call

        small = sets["small"]
        contenders = {
            "large: run on threads": threads(sets["large"]),
            "large: run on Dask": dask(sets["large"]),
            "small: run on threads": threads(small),
            "small: run on Dask": dask(small),
            "small: analyze --jobs": cli(small, "--jobs", str(workers)),
            "small: analyze --scheduler": cli(small, "--scheduler", cluster.scheduler_address),
        }
        for files in sets.values():
            if pickle.dumps(dict(threads(files)())) != pickle.dumps(dict(dask(files)())):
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
        print(f"  {name:28s} {value:7.3f} s")
    library = median["small: run on Dask"] - median["small: run on threads"]
    command_line = median["small: analyze --scheduler"] - median["small: analyze --jobs"]
    for name, suffix in (("large", ""), ("small", "_small")):
        ratio = median[f"{name}: run on Dask"] / median[f"{name}: run on threads"]
        print(f"RATIO dask_vs_threads_classes{suffix} {ratio:.3f}")
    print(f"RATIO dask_extra_s {library:.3f}")
    print(f"RATIO cli_dask_overhead_s {command_line - library:.3f}")


if __name__ == "__main__":
    main()
