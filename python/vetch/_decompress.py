"""Decompressing gzip, xz and zstd as their formats define them, in bounded memory.

`decompressed` wraps a raw stream in a reader whose ``read(n)`` returns at most ``n``
decompressed bytes, however far the data claims or really expands: each step asks the
library for at most that much (``max_length``), so a small file that expands to gigabytes
costs no more memory than a plain one.

Every unit of the stream is decoded and checked, and the stream must end exactly where its
last unit does:

* gzip: members one after the other (what ``cat a.gz b.gz`` makes). Zero bytes after the last
  member are accepted, as the gzip tool accepts them (some writers pad to a block size);
  anything else after it is refused.
* xz: streams one after the other, each optionally followed by stream padding (zero bytes,
  a multiple of four of them). Anything else after a stream is refused.
* zstd: frames one after the other; skippable frames (metadata, or the frame index that
  parallel compressors write first) are skipped wherever they stand. Anything else after
  the last frame is refused.

A stream that ends inside a unit is refused as cut short, a unit that does not decode as
corrupt. The failures are `CompressedDataError`, whose message is the whole reason.
"""

from __future__ import annotations

import lzma
import zlib
from typing import IO, Any, NoReturn, cast

from backports import zstd

#: How many raw bytes are taken from the source at a time.
RAW_STEP = 64 << 10

# How far garbage after the last unit is counted for the message: a stream of garbage (a
# device, a pipe) is not read to its end.
_GARBAGE_COUNT_LIMIT = 16 << 20

# Zero bytes between or after units beyond which they are no padding: writers pad to a
# block of a few kilobytes at most.
_PADDING_LIMIT = 1 << 20

_GZIP_MAGIC = b"\x1f\x8b"
_XZ_MAGIC = b"\xfd7zXZ\x00"
_ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"
# A skippable frame's magic number is 0x184D2A50 to 0x184D2A5F: its low four bits are free.
_SKIPPABLE_TAIL = b"\x2a\x4d\x18"

_UNIT = {"gzip": "member", "xz": "stream", "zstd": "frame"}

_DAMAGED = "the file is damaged; compress it again"


class CompressedDataError(ValueError):
    """Compressed data that cannot be read whole; the message is the reason."""


class _Units:
    """The units (members, streams, frames) of one compressed stream, decoded one after the
    other with at most the asked number of bytes out per step."""

    def __init__(self, kind: str, raw: IO[bytes]) -> None:
        self.kind = kind
        self._unit = _UNIT[kind]
        self._raw = raw
        self._pending = b""  # raw bytes taken from the source and not decoded yet
        self._taken = 0  # raw bytes taken from the source so far
        self._raw_ended = False
        self._decoder: Any = None
        self._units = 0  # units begun so far
        self._unit_start = 0  # the offset in the compressed stream where the current unit began

    # --- what each format does ------------------------------------------------------------

    def _new_decoder(self) -> Any:
        if self.kind == "gzip":
            return zlib.decompressobj(zlib.MAX_WBITS | 16)
        if self.kind == "xz":
            return lzma.LZMADecompressor(lzma.FORMAT_XZ)
        return zstd.ZstdDecompressor()

    def _starts_unit(self, data: bytes) -> bool | None:
        """Whether `data` begins a unit; None when too few bytes are there to say."""
        if self.kind == "gzip":
            magics: tuple[bytes, ...] = (_GZIP_MAGIC,)
        elif self.kind == "xz":
            magics = (_XZ_MAGIC,)
        else:
            if len(data) >= 4 and data[0] & 0xF0 == 0x50 and data[1:4] == _SKIPPABLE_TAIL:
                return True
            magics = (_ZSTD_MAGIC,)
        if any(data.startswith(m) for m in magics):
            return True
        if any(m.startswith(data) for m in magics):
            return None
        return False

    def _padding(self, data: bytes) -> int:
        """How many of the zero bytes at the start of `data` are padding between units."""
        if self.kind == "zstd":
            return 0
        return len(data) - len(data.lstrip(b"\x00"))

    # --- reading ----------------------------------------------------------------------------

    def read(self, n: int = -1) -> bytes:
        """Up to `n` decompressed bytes (n < 0: up to RAW_STEP); b"" only at the end."""
        limit = n if n > 0 else RAW_STEP
        while True:
            if self._decoder is None and not self._begin_unit():
                return b""
            if self._decoder_done():
                self._pending = self._leftover() + self._pending
                self._decoder = None
                continue
            out = self._step(limit)
            if out:
                return out
            if not self._decoder_done() and self._decoder_wants_input() and not self._fill():
                raise CompressedDataError(
                    f"the {self.kind} data is corrupt or cut short: it ends inside {self._unit} "
                    f"{self._units} (begun at byte {self._unit_start}): the file is incomplete; "
                    "copy or compress it again"
                )

    def close(self) -> None:
        self._raw.close()

    def readable(self) -> bool:
        return True

    def _offset(self) -> int:
        """The offset in the compressed stream of the first pending byte."""
        return self._taken - len(self._pending)

    def _fill(self) -> bool:
        """Take more raw bytes; False at the source's end."""
        if self._raw_ended:
            return False
        data = self._raw.read(RAW_STEP)
        if not data:
            self._raw_ended = True
            return False
        self._taken += len(data)
        self._pending += data
        return True

    def _begin_unit(self) -> bool:
        """Start the next unit; False at a clean end. Padding is passed over here, anything
        that is no unit refused."""
        padding_start = self._offset()
        padding = 0
        while True:
            if not self._pending and not self._fill():
                if padding % 4 and self.kind == "xz":
                    self._refuse_garbage(padding_start, padding)
                if self._units == 0:
                    self._refuse_empty()
                return False
            zeros = self._padding(self._pending)
            if zeros:
                padding += zeros
                self._pending = self._pending[zeros:]
                if padding > _PADDING_LIMIT:  # no writer pads so far: a stream of zeros
                    self._refuse_garbage(padding_start, padding)
                continue
            if padding and (self.kind == "gzip" or padding % 4):
                # gzip: zero bytes only at the very end. xz: padding in fours only.
                self._refuse_garbage(padding_start, padding)
            starts = self._starts_unit(self._pending)
            if starts is None and self._fill():
                continue
            if not starts:
                self._refuse_garbage(padding_start, padding)
            break
        self._unit_start = self._offset()
        self._units += 1
        self._decoder = self._new_decoder()
        return True

    def _step(self, limit: int) -> bytes:
        """Decode what the pending bytes give, at most `limit` bytes."""
        decoder = self._decoder
        try:
            if self.kind == "gzip":
                # zlib hands back what it did not take (to stay within the limit) as its tail.
                data = decoder.unconsumed_tail
                if not data:
                    data, self._pending = self._pending, b""
            elif decoder.needs_input:
                data, self._pending = self._pending, b""
            else:  # output the decoder holds back still comes first
                data = b""
            out: bytes = decoder.decompress(data, limit)
            return out
        except (zlib.error, lzma.LZMAError, zstd.ZstdError) as exc:
            raise CompressedDataError(
                f"the {self.kind} data is corrupt or cut short: {self._unit} {self._units} "
                f"(begun at byte {self._unit_start}) does not decode ({exc}): {_DAMAGED}"
            ) from None

    def _decoder_done(self) -> bool:
        return bool(self._decoder.eof)

    def _decoder_wants_input(self) -> bool:
        if self.kind == "gzip":
            return not self._decoder.unconsumed_tail
        return bool(self._decoder.needs_input)

    def _leftover(self) -> bytes:
        leftover: bytes = self._decoder.unused_data
        return leftover

    def _refuse_empty(self) -> NoReturn:
        raise CompressedDataError(
            f"the {self.kind} data is corrupt or cut short: it holds no {self._unit}: {_DAMAGED}"
        )

    def _refuse_garbage(self, start: int, padding: int) -> NoReturn:
        # Counted to the source's end, or far enough to say "more than".
        count = padding + len(self._pending)
        self._pending = b""
        while count < _GARBAGE_COUNT_LIMIT and self._fill():
            count += len(self._pending)
            self._pending = b""
        size = f"more than {count}" if not self._raw_ended else str(count)
        raise CompressedDataError(
            f"the {self.kind} data has {size} bytes of garbage after its last {self._unit} "
            f"(from byte {start}): {_DAMAGED}"
        )


def decompressed(kind: str, raw: IO[bytes]) -> IO[bytes]:
    """A reader of the decompressed bytes of `raw`, a stream of `kind` ('gzip', 'xz' or
    'zstd') data; its reads raise `CompressedDataError` for data that is not whole."""
    if kind not in _UNIT:
        raise ValueError(f"unknown compression {kind!r}")
    return cast(IO[bytes], _Units(kind, raw))
