"""Reader of the GRGS/GINS format (CNES/GRGS: GRIM5, EIGEN-GRGS mean fields).

A GRGS file has a header of six lines in fixed columns::

    line 1, 2   free text (the model's name first)
    line 3      (4e20.14) reference radius (m), 1/flattening, GM (m^3/s^2), rotation (rad/s)
    line 4      (17x, f7.2) the reference time of the time-variable terms, a decimal year
    line 5      (17x, i3) the maximum degree
    line 6      free text

then one line per term in the columns ``(2i3, a3, 2e21.14, 2e13.6, 1x, i2)``: n, m, a key, C,
S, their sigmas and an unused flag. The key is blank for a static coefficient, or names a term
of its time variation: ``DOT`` (a drift per year), ``C1A``/``S1A`` (annual cosine and sine),
``C2A``/``S2A`` (semi-annual) and ``SUM`` (a step before the Sumatra earthquake). At a time t:

    C(t) = C + DOT dt + C1A cos(2 pi dt) + S1A sin(2 pi dt) + C2A cos(4 pi dt)
             + S2A sin(4 pi dt) [+ SUM before 2004-12-24],

S alike, dt = t - t_ref in Julian years, t_ref the header's decimal year (its calendar date and
time).

Reading rules, with the strictness of the ICGEM reader:

- Plain files, gzip, bzip2 and xz files and ``.zip`` archives holding one file; lines end at
  ``\\n``; numbers may use e/E/d/D exponents.
- The header's numbers are read in their columns; where a writer put white space between them
  (the four numbers of line 3 as four words), the words are read.
- n and m must be integers in their columns (they touch at degree 100 and up), 0 <= m <= n <=
  the header's degree, no (n, m) twice for a key; the values must be finite numbers; the sigmas
  are kept when the static lines hold them (columns 52 to 77). Every (n, m) with 2 <= n <= the
  degree read must have a static line unless ``allow_missing=True``.
- A file with time-variable lines is refused without ``epoch=``; a static one ignores it.
- The static lines are read in place by the native scanner ``pelorin_harmonics._gfc`` in the
  format's columns, the time-variable lines gathered for the line-by-line reading; any file the
  native reading refuses is read line by line in Python, which gives every refusal.
- ``modelname`` is the first word of line 1, or, where it reads ``FIELD - NAME, ...`` (as
  GRIM5's files write it), NAME; ``tide_system`` None (the format states none).

Example::

    model = load_grgs("GRIM5-C1.txt", max_degree=90)
"""

from __future__ import annotations

import math
import operator
import os
from collections.abc import Iterable
from datetime import datetime
from types import MappingProxyType

from . import _reader
from ._reader import (
    Dialect,
    GravityModel,
    degree_budget,
    errors_named,
    fail,
    name_of,
    parse_float,
    parse_int,
    text,
)

__all__ = ["load_grgs"]

#: The keys of the time-variable terms, and the angular frequency (cycles a year) of each.
TIME_VARIABLE_KEYS = {"DOT": None, "C1A": 1.0, "S1A": 1.0, "C2A": 2.0, "S2A": 2.0, "SUM": None}
#: The SUM term applies before this time.
SUMATRA = datetime(2004, 12, 24)
HEADER_LINES = 6
# Columns of a data line: n, m, key, C, S, sigma_C, sigma_S.
_N, _M, _KEY = slice(0, 3), slice(3, 6), slice(6, 9)
_C, _S, _SIGMA_C, _SIGMA_S = slice(9, 30), slice(30, 51), slice(51, 64), slice(64, 77)


_LINES = Dialect(
    "static line",
    "(2i3, a3, 2e21.14, 2e13.6, 1x, i2)",
    "load_grgs",
    "0 <= m <= n <= {D} (the header's maximum degree)",
)


#: The static lines' columns for the native scanner: the key (blank), n, m, C, S and the sigmas.
_COLUMNS = Dialect(
    _LINES.line_name,
    _LINES.form,
    _LINES.reader,
    _LINES.bounds,
    key=b"",
    record_keys=frozenset(key.encode() for key in TIME_VARIABLE_KEYS),
    columns=tuple((c.start, c.stop) for c in (_KEY, _N, _M, _C, _S, _SIGMA_C, _SIGMA_S)),
)


def _header_numbers(line: bytes, width: int, count: int) -> list[float] | None:
    words = line.split()
    if len(words) >= count:
        values = [parse_float(w) for w in words[:count]]
        if all(v is not None for v in values):
            return values  # type: ignore[return-value]
    columns = [line[i * width : (i + 1) * width].strip() for i in range(count)]
    values = [parse_float(c) for c in columns]
    return values if all(v is not None for v in values) else None  # type: ignore[return-value]


def _budget(start: bytes) -> tuple[int, str] | None:
    """The budget of a decompression from the header's degree (line 5), once `start` holds the
    six header lines; None before."""
    head = start[_reader.content_start(start) :].split(b"\n", HEADER_LINES)
    if len(head) <= HEADER_LINES:
        return None
    degree = parse_int(head[4][17:20].strip() or (head[4].split() or [b""])[-1])
    return degree_budget(len(start) - len(head[-1]), max(degree or 0, 0))


def _read_lines(
    name: str,
    numbered: Iterable[tuple[int, bytes]],
    arrays: _reader.Arrays,
    terms: dict[str, dict[tuple[int, int], tuple[int, float, float]]],
    when: datetime | None,
    file_degree: int,
    degree: int,
    sigmas: tuple[bool, int] | None = None,
) -> tuple[bool, int] | None:
    """Reads the numbered lines into `arrays` (static ones) and `terms` (time-variable ones),
    line by line, checking each; returns whether the static lines hold sigmas, and the first
    static line (None when there is none)."""
    given = arrays.given
    for number, line in numbered:
        if not line.strip():
            continue
        n, m = parse_int(line[_N].strip()), parse_int(line[_M].strip())
        if n is None or m is None:
            raise fail(
                name,
                number,
                f'degree/order "{text(line[_N])}" "{text(line[_M])}" in columns 1-3 and 4-6 are'
                " not integers",
            )
        if not 0 <= m <= n <= file_degree:
            raise fail(
                name,
                number,
                f"(n, m) = ({n}, {m}) is out of range: {_LINES.bounds.format(D=file_degree)}",
            )
        key = text(line[_KEY].strip())
        if key and key not in TIME_VARIABLE_KEYS:
            raise fail(
                name,
                number,
                f'unknown key "{key}" in columns 7-9 (blank for a static coefficient, or one of'
                f" {', '.join(TIME_VARIABLE_KEYS)})",
            )
        if n > degree:
            continue
        length = len(line.rstrip())
        if length < _S.stop:
            raise fail(
                name,
                number,
                f"the line ends at column {length}, before the end of S (column {_S.stop}): a"
                " line cut short, or not in the format's columns",
            )
        has_sigmas = length > _S.stop
        if has_sigmas and not key and length < _SIGMA_S.stop:
            raise fail(
                name,
                number,
                f"the line ends at column {length}, inside the sigmas (columns {_SIGMA_C.start + 1}"
                f" to {_SIGMA_S.stop}): a line cut short",
            )
        if not key:
            if sigmas is None:
                sigmas = (has_sigmas, number)
            elif has_sigmas != sigmas[0]:
                raise fail(
                    name,
                    number,
                    f"a static line {'with' if has_sigmas else 'without'} sigmas where line"
                    f" {sigmas[1]} has {'none' if has_sigmas else 'them'}: every static line must"
                    " hold as many",
                )
        fields = [_C, _S] + ([_SIGMA_C, _SIGMA_S] if has_sigmas and not key else [])
        values = []
        for columns in fields:
            token = line[columns].strip()
            value = parse_float(token)
            if value is None:
                raise fail(
                    name,
                    number,
                    f'"{text(token)}" in columns {columns.start + 1}-{columns.stop} is not a'
                    " finite number (a line cut short, or not in the format's columns)",
                )
            values.append(value)
        if not key:
            if given[n, m]:
                raise fail(
                    name,
                    number,
                    f"duplicate coefficient (n, m) = ({n}, {m}), first on line {given[n, m]}",
                )
            given[n, m] = number
            arrays.C[n, m], arrays.S[n, m] = values[0], values[1]
            if has_sigmas:
                arrays.sigma_C[n, m], arrays.sigma_S[n, m] = values[2], values[3]
            continue
        if when is None:
            raise fail(
                name,
                number,
                f"a time-variable term ({key}): load_grgs(..., epoch=...) evaluates the model at an"
                " epoch (a datetime or a decimal year, UTC)",
            )
        of_key = terms.setdefault(key, {})
        if (n, m) in of_key:
            raise fail(
                name,
                number,
                f"duplicate {key} term of (n, m) = ({n}, {m}), first on line {of_key[n, m][0]}",
            )
        of_key[n, m] = (number, values[0], values[1])

    return sigmas


def _static_native(
    name: str, data: bytes, offset: int, degree: int, file_degree: int
) -> tuple[_reader.Arrays, tuple[bool, int] | None, list[tuple[int, bytes]], int] | None:
    """The static lines read in place by the shared native scanner in the format's columns, the
    time-variable lines gathered for the line-by-line reading and returned with the arrays,
    whether the static lines hold sigmas (with the first such line) and the file's last line.
    None for any line the scanner refuses: the line-by-line reading then reads the whole file,
    or refuses it with its message."""
    try:
        arrays, scan = _reader.scan(
            name, data, offset, HEADER_LINES, degree, file_degree, file_degree, _COLUMNS,
            native=True, gather=True,
        )  # fmt: skip
    except ValueError:
        return None
    terms = [(line, data[start:end]) for line, start, end in scan.records]
    sigmas = (scan.first_count == 6, scan.first_line) if scan.first_line else None
    return arrays, sigmas, terms, scan.line


def load_grgs(
    path: str | os.PathLike[str],
    max_degree: int | None = None,
    *,
    epoch: datetime | float | None = None,
    allow_missing: bool = False,
) -> GravityModel:
    """Read a GRGS/GINS file (GRIM5, EIGEN-GRGS), static or with time-variable terms.

    Parameters
    ----------
    path : str or os.PathLike
        The file, plain or compressed (gzip, bzip2, xz, a ``.zip`` of one file).
    max_degree : int, optional
        The degree to read, 0 to the header's.
    epoch : datetime or float, optional
        The time (a datetime, naive meaning UTC, or a decimal year) at which the time-variable
        terms are evaluated; required when the file has any.
    allow_missing : bool, default False
        Read coefficients without a static line as zero (counted in ``GravityModel.missing``).

    Returns
    -------
    GravityModel
        ``header`` maps ``inverse_flattening``, ``rotation_rate`` and ``reference_year`` to the
        header's numbers as read.

    Raises
    ------
    ValueError
        ``"<path>:<line>: <reason>"`` for a line that cannot be honoured (see the module
        documentation); ``"<path>: ..."`` for a decompression past the budget of the header's
        degree.
    OSError, MemoryError
        When the file cannot be read or decompressed, naming it.

    Examples
    --------
    >>> model = load_grgs("GRIM5-C1.txt", max_degree=90)
    >>> eigen = load_grgs("EIGEN-GRGS.RL03.MEAN-FIELD", epoch=datetime(2010, 1, 1))
    """
    return _load(path, max_degree, epoch, allow_missing, native=_reader.NATIVE_SCANNER)


def _load(
    path: str | os.PathLike[str],
    max_degree: int | None,
    epoch: datetime | float | None,
    allow_missing: bool,
    *,
    native: bool,
) -> GravityModel:
    name = os.fspath(path)
    when = None if epoch is None else _reader.as_epoch(epoch)
    with errors_named(name):
        data = _reader.read_bytes(name, ("",), _budget)
    offset = _reader.content_start(data)
    lines: list[bytes] = []
    while len(lines) < HEADER_LINES:
        end = data.find(b"\n", offset)
        if end < 0:
            raise fail(
                name, len(lines) + 1, f"a GRGS file has {HEADER_LINES} header lines, then its data"
            )
        lines.append(data[offset:end])
        offset = end + 1
    constants = _header_numbers(lines[2], 20, 4)
    if constants is None or constants[0] <= 0.0 or constants[2] <= 0.0:
        raise fail(
            name,
            3,
            "line 3 of a GRGS header holds the reference radius (m), 1/flattening, GM (m^3/s^2)"
            " and the rotation rate (rad/s), the radius and GM positive:"
            f' "{text(lines[2].strip())}"',
        )
    radius, inverse_flattening, gm, rotation = constants
    year_text = lines[3][17:24].strip() or (lines[3].split() or [b""])[-1]
    reference_year = parse_float(year_text)
    if reference_year is None or not 1.0 <= reference_year < 9999.0:
        raise fail(name, 4, f'the reference time "{text(year_text)}" is not a decimal year')
    degree_text = lines[4][17:20].strip() or (lines[4].split() or [b""])[-1]
    file_degree = parse_int(degree_text)
    if file_degree is None or file_degree < 0:
        raise fail(
            name, 5, f'the maximum degree "{text(degree_text)}" is not a non-negative integer'
        )
    degree = file_degree if max_degree is None else operator.index(max_degree)
    if not 0 <= degree <= file_degree:
        raise fail(
            name,
            5,
            f"max_degree={degree} requested, but the model's degrees run from 0 to {file_degree}",
        )

    terms: dict[str, dict[tuple[int, int], tuple[int, float, float]]] = {}
    sigmas = None
    fast = _static_native(name, data, offset, degree, file_degree) if native else None
    if fast is not None:
        arrays, sigmas, numbered, number = fast
    else:
        arrays = _reader.Arrays.zeros(degree)
        rest = data[offset:].split(b"\n")
        numbered = list(enumerate(rest, HEADER_LINES + 1))
        number = HEADER_LINES + len(rest) - (1 if rest[-1] == b"" else 0)  # the file's last line
    sigmas = _read_lines(name, numbered, arrays, terms, when, file_degree, degree, sigmas)
    given = arrays.given

    if when is not None and terms:
        dt = _reader.years(when, _reader.as_epoch(reference_year))
        for key, of_key in terms.items():
            frequency = TIME_VARIABLE_KEYS[key]
            if key == "DOT":
                factor = dt
            elif key == "SUM":
                factor = 1.0 if when < SUMATRA else 0.0
            else:
                assert frequency is not None
                angle = 2.0 * math.pi * frequency * dt
                factor = math.cos(angle) if key[0] == "C" else math.sin(angle)
            for (n, m), (line_number, c, s) in of_key.items():
                if not given[n, m]:
                    raise fail(
                        name,
                        line_number,
                        f"a {key} term of (n, m) = ({n}, {m}) needs its static line: there is none",
                    )
                arrays.C[n, m] = arrays.C[n, m] + c * factor
                arrays.S[n, m] = arrays.S[n, m] + s * factor

    title = text(lines[0].strip())
    if title.upper().startswith("FIELD - "):  # GRIM5's "FIELD - GRIM5-C1, VERSION : 1, ..."
        title = title[len("FIELD - ") :].split(",")[0]
    return _reader.model(
        name,
        arrays,
        degree,
        _reader.highest_order(given, degree),
        bool(sigmas and sigmas[0]),
        number,
        allow_missing,
        _LINES,
        gm=gm,
        radius=radius,
        norm=_reader.FULLY_NORMALIZED,
        tide_system=None,
        modelname=title.split()[0] if title.split() else name_of(name, (".txt", ".dat")),
        header=MappingProxyType(
            {
                "inverse_flattening": repr(inverse_flattening),
                "rotation_rate": repr(rotation),
                "reference_year": text(year_text),
            }
        ),
        header_text=(text(lines[0].strip()), text(lines[1].strip()), text(lines[5].strip())),
        epoch=when if terms else None,
    )
