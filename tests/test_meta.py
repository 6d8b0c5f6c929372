"""parse_meta: splitting, number classification, rounding, ordering and last-wins."""

import ctypes
import math
import os
import random
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import pytest

import _vetch
from _vetch import parse_meta

CASES = [
    # The basic forms.
    ("a=1,b=2.5,c=hello", {"a": "1", "b": "2.500000", "c": "hello"}),
    ("pi=3.14159", {"pi": "3.142000"}),
    ("n=007", {"n": "7"}),
    ("n=-5", {"n": "-5"}),
    ("n=+5", {"n": "5"}),
    ("n=1e3", {"n": "1"}),
    ("n=1.0e3", {"n": "1000.000000"}),
    ("n=12abc", {"n": "12"}),
    ("x=a.b", {"x": "a.b"}),
    ("x=1.2.3", {"x": "1.200000"}),
    ("x=.5", {"x": "0.500000"}),
    ("x=5.", {"x": "5.000000"}),
    ("x=.", {"x": "."}),
    ("x=", {"x": ""}),
    ("=5", {"": "5"}),
    ("=", {"": ""}),
    ("k=a=b", {"k": "a=b"}),
    ("n=-", {"n": "-"}),
    ("n=abc", {"n": "abc"}),
    # Pieces that give nothing.
    ("", {}),
    ("novalue", {}),
    (",,,", {}),
    ("a=1,,b=2,", {"a": "1", "b": "2"}),
    ("novalue,a=1", {"a": "1"}),
    # Rounding to three decimals, halfway away from zero, sign of -0 kept.
    ("h=0.0005", {"h": "0.001000"}),
    ("h=-0.0005", {"h": "-0.001000"}),
    ("h=-0.0004", {"h": "-0.000000"}),
    ("h=0.0004", {"h": "0.000000"}),
    ("h=-0.0", {"h": "-0.000000"}),
    ("h=0.0025", {"h": "0.003000"}),  # 2.5 -> 3, not to even
    ("h=-0.0025", {"h": "-0.003000"}),
    # 1.0005 is stored just below the decimal half, but 1.0005 * 1000 rounds to
    # exactly 1000.5: rounding the exact binary value ("%.3f") would give 1.000.
    ("h=1.0005", {"h": "1.001000"}),
    ("h=2.0005", {"h": "2.001000"}),
    ("h=123456.7894", {"h": "123456.789000"}),
    # The whole signed 32-bit range is an integer, beyond it a double.
    ("n=2147483647", {"n": "2147483647"}),
    ("n=-2147483648", {"n": "-2147483648"}),
    ("n=2147483648", {"n": "2147483648.000000"}),
    ("n=-2147483649", {"n": "-2147483649.000000"}),
    ("big=3000000000", {"big": "3000000000.000000"}),
    ("n=99999999999999999999", {"n": "99999999999999983616.000000"}),
    # A long overflow (ERANGE of strtol) with a text that strtod cannot take.
    ("n=99999999999999999999x", {"n": "99999999999999983616.000000"}),
    # Base 10 only for integers; hexadecimal is a double form.
    ("n=0x1A", {"n": "0"}),
    ("n=0x1p3", {"n": "0"}),  # the integer rule takes the leading 0
    ("n=0x1.8p1", {"n": "3.000000"}),
    ("n=0x.8", {"n": "0.500000"}),
    ("n=0X1.0P-2", {"n": "0.250000"}),
    # Infinities and NaN as strtod reads them and printf prints them.
    ("x=inf", {"x": "inf"}),
    ("x=-inf", {"x": "-inf"}),
    ("x=Infinity", {"x": "inf"}),
    ("x=-INFINITY", {"x": "-inf"}),
    ("x=nan", {"x": "nan"}),
    ("x=NaN", {"x": "nan"}),
    ("x=-nan", {"x": "-nan"}),
    ("x=nan(0x7)", {"x": "nan"}),
    ("x=inf.", {"x": "inf"}),
    ("x=in", {"x": "in"}),
    # Overflow and underflow of strtod leave the text as it is.
    ("x=1e999", {"x": "1"}),  # no ".": the integer rule takes the 1 first
    ("x=1.0e999", {"x": "1.0e999"}),
    ("x=-1.5e999", {"x": "-1.5e999"}),
    ("x=1e-999", {"x": "1"}),
    ("x=e999", {"x": "e999"}),
    ("x=1.0e-999", {"x": "1.0e-999"}),
    ("x=1.0e-320", {"x": "1.0e-320"}),  # a denormal result underflows too
    # A valid double whose scaling by 1000 overflows keeps that infinity.
    ("x=1.7e308", {"x": "inf"}),
    # Whitespace is never trimmed: a key keeps its spaces, and a value's leading
    # spaces are skipped by the number rules only.
    ("a=1, b=2", {"a": "1", " b": "2"}),
    ("a =1", {"a ": "1"}),
    ("n= 7", {"n": "7"}),
    ("n=\t7", {"n": "7"}),
    ("n=7 ", {"n": "7"}),
    ("x= 1.5 ", {"x": "1.500000"}),
    ("x= ", {"x": " "}),
    ("x=a b", {"x": "a b"}),
    # Duplicate keys: the entry that sorts last wins, whatever the input order.
    ("a=1,a=2", {"a": "2"}),
    ("a=2,a=1", {"a": "2"}),
    ("a=x,a=1", {"a": "x"}),
    ("a=1,a=x", {"a": "x"}),
    ("a=1.5,a=2", {"a": "1.500000"}),
    ("a=2,a=1.5", {"a": "1.500000"}),
    ("a=-1.5,a=2147483647", {"a": "-1.500000"}),
    ("a=b,a=a", {"a": "b"}),
    ("a=b,a=ab", {"a": "b"}),
    ("a=ab,a=a", {"a": "ab"}),
    ("a=é,a=z", {"a": "é"}),  # string values also order by their UTF-8 bytes
    ("a=-3,a=-10", {"a": "-3"}),
    ("a=-3.5,a=-10.5", {"a": "-3.500000"}),
    ("a=1.0004,a=1.0001", {"a": "1.000000"}),  # equal after rounding
    ("a=0.0,a=-0.0", {"a": "0.000000"}),
    ("a=-0.0,a=0.0", {"a": "0.000000"}),
    ("a=inf,a=1.5", {"a": "inf"}),
    ("a=-inf,a=1.5", {"a": "1.500000"}),
    ("a=nan,a=inf", {"a": "nan"}),  # NaN sorts above every number...
    ("a=inf,a=nan", {"a": "nan"}),
    ("a=-nan,a=-inf", {"a": "-inf"}),  # ...and -NaN below
    ("a=nan,a=nan.", {"a": "nan"}),
    ("a=nan,a=x", {"a": "x"}),
    # Keys in byte order, a prefix first.
    ("z=1,a=2", {"a": "2", "z": "1"}),
    ("ab=1,a=2,abc=3,b=4", {"a": "2", "ab": "1", "abc": "3", "b": "4"}),
    ("B=1,a=2,_=3", {"B": "1", "_": "3", "a": "2"}),
]


@pytest.mark.parametrize(("meta", "expected"), CASES)
def test_parse_meta(meta: str, expected: dict[str, str]) -> None:
    result = parse_meta(meta)
    assert result == expected
    assert list(result) == sorted(expected, key=lambda k: k.encode())


@pytest.mark.parametrize(
    "keys",
    [
        # UTF-8 byte order, which is code-point order (not UTF-16 order, which
        # puts U+FF5E above U+1F600's surrogates).
        ["a", "z", "\x7f", "\x80", "é", "ﬀ", "～", "😀"],
        ["", "\x00", "\x00a", "a", "a\x00", "a\x01"],
        ["a", "a ", "a b", "aa", "ab", "b"],
    ],
)
def test_keys_sort_by_utf8_bytes(keys: list[str]) -> None:
    meta = ",".join(f"{k}={i}" for i, k in enumerate(reversed(keys)))
    result = parse_meta(meta)
    assert list(result) == keys
    assert [result[k] for k in keys] == [str(len(keys) - 1 - i) for i in range(len(keys))]


def test_result_is_a_new_plain_dict() -> None:
    first = parse_meta("a=1")
    second = parse_meta("a=1")
    assert type(first) is dict
    assert first is not second
    first["b"] = "2"
    assert parse_meta("a=1") == {"a": "1"}


def test_many_nan_duplicates_sort_safely() -> None:
    # Enough equal keys for std::sort's unguarded insertion pass: a comparator
    # that is no strict weak ordering under NaN runs off the range here.
    values = ["nan", "1.5", "-nan", "2", "inf", "-inf", "x", "0.0", "-0.0"] * 20
    random.Random(7).shuffle(values)
    assert parse_meta(",".join(f"k={v}" for v in values)) == {"k": "x"}
    numbers = [v for v in values if v != "x"]
    assert parse_meta(",".join(f"k={v}" for v in numbers)) == {"k": "nan"}


@pytest.mark.parametrize("bad", [None, 5, 1.5, ["a=1"], {"a": "1"}])
def test_argument_must_be_a_string(bad: object) -> None:
    with pytest.raises(TypeError):
        parse_meta(bad)  # type: ignore[arg-type]


def test_lone_surrogate_is_refused() -> None:
    with pytest.raises(TypeError):
        parse_meta("\ud800=1")


def test_keyword_argument() -> None:
    assert parse_meta(meta="a=1") == {"a": "1"}


# --- Differential check against the C library itself --------------------------

_libc = ctypes.CDLL(None, use_errno=True)
_libc.strtol.restype = ctypes.c_long
_libc.strtol.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p), ctypes.c_int]
_libc.strtod.restype = ctypes.c_double
_libc.strtod.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p)]
_libm = ctypes.CDLL("libm.so.6")
_libm.round.restype = ctypes.c_double
_libm.round.argtypes = [ctypes.c_double]


def _c_convert(func: str, text: str) -> tuple[float | int, bool]:
    """(value, ok) of strtol/strtod on the text up to its first NUL."""
    raw = text.encode().split(b"\0")[0]
    buf = ctypes.c_char_p(raw)
    end = ctypes.c_char_p()
    ctypes.set_errno(0)
    if func == "strtol":
        value: float | int = _libc.strtol(buf, ctypes.byref(end), 10)
    else:
        value = _libc.strtod(buf, ctypes.byref(end))
    consumed = ctypes.cast(end, ctypes.c_void_p).value != ctypes.cast(buf, ctypes.c_void_p).value
    return value, consumed and ctypes.get_errno() == 0


def _oracle_value(value: str) -> tuple[int, float | int | bytes]:
    def as_double() -> tuple[int, float | int | bytes] | None:
        d, ok = _c_convert("strtod", value)
        return (1, _libm.round(d * 1000.0) / 1000.0) if ok else None

    if value and "." in value:
        return as_double() or (2, value.encode())
    i, ok = _c_convert("strtol", value)
    if ok and -(2**31) <= i < 2**31:
        return (0, i)
    return as_double() or (2, value.encode())


def _total_order(d: float) -> int:
    bits = struct.unpack("<Q", struct.pack("<d", d))[0]
    return (~bits & (2**64 - 1)) if bits >> 63 else bits | (1 << 63)


def _oracle_text(kind: int, v: float | int | bytes) -> str:
    if kind == 0:
        return str(v)
    if kind == 2:
        assert isinstance(v, bytes)
        return v.decode()
    assert isinstance(v, float)
    if math.isnan(v):
        return "-nan" if math.copysign(1.0, v) < 0 else "nan"
    return f"{v:f}"


def _oracle(meta: str) -> dict[str, str]:
    entries = []
    for piece in meta.split(","):
        if "=" in piece:
            key, _, value = piece.partition("=")
            entries.append((key.encode(), *_oracle_value(value)))
    entries.sort(key=lambda e: (e[0], e[1], _total_order(e[2]) if isinstance(e[2], float) else e[2]))
    return {k.decode(): _oracle_text(kind, v) for k, kind, v in entries}


_KEYS = ["a", "b", "ab", "", " a", "é", "\x7f"]
_FRAGMENTS = [
    "0", "1", "7", "-", "+", " ", ".", "e", "E3", "x", "0x", "p2", "inf", "nan", "5",
    "2147483647", "2147483648", "0005", "999", "e-999", "=", "\t", "\0",
]  # fmt: skip


def test_agrees_with_the_c_library_on_random_input() -> None:
    rng = random.Random(20240611)
    for _ in range(400):
        pieces = []
        for _ in range(rng.randint(0, 6)):
            value = "".join(rng.choice(_FRAGMENTS) for _ in range(rng.randint(0, 4)))
            pieces.append(rng.choice(_KEYS) + rng.choice(["=", "=", ""]) + value)
        meta = ",".join(pieces)
        assert parse_meta(meta) == _oracle(meta), meta


# --- Locale independence -------------------------------------------------------

_LOCALE_PROBE = r"""
import locale, sys
locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")
assert "%.1f" % 2.5 == "2.5" and locale.str(2.5) == "2,5", "locale not active"
import _vetch
print(repr(_vetch.parse_meta("a=2.5,b=2,5,c=0x1.8p1,d=1.0e3")))
print(locale.str(2.5))
"""


@pytest.fixture(scope="module")
def comma_locale_dir(tmp_path_factory: pytest.TempPathFactory) -> Path:
    localedef = shutil.which("localedef")
    if localedef is None or not Path("/usr/share/i18n/locales/de_DE").exists():
        pytest.skip("localedef or the de_DE locale source is not available")
    root = tmp_path_factory.mktemp("locales")
    done = subprocess.run(
        [localedef, "-i", "de_DE", "-f", "UTF-8", str(root / "de_DE.UTF-8")],
        capture_output=True,
        check=False,
    )
    if not (root / "de_DE.UTF-8").is_dir():
        pytest.skip(f"localedef failed: {done.stderr.decode(errors='replace')}")
    return root


def test_decimal_comma_locale_changes_nothing(comma_locale_dir: Path) -> None:
    env = dict(os.environ, LOCPATH=str(comma_locale_dir))
    module_dir = str(Path(_vetch.__file__).parent)
    env["PYTHONPATH"] = os.pathsep.join([module_dir, env.get("PYTHONPATH", "")])
    out = subprocess.run(
        [sys.executable, "-c", _LOCALE_PROBE], env=env, capture_output=True, text=True, check=True
    ).stdout.splitlines()
    assert out == [
        repr({"a": "2.500000", "b": "2", "c": "3.000000", "d": "1000.000000"}),
        "2,5",  # and the script's own locale is left as it set it
    ]
