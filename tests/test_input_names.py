"""One input file by any of its names: read once, named escaped, never opened twice if a pipe."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import threading
from pathlib import Path
from typing import Any

import pytest
from conftest import generated_files

import vetch

EVENTS = 2


@pytest.fixture(scope="module")
def sample(tmp_path_factory: pytest.TempPathFactory) -> str:
    return generated_files(tmp_path_factory.mktemp("names"), 1, EVENTS, seed=4, particles_per_event=200)[0]


def vetch_command(*args: str | Path, **options: Any) -> subprocess.CompletedProcess[bytes]:
    command = [sys.executable, "-m", "vetch", *map(str, args)]
    done: subprocess.CompletedProcess[bytes] = subprocess.run(
        command, capture_output=True, timeout=120, **options
    )
    return done


@pytest.mark.parametrize("name", ["symlink", "hard link", "-", "/dev/stdin", "/proc/self/fd/N"])
def test_every_name_of_one_file_is_read_once(sample: str, tmp_path: Path, name: str) -> None:
    fd = os.open(sample, os.O_RDONLY)
    try:
        other = {
            "symlink": str(tmp_path / "link.bin"),
            "hard link": str(tmp_path / "hard.bin"),
            "-": "-",
            "/dev/stdin": "/dev/stdin",
            "/proc/self/fd/N": f"/proc/self/fd/{fd}",
        }[name]
        if name == "symlink":
            Path(other).symlink_to(sample)
        elif name == "hard link":
            Path(other).hardlink_to(sample)
        with open(sample, "rb") as stdin:
            done = vetch_command(
                "analyze", sample, other, "-o", tmp_path / "out", "--no-plots", stdin=stdin, pass_fds=(fd,)
            )
    finally:
        os.close(fd)
    assert (done.returncode, done.stderr.decode()) == (
        0,
        f"vetch: warning: {other} is the same file as {sample}; reading it once\n",
    )
    payload = vetch.load(tmp_path / "out")
    assert payload["files"] == [sample]
    assert payload["states"]["all"]["centrality"]["n_events"] == EVENTS


def test_standard_input_that_is_a_file_is_told_in_the_provenance(sample: str, tmp_path: Path) -> None:
    # Read through "-" in one run and by name in another: a merge knows it is one file.
    with open(sample, "rb") as stdin:
        assert vetch_command("analyze", "-", "-o", tmp_path / "a", "--no-plots", stdin=stdin).returncode == 0
    assert vetch_command("analyze", sample, "-o", tmp_path / "b", "--no-plots").returncode == 0
    (entry,) = vetch.load(tmp_path / "a")["provenance"]["files"]
    assert (entry["path"], entry["inode"], entry["size"]) == (
        "-",
        os.stat(sample).st_ino,
        os.path.getsize(sample),
    )
    done = vetch_command("merge", tmp_path / "a", tmp_path / "b", "-o", tmp_path / "m")
    assert (done.returncode, done.stderr.decode()) == (
        2,
        f"vetch: error: cannot merge {tmp_path / 'a'} and {tmp_path / 'b'}: both read the same file "
        f"(- and {sample}), whose events would count twice\n",
    )


HOSTILE = "a\x1b[2J\x07b\nc\u202ed"
ESCAPED = "a\\x1b[2J\\x07b\\x0ac\\u202ed"


def test_file_names_reach_the_terminal_escaped(sample: str, tmp_path: Path) -> None:
    hostile = tmp_path / f"{HOSTILE}.bin"
    hostile.symlink_to(sample)
    info = vetch_command("info", hostile)
    missing = vetch_command("info", tmp_path / f"{HOSTILE}-missing.bin")
    twice = vetch_command("analyze", sample, hostile, "-o", tmp_path / HOSTILE, "--no-plots")
    assert info.returncode == 0 and info.stdout.decode().startswith(f"{tmp_path}/{ESCAPED}.bin  (")
    assert (missing.returncode, missing.stderr.decode()) == (
        2,
        f"vetch: error: {tmp_path}/{ESCAPED}-missing.bin: No such file or directory\n",
    )
    assert twice.returncode == 0
    assert twice.stderr.decode() == (
        f"vetch: warning: {tmp_path}/{ESCAPED}.bin is the same file as {sample}; reading it once\n"
    )
    assert f"wrote to {tmp_path}/{ESCAPED}:" in twice.stdout.decode()
    for done in (info, missing, twice):
        for stream in (done.stdout, done.stderr):
            assert not [raw for raw in (b"\x1b", b"\x07", "\u202e".encode()) if raw in stream]


def test_a_pipe_read_by_the_run_is_not_opened_again_for_the_provenance(sample: str, tmp_path: Path) -> None:
    fifo = tmp_path / "events.fifo"
    os.mkfifo(fifo)

    def feed() -> None:
        with open(fifo, "wb") as writer:
            writer.write(Path(sample).read_bytes())

    feeder = threading.Thread(target=feed)
    feeder.start()
    # Only one writer ever comes: a second open of the pipe would wait for the timeout.
    done = vetch_command("analyze", fifo, "-o", tmp_path / "out", "--no-plots")
    feeder.join()
    assert (done.returncode, done.stderr) == (0, b"")
    provenance = json.loads((tmp_path / "out" / "provenance.json").read_text())
    assert provenance["files"] == [{"path": str(fifo), "size": None, "header_text": None, "stream": True}]
    assert vetch.load(tmp_path / "out")["provenance"]["files"][0]["stream"] is True


@pytest.mark.parametrize(
    ("lists", "chain"),
    [
        ({"self.txt": "@self.txt"}, "@self.txt -> @self.txt"),
        ({"a.txt": "{sample}\n@b.txt", "b.txt": "@c.txt", "c.txt": "@b.txt"}, "@b.txt -> @c.txt -> @b.txt"),
    ],
    ids=["itself", "a cycle"],
)
def test_a_list_that_names_itself_is_refused_with_one_line(
    sample: str, tmp_path: Path, monkeypatch: pytest.MonkeyPatch, lists: dict[str, str], chain: str
) -> None:
    for name, text in lists.items():
        (tmp_path / name).write_text(text.replace("{sample}", sample))
    given = next(iter(lists))
    culprit = chain.split(" -> ")[-1][1:]
    message = f"{culprit}: the list of files names itself ({chain})"
    monkeypatch.chdir(tmp_path)
    with pytest.raises(vetch.UsageError) as raised:
        vetch.run([f"@{given}"], list(vetch.STANDARD_QUANTITIES), ["bulk"])
    assert str(raised.value) == message
    done = vetch_command("analyze", f"@{given}", "-o", tmp_path / "out", cwd=tmp_path)
    assert (done.returncode, done.stderr.decode()) == (2, f"vetch: error: {message}\n")
    assert not (tmp_path / "out").exists()


def test_standard_input_is_refused_with_worker_processes_in_one_line(sample: str, tmp_path: Path) -> None:
    with open(sample, "rb") as stdin:
        done = vetch_command("analyze", "-", "--processes", "-o", tmp_path / "out", stdin=stdin)
    assert (done.returncode, done.stderr.decode()) == (
        2,
        "vetch: error: standard input ('-') is read in this process only, not with --processes: "
        "leave out --processes, or save the stream to a file and give that\n",
    )
    with pytest.raises(vetch.UsageError, match=r"^Standard input \('-'\) is read in this process only"):
        vetch.run(["-"], list(vetch.STANDARD_QUANTITIES), ["bulk"], executor="processes")
    assert not (tmp_path / "out").exists()


def test_a_group_name_reaches_the_terminal_escaped(sample: str, tmp_path: Path) -> None:
    done = vetch_command("analyze", sample, "--group", HOSTILE, "-o", tmp_path / "out", "--no-plots")
    assert done.returncode == 0
    assert f"\n{ESCAPED}: {EVENTS} events, mean charged multiplicity" in done.stdout.decode()
    assert not [raw for raw in (b"\x1b", b"\x07", "\u202e".encode()) if raw in done.stdout + done.stderr]
