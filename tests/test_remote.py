"""Inputs named by URL, streamed through fsspec with the checks of local files, against a
web server on 127.0.0.1."""

from __future__ import annotations

import functools
import gzip
import http.server
import json
import socket
import threading
from collections.abc import Iterator
from pathlib import Path

import pytest
from conftest import assert_same_state

import vetch
from vetch.cli import main

pytest.importorskip("fsspec")
pytest.importorskip("aiohttp")

Q = list(vetch.STANDARD_QUANTITIES)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format: str, *args: object) -> None:
        pass


@pytest.fixture
def served(tmp_path: Path) -> Iterator[tuple[Path, str]]:
    """A folder and the address that serves it (port 0: whatever is free)."""
    folder = tmp_path / "www"
    folder.mkdir()
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(QuietHandler, directory=str(folder))
    )
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield folder, f"http://127.0.0.1:{server.server_address[1]}"
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


@pytest.mark.parametrize("compressed", [False, True])
def test_a_url_reads_as_the_local_file(served: tuple[Path, str], compressed: bool) -> None:
    folder, address = served
    local = folder / "run.bin"
    vetch.generate(local, 6, seed=3, particles_per_event=300)
    name = "run.bin"
    if compressed:
        name = "run.bin.gz"
        (folder / name).write_bytes(gzip.compress(local.read_bytes()))
    remote = vetch.run([f"{address}/{name}"], Q, progress=False)
    assert remote.failures == []
    assert_same_state(dict(remote), dict(vetch.run([local], Q, progress=False)))


def test_a_url_gets_the_value_check_of_a_local_file(served: tuple[Path, str]) -> None:
    folder, address = served
    swapped = ["t", "x", "y", "z", "mass", "p0", "px", "py", "pz", "pdg", "id", "charge", "ncoll"]
    swapped[4], swapped[5] = swapped[5], swapped[4]  # p0 where the mass was: a list that does not fit
    vetch.generate(folder / "run.bin", 3, seed=1, particles_per_event=200, quantities=Q[:13])
    failures = []
    for source in (folder / "run.bin", f"{address}/run.bin"):
        with pytest.raises(vetch.RunError) as caught:
            vetch.run([source], swapped, progress=False)
        failures.append(caught.value.failures[0].error)
    assert failures[0] == failures[1]
    assert "'p0' and 'mass' look swapped in the quantity list" in failures[1]


@pytest.mark.parametrize(
    ("url", "message"),
    [
        ("{address}/missing.bin", "vetch: error: {address}/missing.bin: no such file at this address"),
        (
            "nosuchprotocol://x/run.bin",
            "vetch: error: nosuchprotocol://x/run.bin: Protocol not known: nosuchprotocol",
        ),
    ],
)
def test_a_bad_url_is_bad_input(
    served: tuple[Path, str], tmp_path: Path, capsys: pytest.CaptureFixture[str], url: str, message: str
) -> None:
    _, address = served
    assert main(["analyze", url.format(address=address), "-o", str(tmp_path / "out")]) == 2
    assert capsys.readouterr().err == message.format(address=address) + "\n"
    assert not (tmp_path / "out").exists()


def test_a_url_converts_to_parquet_as_the_local_file(served: tuple[Path, str], tmp_path: Path) -> None:
    pq = pytest.importorskip("pyarrow.parquet")
    folder, address = served
    vetch.generate(folder / "run.bin", 4, seed=6, particles_per_event=200)
    (folder / "run.bin.gz").write_bytes(gzip.compress((folder / "run.bin").read_bytes()))
    url = f"{address}/run.bin.gz"
    vetch.to_parquet([url], tmp_path / "remote.parquet", step_size=2)
    vetch.to_parquet([folder / "run.bin"], tmp_path / "local.parquet", step_size=2)
    remote, local = pq.read_table(tmp_path / "remote.parquet"), pq.read_table(tmp_path / "local.parquet")
    assert remote.drop_columns(["file"]).equals(local.drop_columns(["file"]))
    assert remote["file"].to_pylist() == [url] * remote.num_rows
    header = json.loads(remote.schema.metadata[b"vetch.header_text"])
    assert header == json.loads(local.schema.metadata[b"vetch.header_text"]) and header[0].startswith(
        "generator="
    )


def test_a_server_that_cannot_be_reached_is_named_so(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    with socket.socket() as probe:  # a port that was free a moment ago, and now has no server
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    assert main(["analyze", f"http://127.0.0.1:{port}/run.bin", "-o", str(tmp_path / "out")]) == 2
    err = capsys.readouterr().err
    assert (
        err.startswith(f"vetch: error: http://127.0.0.1:{port}/run.bin: cannot reach it: ")
        and err.count("\n") == 1
    )
