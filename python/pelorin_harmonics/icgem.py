"""Reader of static gravity field models in the ICGEM ``.gfc`` format.

A ``.gfc`` file has a header of ``keyword value`` lines that ends with an ``end_of_head`` line,
followed by one data line per coefficient::

    gfc  n  m  C(n, m)  S(n, m)  [sigma_C  sigma_S]

:func:`load_icgem` reads such a file into a :class:`GravityModel`: square coefficient matrices
with entry (n, m) at row n and column m, ready for ``acceleration_function``, together with the
model's gravitational parameter ``gm`` (m^3/s^2) and reference radius ``radius`` (m).

Reading rules:

- Numbers may use Fortran exponents (``1.0d0``, ``-0.48D-03``) as well as ``e``/``E``.
- Data lines may come in any order; a coefficient without a line is zero. Rows 0 and 1 are
  stored as the file gives them (the field never reads them: it has no central term).
- An absent ``norm`` keyword means ``fully_normalized``, the default of the ICGEM format. Any
  other ``norm`` is refused: the field expects fully normalized coefficients.
- Header lines whose first word is not an ICGEM keyword (free text, a citation, JGM3's
  ``J2-DOT -26e10-12``, a ``url``) are kept verbatim in ``GravityModel.header_text`` and never
  applied. Lines before a ``begin_of_head`` line, when there is one, are such text too.
- Time-variable data (``gfct``, ``trnd``, ``dot``, ``acos``, ``asin``) is refused rather than
  silently dropped, since the static part alone is not the model the file describes.

Every refusal is a ``ValueError`` whose message starts with ``"<path>:<line>: "``, the line
being the one at fault (for something missing from the header: its ``end_of_head`` line; for a
missing ``end_of_head``: the file's last line).

Example::

    model = load_icgem("EGM2008_120.gfc", max_degree=20)
    model.C.shape          # (21, 21)
    model.gm, model.radius # 398600441500000.0, 6378136.3
"""

from __future__ import annotations

import operator
import os
import re
from collections.abc import Mapping
from dataclasses import dataclass
from types import MappingProxyType

import numpy as np
from numpy.typing import NDArray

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
TIME_VARIABLE_KEYS = frozenset({"gfct", "trnd", "dot", "acos", "asin"})
FULLY_NORMALIZED = "fully_normalized"

# A decimal number with an optional e/E/d/D exponent; no inf, nan, underscores or hex.
_NUMBER = re.compile(r"[+-]?(?:\d+\.?\d*|\.\d+)(?:[eEdD][+-]?\d+)?")
_INTEGER = re.compile(r"[+-]?\d+")
_FORTRAN_EXPONENT = str.maketrans("dD", "eE")


@dataclass(frozen=True, eq=False)
class GravityModel:
    """A static gravity model as read from a ``.gfc`` file.

    ``C`` and ``S`` are read-only float64 arrays of shape (max_degree + 1, max_degree + 1) with
    the fully normalized coefficient of degree n and order m at [n, m]; entries above the
    diagonal and entries the file does not give are zero. Field positions are in units of
    ``radius``; multiply the field's outputs by powers of gm/radius to get SI values
    (see :mod:`pelorin_harmonics.units`).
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


def _fail(path: str, line: int, reason: str) -> ValueError:
    return ValueError(f"{path}:{line}: {reason}")


def _parse_float(token: str) -> float | None:
    if _NUMBER.fullmatch(token) is None:
        return None
    value = float(token.translate(_FORTRAN_EXPONENT))
    return value if np.isfinite(value) else None


def _parse_int(token: str) -> int | None:
    return int(token) if _INTEGER.fullmatch(token) else None


@dataclass
class _Header:
    values: dict[str, str]
    lines: dict[str, int]
    text: list[str]
    end_line: int


def _read_header(path: str, lines: list[str]) -> _Header:
    words = [line.split(maxsplit=1) for line in lines]
    end = next((i for i, w in enumerate(words) if w and w[0] == "end_of_head"), None)
    if end is None:
        raise _fail(path, max(len(lines), 1), "no end_of_head line: the header never ends")
    begin = next((i for i, w in enumerate(words[:end]) if w and w[0] == "begin_of_head"), -1)
    header = _Header(values={}, lines={}, text=[], end_line=end + 1)
    for i in range(end):
        w = words[i]
        if not w:
            continue
        if i <= begin or w[0] not in HEADER_KEYWORDS:
            if i != begin:
                header.text.append(lines[i].strip())
            continue
        key = w[0]
        if key in header.values:
            raise _fail(
                path, i + 1, f'duplicate header keyword "{key}", first on line {header.lines[key]}'
            )
        header.values[key] = w[1].strip() if len(w) > 1 else ""
        header.lines[key] = i + 1
    return header


def _required(path: str, header: _Header, key: str) -> tuple[str, int]:
    if key not in header.values:
        raise _fail(path, header.end_line, f"the header has no {key}")
    return header.values[key], header.lines[key]


def _positive_number(path: str, header: _Header, key: str) -> float:
    text, line = _required(path, header, key)
    value = _parse_float(text)
    if value is None or value <= 0.0:
        raise _fail(path, line, f'{key} "{text}" is not a positive finite number')
    return value


def load_icgem(path: str | os.PathLike[str], max_degree: int | None = None) -> GravityModel:
    """Read a static ICGEM ``.gfc`` model, optionally truncated to ``max_degree``.

    ``max_degree`` must lie between 0 and the file's own ``max_degree``; coefficients above it
    are checked like the others but not kept. Raises ``ValueError`` ``"<path>:<line>: <reason>"``
    for anything the file states that cannot be honoured (see the module documentation), and
    ``OSError`` when the file cannot be read.
    """
    name = os.fspath(path)
    with open(name, encoding="utf-8", errors="replace") as stream:
        lines = stream.read().splitlines()
    header = _read_header(name, lines)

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
    file_degree = _parse_int(degree_text)
    if file_degree is None or file_degree < 0:
        raise _fail(name, degree_line, f'max_degree "{degree_text}" is not a non-negative integer')

    degree = file_degree if max_degree is None else operator.index(max_degree)
    if not 0 <= degree <= file_degree:
        raise _fail(
            name,
            degree_line,
            f"max_degree={degree} requested, but the model's degrees run from 0 to {file_degree}",
        )

    size = degree + 1
    C = np.zeros((size, size))
    S = np.zeros((size, size))
    # Line number of each (n, m) already read, 0 when not yet given.
    given = np.zeros((file_degree + 1, file_degree + 1), dtype=np.int32)
    for index in range(header.end_line, len(lines)):
        fields = lines[index].split()
        if not fields:
            continue
        number = index + 1
        key = fields[0]
        if key in TIME_VARIABLE_KEYS:
            raise _fail(
                name,
                number,
                f'time-variable data "{key}" is not supported: only static gfc lines are read',
            )
        if key != "gfc":
            raise _fail(name, number, f'unknown data key "{key}"')
        if not 5 <= len(fields) <= 7:
            raise _fail(
                name,
                number,
                f"a gfc line holds n m C S [sigma_C sigma_S], found {len(fields) - 1} values",
            )
        n, m = _parse_int(fields[1]), _parse_int(fields[2])
        if n is None or m is None:
            raise _fail(name, number, f'degree/order "{fields[1]} {fields[2]}" are not integers')
        values = [_parse_float(token) for token in fields[3:]]
        for token, value in zip(fields[3:], values, strict=True):
            if value is None:
                raise _fail(name, number, f'"{token}" is not a finite number')
        if not 0 <= m <= n <= file_degree:
            raise _fail(
                name,
                number,
                f"(n, m) = ({n}, {m}) is out of range: "
                f"0 <= m <= n <= {file_degree} (the header's max_degree)",
            )
        if given[n, m]:
            raise _fail(
                name,
                number,
                f"duplicate coefficient (n, m) = ({n}, {m}), first on line {given[n, m]}",
            )
        given[n, m] = number
        if n <= degree:
            C[n, m], S[n, m] = values[0], values[1]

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
    )
