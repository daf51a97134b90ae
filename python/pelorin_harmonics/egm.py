"""Reader of NGA's EGM coefficient files (EGM2008, EGM96) as the NGA distributes them.

The files (``EGM2008_to2190_TideFree``, ``egm96_to360.ascii``) have no header: one line per
coefficient, sorted by degree, then order, ::

    n  m  C(n, m)  S(n, m)  [sigma_C  sigma_S]

the numbers often with Fortran ``D`` exponents (``-0.484165143790815D-03``). They state neither
the gravitational parameter nor the reference radius, so :func:`load_egm` takes both from the
caller.

Reading rules, with the strictness of the ICGEM reader:

- Plain files, gzip, bzip2 and xz files and ``.zip`` archives holding one file, as for ICGEM; a
  UTF-8 byte-order mark is skipped; lines end at ``\\n`` (a ``\\r`` before it is white space);
  blank lines are skipped.
- The model's degree is the degree of the file's last line (the files are sorted by degree); a
  line of a higher degree elsewhere is refused with its line.
- Every line holds as many values as the first, 4 or 6 (n and m included); the sigmas are kept
  when the lines hold them. Numbers may use e/E/d/D exponents and must be finite; no (n, m)
  twice; orders may stop below the degree (EGM2008: orders to 2159 below degree 2190), and
  every (n, m) with 2 <= n <= the degree read and m <= min(n, ``max_order``) must have a line
  unless ``allow_missing=True``.
- A last line cut inside its last number is refused as for ICGEM.
- ``tide_system`` is taken from the file's name where it says it (``TideFree``, ``ZeroTide``,
  ``MeanTide``, in any case, with or without ``_`` or ``-``), else None; ``modelname`` is the
  file's name without its compression suffix and without ``.ascii``, ``.txt`` or ``.dat``.

Example::

    model = load_egm("EGM2008_to2190_TideFree", gm=3.986004415e14, radius=6378136.3)
"""

from __future__ import annotations

import functools
import math
import operator
import os
import re
from collections.abc import Callable
from types import MappingProxyType

from . import _reader
from ._reader import Dialect, GravityModel, errors_named, fail, name_of, parse_int, text

__all__ = ["EGM_CONSTANTS", "load_egm"]

#: The constants EGM96 and EGM2008 were both published with: GM (m^3/s^2), reference radius (m).
EGM_CONSTANTS = {"gm": 3.986004415e14, "radius": 6378136.3}
#: Suffixes dropped from the file's name to name the model.
NAME_SUFFIXES = (".ascii", ".txt", ".dat")
#: The shortest data line, "2 0 0 0" and its newline, in bytes.
SHORTEST_LINE = 8

_TIDE_SYSTEMS = {"tidefree": "tide_free", "zerotide": "zero_tide", "meantide": "mean_tide"}
_TIDE_IN_NAME = re.compile(r"(tide[_-]?free|zero[_-]?tide|mean[_-]?tide)", re.IGNORECASE)
_COMPRESSED = (".gz", ".bz2", ".xz", ".zip")


_LINES = Dialect(
    "coefficient line",
    "n m C S [sigma_C sigma_S]",
    "load_egm",
    "0 <= m <= n <= {D} (the degree of the file's last line)",
)


def file_stem(path: str) -> str:
    """The file's name without its folder and without a compression suffix."""
    name = os.path.basename(path)
    lower = name.lower()
    for suffix in _COMPRESSED:
        if lower.endswith(suffix):
            return name[: -len(suffix)]
    return name


def tide_system_of_name(path: str) -> str | None:
    """The tide system a file's name states (``EGM2008_to2190_TideFree``), None if none."""
    match = _TIDE_IN_NAME.search(file_stem(path))
    if match is None:
        return None
    return _TIDE_SYSTEMS[re.sub(r"[_-]", "", match.group(1).lower())]


def caller_constant(path: str, what: str, value: float | None) -> float:
    """`value` checked as a positive finite number, or the refusal of a call without it."""
    if value is None:
        raise ValueError(
            f"{path}: the file states no GM and no reference radius: pass both, gm= (m^3/s^2) and"
            f" radius= (m); EGM96 and EGM2008, for example, were published with"
            f" gm={EGM_CONSTANTS['gm']:.10g} and radius={EGM_CONSTANTS['radius']:.8g}"
        )
    number = float(value)
    if not (math.isfinite(number) and number > 0.0):
        raise ValueError(f"{path}: {what}={value!r} is not a positive finite number")
    return number


def _line_number(data: bytes, start: int) -> int:
    return data.count(b"\n", 0, start) + 1


def last_line_degree(
    path: str, data: bytes, offset: int, dialect: Dialect
) -> tuple[int, Callable[[], int]]:
    """The degree n of the last non-blank line from `offset` on, and a function that gives that
    line's number (counting the lines before it costs a pass over the file: only a refusal
    needs it)."""
    end = len(data)
    while end > offset:
        start = max(data.rfind(b"\n", offset, end) + 1, offset)
        fields = dialect.split(data[start:end])
        if fields:
            n = parse_int(fields[0])
            if n is None or n < 0:
                raise fail(
                    path, _line_number(data, start), f'degree "{text(fields[0])}" is not an integer'
                )
            return n, functools.partial(_line_number, data, start)
        end = start - 1
    raise fail(path, max(data.count(b"\n", 0, end) + 1, 1), "the file holds no coefficient line")


def load_egm(
    path: str | os.PathLike[str],
    max_degree: int | None = None,
    *,
    gm: float | None = None,
    radius: float | None = None,
    allow_missing: bool = False,
) -> GravityModel:
    """Read an NGA EGM coefficient file (``n m C S [sigma_C sigma_S]``, no header).

    Parameters
    ----------
    path : str or os.PathLike
        The file, plain or compressed (gzip, bzip2, xz, a ``.zip`` of one file).
    max_degree : int, optional
        The degree to read, 0 to the file's (the degree of its last line); lines above it are
        checked for their count and (n, m) only.
    gm : float
        The gravitational parameter, m^3/s^2: the format does not state it.
    radius : float
        The reference radius, m: the format does not state it.
    allow_missing : bool, default False
        Read coefficients without a line as zero (counted in ``GravityModel.missing``).

    Returns
    -------
    GravityModel
        ``modelname`` the file's name, ``tide_system`` as the name states it (else None),
        ``header`` empty, the sigmas when the lines hold them.

    Raises
    ------
    ValueError
        ``"<path>: ..."`` without ``gm`` or ``radius`` (naming EGM96's and EGM2008's published
        values) or for a decompression past 200 times the compressed file's size (the file
        states no degree to budget from), ``"<path>:<line>: <reason>"`` for a line that cannot
        be honoured.
    OSError, MemoryError
        When the file cannot be read or decompressed, naming it.

    Examples
    --------
    >>> model = load_egm("EGM2008_to2190_TideFree", 360, gm=3.986004415e14, radius=6378136.3)
    """
    return _load(path, max_degree, gm, radius, allow_missing, native=_reader.NATIVE_SCANNER)


def _load(
    path: str | os.PathLike[str],
    max_degree: int | None,
    gm: float | None,
    radius: float | None,
    allow_missing: bool,
    *,
    native: bool,
) -> GravityModel:
    name = os.fspath(path)
    gm_value = caller_constant(name, "gm", gm)
    radius_value = caller_constant(name, "radius", radius)
    with errors_named(name):
        data = _reader.read_bytes(name, ("",))
    offset = _reader.content_start(data)
    return read_unkeyed(
        name,
        data,
        offset,
        0,
        max_degree,
        allow_missing,
        native,
        _LINES,
        gm=gm_value,
        radius=radius_value,
        norm=_reader.FULLY_NORMALIZED,
        tide_system=tide_system_of_name(name),
        modelname=name_of(name, NAME_SUFFIXES),
        header=MappingProxyType({}),
        header_text=(),
    )


def read_unkeyed(
    name: str,
    data: bytes,
    offset: int,
    line: int,
    max_degree: int | None,
    allow_missing: bool,
    native: bool,
    dialect: Dialect,
    file_degree: int | None = None,
    file_order: int | None = None,
    **metadata: object,
) -> GravityModel:
    """The model of the coefficient lines of `data` from byte `offset` (line `line` + 1) on, of
    degree `file_degree` (else the degree of the last line) and order `file_order` (else the
    degree)."""
    if file_degree is None:
        file_degree, degree_line = last_line_degree(name, data, offset, dialect)
        stated = "the degree of the file's last line"
    else:
        degree_line = functools.partial(int, line)
        stated = "the file's degree"
    degree = file_degree if max_degree is None else operator.index(max_degree)
    if not 0 <= degree <= file_degree:
        raise fail(
            name,
            degree_line(),
            f"max_degree={degree} requested, but the model's degrees run from 0 to {file_degree}"
            f" ({stated})",
        )
    order = file_degree if file_order is None else file_order
    needed = _reader.lines_of_degree(degree, 0)
    if needed * SHORTEST_LINE - 1 > len(data) - offset:
        raise fail(
            name,
            degree_line(),
            f"degree {file_degree} ({stated}): degrees 2 to {degree} take at least {needed}"
            f" lines (one of order 0 each), at least {needed * SHORTEST_LINE - 1} bytes, but the"
            f" data has {len(data) - offset} bytes",
        )
    arrays, scan = _reader.scan(
        name, data, offset, line, degree, file_degree, order, dialect, native=native
    )
    return _reader.model(
        name,
        arrays,
        degree,
        _reader.highest_order(arrays.given, degree) if file_order is None else min(order, degree),
        scan.first_count == 6,
        scan.line,
        allow_missing,
        dialect,
        **metadata,
    )
