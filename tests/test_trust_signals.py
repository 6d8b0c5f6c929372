"""Reads under signals, over pipes, and on files that change or run out of descriptors.

Ctrl-C ends a native read within half a second; a signal handled in Python never cuts a read
short; a pipe delivers each block as soon as its bytes are in; a file that grows while it is
read is read whole, one that shrinks is reported; a reader closes its file when its read ends.
"""

from __future__ import annotations

import contextlib
import os
import signal
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Any

import pytest
from conftest import Recorder, run_python

import _vetch
import vetch
from vetch import _inputs as inputs
from vetch import _native
from vetch.generator import generate
from vetch.quantities import STANDARD_QUANTITIES

Q = list(STANDARD_QUANTITIES)


@pytest.fixture(scope="module")
def sample(tmp_path_factory: pytest.TempPathFactory) -> str:
    path = tmp_path_factory.mktemp("signals") / "sample.bin"
    generate(path, 10, seed=8, particles_per_event=300)
    return str(path)


def header_size(data: bytes) -> int:
    return 12 + struct.unpack_from("<I", data, 8)[0]


# A child that reads a never-ending stream of valid events from a pipe, then is sent SIGINT.
ENDLESS_READ = """
import os, sys, threading, time, _vetch
from vetch.quantities import STANDARD_QUANTITIES
data = open(sys.argv[1], "rb").read()
head = 12 + int.from_bytes(data[8:12], "little")
r, w = os.pipe()
def feed():
    try:
        os.write(w, data[:head])
        while True:
            os.write(w, data[head:])
    except OSError:
        pass
threading.Thread(target=feed, daemon=True).start()
accessor = _vetch.DispatchingAccessor()
centrality = _vetch.create_analysis("centrality")
accessor.register_analysis(_vetch.create_analysis("bulk"))
accessor.register_analysis(centrality)
reader = _vetch.BinaryReader(f"/dev/fd/{r}", list(STANDARD_QUANTITIES), accessor)
print("reading", flush=True)
try:
    reader.read()
except KeyboardInterrupt:
    print(f"interrupted {time.monotonic():.6f}", flush=True)
# The reader and the accessor stay usable, as after any exception.
try:
    reader.read()
except RuntimeError as exc:
    print("again:", exc, flush=True)
_vetch.BinaryReader(sys.argv[1], list(STANDARD_QUANTITIES), accessor).read()
print("events", centrality.to_state_dict()["n_events"] > 10, flush=True)
"""


def test_ctrl_c_ends_a_native_read_within_half_a_second(sample: str) -> None:
    child = subprocess.Popen(
        [sys.executable, "-c", ENDLESS_READ, sample],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    assert child.stdout is not None
    assert child.stdout.readline() == "reading\n"
    time.sleep(0.5)  # well inside the endless read
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=60)
    lines = out.splitlines()
    assert lines[0].startswith("interrupted"), err
    took = float(lines[0].split()[1]) - sent
    assert took < 0.5, f"the read went on for {took:.3f} s after Ctrl-C"
    assert lines[1:] == ["again: read_pod: failed", "events True"]
    assert child.returncode == 0


def test_vetch_analyze_stops_its_reader_threads_on_ctrl_c(sample: str, tmp_path: Path) -> None:
    data = Path(sample).read_bytes()
    fifos = [tmp_path / f"endless{i}.bin" for i in range(2)]
    for fifo in fifos:
        os.mkfifo(fifo)
    stop = threading.Event()

    def feed(fifo: Path) -> None:
        try:
            with open(fifo, "wb") as f:
                f.write(data[: header_size(data)])
                while not stop.is_set():
                    f.write(data[header_size(data) :])
        except OSError:
            pass

    feeders = [threading.Thread(target=feed, args=(f,), daemon=True) for f in fifos]
    for t in feeders:
        t.start()
    child = subprocess.Popen(
        [sys.executable, "-m", "vetch", "analyze", *map(str, fifos), "-j", "2", "-o", str(tmp_path / "out")],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        time.sleep(2.0)
        assert child.poll() is None
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=30)
        took = time.monotonic() - sent
    finally:
        stop.set()
        if child.poll() is None:
            child.kill()
    assert (child.returncode, err) == (130, "vetch: error: interrupted\n")
    # Under the sanitizers every step and the interpreter's own exit run several times
    # slower (1.0-2.6 s measured there); the stop's latency itself is bench/interrupt.py's.
    bound = 6.0 if os.environ.get("VETCH_SANITIZED") else 2.0
    assert took < bound, f"analyze took {took:.2f} s to stop"
    assert not (tmp_path / "out").exists()


def test_signals_handled_in_python_never_cut_a_read_short(sample: str) -> None:
    code = """
    import os, signal, sys, threading, time, _vetch
    from vetch.quantities import STANDARD_QUANTITIES
    data = open(sys.argv[1], "rb").read()
    head = 12 + int.from_bytes(data[8:12], "little")
    r, w = os.pipe()
    def slow_writer():
        # Small pieces with pauses: the reader waits on the pipe, inside tags and blocks.
        for start in range(0, len(data), 7000):
            os.write(w, data[start:start + 7000])
            time.sleep(0.002)
        os.close(w)
    handled = []
    signal.signal(signal.SIGALRM, lambda *_: handled.append(1))
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    threading.Thread(target=slow_writer).start()
    accessor = _vetch.DispatchingAccessor()
    centrality = _vetch.create_analysis("centrality")
    accessor.register_analysis(centrality)
    _vetch.BinaryReader(f"/dev/fd/{r}", list(STANDARD_QUANTITIES), accessor).read()
    signal.setitimer(signal.ITIMER_REAL, 0)
    print(centrality.to_state_dict()["n_events"], len(handled) > 10)
    """
    assert run_python(code, sample).stdout == "10 True\n"


def test_a_pipe_delivers_each_event_as_soon_as_its_bytes_are_in(sample: str) -> None:
    data = Path(sample).read_bytes()
    # The end of the first event: the first end block's end, found by walking the blocks.
    pos = header_size(data)
    while data[pos : pos + 1] != b"f":
        pos += 13 + struct.unpack_from("<I", data, pos + 9)[0] * 128
    first_event_end = pos + 18
    r, w = os.pipe()
    delivered = threading.Event()

    class Waiter(Recorder):
        def on_end_block(self, block: Any) -> None:
            super().on_end_block(block)
            delivered.set()

    def writer() -> None:
        os.write(w, data[:first_event_end])
        # The rest only once the first event is through, or after 10 s.
        delivered.wait(10)
        os.write(w, data[first_event_end:])
        os.close(w)

    feeder = threading.Thread(target=writer)
    feeder.start()
    recorder = Waiter()
    started = time.monotonic()
    _vetch.BinaryReader(f"/dev/fd/{r}", Q, recorder).read()
    feeder.join()
    os.close(r)
    assert len([c for c in recorder.calls if c[0] == "f"]) == 10
    assert time.monotonic() - started < 5, "the first event waited for more bytes"


def test_a_file_that_grows_while_it_is_read_is_read_whole(sample: str, tmp_path: Path) -> None:
    data = Path(sample).read_bytes()
    path = tmp_path / "growing.bin"
    half = header_size(data) + 13 + struct.unpack_from("<I", data, header_size(data) + 9)[0] * 128 + 18
    path.write_bytes(data[:half])
    recorder = Recorder()
    reader = _vetch.BinaryReader(str(path), Q, recorder)
    with open(path, "ab") as f:  # the generator appends after the reader opened the file
        f.write(data[half:])
    reader.read()
    assert len([c for c in recorder.calls if c[0] == "f"]) == 10


def test_a_file_cut_under_the_reader_is_reported(sample: str, tmp_path: Path) -> None:
    data = Path(sample).read_bytes()
    path = tmp_path / "shrinking.bin"
    path.write_bytes(data)

    class Cutter(Recorder):
        def on_particle_block(self, block: Any) -> None:
            super().on_particle_block(block)
            if len(self.calls) == 1:
                os.truncate(path, len(data) // 2)

    outcome = _native.read(str(path), Q, Cutter())
    assert outcome.end.shrank
    assert outcome.end.offset < len(data) // 2 + 1


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def test_a_reader_closes_its_file_when_its_read_ends(sample: str, make_file: Any, tmp_path: Path) -> None:
    before = open_descriptors()
    reader = _vetch.BinaryReader(sample, Q, _vetch.Accessor())
    assert open_descriptors() == before + 1
    reader.read()
    assert open_descriptors() == before
    with pytest.raises(RuntimeError, match="^read_pod: failed$"):
        reader.read()
    # Cut inside a block: closed as well.
    cut = tmp_path / "cut.bin"
    cut.write_bytes(Path(sample).read_bytes()[:5000])
    failing = _vetch.BinaryReader(str(cut), Q, _vetch.Accessor())
    with pytest.raises(RuntimeError, match="^read_chunk: failed$"):
        failing.read()
    assert open_descriptors() == before
    # Stopped at a byte that is no tag: open, and a second read starts behind that byte.
    stray = make_file(Q, b"x" + Path(sample).read_bytes(), name="stray.bin", text=b"")
    recorder = Recorder()
    stopped = _vetch.BinaryReader(stray, Q, recorder)
    stopped.read()
    assert recorder.calls == [] and open_descriptors() == before + 1
    stopped.read()
    assert len([c for c in recorder.calls if c[0] == "f"]) == 10
    del stopped
    assert open_descriptors() == before


@pytest.mark.skipif(
    bool(os.environ.get("VETCH_SANITIZED")),
    reason="the sanitizers test whether memory is readable through a pipe, which needs descriptors",
)
def test_running_out_of_descriptors_is_named(sample: str) -> None:
    code = """
    import resource, sys
    from vetch._run import FileError, read_file
    keep = []
    resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
    try:
        while True:
            keep.append(open(sys.argv[1], "rb"))
    except OSError:
        pass
    try:
        read_file(sys.argv[1], ["t"])
    except FileError as exc:
        print(exc.error)
    """
    assert run_python(code, sample).stdout == "Too many open files\n"


# --- named pipes and slow streams: every wait ends, on its own or on a signal ---------------


def _holds(pid: int, path: Path) -> bool:
    """Whether process `pid` or one of its children has `path` open."""
    pids = [pid]
    for task in Path(f"/proc/{pid}/task").glob("*/children"):
        with contextlib.suppress(OSError):
            pids += [int(child) for child in task.read_text().split()]
    for each in pids:
        with contextlib.suppress(OSError):
            for fd in Path(f"/proc/{each}/fd").iterdir():
                with contextlib.suppress(OSError):
                    if os.readlink(fd) == str(path):
                        return True
    return False


def test_a_named_pipe_that_no_writer_opens_fails_alone_after_the_input_timeout(
    sample: str, tmp_path: Path
) -> None:
    fifo = tmp_path / "nobody.fifo"
    os.mkfifo(fifo)
    result = vetch.run([sample, fifo], Q, ["bulk"], jobs=2, input_timeout=0.3, progress=False)
    assert result.files == [sample]
    assert [(f.path, f.reason) for f in result.failures] == [
        (str(fifo), "no writer opened the named pipe within 0.3 s")
    ]
    with pytest.raises(vetch.RunError, match="no writer opened the named pipe within 0.3 s"):
        vetch.run([fifo], Q, ["bulk"], input_timeout=0.3, progress=False)


@pytest.mark.parametrize("timeout", [0, -1, float("nan"), float("inf"), "60", True])
def test_a_bad_input_timeout_is_refused_before_reading(sample: str, timeout: Any) -> None:
    with pytest.raises(vetch.UsageError, match=r"^Bad input_timeout .*: give a number of seconds above 0$"):
        vetch.run([sample], Q, ["bulk"], input_timeout=timeout)


def test_a_named_pipe_is_opened_once_and_read_whole_however_its_writer_writes(
    sample: str, tmp_path: Path
) -> None:
    """The writer opens, writes all at once and is gone before the reader looks: nothing of it
    is lost, and the pipe is never opened a second time (which would wait for ever)."""
    fifo = tmp_path / "events.fifo"
    os.mkfifo(fifo)
    data = Path(sample).read_bytes()[:4096]  # fits in the pipe: the writer is done at once
    fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # lets the writer open
    try:
        with open(fifo, "wb") as writer:
            writer.write(data)
        with inputs.open_input(str(fifo), timeout=5) as source:
            assert source.size is None and source.head == data
    finally:
        os.close(fd)


# A slow pipe: the header and one event, then nothing more for as long as the test runs.
SLOW_WRITER = """
import sys, time
data = open(sys.argv[1], "rb").read()
with open(sys.argv[2], "wb") as pipe:
    pipe.write(data[: len(data) // 2])
    pipe.flush()
    time.sleep(600)
"""


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize(
    "situation",
    ["no writer, one thread", "no writer, threads", "no writer, processes", "slow pipe, one thread",
     "slow pipe, threads"],
)  # fmt: skip
def test_a_signal_ends_analyze_at_once_whatever_it_waits_for(
    sample: str, tmp_path: Path, signum: int, situation: str
) -> None:
    fifo = tmp_path / "events.fifo"
    os.mkfifo(fifo)
    files = [str(fifo)] if "one thread" in situation else [sample, str(fifo)]
    options = ["--processes", "-j", "2"] if "processes" in situation else ["-j", str(len(files))]
    writer = None
    if "slow" in situation:
        writer = subprocess.Popen([sys.executable, "-c", SLOW_WRITER, sample, str(fifo)])
    out = ["-o", str(tmp_path / "out"), "--no-plots"]
    child = subprocess.Popen(
        [sys.executable, "-m", "vetch", "analyze", *files, *options, *out],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        deadline = time.monotonic() + 60
        while not _holds(child.pid, fifo) and time.monotonic() < deadline and child.poll() is None:
            time.sleep(0.05)
        time.sleep(0.3)  # well inside the wait
        assert child.poll() is None, child.communicate()
        sent = time.monotonic()
        child.send_signal(signum)
        _, err = child.communicate(timeout=30)
        took = time.monotonic() - sent
    finally:
        for process in (child, writer):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()
    expected = (130, "vetch: error: interrupted\n") if signum == signal.SIGINT else (
        143, "vetch: error: terminated\n")  # fmt: skip
    assert (child.returncode, err) == expected
    # Generous for a loaded machine; a wait that ignores the signal would take the timeout (60 s).
    assert took < 10, f"analyze took {took:.1f} s to stop"
    assert not (tmp_path / "out").exists()


def test_a_pipe_without_a_name_waits_for_its_slow_writer_beyond_the_input_timeout(
    sample: str, tmp_path: Path
) -> None:
    """``producer | vetch analyze /dev/stdin``: the writer was there when the pipe was made;
    only a named pipe is given up on when nothing comes."""
    child = subprocess.Popen(
        [sys.executable, "-m", "vetch", "analyze", "/dev/stdin", "--input-timeout", "0.2",
         "-o", str(tmp_path / "out"), "--no-plots"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )  # fmt: skip
    assert child.stdin is not None
    time.sleep(3.0)  # past the start of the child and the timeout
    _, err = child.communicate(Path(sample).read_bytes(), timeout=60)
    assert (child.returncode, err) == (0, b"")
    assert vetch.load(tmp_path / "out")["files"] == ["/dev/stdin"]
