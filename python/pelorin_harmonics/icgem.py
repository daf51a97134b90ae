"""Reader of gravity field models in the ICGEM ``.gfc`` format, static or time-variable.

A ``.gfc`` file has a header of ``keyword value`` lines that ends with an ``end_of_head`` line,
followed by one data line per coefficient::

    gfc  n  m  C(n, m)  S(n, m)  [sigma_C  sigma_S]

:func:`load_icgem` reads such a file into a :class:`GravityModel`: square coefficient matrices
with entry (n, m) at row n and column m, ready for ``acceleration_function``, together with the
model's gravitational parameter ``gm`` (m^3/s^2), its reference radius ``radius`` (m), its
highest order ``max_order`` and, when the lines carry them, the sigmas.

Reading rules:

- Plain files and files compressed with gzip, bzip2 or xz (``.gfc.gz``, ``.gfc.bz2``,
  ``.gfc.xz``), and ``.zip`` archives holding exactly one ``.gfc`` file, recognised by their
  first bytes. A UTF-8 byte-order mark at the start is skipped.
- Lines end at ``\\n`` only, and words are separated by ASCII white space: a form feed or a
  Unicode line separator inside a line neither ends the line nor shifts the line numbers.
- Header keywords match without regard to case (``EARTH_GRAVITY_CONSTANT``, ``Norm``; a trailing
  colon is ignored), as do ``begin_of_head`` and ``end_of_head``. Every keyword that decides how
  the numbers are read is checked: ``norm`` must say fully normalized (``fully_normalized`` in
  any case, with ``_``, ``-``, a space or nothing between the words, ``normalised`` too; absent
  means fully normalized, the format's default), ``product_type`` must be ``gravity_field``,
  ``format`` ``icgem1.0`` or ``icgem2.0`` (absent: 1.0), ``errors`` one of ``no``, ``formal``,
  ``calibrated``, ``calibrated_and_formal``; anything else is refused with its line and value.
- Numbers may use Fortran exponents (``1.0d0``, ``-0.48D-03``) as well as ``e``/``E``.
- Every data line holds the same number of values, n and m included: 4 (``n m C S``) or 6 (with
  the two sigmas), whatever the ``errors`` keyword says, plus the times and periods of its key
  on a time-variable line. A line cut short is refused.
- A file cut inside its last number keeps its count of values, so the count cannot tell: a last
  line without a line end whose file ends inside a word (not after white space) is read only
  when its last value is written as on the nearest earlier data line of the same key and count:
  as many digits after the decimal point (or none, and no point) and an exponent of as many
  digits (or none). ``-0.186195961771e-0``, cut from ``-0.186195961771e-09`` at the end of a
  file whose line before writes ``-0.297553067566e-08``, is refused; a complete last line whose
  file merely lacks its final line end is read. A file of one data line without its line end
  has nothing to compare with and is read.
- Orders may stop below the degree (EGM2008: degree 2190, orders up to 2159): the model's
  ``max_order`` M is the highest order of any line of degree 2 or more up to the degree read.
  Data lines may come in any order. Every (n, m) with 2 <= n <= the degree read and
  m <= min(n, M) must have a line; the first one missing is named in a ``ValueError`` unless
  ``allow_missing=True``, which reads missing coefficients as zero and counts them in
  ``GravityModel.missing``. Rows 0 and 1 are stored as the file gives them (the field never
  reads them: it has no central term).
- Lines of degrees above the degree read (``max_degree=``) are checked for their key, their
  number of values and their (n, m), and skipped without converting their numbers.
- Header lines whose first word is not an ICGEM keyword (free text, a citation, JGM3's
  ``J2-DOT -26e10-12``, a ``url``) are kept verbatim in ``GravityModel.header_text`` and never
  applied. Lines before a ``begin_of_head`` line, when there is one, are such text too.
- Time-variable data (``gfct``, ``trnd`` or ``dot``, ``acos``, ``asin``) is evaluated at the
  ``epoch=`` given (see :func:`load_icgem`); without one such a file is refused, since the
  static part alone is not the model the file describes.
- Memory is reserved for the degree read only (``max_degree``, or the header's), and only once
  the file is known to be large enough to hold a line of every degree up to it.

The data lines are parsed by the native extension ``pelorin_harmonics._gfc`` when it is built,
else by the pure-Python scanner of this module; both accept and refuse the same files with the
same messages.

Every refusal is a ``ValueError`` whose message starts with ``"<path>:<line>: "``, the line
being the one at fault (for something missing from the header: its ``end_of_head`` line; for a
missing ``end_of_head`` or a missing coefficient: the file's last line).

Example::

    model = load_icgem("EGM2008_120.gfc", max_degree=20)
    model.C.shape          # (21, 21)
    model.gm, model.radius # 398600441500000.0, 6378136.3
"""

from __future__ import annotations

import bz2
import gzip
import lzma
import math
import numbers
import operator
import os
import re
import zipfile
import zlib
from collections.abc import Callable, Mapping
from dataclasses import dataclass, fields
from datetime import UTC, datetime, timedelta
from types import MappingProxyType
from typing import Any, BinaryIO, cast

import numpy as np
from numpy.typing import NDArray

try:
    from . import _gfc  # type: ignore[attr-defined]
except ImportError:  # built without the extension: the pure-Python scanner reads the data
    _gfc = None

#: Whether the native scanner pelorin_harmonics._gfc is built (else the Python one reads).
NATIVE_SCANNER: bool = _gfc is not None

__all__ = ["GravityModel", "load_icgem"]

#: Header keywords of the ICGEM format (lower case; matched without regard to case); any other
#: first word makes a header line plain text.
HEADER_KEYWORDS = frozenset(
    {
        "product_type",
        "modelname",
        "generating_institute",
        "earth_gravity_constant",
        "radius",
        "max_degree",
        "errors",
        "norm",
        "tide_system",
        "format",
    }
)
#: Data keys of time-variable models, evaluated at an epoch.
TIME_VARIABLE_KEYS = frozenset({b"gfct", b"trnd", b"dot", b"acos", b"asin"})
FULLY_NORMALIZED = "fully_normalized"
#: The values of ``errors`` the format defines.
ERRORS_VALUES = ("no", "formal", "calibrated", "calibrated_and_formal")
#: The values of ``format`` read; a file without one is ICGEM 1.0.
FORMATS = ("icgem1.0", "icgem2.0")
#: Values a data line may hold, n and m included: without and with sigmas.
VALUE_COUNTS = (4, 6)
#: The shortest data line, "gfc 2 0 0 0" and its newline, in bytes.
SHORTEST_DATA_LINE = 12
#: The length of the year of a trend or a period: the Julian year, in days.
YEAR_DAYS = 365.25
BYTE_ORDER_MARK = b"\xef\xbb\xbf"

# A decimal number with an optional e/E/d/D exponent; no inf, nan, underscores or hex.
_NUMBER = re.compile(rb"[+-]?(?:\d+\.?\d*|\.\d+)(?:[eEdD][+-]?\d+)?")
_INTEGER = re.compile(rb"[+-]?\d+")
_FULLY_NORMALIZED = re.compile(r"fully[ _-]?normali[sz]ed", re.IGNORECASE)
_TIME = re.compile(rb"(\d{4})(\d{2})(\d{2})(?:\.(\d{2})(\d{2}))?")
_FORTRAN_EXPONENT = bytes.maketrans(b"dD", b"eE")
# Integers of more significant digits than this read as +-10**18, beyond every degree (int() of
# thousands of digits is refused by the interpreter itself).
_LONGEST_INTEGER = 17
_BEYOND: int = 10 ** (_LONGEST_INTEGER + 1)

# Scanner modes (as _gfc.scan takes them).
_ICGEM_STATIC: int = 0
_ICGEM_TIME_VARIABLE: int = 1
_SHADR: int = 2


@dataclass(frozen=True, eq=False)
class GravityModel:
    """A gravity model as read from a ``.gfc`` or SHADR file.

    ``C`` and ``S`` are read-only float64 arrays of shape (max_degree + 1, max_degree + 1) with
    the fully normalized coefficient of degree n and order m at [n, m]; entries above the
    diagonal, above ``max_order`` and entries the file does not give are zero. Field positions
    are in units of ``radius``, in the body-fixed (rotating) frame of the model; multiply the
    field's outputs by powers of gm/radius to get SI values (see :mod:`pelorin_harmonics.units`,
    or :class:`pelorin_harmonics.Gravity`).
    """

    C: NDArray[np.float64]
    S: NDArray[np.float64]
    #: Gravitational parameter, m^3/s^2 (``earth_gravity_constant``).
    gm: float
    #: Reference radius, m.
    radius: float
    #: Highest degree held in C and S (the file's, or less when truncated).
    max_degree: int
    #: Always ``fully_normalized``: other normalizations are refused.
    norm: str
    #: ``tide_system`` as written (``tide_free``, ``zero_tide``, ...), None when absent.
    tide_system: str | None
    modelname: str | None
    #: Every keyword of the header (lower case) with its value as written.
    header: Mapping[str, str]
    #: Header lines that are not ICGEM keywords, verbatim; never applied.
    header_text: tuple[str, ...]
    #: The file the model was read from.
    path: str
    #: Coefficients (n, m), 2 <= n <= max_degree, m <= min(n, max_order), that had no line and
    #: were read as zero (only with ``allow_missing=True``; a strict read refuses them).
    missing: int = 0
    #: Highest order held (at most max_degree; None when made by hand: max_degree).
    max_order: int | None = None
    #: The sigmas of C and S (the same shape), None when the file's lines have none.
    sigma_C: NDArray[np.float64] | None = None
    sigma_S: NDArray[np.float64] | None = None
    #: The epoch (UTC, naive) a time-variable model was evaluated at; None for a static one.
    epoch: datetime | None = None

    def __post_init__(self) -> None:
        if self.max_order is None:
            object.__setattr__(self, "max_order", self.max_degree)

    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        # The header's read-only view does not pickle: it travels as a dict.
        state = {f.name: getattr(self, f.name) for f in fields(self)}
        state["header"] = dict(self.header)
        return (_rebuild_model, (state,))


def _read_only(array: NDArray[np.float64] | None) -> NDArray[np.float64] | None:
    if array is None:
        return None
    array = np.array(array, dtype=np.float64)
    array.flags.writeable = False
    return array


def _rebuild_model(state: dict[str, Any]) -> GravityModel:
    for key in ("C", "S", "sigma_C", "sigma_S"):
        state[key] = _read_only(state[key])
    state["header"] = MappingProxyType(state["header"])
    return GravityModel(**state)


def _fail(path: str, line: int, reason: str) -> ValueError:
    return ValueError(f"{path}:{line}: {reason}")


def _text(token: bytes) -> str:
    return token.decode("utf-8", errors="replace")


def _parse_float(token: bytes) -> float | None:
    if _NUMBER.fullmatch(token) is None:
        return None
    value = float(token.translate(_FORTRAN_EXPONENT))
    return value if np.isfinite(value) else None


def _parse_int(token: bytes) -> int | None:
    if _INTEGER.fullmatch(token) is None:
        return None
    if len(token.lstrip(b"+-").lstrip(b"0")) > _LONGEST_INTEGER:
        return -_BEYOND if token.startswith(b"-") else _BEYOND
    return int(token)


# The written form of a number: its digits after the point and its exponent's digits.
_FORM = re.compile(rb"[+-]?\d*(\.\d*)?(?:[eEdD][+-]?(\d+))?")


def _form(token: bytes) -> tuple[int | None, int | None] | None:
    """(digits after the decimal point, digits of the exponent) as `token` writes them, None for
    a part it has not; None for a token that is no number."""
    match = _FORM.fullmatch(token)
    if match is None:
        return None
    point, exponent = match.groups()
    return (None if point is None else len(point) - 1, None if exponent is None else len(exponent))


def _described(form: tuple[int | None, int | None] | None) -> str:
    if form is None:
        return "no number's form"
    point, exponent = form
    digits = "no decimal point" if point is None else f"{point} digits after the point"
    power = "no exponent" if exponent is None else f"a {exponent}-digit exponent"
    return f"{digits} and {power}"


def _shown(token: bytes, value: int) -> str:
    return _text(token) if abs(value) >= _BEYOND else str(value)


# Reading -----------------------------------------------------------------------------------------


def _read_bytes(name: str, member_suffixes: tuple[str, ...] = (".gfc",)) -> bytes:
    """The file's bytes, decompressed when its first bytes say gzip, bzip2, xz or zip."""
    # Unbuffered: readall() then makes the one bytes object of the file's size.
    with open(name, "rb", buffering=0) as stream:
        magic = stream.read(6)
        stream.seek(0)
        try:
            if magic.startswith(b"PK\x03\x04"):
                return _read_zip_member(name, stream, member_suffixes)
        except (EOFError, zlib.error, lzma.LZMAError, zipfile.BadZipFile) as error:
            raise OSError(f"{name}: cannot be decompressed: {error}") from error
        # A broken stream is an EOFError (cut short), or an OSError without the path (gzip's bad
        # CRC, bzip2's "Invalid data stream"), or the module's own error.
        try:
            if magic.startswith(b"\x1f\x8b"):
                return gzip.GzipFile(fileobj=stream).read()
            if magic.startswith(b"BZh"):
                return bz2.BZ2File(stream).read()
            if magic.startswith(b"\xfd7zXZ\x00"):
                return lzma.LZMAFile(stream).read()
        except (EOFError, OSError, zlib.error, lzma.LZMAError) as error:
            raise OSError(f"{name}: cannot be decompressed: {error}") from error
        return stream.readall()


# The compression methods zipfile reads, and the general-purpose flag of an encrypted member.
_ZIP_METHODS = {
    zipfile.ZIP_STORED: "stored",
    zipfile.ZIP_DEFLATED: "deflate",
    zipfile.ZIP_BZIP2: "bzip2",
    zipfile.ZIP_LZMA: "lzma",
}
_ZIP_ENCRYPTED = 0x1


def _read_zip_member(name: str, stream: BinaryIO, suffixes: tuple[str, ...]) -> bytes:
    with zipfile.ZipFile(stream) as archive:
        members = [i for i in archive.infolist() if not i.is_dir()]
        chosen = [i for i in members if i.filename.lower().endswith(suffixes)]
        if len(chosen) != 1:
            raise _fail(
                name,
                1,
                f"a .zip archive must hold exactly one {' or '.join(suffixes)} file, this one"
                f" holds {len(chosen)} among {len(members)} files",
            )
        member = chosen[0]
        reason = None
        if member.flag_bits & _ZIP_ENCRYPTED:
            reason = f"{member.filename} is encrypted, and no password is taken"
        elif member.compress_type not in _ZIP_METHODS:
            reason = (
                f"{member.filename} uses compression method {member.compress_type}, which is not"
                f" supported (the methods read: {', '.join(_ZIP_METHODS.values())})"
            )
        if reason is None:
            try:
                return archive.read(member)
            except (NotImplementedError, RuntimeError) as error:  # what zipfile raises for these
                reason = f"{member.filename}: {error}"
        raise OSError(f"{name}: cannot be decompressed: {reason}")


def _start(data: bytes) -> int:
    """Offset of the first byte after a UTF-8 byte-order mark, if the data starts with one."""
    return len(BYTE_ORDER_MARK) if data.startswith(BYTE_ORDER_MARK) else 0


@dataclass
class _Header:
    values: dict[str, str]
    lines: dict[str, int]
    text: list[str]
    end_line: int  # line number of end_of_head
    data_offset: int  # first byte after the end_of_head line


def _keyword(word: bytes) -> str:
    """A header line's first word as a keyword: lower case, a trailing colon dropped."""
    key = _text(word).lower()
    return key[:-1] if key.endswith(":") and len(key) > 1 else key


def _read_header(path: str, data: bytes) -> _Header:
    lines: list[bytes] = []
    position, number, size = _start(data), 0, len(data)
    while True:
        end = data.find(b"\n", position)
        last = end < 0
        end = size if last else end
        number += 1
        line = data[position:end]
        words = line.split(maxsplit=1)
        if words and _keyword(words[0]) == "end_of_head":
            break
        lines.append(line)
        position = end + 1
        if last or position >= size:
            raise _fail(path, number, "no end_of_head line: the header never ends")
    split = [line.split(maxsplit=1) for line in lines]
    begin = next((i for i, w in enumerate(split) if w and _keyword(w[0]) == "begin_of_head"), -1)
    header = _Header(values={}, lines={}, text=[], end_line=number, data_offset=min(end + 1, size))
    for i, w in enumerate(split):
        if not w:
            continue
        key = _keyword(w[0])
        if i <= begin or key not in HEADER_KEYWORDS:
            if i != begin:
                header.text.append(_text(lines[i].strip()))
            continue
        if key in header.values:
            raise _fail(
                path, i + 1, f'duplicate header keyword "{key}", first on line {header.lines[key]}'
            )
        header.values[key] = _text(w[1].strip()) if len(w) > 1 else ""
        header.lines[key] = i + 1
    return header


def _required(path: str, header: _Header, key: str) -> tuple[str, int]:
    if key not in header.values:
        raise _fail(path, header.end_line, f"the header has no {key}")
    return header.values[key], header.lines[key]


def _positive_number(path: str, header: _Header, key: str) -> float:
    text, line = _required(path, header, key)
    value = _parse_float(text.encode("utf-8"))
    if value is None or value <= 0.0:
        raise _fail(path, line, f'{key} "{text}" is not a positive finite number')
    return value


def _checked_header(path: str, header: _Header) -> str:
    """Refuses every header value that would change how the numbers are read and that this
    reader does not honour; returns the format (icgem1.0 or icgem2.0)."""

    def check(key: str, good: Callable[[str], bool], reason: str) -> str | None:
        value = header.values.get(key)
        if value is not None and not good(value):
            raise _fail(path, header.lines[key], f'{key} "{value}" {reason}')
        return value

    check(
        "product_type",
        lambda v: v.lower() == "gravity_field",
        "is not supported: only gravity_field models are read",
    )
    check(
        "norm",
        lambda v: _FULLY_NORMALIZED.fullmatch(v) is not None,
        f"is not supported: coefficients must be {FULLY_NORMALIZED}",
    )
    check(
        "errors",
        lambda v: v.lower() in ERRORS_VALUES,
        f"is not one of {', '.join(ERRORS_VALUES)}",
    )
    version = check(
        "format",
        lambda v: v.lower() in FORMATS,
        f"is not supported: the formats read are {' and '.join(FORMATS)}",
    )
    return (version or FORMATS[0]).lower()


def _lines_of_degree(degree: int, order: int | None = None) -> int:
    """Number of (n, m) with 2 <= n <= degree, 0 <= m <= min(n, order)."""
    order = degree if order is None else order
    full = min(degree, order)
    # Degrees 2..full hold n + 1 orders each, the degrees above full hold order + 1.
    lines = max((full + 1) * (full + 2) // 2 - 3, 0)
    return lines + max(degree - max(full, 1), 0) * (order + 1)


# Data lines --------------------------------------------------------------------------------------


@dataclass(frozen=True)
class _Dialect:
    """What differs between the ICGEM and the SHADR coefficient lines."""

    mode: int  # the scanner's mode
    line_name: str  # "gfc line"
    form: str  # "n m C S [sigma_C sigma_S]"
    reader: str  # "load_icgem"
    bounds: str  # how the range is stated: format(D=..., M=...)

    @property
    def first_value(self) -> int:
        return 0 if self.mode == _SHADR else 1

    def split(self, line: bytes) -> list[bytes]:
        if self.mode != _SHADR:
            return line.split()
        return [field.strip() for field in line.split(b",")] if line.strip() else []


_ICGEM = _Dialect(
    _ICGEM_STATIC,
    "gfc line",
    "n m C S [sigma_C sigma_S]",
    "load_icgem",
    "0 <= m <= n <= {D} (the header's max_degree)",
)


def _data_values(
    path: str,
    number: int,
    fields: list[bytes],
    first: tuple[int, int] | None,
    file_degree: int,
    file_order: int,
    degree: int,
    dialect: _Dialect,
) -> tuple[int, int, list[float] | None]:
    """n, m and the values of one data line, checked; the values None above `degree` (not
    converted). `first` is (value count, line) of the file's first data line, None on that
    line itself."""
    skip = dialect.first_value
    if skip:
        key = fields[0]
        if key in TIME_VARIABLE_KEYS:
            raise _fail(
                path,
                number,
                f'time-variable data "{_text(key)}": load_icgem(..., epoch=...) evaluates the'
                " model at an epoch (a datetime or a decimal year, UTC)",
            )
        if key != b"gfc":
            raise _fail(path, number, f'unknown data key "{_text(key)}"')
    count = len(fields) - skip
    if first is None and count not in VALUE_COUNTS:
        raise _fail(
            path, number, f"a {dialect.line_name} holds {dialect.form}, found {count} values"
        )
    if first is not None and count != first[0]:
        raise _fail(
            path,
            number,
            f"a {dialect.line_name} holds {dialect.form}, found {count} values where the first"
            f" data line (line {first[1]}) holds {first[0]}: every line must hold as many",
        )
    n, m = _parse_int(fields[skip]), _parse_int(fields[skip + 1])
    if n is None or m is None:
        raise _fail(
            path,
            number,
            f'degree/order "{_text(fields[skip])} {_text(fields[skip + 1])}" are not integers',
        )
    if not (0 <= m <= n <= file_degree and m <= file_order):
        raise _fail(
            path,
            number,
            f"(n, m) = ({_shown(fields[skip], n)}, {_shown(fields[skip + 1], m)}) is out of"
            f" range: {dialect.bounds.format(D=file_degree, M=file_order)}",
        )
    if n > degree:
        return n, m, None
    values = [_parse_float(token) for token in fields[skip + 2 :]]
    for token, value in zip(fields[skip + 2 :], values, strict=True):
        if value is None:
            raise _fail(path, number, f'"{_text(token)}" is not a finite number')
    return n, m, cast(list[float], values)  # every one checked above


# What a scanner returns: (status, line number, start and end offsets of that line, value count
# of the first data line, its line number, first line of a duplicate, time-variable records).
# Status 0: every line was read, the line number is the file's last; status 1: the line at the
# offsets is refused (a duplicate of an earlier line when that entry is not 0). The records are
# (line, start, end) of each time-variable line (mode _ICGEM_TIME_VARIABLE).
_Scan = tuple[int, int, int, int, int, int, int, list[tuple[int, int, int]]]


@dataclass
class _Arrays:
    """What the scanners fill: C, S, their sigmas and the line number of each (n, m) given."""

    C: NDArray[np.float64]
    S: NDArray[np.float64]
    sigma_C: NDArray[np.float64]
    sigma_S: NDArray[np.float64]
    given: NDArray[np.int64]

    @classmethod
    def zeros(cls, degree: int) -> _Arrays:
        shape = (degree + 1, degree + 1)
        # np.zeros maps its pages lazily: sigma arrays that no line fills cost no memory.
        return cls(
            C=np.zeros(shape),
            S=np.zeros(shape),
            sigma_C=np.zeros(shape),
            sigma_S=np.zeros(shape),
            given=np.zeros(shape, dtype=np.int64),
        )


def _scan_python(
    data: bytes,
    offset: int,
    line: int,
    degree: int,
    file_degree: int,
    file_order: int,
    arrays: _Arrays,
    mode: int,
    dialect: _Dialect,
    path: str,
) -> _Scan:
    """The pure-Python scanner: the data lines from byte `offset` on, line `line` + 1 on."""
    size = len(data)
    first: tuple[int, int] | None = None
    records: list[tuple[int, int, int]] = []
    given = arrays.given
    position, number = offset, line
    while position < size:
        end = data.find(b"\n", position)
        end = size if end < 0 else end
        number += 1
        fields = dialect.split(data[position:end])
        if fields:
            if mode == _ICGEM_TIME_VARIABLE and fields[0] in TIME_VARIABLE_KEYS:
                records.append((number, position, end))
                position = end + 1
                continue
            try:
                n, m, values = _data_values(
                    path, number, fields, first, file_degree, file_order, degree, dialect
                )
            except ValueError:
                return (1, number, position, end, *(first or (0, 0)), 0, records)
            first = first or (len(fields) - dialect.first_value, number)
            if values is not None:
                if given[n, m]:
                    return (1, number, position, end, *first, int(given[n, m]), records)
                given[n, m] = number
                arrays.C[n, m], arrays.S[n, m] = values[0], values[1]
                if len(values) == 4:
                    arrays.sigma_C[n, m], arrays.sigma_S[n, m] = values[2], values[3]
        position = end + 1
    return (0, number, 0, 0, *(first or (0, 0)), 0, records)


def _scan_native(
    data: bytes,
    offset: int,
    line: int,
    degree: int,
    file_degree: int,
    file_order: int,
    arrays: _Arrays,
    mode: int,
    dialect: _Dialect,
    path: str,
) -> _Scan:
    """The native scanner, pelorin_harmonics._gfc.scan, with the Python scanner's result."""
    assert _gfc is not None
    a = arrays
    scan = _gfc.scan(
        data, offset, line, degree, file_degree, file_order, a.C, a.S, a.sigma_C, a.sigma_S,
        a.given, mode,
    )  # fmt: skip
    return (*scan[:7], [tuple(r) for r in scan[7].tolist()])


def _refusal(
    path: str,
    data: bytes,
    scan: _Scan,
    file_degree: int,
    file_order: int,
    degree: int,
    dialect: _Dialect,
) -> ValueError:
    """The ValueError of a scanner's refused line, its text formed here for both scanners."""
    _, number, start, end, count, count_line, earlier, _ = scan
    fields = dialect.split(data[start:end])
    first = (count, count_line) if count_line and count_line != number else None
    try:
        n, m, _ = _data_values(
            path, number, fields, first, file_degree, file_order, degree, dialect
        )
    except ValueError as error:
        return error
    if earlier:
        return _fail(
            path, number, f"duplicate coefficient (n, m) = ({n}, {m}), first on line {earlier}"
        )
    raise AssertionError(f"{path}:{number}: refused by the scanner, accepted by the line check")


def _scan(
    name: str,
    data: bytes,
    offset: int,
    line: int,
    degree: int,
    file_degree: int,
    file_order: int,
    dialect: _Dialect,
    mode: int,
    native: bool,
) -> tuple[_Arrays, _Scan]:
    """The data lines scanned into arrays of the degree read; refuses the first bad line."""
    arrays = _Arrays.zeros(degree)
    scanner = _scan_native if native else _scan_python
    scan = scanner(data, offset, line, degree, file_degree, file_order, arrays, mode, dialect, name)
    if scan[0]:
        raise _refusal(name, data, scan, file_degree, file_order, degree, dialect)
    cut = _cut_last_value(name, data, offset, scan[1], dialect)
    if cut is not None:
        raise cut
    return arrays, scan


# Bytes after which a file does not end inside a word: ASCII white space (and in a SHADR
# record a comma).
_WORD_ENDS = frozenset(b" \t\r\v\f")


def _cut_last_value(
    name: str, data: bytes, offset: int, last_line: int, dialect: _Dialect
) -> ValueError | None:
    """The refusal of a file that ends inside its last value, None for any other file.

    Only the last word of the last line can be cut without changing the line's count of values
    (any other cut drops a word, which the scanners refuse). A line end, or white space after
    the word, shows that the word is complete. Without either, the word must be written as the
    same word of the nearest earlier data line of the same key and count: digits after the
    point and exponent digits alike (a cut drops digits, or the exponent, or the point)."""
    size = len(data)
    if size <= offset or data[-1] == 0x0A or data[-1] in _WORD_ENDS:
        return None
    if dialect.mode == _SHADR and data[-1] == 0x2C:
        return None
    start = max(data.rfind(b"\n", offset) + 1, offset)
    fields = dialect.split(data[start:])
    if not fields:
        return None
    end = start - 1  # the line end before the last line
    while end > offset:
        begin = max(data.rfind(b"\n", offset, end) + 1, offset)
        earlier = dialect.split(data[begin:end])
        same_key = dialect.mode == _SHADR or earlier[:1] == fields[:1]
        if earlier and same_key and len(earlier) == len(fields):
            written, form = _form(fields[-1]), _form(earlier[-1])
            if written == form:
                return None
            number = last_line - data.count(b"\n", begin, start)
            return _fail(
                name,
                last_line,
                f"the file ends in a cut number: the last line has no line end, and its last value"
                f' "{_text(fields[-1])}" has {_described(written)} where line {number} writes'
                f' "{_text(earlier[-1])}" with {_described(form)} (a complete last line ends with'
                " a line end)",
            )
        end = begin - 1
    return None


def _highest_order(given: NDArray[np.int64], degree: int) -> int:
    """The highest order of any (n, m) given with n >= 2; the degree when there is none."""
    present = np.flatnonzero(given[2:].any(axis=0)) if degree >= 2 else np.empty(0)
    return int(present[-1]) if present.size else degree


def _first_missing(given: NDArray[np.int64], order: int) -> tuple[int, list[int]]:
    """Count of (n, m), 2 <= n, m <= min(n, order), without a line, and the first of them (by n,
    then m)."""
    size = given.shape[0]
    n, m = np.indices((size, size), sparse=True)
    absent = (given == 0) & (m <= n) & (m <= order) & (n >= 2)
    count = int(np.count_nonzero(absent))
    return count, (np.argwhere(absent)[0].tolist() if count else [])


def _model(
    name: str,
    arrays: _Arrays,
    degree: int,
    order: int,
    sigmas: bool,
    last_line: int,
    allow_missing: bool,
    dialect: _Dialect,
    **metadata: Any,
) -> GravityModel:
    """The model of the scanned arrays, every (n, m) of degrees 2 up to `degree` and orders up to
    `order` checked to be given (unless `allow_missing`)."""
    missing, first = _first_missing(arrays.given, order)
    if missing and not allow_missing:
        n, m = first
        raise _fail(
            name,
            last_line,
            f"(n, m) = ({n}, {m}) has no {dialect.line_name} ({missing} of degrees 2 to {degree},"
            f" orders 0 to {order}, have none); {dialect.reader}(..., allow_missing=True) reads"
            " missing coefficients as zero",
        )
    arrays.given = np.empty((0, 0), dtype=np.int64)  # freed before the model is made
    kept = [arrays.C, arrays.S] + ([arrays.sigma_C, arrays.sigma_S] if sigmas else [])
    for array in kept:
        array.flags.writeable = False
    return GravityModel(
        C=arrays.C,
        S=arrays.S,
        max_degree=degree,
        max_order=order,
        path=name,
        missing=missing,
        sigma_C=arrays.sigma_C if sigmas else None,
        sigma_S=arrays.sigma_S if sigmas else None,
        **metadata,
    )


# Time-variable lines -----------------------------------------------------------------------------


def _epoch(value: Any) -> datetime:
    """`value` (a datetime, naive meaning UTC, or a decimal year) as a naive UTC datetime."""
    if isinstance(value, datetime):
        moment: datetime = value
        if moment.tzinfo is not None:
            moment = moment.astimezone(UTC).replace(tzinfo=None)
        return moment
    if isinstance(value, numbers.Real) and not isinstance(value, bool):
        year = float(value)
        if not (math.isfinite(year) and 1.0 <= year < 9999.0):
            raise ValueError(f"epoch {value!r} is not a decimal year from 1 to 9999")
        whole = math.floor(year)
        start = datetime(whole, 1, 1)
        return start + (datetime(whole + 1, 1, 1) - start) * (year - whole)
    raise TypeError(f"epoch must be a datetime or a decimal year, got {type(value).__name__}")


def _years(epoch: datetime, reference: datetime) -> float:
    """epoch - reference in Julian years."""
    return (epoch - reference) / timedelta(days=YEAR_DAYS)


@dataclass
class _Term:
    """One time-variable line of degree n <= the degree read."""

    key: str  # gfct, trnd (for dot too), acos, asin
    written: str  # the key as written
    line: int
    n: int
    m: int
    values: list[float]  # C, S and, when given, sigma_C, sigma_S
    t0: datetime | None = None
    t1: datetime | None = None  # ICGEM 2.0: validity [t0, t1)
    period: float | None = None  # years

    def holds(self, epoch: datetime) -> bool:
        return self.t0 is None or self.t1 is None or self.t0 <= epoch < self.t1

    def distance(self, epoch: datetime) -> float:
        """Years from `epoch` to the nearer end of the validity interval (ICGEM 2.0)."""
        assert self.t0 is not None and self.t1 is not None
        return min(abs(_years(epoch, self.t0)), abs(_years(epoch, self.t1)))


def _extras(key: str, version: str) -> list[str]:
    """The values after n m C S [sigma_C sigma_S] on a line of `key`."""
    if version == "icgem1.0":
        return {"gfct": ["t0"], "trnd": [], "acos": ["period"], "asin": ["period"]}[key]
    return {
        "gfct": ["t0", "t1"],
        "trnd": ["t0", "t1"],
        "acos": ["t0", "t1", "period"],
        "asin": ["t0", "t1", "period"],
    }[key]


def _time(path: str, number: int, token: bytes) -> datetime:
    match = _TIME.fullmatch(token)
    try:
        if match is None:
            raise ValueError
        year, month, day, hour, minute = (int(g) if g else 0 for g in match.groups())
        return datetime(year, month, day, hour, minute)
    except ValueError:
        raise _fail(
            path, number, f'"{_text(token)}" is not a time yyyymmdd or yyyymmdd.hhmm'
        ) from None


def _time_variable_line(
    path: str,
    data: bytes,
    record: tuple[int, int, int],
    version: str,
    base: tuple[int, int],
    file_degree: int,
    degree: int,
) -> _Term | None:
    """One time-variable line, checked; None above the degree read. `base` is (value count
    before the extras, line) of the first data line."""
    number, start, end = record
    fields = data[start:end].split()
    written = _text(fields[0])
    key = "trnd" if written == "dot" else written
    extras = _extras(key, version)
    count = len(fields) - 1
    expected = base[0] + len(extras)
    if count != expected:
        other = "icgem2.0" if version == "icgem1.0" else "icgem1.0"
        hint = ""
        if count - len(_extras(key, other)) == base[0]:
            hint = (
                f" (a line of {other}: the header's format must say {other})"
                if other == "icgem2.0"
                else " (a line of icgem1.0, but the header's format says icgem2.0)"
            )
        form = " ".join(["n m C S"] + (["sigma_C sigma_S"] if base[0] == 6 else []) + extras)
        raise _fail(
            path,
            number,
            f"a {written} line of {version} holds {form}, {expected} values (the first data line,"
            f" line {base[1]}, holds {base[0]} of n m C S [sigma_C sigma_S]), found {count}{hint}",
        )
    n, m = _parse_int(fields[1]), _parse_int(fields[2])
    if n is None or m is None:
        raise _fail(
            path, number, f'degree/order "{_text(fields[1])} {_text(fields[2])}" are not integers'
        )
    if not 0 <= m <= n <= file_degree:
        raise _fail(
            path,
            number,
            f"(n, m) = ({_shown(fields[1], n)}, {_shown(fields[2], m)}) is out of range: "
            f"0 <= m <= n <= {file_degree} (the header's max_degree)",
        )
    if n > degree:
        return None
    values = []
    for token in fields[3 : 3 + base[0] - 2]:
        value = _parse_float(token)
        if value is None:
            raise _fail(path, number, f'"{_text(token)}" is not a finite number')
        values.append(value)
    term = _Term(key, written, number, n, m, values)
    rest = fields[1 + base[0] :]
    if "t1" in extras:
        term.t0, term.t1 = _time(path, number, rest[0]), _time(path, number, rest[1])
        if term.t1 <= term.t0:
            raise _fail(
                path,
                number,
                f"the validity interval [{_text(rest[0])}, {_text(rest[1])}) is empty",
            )
    elif "t0" in extras:
        term.t0 = _time(path, number, rest[0])
    if "period" in extras:
        period = _parse_float(rest[-1])
        if period is None or period <= 0.0:
            raise _fail(
                path, number, f'period "{_text(rest[-1])}" is not a positive finite number of years'
            )
        term.period = period
    return term


def _evaluate_time_variable(
    path: str,
    data: bytes,
    records: list[tuple[int, int, int]],
    version: str,
    epoch: datetime,
    base: tuple[int, int],
    file_degree: int,
    degree: int,
    arrays: _Arrays,
) -> None:
    """Adds the time-variable lines, evaluated at `epoch`, into `arrays`:

        C(t) = C_gfct + C_trnd dt + sum over periods P of (C_acos cos(2 pi dt / P)
               + C_asin sin(2 pi dt / P)),    dt = t - t0 in Julian years,

    S alike, t0 the gfct line's reference time (ICGEM 1.0) or the start of each line's own
    validity interval [t0, t1) (ICGEM 2.0), where only the lines whose interval holds the epoch
    apply. The sigmas are the gfct line's."""
    terms: dict[tuple[int, int], list[_Term]] = {}
    for record in records:
        term = _time_variable_line(path, data, record, version, base, file_degree, degree)
        if term is not None:
            terms.setdefault((term.n, term.m), []).append(term)
    shown = epoch.isoformat(sep=" ")
    for (n, m), group in terms.items():
        if arrays.given[n, m] and any(t.key == "gfct" for t in group):
            line = next(t.line for t in group if t.key == "gfct")
            raise _fail(
                path,
                line,
                f"(n, m) = ({n}, {m}) has a gfc line (line {arrays.given[n, m]}) and a gfct line:"
                " a coefficient is either static or time-variable",
            )
        bases = [t for t in group if t.key == "gfct"]
        applied = [t for t in group if t.holds(epoch)]
        if bases and not any(t.holds(epoch) for t in bases):
            nearest = min(bases, key=lambda t: t.distance(epoch))
            raise _fail(
                path,
                nearest.line,
                f"epoch {shown} is outside the validity interval [{nearest.t0}, {nearest.t1}) of"
                f" this gfct line of (n, m) = ({n}, {m}), and no gfct line of it holds the epoch",
            )
        seen: dict[tuple[str, float | None], _Term] = {}
        for term in applied:
            kind = (term.key, term.period)
            if kind in seen:
                if term.key in ("gfct", "trnd"):
                    what = "gfct line" if term.key == "gfct" else "trend (trnd or dot)"
                else:
                    what = f"{term.key} line of period {term.period:g} years"
                raise _fail(
                    path,
                    term.line,
                    f"duplicate {what} of (n, m) = ({n}, {m}) at the epoch, first on line"
                    f" {seen[kind].line}",
                )
            seen[kind] = term
        gfct = seen.get(("gfct", None))
        if version == "icgem1.0":
            if gfct is None:
                term = applied[0]
                raise _fail(
                    path,
                    term.line,
                    f"a {term.written} line needs the gfct line of (n, m) = ({n}, {m}), whose t0"
                    " is its reference time: there is none",
                )
            for term in applied:
                term.t0 = gfct.t0
        C, S = float(arrays.C[n, m]), float(arrays.S[n, m])
        if gfct is not None:
            C, S = gfct.values[0], gfct.values[1]
            if len(gfct.values) == 4:
                arrays.sigma_C[n, m], arrays.sigma_S[n, m] = gfct.values[2], gfct.values[3]
            arrays.given[n, m] = gfct.line
        for term in applied:
            if term.key == "gfct":
                continue
            assert term.t0 is not None  # every line has one (ICGEM 1.0: its gfct line's)
            dt = _years(epoch, term.t0)
            if term.key == "trnd":
                factor = dt
            else:
                assert term.period is not None
                angle = 2.0 * math.pi * dt / term.period
                factor = math.cos(angle) if term.key == "acos" else math.sin(angle)
            C = C + term.values[0] * factor
            S = S + term.values[1] * factor
        arrays.C[n, m], arrays.S[n, m] = C, S


# The reader --------------------------------------------------------------------------------------


def load_icgem(
    path: str | os.PathLike[str],
    max_degree: int | None = None,
    *,
    allow_missing: bool = False,
    epoch: datetime | float | None = None,
) -> GravityModel:
    """Read an ICGEM ``.gfc`` model, optionally truncated to ``max_degree``.

    ``max_degree`` must lie between 0 and the file's own ``max_degree``; the lines above it are
    checked for their key, count and (n, m) and not converted. The model's ``max_order`` is the
    highest order of the lines read (EGM2008 as published: 2159 below its degree 2190). Every
    (n, m) with 2 <= n <= the degree read and m <= min(n, max_order) must have a line unless
    ``allow_missing=True`` (missing ones are then zero and counted in ``GravityModel.missing``).

    ``epoch`` (a ``datetime``, naive meaning UTC, or a decimal year such as 2010.5, UTC) is the
    time at which a time-variable model (ICGEM 1.0 ``gfct`` with ``trnd``/``dot``, ``acos`` and
    ``asin``; ICGEM 2.0 the same with validity intervals) is evaluated to a static one; such a
    file is refused without it, and a static file ignores it.

    Raises ``ValueError`` ``"<path>:<line>: <reason>"`` for anything the file states that cannot
    be honoured (see the module documentation), and ``OSError`` when the file cannot be read or
    decompressed.
    """
    return _load(path, max_degree, allow_missing, native=NATIVE_SCANNER, epoch=epoch)


def _load(
    path: str | os.PathLike[str],
    max_degree: int | None,
    allow_missing: bool,
    *,
    native: bool,
    epoch: datetime | float | None = None,
) -> GravityModel:
    name = os.fspath(path)
    when = None if epoch is None else _epoch(epoch)
    data = _read_bytes(name)
    header = _read_header(name, data)

    version = _checked_header(name, header)
    gm = _positive_number(name, header, "earth_gravity_constant")
    radius = _positive_number(name, header, "radius")
    degree_text, degree_line = _required(name, header, "max_degree")
    file_degree = _parse_int(degree_text.encode("utf-8"))
    if file_degree is None or file_degree < 0:
        raise _fail(name, degree_line, f'max_degree "{degree_text}" is not a non-negative integer')

    shown_degree = _shown(degree_text.encode("utf-8"), file_degree)
    degree = file_degree if max_degree is None else operator.index(max_degree)
    if not 0 <= degree <= file_degree:
        raise _fail(
            name,
            degree_line,
            f"max_degree={degree} requested, but the model's degrees run from 0 to {shown_degree}",
        )
    # Whatever its order, a model of the degree read has a line of order 0 at every degree from
    # 2 up: refuse a header degree that the file cannot hold before reserving memory for it.
    data_bytes = len(data) - header.data_offset
    needed = _lines_of_degree(degree, 0)
    if needed * SHORTEST_DATA_LINE - 1 > data_bytes:
        raise _fail(
            name,
            degree_line,
            f"max_degree {shown_degree}: degrees 2 to {degree} take at least {needed} gfc lines"
            f" (one of order 0 each), at least {needed * SHORTEST_DATA_LINE - 1} bytes, but the"
            f" data after end_of_head has {data_bytes} bytes",
        )

    mode = _ICGEM_STATIC if when is None else _ICGEM_TIME_VARIABLE
    arrays, scan = _scan(
        name,
        data,
        header.data_offset,
        header.end_line,
        degree,
        file_degree,
        file_degree,
        _ICGEM,
        mode,
        native,
    )
    count, count_line, records = scan[4], scan[5], scan[7]
    if records:
        assert when is not None
        if not count_line:  # no gfc line: the first time-variable line sets the count
            number, start, end = records[0]
            fields = data[start:end].split()
            written = _text(fields[0])
            extras = _extras("trnd" if written == "dot" else written, version)
            count, count_line = len(fields) - 1 - len(extras), number
            if count not in VALUE_COUNTS:
                form = " ".join(["n m C S [sigma_C sigma_S]"] + extras)
                raise _fail(
                    name,
                    number,
                    f"a {written} line of {version} holds {form}, found {len(fields) - 1} values",
                )
        _evaluate_time_variable(
            name, data, records, version, when, (count, count_line), file_degree, degree, arrays
        )
    return _model(
        name,
        arrays,
        degree,
        _highest_order(arrays.given, degree),
        count == 6,
        scan[1],
        allow_missing,
        _ICGEM,
        gm=gm,
        radius=radius,
        norm=FULLY_NORMALIZED,
        tide_system=header.values.get("tide_system"),
        modelname=header.values.get("modelname"),
        header=MappingProxyType(dict(header.values)),
        header_text=tuple(header.text),
        epoch=when if records else None,
    )
