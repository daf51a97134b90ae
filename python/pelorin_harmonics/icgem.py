"""Reader of static gravity field models in the ICGEM ``.gfc`` format.

A ``.gfc`` file has a header of ``keyword value`` lines that ends with an ``end_of_head`` line,
followed by one data line per coefficient::

    gfc  n  m  C(n, m)  S(n, m)  [sigma_C  sigma_S]

:func:`load_icgem` reads such a file into a :class:`GravityModel`: square coefficient matrices
with entry (n, m) at row n and column m, ready for ``acceleration_function``, together with the
model's gravitational parameter ``gm`` (m^3/s^2) and reference radius ``radius`` (m).

Reading rules:

- Plain files and files compressed with gzip, bzip2 or xz (``.gfc.gz``, ``.gfc.bz2``,
  ``.gfc.xz``), and ``.zip`` archives holding exactly one ``.gfc`` file, recognised by their
  first bytes.
- Lines end at ``\\n`` only, and words are separated by ASCII white space: a form feed or a
  Unicode line separator inside a line neither ends the line nor shifts the line numbers.
- Numbers may use Fortran exponents (``1.0d0``, ``-0.48D-03``) as well as ``e``/``E``.
- Every data line holds the same number of values, n and m included: 4 (``n m C S``) or 6 (with
  the two sigmas), whatever the ``errors`` keyword says. A line cut short is refused.
- Data lines may come in any order. Every (n, m) with 2 <= n <= the degree read must have a line;
  the first one missing is named in a ``ValueError`` unless ``allow_missing=True``, which reads
  missing coefficients as zero and counts them in ``GravityModel.missing``. Rows 0 and 1 are
  stored as the file gives them (the field never reads them: it has no central term).
- An absent ``norm`` keyword means ``fully_normalized``, the default of the ICGEM format. Any
  other ``norm`` is refused: the field expects fully normalized coefficients.
- Header lines whose first word is not an ICGEM keyword (free text, a citation, JGM3's
  ``J2-DOT -26e10-12``, a ``url``) are kept verbatim in ``GravityModel.header_text`` and never
  applied. Lines before a ``begin_of_head`` line, when there is one, are such text too.
- Time-variable data (``gfct``, ``trnd``, ``dot``, ``acos``, ``asin``) is refused rather than
  silently dropped, since the static part alone is not the model the file describes.
- Memory is reserved for the degree read only (``max_degree``, or the header's), and only once
  the file is known to be large enough to hold every line of that degree.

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
import operator
import os
import re
import zipfile
import zlib
from collections.abc import Mapping
from dataclasses import dataclass
from types import MappingProxyType
from typing import Any

import numpy as np
from numpy.typing import NDArray

try:
    from . import _gfc
except ImportError:  # built without the extension: the pure-Python scanner reads the data
    _gfc = None

__all__ = ["GravityModel", "load_icgem"]

#: Header keywords of the ICGEM format; any other first word makes a header line plain text.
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
#: Data keys of time-variable models, which this reader does not apply.
TIME_VARIABLE_KEYS = frozenset({b"gfct", b"trnd", b"dot", b"acos", b"asin"})
FULLY_NORMALIZED = "fully_normalized"
#: Values a data line may hold, n and m included: without and with sigmas.
VALUE_COUNTS = (4, 6)
#: The shortest data line, "gfc 2 0 0 0" and its newline, in bytes.
SHORTEST_DATA_LINE = 12

# A decimal number with an optional e/E/d/D exponent; no inf, nan, underscores or hex.
_NUMBER = re.compile(rb"[+-]?(?:\d+\.?\d*|\.\d+)(?:[eEdD][+-]?\d+)?")
_INTEGER = re.compile(rb"[+-]?\d+")
_HEADER_INTEGER = re.compile(r"[+-]?\d+")
_FORTRAN_EXPONENT = bytes.maketrans(b"dD", b"eE")
# Integers of more significant digits than this read as +-10**18, beyond every degree (int() of
# thousands of digits is refused by the interpreter itself).
_LONGEST_INTEGER = 17


@dataclass(frozen=True, eq=False)
class GravityModel:
    """A static gravity model as read from a ``.gfc`` file.

    ``C`` and ``S`` are read-only float64 arrays of shape (max_degree + 1, max_degree + 1) with
    the fully normalized coefficient of degree n and order m at [n, m]; entries above the
    diagonal and entries the file does not give are zero. Field positions are in units of
    ``radius``; multiply the field's outputs by powers of gm/radius to get SI values
    (see :mod:`pelorin_harmonics.units`, or :class:`pelorin_harmonics.Gravity`).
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
    #: Every ICGEM keyword of the header with its value as written.
    header: Mapping[str, str]
    #: Header lines that are not ICGEM keywords, verbatim; never applied.
    header_text: tuple[str, ...]
    #: The file the model was read from.
    path: str
    #: Coefficients (n, m), 2 <= n <= max_degree, that had no line and were read as zero
    #: (only with ``allow_missing=True``; a strict read refuses them).
    missing: int = 0

    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        # The header's read-only view does not pickle: it travels as a dict.
        return (
            _rebuild_model,
            (
                self.C,
                self.S,
                self.gm,
                self.radius,
                self.max_degree,
                self.norm,
                self.tide_system,
                self.modelname,
                dict(self.header),
                self.header_text,
                self.path,
                self.missing,
            ),
        )


def _rebuild_model(C, S, gm, radius, max_degree, norm, tide_system, modelname, header, text,
                   path, missing) -> GravityModel:  # fmt: skip
    C, S = np.array(C, dtype=np.float64), np.array(S, dtype=np.float64)
    C.flags.writeable = False
    S.flags.writeable = False
    return GravityModel(C, S, gm, radius, max_degree, norm, tide_system, modelname,
                        MappingProxyType(header), text, path, missing)  # fmt: skip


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
        return 10 ** (_LONGEST_INTEGER + 1) * (-1 if token.startswith(b"-") else 1)
    return int(token)


# Reading -----------------------------------------------------------------------------------------


def _read_bytes(name: str) -> bytes:
    """The file's bytes, decompressed when its first bytes say gzip, bzip2, xz or zip."""
    # Unbuffered: readall() then makes the one bytes object of the file's size.
    with open(name, "rb", buffering=0) as stream:
        magic = stream.read(6)
        stream.seek(0)
        try:
            if magic.startswith(b"\x1f\x8b"):
                return gzip.GzipFile(fileobj=stream).read()
            if magic.startswith(b"BZh"):
                return bz2.BZ2File(stream).read()
            if magic.startswith(b"\xfd7zXZ\x00"):
                return lzma.LZMAFile(stream).read()
            if magic.startswith(b"PK\x03\x04"):
                return _read_zip_member(name, stream)
            return stream.readall()
        except (EOFError, zlib.error, lzma.LZMAError, zipfile.BadZipFile) as error:
            raise OSError(f"{name}: cannot be decompressed: {error}") from error


def _read_zip_member(name: str, stream) -> bytes:
    with zipfile.ZipFile(stream) as archive:
        members = [i for i in archive.infolist() if not i.is_dir()]
        gfc = [i for i in members if i.filename.lower().endswith(".gfc")]
        if len(gfc) != 1:
            raise _fail(
                name,
                1,
                f"a .zip archive must hold exactly one .gfc file, this one holds {len(gfc)}"
                f" among {len(members)} files",
            )
        return archive.read(gfc[0])


@dataclass
class _Header:
    values: dict[str, str]
    lines: dict[str, int]
    text: list[str]
    end_line: int  # line number of end_of_head
    data_offset: int  # first byte after the end_of_head line


def _read_header(path: str, data: bytes) -> _Header:
    lines: list[bytes] = []
    position, number, size = 0, 0, len(data)
    while True:
        end = data.find(b"\n", position)
        last = end < 0
        end = size if last else end
        number += 1
        line = data[position:end]
        words = line.split(maxsplit=1)
        if words and words[0] == b"end_of_head":
            break
        lines.append(line)
        position = end + 1
        if last or position >= size:
            raise _fail(path, number, "no end_of_head line: the header never ends")
    words = [line.split(maxsplit=1) for line in lines]
    begin = next((i for i, w in enumerate(words) if w and w[0] == b"begin_of_head"), -1)
    header = _Header(values={}, lines={}, text=[], end_line=number, data_offset=min(end + 1, size))
    for i, w in enumerate(words):
        if not w:
            continue
        key = _text(w[0])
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


def _lines_of_degree(degree: int) -> int:
    """Number of (n, m) with 2 <= n <= degree, 0 <= m <= n."""
    return max((degree + 1) * (degree + 2) // 2 - 3, 0)


# Data lines --------------------------------------------------------------------------------------


def _data_values(
    path: str, number: int, fields: list[bytes], first: tuple[int, int] | None, file_degree: int
) -> tuple[int, int, list[float]]:
    """n, m and the values of one data line, checked; `first` is (value count, line) of the
    file's first data line, None on that line itself."""
    key = fields[0]
    if key in TIME_VARIABLE_KEYS:
        raise _fail(
            path,
            number,
            f'time-variable data "{_text(key)}" is not supported: only static gfc lines are read',
        )
    if key != b"gfc":
        raise _fail(path, number, f'unknown data key "{_text(key)}"')
    count = len(fields) - 1
    if first is None and count not in VALUE_COUNTS:
        raise _fail(
            path, number, f"a gfc line holds n m C S [sigma_C sigma_S], found {count} values"
        )
    if first is not None and count != first[0]:
        raise _fail(
            path,
            number,
            f"a gfc line holds n m C S [sigma_C sigma_S], found {count} values where the first"
            f" data line (line {first[1]}) holds {first[0]}: every line must hold as many",
        )
    n, m = _parse_int(fields[1]), _parse_int(fields[2])
    if n is None or m is None:
        raise _fail(
            path,
            number,
            f'degree/order "{_text(fields[1])} {_text(fields[2])}" are not integers',
        )
    values = [_parse_float(token) for token in fields[3:]]
    for token, value in zip(fields[3:], values, strict=True):
        if value is None:
            raise _fail(path, number, f'"{_text(token)}" is not a finite number')
    if not 0 <= m <= n <= file_degree:
        raise _fail(
            path,
            number,
            f"(n, m) = ({_shown(fields[1], n)}, {_shown(fields[2], m)}) is out of range: "
            f"0 <= m <= n <= {file_degree} (the header's max_degree)",
        )
    return n, m, values  # type: ignore[return-value]


def _shown(token: bytes, value: int) -> str:
    return _text(token) if abs(value) >= 10 ** (_LONGEST_INTEGER + 1) else str(value)


# What a scanner returns: (status, line number, start and end offsets of that line, value count
# of the first data line, its line number, first line of a duplicate). Status 0: every line was
# read, the line number is the file's last; status 1: the line at the offsets is refused (a
# duplicate of an earlier line when the last entry is not 0).
_Scan = tuple[int, int, int, int, int, int, int]


def _scan_python(
    data: bytes,
    offset: int,
    line: int,
    degree: int,
    file_degree: int,
    C: NDArray[np.float64],
    S: NDArray[np.float64],
    given: NDArray[np.int64],
    path: str,
) -> _Scan:
    """The pure-Python scanner: the data lines from byte `offset` on, line `line` + 1 on."""
    size = len(data)
    first: tuple[int, int] | None = None
    above: dict[tuple[int, int], int] = {}
    position, number = offset, line
    while position < size:
        end = data.find(b"\n", position)
        end = size if end < 0 else end
        number += 1
        fields = data[position:end].split()
        if fields:
            try:
                n, m, values = _data_values(path, number, fields, first, file_degree)
            except ValueError:
                return (1, number, position, end, *(first or (0, 0)), 0)
            first = first or (len(fields) - 1, number)
            earlier = int(given[n, m]) if n <= degree else above.get((n, m), 0)
            if earlier:
                return (1, number, position, end, *first, earlier)
            if n <= degree:
                given[n, m] = number
                C[n, m], S[n, m] = values[0], values[1]
            else:
                above[(n, m)] = number
        position = end + 1
    return (0, number, 0, 0, *(first or (0, 0)), 0)


def _scan_native(data, offset, line, degree, file_degree, C, S, given, path) -> _Scan:
    return tuple(_gfc.scan(data, offset, line, degree, file_degree, C, S, given))  # type: ignore[union-attr]


def _refusal(path: str, data: bytes, scan: _Scan, file_degree: int) -> ValueError:
    """The ValueError of a scanner's refused line, its text formed here for both scanners."""
    _, number, start, end, count, count_line, earlier = scan
    fields = data[start:end].split()
    first = (count, count_line) if count_line and count_line != number else None
    try:
        n, m, _ = _data_values(path, number, fields, first, file_degree)
    except ValueError as error:
        return error
    if earlier:
        return _fail(
            path, number, f"duplicate coefficient (n, m) = ({n}, {m}), first on line {earlier}"
        )
    raise AssertionError(f"{path}:{number}: refused by the scanner, accepted by the line check")


def _first_missing(given: NDArray[np.int64]) -> tuple[int, list[int]]:
    """Count of (n, m), 2 <= n, m <= n, without a line, and the first of them (by n, then m)."""
    size = given.shape[0]
    n, m = np.indices((size, size), sparse=True)
    absent = (given == 0) & (m <= n) & (n >= 2)
    count = int(np.count_nonzero(absent))
    return count, (np.argwhere(absent)[0].tolist() if count else [])


def load_icgem(
    path: str | os.PathLike[str], max_degree: int | None = None, *, allow_missing: bool = False
) -> GravityModel:
    """Read a static ICGEM ``.gfc`` model, optionally truncated to ``max_degree``.

    ``max_degree`` must lie between 0 and the file's own ``max_degree``; coefficients above it
    are checked like the others but not kept. Every (n, m) with 2 <= n <= the degree read must
    have a line unless ``allow_missing=True`` (missing ones are then zero and counted in
    ``GravityModel.missing``). Raises ``ValueError`` ``"<path>:<line>: <reason>"`` for anything
    the file states that cannot be honoured (see the module documentation), and ``OSError`` when
    the file cannot be read or decompressed.
    """
    return _load(path, max_degree, allow_missing, native=_gfc is not None)


def _load(
    path: str | os.PathLike[str], max_degree: int | None, allow_missing: bool, *, native: bool
) -> GravityModel:
    name = os.fspath(path)
    data = _read_bytes(name)
    header = _read_header(name, data)

    norm = header.values.get("norm", FULLY_NORMALIZED)
    if norm != FULLY_NORMALIZED:
        raise _fail(
            name,
            header.lines["norm"],
            f'norm "{norm}" is not supported: coefficients must be {FULLY_NORMALIZED}',
        )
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
    # A complete set of lines of the degree read needs at least this many bytes: refuse a header
    # degree that the file cannot hold before reserving memory for it.
    data_bytes = len(data) - header.data_offset
    needed = _lines_of_degree(degree)
    if needed * SHORTEST_DATA_LINE - 1 > data_bytes:
        raise _fail(
            name,
            degree_line,
            f"max_degree {shown_degree}: degrees 2 to {degree} take {needed} gfc lines, at least"
            f" {needed * SHORTEST_DATA_LINE - 1} bytes, but the data after end_of_head has"
            f" {data_bytes} bytes",
        )

    size = degree + 1
    C = np.zeros((size, size))
    S = np.zeros((size, size))
    # Line number of each (n, m) read, 0 while not given.
    given = np.zeros((size, size), dtype=np.int64)
    scanner = _scan_native if native else _scan_python
    scan = scanner(
        data, header.data_offset, header.end_line, degree, file_degree, C, S, given, name
    )
    if scan[0]:
        raise _refusal(name, data, scan, file_degree)
    last_line = scan[1]
    missing, first = _first_missing(given)
    if missing and not allow_missing:
        n, m = first
        raise _fail(
            name,
            last_line,
            f"(n, m) = ({n}, {m}) has no gfc line ({missing} of degrees 2 to {degree} have none);"
            " load_icgem(..., allow_missing=True) reads missing coefficients as zero",
        )
    del given

    C.flags.writeable = False
    S.flags.writeable = False
    return GravityModel(
        C=C,
        S=S,
        gm=gm,
        radius=radius,
        max_degree=degree,
        norm=norm,
        tide_system=header.values.get("tide_system"),
        modelname=header.values.get("modelname"),
        header=MappingProxyType(dict(header.values)),
        header_text=tuple(header.text),
        path=name,
        missing=missing,
    )
