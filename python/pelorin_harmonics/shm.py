"""Reader of the SHM format of GFZ Potsdam (the EIGEN-CG and EIGEN-GL models, before ICGEM).

An SHM file is a sequence of records, each a line whose first word names it::

    FIRST   ...                                      (free text)
    CMMNT   ...                                      (free text)
    EARTH   GM  R                                    (m^3/s^2, m)
    SHM     L  M  ...  fully normalized  exclusive permanent tide
    GRCOEF  n  m  C  S  sigma_C  sigma_S  [times]  [flags]
    GRDOTA  n  m  dC/dt  dS/dt  sigma  sigma  t_ref  [flags]

The coefficient records are ``RECOEF``, ``GRCOEF``, ``GRCOF2`` and ``CALCOEF``; ``GRDOTA``
gives the yearly drift of a coefficient, referred to the time ``t_ref`` written on its line
(``yyyymmdd`` or ``yyyymmdd.hhmm``).

Reading rules, with the strictness of the ICGEM reader:

- Plain files, gzip, bzip2 and xz files and ``.zip`` archives holding one file; lines end at
  ``\\n``; words are separated by ASCII white space; numbers may use e/E/d/D exponents.
- The header is every record before the first coefficient record: ``EARTH`` (GM and the
  radius, positive finite numbers) and ``SHM`` (the degree L, the order M, text that must say
  ``fully normalized``) are required once each; ``exclusive permanent tide`` in the ``SHM``
  record makes ``tide_system`` ``tide_free``, ``inclusive permanent tide`` ``zero_tide``. Other
  header records (``FIRST``, ``CMMNT``, ...) are kept verbatim in ``header_text``.
- A coefficient or drift record holds its key, n, m, the two values and the two sigmas (kept);
  words after them (times, flags) are not read, except the drift's ``t_ref``. 0 <= m <= n <= L,
  m <= M, no (n, m) twice; every (n, m) with 2 <= n <= the degree read and m <= min(n, M) must
  have a record unless ``allow_missing=True``. A record of another key after the header is
  refused.
- Drift records are evaluated at ``epoch=``: C(t) = C + dC/dt (t - t_ref), S alike, t - t_ref
  in Julian years, as ICGEM 1.0 evaluates its ``dot`` lines; a file with drift records is
  refused without an epoch. A static file ignores it.
- A last line cut inside its last number is refused as for ICGEM.

The records are read in place by the native scanner ``pelorin_harmonics._gfc`` where their
shape allows (one key of coefficient records, the words after the sigmas not read); any other
file, and any file the native reading refuses, is read line by line in Python, which gives every
refusal.

Example::

    model = load_shm("EIGEN-CG03C.shm", max_degree=120, epoch=2010.0)
"""

from __future__ import annotations

import operator
import os
import re
from datetime import datetime
from types import MappingProxyType

from . import _reader
from ._reader import (
    Dialect,
    GravityModel,
    degree_budget,
    errors_named,
    fail,
    lines,
    name_of,
    parse_float,
    parse_int,
    text,
)

__all__ = ["load_shm"]

#: The keys of coefficient records, and of drift records.
COEFFICIENT_KEYS = (b"RECOEF", b"GRCOEF", b"GRCOF2", b"CALCOEF")
DRIFT_KEY = b"GRDOTA"
#: Words of a coefficient record that are read: key, n, m, C, S, sigma_C, sigma_S.
RECORD_WORDS = 7

_TIME = re.compile(rb"(\d{4})(\d{2})(\d{2})(?:\.(\d{2})(\d{2}))?")
_NUMBER_FORM = re.compile(rb"[+-]?\d*(\.\d*)?(?:[eEdD][+-]?(\d+))?")


def _time(path: str, number: int, token: bytes) -> datetime:
    """A record's time, yyyymmdd or yyyymmdd.hhmm (checked to match), as a datetime."""
    match = _TIME.fullmatch(token)
    assert match is not None
    year, month, day, hour, minute = (int(g) if g else 0 for g in match.groups())
    try:
        return datetime(year, month, day, hour, minute)
    except ValueError:
        raise fail(
            path, number, f'"{text(token)}" is not a time yyyymmdd or yyyymmdd.hhmm'
        ) from None


def _form(token: bytes) -> tuple[int, int] | None:
    """Digits after the point and of the exponent as `token` writes them (-1: none)."""
    match = _NUMBER_FORM.fullmatch(token)
    if match is None:
        return None
    point, exponent = match.groups()
    return (-1 if point is None else len(point), -1 if exponent is None else len(exponent))


def _cut_last_record(path: str, data: bytes, offset: int, last_line: int) -> ValueError | None:
    """The refusal of a file that ends, without a line end, inside a value it reads: the last
    record's last word, one of its values, written with other digits or another exponent than
    the same word of the record before it of the same key."""
    if len(data) <= offset or data[-1:].isspace():
        return None
    start = max(data.rfind(b"\n", offset) + 1, offset)
    fields = data[start:].split()
    if not 3 < len(fields) <= RECORD_WORDS:
        return None
    end = start - 1
    while end > offset:
        begin = max(data.rfind(b"\n", offset, end) + 1, offset)
        earlier = data[begin:end].split()
        if earlier[:1] == fields[:1] and len(earlier) >= len(fields):
            index = len(fields) - 1
            if _form(fields[index]) == _form(earlier[index]):
                return None
            return fail(
                path,
                last_line,
                f"the file ends in a cut number: the last record has no line end, and its value"
                f' "{text(fields[index])}" is not written as "{text(earlier[index])}" on the'
                " record before it (digits after the point, exponent digits)",
            )
        end = begin - 1
    return None


_RECORDS = Dialect(
    "coefficient record",
    "key n m C S sigma_C sigma_S",
    "load_shm",
    "0 <= m <= n <= {D}, m <= {M} (the SHM record's degree and order)",
)


def _record_values(
    path: str, number: int, fields: list[bytes], degree: int, order: int, read: int
) -> tuple[int, int, list[float] | None]:
    """n, m and the four values of one record, checked; the values None above the degree
    `read` (not converted)."""
    key = text(fields[0])
    if len(fields) < RECORD_WORDS:
        raise fail(
            path,
            number,
            f"a {key} record holds {_RECORDS.form}, {RECORD_WORDS} words, found {len(fields)}",
        )
    return _reader.checked_values(
        path, number, fields, 1, RECORD_WORDS, degree, order, _RECORDS.bounds, read
    )


def _budget(start: bytes) -> tuple[int, str] | None:
    """The budget of a decompression from the SHM record's degree, once `start` holds that
    record and its line end; None before."""
    for _, begin, end in lines(start, _reader.content_start(start)):
        if end == len(start):
            return None
        fields = start[begin:end].split()
        if fields[:1] == [b"SHM"] and len(fields) > 1:
            return degree_budget(end + 1, max(parse_int(fields[1]) or 0, 0))
        if fields[:1] and (fields[0] in COEFFICIENT_KEYS or fields[0] == DRIFT_KEY):
            return None  # no SHM record before the data: the reader refuses the file
    return None


_Drift = tuple[int, int, int, list[float], bytes]  # line, n, m, (dC, dS, sigmas), t_ref


def _drift(
    name: str,
    number: int,
    fields: list[bytes],
    n: int,
    m: int,
    values: list[float],
    when: datetime | None,
) -> _Drift:
    """A GRDOTA record checked: an epoch given, a time after the sigmas."""
    if when is None:
        raise fail(
            name,
            number,
            "a GRDOTA drift record: load_shm(..., epoch=...) evaluates the model at an"
            " epoch (a datetime or a decimal year, UTC)",
        )
    times = [f for f in fields[RECORD_WORDS:] if _TIME.fullmatch(f)]
    if not times:
        raise fail(
            name,
            number,
            "a GRDOTA record states the time its drift refers to (yyyymmdd or"
            " yyyymmdd.hhmm) after its sigmas: there is none",
        )
    return (number, n, m, values, times[0])


def _records(
    name: str,
    data: bytes,
    position: int,
    number: int,
    degree: int,
    file_degree: int,
    file_order: int,
    when: datetime | None,
) -> tuple[_reader.Arrays, list[_Drift], int]:
    """The records from byte `position` on (line `number` + 1 on), line by line in Python: the
    arrays, the drift records and the file's last line. This reading decides every refusal."""
    offset, size = position, len(data)
    arrays = _reader.Arrays.zeros(degree)
    drifts: list[_Drift] = []
    given = arrays.given
    while position < size:
        end = data.find(b"\n", position)
        end = size if end < 0 else end
        number += 1
        fields = data[position:end].split()
        position = end + 1
        if not fields:
            continue
        record = fields[0]
        if record not in COEFFICIENT_KEYS and record != DRIFT_KEY:
            records = ", ".join(text(k) for k in (*COEFFICIENT_KEYS, DRIFT_KEY))
            raise fail(
                name, number, f'unknown record "{text(record)}" among the coefficients ({records})'
            )
        n, m, values = _record_values(name, number, fields, file_degree, file_order, degree)
        if values is None:
            continue
        if record == DRIFT_KEY:
            drifts.append(_drift(name, number, fields, n, m, values, when))
            continue
        if given[n, m]:
            raise fail(
                name,
                number,
                f"duplicate coefficient (n, m) = ({n}, {m}), first on line {given[n, m]}",
            )
        given[n, m] = number
        arrays.C[n, m], arrays.S[n, m] = values[0], values[1]
        arrays.sigma_C[n, m], arrays.sigma_S[n, m] = values[2], values[3]
    cut = _cut_last_record(name, data, offset, number)
    if cut is not None:
        raise cut
    return arrays, drifts, number


_FIRST_WORD = re.compile(rb"\s*(\S+)")


def _records_native(
    name: str,
    data: bytes,
    offset: int,
    number: int,
    degree: int,
    file_degree: int,
    file_order: int,
    when: datetime | None,
) -> tuple[_reader.Arrays, list[_Drift], int] | None:
    """The records read in place by the shared native scanner, where their shape allows: one key
    of coefficient records, key n m C S sigma_C sigma_S on each and words after them not read,
    GRDOTA records gathered and read here. None for any other file and for any line the scanner
    refuses: the Python reading then reads the file, or refuses it with its message."""
    first = _FIRST_WORD.match(data, offset)
    if first is None or first.group(1) not in COEFFICIENT_KEYS:
        return None
    key = first.group(1)
    dialect = Dialect(
        _RECORDS.line_name,
        _RECORDS.form,
        _RECORDS.reader,
        _RECORDS.bounds,
        key=key,
        record_keys=frozenset({*COEFFICIENT_KEYS, DRIFT_KEY} - {key}),
        least=RECORD_WORDS - 1,
    )
    try:
        arrays, scan = _reader.scan(
            name, data, offset, number, degree, file_degree, file_order, dialect, native=True,
            gather=True,
        )  # fmt: skip
    except ValueError:
        return None
    if _cut_last_record(name, data, offset, scan.line) is not None:
        return None
    drifts = []
    for line, start, end in scan.records:
        fields = data[start:end].split()
        if fields[0] != DRIFT_KEY:
            return None  # coefficient records of a second key: read in Python
        try:
            n, m, values = _record_values(name, line, fields, file_degree, file_order, degree)
        except ValueError:
            return None
        if values is not None:
            drifts.append(_drift(name, line, fields, n, m, values, when))
    return arrays, drifts, scan.line


def load_shm(
    path: str | os.PathLike[str],
    max_degree: int | None = None,
    *,
    epoch: datetime | float | None = None,
    allow_missing: bool = False,
) -> GravityModel:
    """Read a GFZ SHM file (EIGEN-CG01C, EIGEN-CG03C, EIGEN-GL04C, ...).

    Parameters
    ----------
    path : str or os.PathLike
        The file, plain or compressed (gzip, bzip2, xz, a ``.zip`` of one file).
    max_degree : int, optional
        The degree to read, 0 to the ``SHM`` record's.
    epoch : datetime or float, optional
        The time (a datetime, naive meaning UTC, or a decimal year) at which the drift records
        are evaluated; required when the file has any.
    allow_missing : bool, default False
        Read coefficients without a record as zero (counted in ``GravityModel.missing``).

    Returns
    -------
    GravityModel
        ``header`` maps ``earth`` and ``shm`` to those records' text as written, ``epoch`` the
        epoch the drifts were evaluated at (None for a static file).

    Raises
    ------
    ValueError
        ``"<path>:<line>: <reason>"`` for a record that cannot be honoured (see the module
        documentation); ``"<path>: ..."`` for a decompression past the budget of the SHM
        record's degree.
    OSError, MemoryError
        When the file cannot be read or decompressed, naming it.

    Examples
    --------
    >>> model = load_shm("EIGEN-CG03C.shm", max_degree=120, epoch=2010.0)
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
    position, number, size = _reader.content_start(data), 0, len(data)

    header: dict[str, tuple[int, list[bytes], str]] = {}
    free_text: list[str] = []
    while position < size:
        end = data.find(b"\n", position)
        end = size if end < 0 else end
        fields = data[position:end].split()
        if fields and (fields[0] in COEFFICIENT_KEYS or fields[0] == DRIFT_KEY):
            break
        number += 1
        if fields:
            key = text(fields[0]).lower()
            if key in ("earth", "shm"):
                if key in header:
                    raise fail(
                        name,
                        number,
                        f"duplicate {key.upper()} record, first on line {header[key][0]}",
                    )
                header[key] = (number, fields, text(data[position:end].strip()))
            else:
                free_text.append(text(data[position:end].strip()))
        position = end + 1
    for key in ("earth", "shm"):
        if key not in header:
            raise fail(
                name,
                max(number, 1),
                f"the header has no {key.upper()} record (it ends where the first coefficient"
                " record starts)",
            )

    earth_line, earth, _ = header["earth"]
    constants = []
    for token, what in zip(earth[1:3], ("GM", "radius"), strict=False):
        value = parse_float(token)
        if value is None or value <= 0.0:
            raise fail(
                name, earth_line, f'EARTH {what} "{text(token)}" is not a positive finite number'
            )
        constants.append(value)
    if len(constants) < 2:
        raise fail(name, earth_line, "an EARTH record holds GM (m^3/s^2) and the radius (m)")
    gm, radius = constants

    shm_line, shm, shm_text = header["shm"]
    file_degree = parse_int(shm[1]) if len(shm) > 1 else None
    file_order = parse_int(shm[2]) if len(shm) > 2 else None
    if file_degree is None or file_degree < 0:
        raise fail(
            name, shm_line, "an SHM record holds the degree and the order, non-negative integers"
        )
    if file_order is None or not 0 <= file_order <= file_degree:
        raise fail(
            name,
            shm_line,
            f"the SHM record's order is not an integer from 0 to its degree {file_degree}",
        )
    lowered = shm_text.lower()
    if "fully normalized" not in lowered and "fully normalised" not in lowered:
        raise fail(
            name,
            shm_line,
            f'the SHM record "{shm_text}" does not say "fully normalized": only fully normalized'
            " coefficients are read",
        )
    tide_system = None
    if "exclusive permanent tide" in lowered:
        tide_system = "tide_free"
    elif "inclusive permanent tide" in lowered:
        tide_system = "zero_tide"

    degree = file_degree if max_degree is None else operator.index(max_degree)
    if not 0 <= degree <= file_degree:
        raise fail(
            name,
            shm_line,
            f"max_degree={degree} requested, but the model's degrees run from 0 to {file_degree}",
        )

    offset = position
    arrays, drifts, number = (
        _records_native(name, data, offset, number, degree, file_degree, file_order, when)
        if native
        else None
    ) or _records(name, data, offset, number, degree, file_degree, file_order, when)
    given = arrays.given

    seen: dict[tuple[int, int], int] = {}
    for line, n, m, values, written in drifts:
        if (n, m) in seen:
            raise fail(
                name,
                line,
                f"duplicate GRDOTA record of (n, m) = ({n}, {m}), first on line {seen[n, m]}",
            )
        seen[n, m] = line
        if not given[n, m]:
            raise fail(
                name,
                line,
                f"a GRDOTA record of (n, m) = ({n}, {m}) needs that coefficient's record: there is"
                " none",
            )
        assert when is not None
        dt = _reader.years(when, _time(name, line, written))
        arrays.C[n, m] = arrays.C[n, m] + values[0] * dt
        arrays.S[n, m] = arrays.S[n, m] + values[1] * dt

    order = min(file_order, degree)
    return _reader.model(
        name,
        arrays,
        degree,
        order,
        True,
        number,
        allow_missing,
        _RECORDS,
        gm=gm,
        radius=radius,
        norm=_reader.FULLY_NORMALIZED,
        tide_system=tide_system,
        modelname=name_of(name, (".shm", ".txt", ".dat")),
        header=MappingProxyType({"earth": header["earth"][2], "shm": shm_text}),
        header_text=tuple(free_text),
        epoch=when if drifts else None,
    )
