"""How long Ctrl-C takes to end a read, whatever the analyses cost per byte.

    python bench/interrupt.py [--mb 160] [--copies 160 640 1280]

A child process reads one event file with N copies of "bulk" and "centrality" on one
dispatching accessor (so the analyses cost N times as much per byte) and is sent SIGINT
half a second after its read begins; the figure is the time from the signal to the child's
exit, median of three. Target: under 0.5 s for every N. The last lines are one
`RATIO interrupt_delay_<N>=seconds` each.
"""

from __future__ import annotations

import argparse
import os
import signal
import statistics
import subprocess
import sys
import time

import data_gen

CHILD = """
import sys, _vetch
path, copies, quantities = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
accessor = _vetch.DispatchingAccessor()
for _ in range(copies):
    accessor.register_analysis(_vetch.create_analysis("bulk"))
    accessor.register_analysis(_vetch.create_analysis("centrality"))
reader = _vetch.BinaryReader(path, quantities, accessor)
print("reading", flush=True)
try:
    reader.read()
except KeyboardInterrupt:
    sys.exit(130)
sys.exit(0)
"""


def delay(path: str, quantities: list[str], copies: int) -> float:
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, path, str(copies), *quantities],
        stdout=subprocess.PIPE,
        text=True,
    )
    assert child.stdout is not None
    assert child.stdout.readline().strip() == "reading"
    time.sleep(0.5)
    sent = time.perf_counter()
    os.kill(child.pid, signal.SIGINT)
    code = child.wait()
    took = time.perf_counter() - sent
    if code != 130:
        print(f"  {copies} copies: the read ended (exit {code}) before the signal: use a larger --mb")
    return took


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mb", type=float, default=160)
    parser.add_argument("--copies", type=int, nargs="+", default=[160, 640, 1280])
    parser.add_argument("--reps", type=int, default=3)
    args = parser.parse_args()
    data = data_gen.event_file(args.mb, seed=1)
    ratios = {}
    for copies in args.copies:
        times = [delay(str(data.path), list(data.quantities), copies) for _ in range(args.reps)]
        ratios[f"interrupt_delay_{copies}"] = statistics.median(times)
        print(f"{copies} copies of bulk + centrality: {', '.join(f'{t:.3f} s' for t in times)}")
    for name, value in ratios.items():
        print(f"RATIO {name}={value:.3f}")


if __name__ == "__main__":
    main()
