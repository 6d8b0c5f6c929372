"""Inputs named by URL (``https://...``, ``s3://...``, any protocol fsspec knows), streamed.

A remote file is opened with fsspec and relayed into the same pipe as standard input and
compressed files (`vetch._inputs.open_input`), so it is read once, front to back, with every
check a local stream gets (the header, the value check of the first particles, the walk to
the end; gzip, xz and zstd are recognised by their first bytes as for local files). Over
HTTP the file is streamed without range requests, so any web server will do. Needs
``vetch[remote]`` (fsspec, and aiohttp for HTTP).
"""

from __future__ import annotations

import re
from typing import IO, Any, cast

#: A path of the form protocol://... ; "file://" included. One-letter protocols are drive letters.
_URL = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]+://")
MISSING = "reading URLs needs fsspec: pip install 'vetch[remote]'"


def is_url(path: str) -> bool:
    return bool(_URL.match(path))


def _fsspec() -> Any:
    try:
        import fsspec
    except ImportError:
        raise OSError(MISSING) from None
    return fsspec


def _options(url: str) -> dict[str, Any]:
    # A block size of 0 streams HTTP bodies: no HEAD or Range requests, which not every server answers.
    return {"block_size": 0} if url.lower().startswith(("http://", "https://")) else {}


def _not_found(exc: FileNotFoundError) -> str:
    """What a FileNotFoundError of fsspec means: HTTP reports a server it cannot reach as one,
    with the connection's error as its cause."""
    cause = exc.__cause__ or exc.__context__
    if isinstance(cause, OSError) and not isinstance(cause, FileNotFoundError):
        return f"cannot reach it: {cause.__cause__ or cause}"
    return "no such file at this address"


def check_exists(url: str) -> str | None:
    """None when `url` can be opened, else the reason (for a message before any reading)."""
    try:
        fs, path = _fsspec().core.url_to_fs(url, **_options(url))
        fs.info(path)  # not exists(): it says False for a server that cannot be reached, too
    except FileNotFoundError as exc:
        return _not_found(exc)
    except (ValueError, ImportError) as exc:  # an unknown protocol, or its library missing
        return str(exc)
    except Exception as exc:  # the network's errors (aiohttp's, botocore's, ...) are the reason
        return str(exc) if str(exc) == MISSING else f"cannot reach it: {exc}"
    return None


def open_remote(url: str) -> IO[bytes]:
    """A binary stream of the file at `url`; OSError with the reason when it cannot be opened."""
    try:
        stream = _fsspec().open(url, "rb", **_options(url)).open()
    except FileNotFoundError as exc:
        raise OSError(_not_found(exc)) from None
    except (ValueError, ImportError) as exc:
        raise OSError(str(exc)) from None
    return cast(IO[bytes], stream)
