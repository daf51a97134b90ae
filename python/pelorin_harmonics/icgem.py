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
  ``calibrated``, ``calibrated_and_formal`` (any text after that value, such as EIGEN-6S4's
  ``calibrated (sigma calibration factor =  2.00)``, is kept in ``GravityModel.header``);
  anything else is refused with its line and value.
- The gravitational parameter is ``earth_gravity_constant`` (Earth models) or
  ``gravity_constant`` (the models of the Moon, Mars, Venus, ... on ICGEM), one of the two.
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
- A file whose orders stop below the degree read must not end with two lines (of degree 2 or
  more) of its highest order M: such a file ends with the block of order M of a file sorted by
  order, as a file cut at a line end after that block does, and reads as a model of order M
  with nothing missing. It is refused at its last line unless ``allow_missing=True``. A file
  written degree by degree ends with (D, M - 1) and (D, M), and reads; so does a whole file
  sorted by order, which ends with (D, D - 1) and (D, D).
- Lines of degrees above the degree read (``max_degree=``) are checked for their key, their
  number of values and their (n, m), and skipped without converting their numbers.
- Header lines whose first word is not an ICGEM keyword (free text, a citation, JGM3's
  ``J2-DOT -26e10-12``, a ``url``) are kept verbatim in ``GravityModel.header_text`` and never
  applied. Lines before a ``begin_of_head`` line, when there is one, are such text too.
- Time-variable data (``gfct``, ``trnd`` or ``dot``, ``acos``, ``asin``) is evaluated at the
  ``epoch=`` given (see :func:`load_icgem`); without one such a file is refused, since the
  static part alone is not the model the file describes. Its times are UTC, written
  ``yyyymmdd.hhmm`` or ``yyyymmdd``; a time without ``.hhmm`` is 00:00 of its day (the number
  yyyymmdd.hhmm with hhmm 0000; Orekit reads such a time as 12:00). Minute 60 is read as minute
  0 of the next hour (``20041226.0060`` is 01:00) and hour 24 with minute 00 as 00:00 of the next
  day, as producers write the end of an hour or a day; other hours above 23 or minutes above 59
  are refused.
- Memory is reserved for the degree read only (``max_degree``, or the header's), and only once
  the file is known to be large enough to hold a line of every degree up to it. A compressed
  file is decompressed in steps within the budget of its header's degree D: the header's bytes
  and 32 lines of 256 bytes for each of the (D + 1)(D + 2)/2 coefficients; a stream past it, or
  whose header does not end within 16 MiB, is refused with a ``ValueError`` ``"<path>: ..."``
  naming the budget. Every ``MemoryError`` and ``OSError`` names the file.

The data lines are parsed by the native extension ``pelorin_harmonics._gfc`` when it is built,
else by the pure-Python scanner of :mod:`pelorin_harmonics._reader`; both accept and refuse the
same files with the same messages.

Every refusal is a ``ValueError`` whose message starts with ``"<path>:<line>: "``, the line
being the one at fault (for something missing from the header: its ``end_of_head`` line; for a
missing ``end_of_head`` or a missing coefficient: the file's last line).

Example::

    model = load_icgem("EGM2008_120.gfc", max_degree=20)
    model.C.shape          # (21, 21)
    model.gm, model.radius # 398600441500000.0, 6378136.3
"""

from __future__ import annotations

import math
import operator
import os
import re
from collections.abc import Callable
from dataclasses import dataclass
from datetime import datetime, timedelta
from types import MappingProxyType

from ._reader import (
    FULLY_NORMALIZED,
    NATIVE_SCANNER,
    VALUE_COUNTS,
    YEAR_DAYS,
    Arrays,
    Dialect,
    GravityModel,
    as_epoch,
    content_start,
    degree_budget,
    errors_named,
    fail,
    highest_order,
    lines,
    lines_of_degree,
    model,
    name_of,
    order_block_ending,
    parse_float,
    parse_int,
    read_bytes,
    scan,
    shown,
    text,
    years,
)

__all__ = ["NATIVE_SCANNER", "YEAR_DAYS", "GravityModel", "load_icgem"]

#: Header keywords of the ICGEM format (lower case; matched without regard to case); any other
#: first word makes a header line plain text.
HEADER_KEYWORDS = frozenset(
    {
        "product_type",
        "modelname",
        "generating_institute",
        "earth_gravity_constant",
        "gravity_constant",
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
#: The spellings of the gravitational parameter's keyword: Earth models write the first, models
#: of other bodies the second; a header gives one of them.
GRAVITY_CONSTANT_KEYWORDS = ("earth_gravity_constant", "gravity_constant")
#: The values of ``errors`` the format defines (the first word of the keyword's value).
ERRORS_VALUES = ("no", "formal", "calibrated", "calibrated_and_formal")
#: The values of ``format`` read; a file without one is ICGEM 1.0.
FORMATS = ("icgem1.0", "icgem2.0")
#: The shortest data line, "gfc 2 0 0 0" and its newline, in bytes.
SHORTEST_DATA_LINE = 12

_FULLY_NORMALIZED = re.compile(r"fully[ _-]?normali[sz]ed", re.IGNORECASE)
_TIME = re.compile(rb"(\d{4})(\d{2})(\d{2})(?:\.(\d{2})(\d{2}))?")


@dataclass
class _Header:
    values: dict[str, str]
    lines: dict[str, int]
    text: list[str]
    end_line: int  # line number of end_of_head
    data_offset: int  # first byte after the end_of_head line


def _keyword(word: bytes) -> str:
    """A header line's first word as a keyword: lower case, a trailing colon dropped."""
    key = text(word).lower()
    return key[:-1] if key.endswith(":") and len(key) > 1 else key


def _read_header(path: str, data: bytes) -> _Header:
    written: list[bytes] = []
    number = end = 0
    for record in lines(data, content_start(data)):
        number, start, end = record
        line = data[start:end]
        words = line.split(maxsplit=1)
        if words and _keyword(words[0]) == "end_of_head":
            break
        written.append(line)
    else:
        raise fail(path, max(number, 1), "no end_of_head line: the header never ends")
    size = len(data)
    split = [line.split(maxsplit=1) for line in written]
    begin = next((i for i, w in enumerate(split) if w and _keyword(w[0]) == "begin_of_head"), -1)
    header = _Header(values={}, lines={}, text=[], end_line=number, data_offset=min(end + 1, size))
    for i, w in enumerate(split):
        if not w:
            continue
        key = _keyword(w[0])
        if i <= begin or key not in HEADER_KEYWORDS:
            if i != begin:
                header.text.append(text(written[i].strip()))
            continue
        if key in header.values:
            raise fail(
                path, i + 1, f'duplicate header keyword "{key}", first on line {header.lines[key]}'
            )
        header.values[key] = text(w[1].strip()) if len(w) > 1 else ""
        header.lines[key] = i + 1
    return header


def _required(path: str, header: _Header, key: str) -> tuple[str, int]:
    if key not in header.values:
        raise fail(path, header.end_line, f"the header has no {key}")
    return header.values[key], header.lines[key]


def _positive_number(path: str, header: _Header, key: str) -> float:
    written, line = _required(path, header, key)
    value = parse_float(written.encode("utf-8"))
    if value is None or value <= 0.0:
        raise fail(path, line, f'{key} "{written}" is not a positive finite number')
    return value


def _gravity_constant_keyword(path: str, header: _Header) -> str:
    """The keyword of the header's gravitational parameter, of either spelling, refused when
    neither or both are given."""
    given = [key for key in GRAVITY_CONSTANT_KEYWORDS if key in header.values]
    if not given:
        raise fail(
            path, header.end_line, f"the header has no {' or '.join(GRAVITY_CONSTANT_KEYWORDS)}"
        )
    if len(given) > 1:
        first, second = given
        raise fail(
            path,
            header.lines[second],
            f"{second} and {first} (line {header.lines[first]}) both give the gravitational"
            " parameter: a header gives one",
        )
    return given[0]


def _checked_header(path: str, header: _Header) -> str:
    """Refuses every header value that would change how the numbers are read and that this
    reader does not honour; returns the format (icgem1.0 or icgem2.0)."""

    def check(key: str, good: Callable[[str], bool], reason: str) -> str | None:
        value = header.values.get(key)
        if value is not None and not good(value):
            raise fail(path, header.lines[key], f'{key} "{value}" {reason}')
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
        lambda v: (v.split(maxsplit=1) or [""])[0].lower() in ERRORS_VALUES,
        f"is not one of {', '.join(ERRORS_VALUES)} (any text after the value is kept)",
    )
    version = check(
        "format",
        lambda v: v.lower() in FORMATS,
        f"is not supported: the formats read are {' and '.join(FORMATS)}",
    )
    return (version or FORMATS[0]).lower()


#: The data lines: "gfc n m C S [sigma_C sigma_S]", and the time-variable lines, which this module
#: evaluates itself.
_ICGEM = Dialect(
    "gfc line",
    "n m C S [sigma_C sigma_S]",
    "load_icgem",
    "0 <= m <= n <= {D} (the header's max_degree)",
    key=b"gfc",
    record_keys=TIME_VARIABLE_KEYS,
    record_refusal='time-variable data "{key}": load_icgem(..., epoch=...) evaluates the model at'
    " an epoch (a datetime or a decimal year, UTC)",
)


# Time-variable lines -----------------------------------------------------------------------------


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
        return min(abs(years(epoch, self.t0)), abs(years(epoch, self.t1)))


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
    """A time yyyymmdd.hhmm, UTC; yyyymmdd is 00:00 of that day (hhmm 0000). Minute 60 is the
    next hour's minute 0, hour 24 (minute 00) the next day's 00:00, as producers write the end of
    an hour or of a day."""
    match = _TIME.fullmatch(token)
    try:
        if match is None:
            raise ValueError
        year, month, day, hour, minute = (int(g) if g else 0 for g in match.groups())
        if hour > 24 or minute > 60 or (hour == 24 and minute > 0):
            raise ValueError
        return datetime(year, month, day) + timedelta(hours=hour, minutes=minute)
    except ValueError:
        raise fail(
            path, number, f'"{text(token)}" is not a time yyyymmdd or yyyymmdd.hhmm'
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
    written = text(fields[0])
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
        raise fail(
            path,
            number,
            f"a {written} line of {version} holds {form}, {expected} values (the first data line,"
            f" line {base[1]}, holds {base[0]} of n m C S [sigma_C sigma_S]), found {count}{hint}",
        )
    n, m = parse_int(fields[1]), parse_int(fields[2])
    if n is None or m is None:
        raise fail(
            path, number, f'degree/order "{text(fields[1])} {text(fields[2])}" are not integers'
        )
    if not 0 <= m <= n <= file_degree:
        raise fail(
            path,
            number,
            f"(n, m) = ({shown(fields[1], n)}, {shown(fields[2], m)}) is out of range: "
            f"0 <= m <= n <= {file_degree} (the header's max_degree)",
        )
    if n > degree:
        return None
    values = []
    for token in fields[3 : 3 + base[0] - 2]:
        value = parse_float(token)
        if value is None:
            raise fail(path, number, f'"{text(token)}" is not a finite number')
        values.append(value)
    term = _Term(key, written, number, n, m, values)
    rest = fields[1 + base[0] :]
    if "t1" in extras:
        term.t0, term.t1 = _time(path, number, rest[0]), _time(path, number, rest[1])
        if term.t1 <= term.t0:
            raise fail(
                path,
                number,
                f"the validity interval [{text(rest[0])}, {text(rest[1])}) is empty",
            )
    elif "t0" in extras:
        term.t0 = _time(path, number, rest[0])
    if "period" in extras:
        period = parse_float(rest[-1])
        if period is None or period <= 0.0:
            raise fail(
                path, number, f'period "{text(rest[-1])}" is not a positive finite number of years'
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
    arrays: Arrays,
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
            raise fail(
                path,
                line,
                f"(n, m) = ({n}, {m}) has a gfc line (line {arrays.given[n, m]}) and a gfct line:"
                " a coefficient is either static or time-variable",
            )
        bases = [t for t in group if t.key == "gfct"]
        applied = [t for t in group if t.holds(epoch)]
        if bases and not any(t.holds(epoch) for t in bases):
            nearest = min(bases, key=lambda t: t.distance(epoch))
            raise fail(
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
                raise fail(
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
                raise fail(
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
            dt = years(epoch, term.t0)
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

    Parameters
    ----------
    path : str or os.PathLike
        The file: plain, gzip, bzip2 or xz, or a ``.zip`` holding one ``.gfc`` file.
    max_degree : int, optional
        The degree read, from 0 to the file's ``max_degree`` (the default); the lines above it
        are checked for their key, count and (n, m) and not converted.
    allow_missing : bool, default False
        Read coefficients without a line as zero (counted in ``GravityModel.missing``), and a
        file whose orders stop below its degree and that ends with two lines of its highest
        order (a file sorted by order, perhaps cut after a block), instead of refusing them.
    epoch : datetime or float, optional
        When a time-variable model (ICGEM 1.0 ``gfct`` with ``trnd``/``dot``, ``acos`` and
        ``asin``; ICGEM 2.0 the same with validity intervals) is evaluated to a static one: a
        ``datetime`` (naive meaning UTC) or a decimal year such as 2010.5 (UTC). Such a file is
        refused without it; a static file ignores it.

    Returns
    -------
    GravityModel
        ``C``, ``S`` (and the sigmas when the lines hold them) of the degree read, ``gm``,
        ``radius``, ``max_order`` (the highest order of the lines read: 2159 for EGM2008 as
        published, below its degree 2190), ``modelname`` (the header's, else the file's name),
        ``tide_system`` as the header states it, ``header``, ``header_text``, ``source``.

    Raises
    ------
    ValueError
        ``"<path>:<line>: <reason>"`` for anything the file states that cannot be honoured
        (see the module documentation): a missing (n, m) of degrees 2 to the degree read and
        orders up to ``max_order``, a file that ends as one cut after an order block, a bad
        line or header value; ``"<path>: <reason>"`` for a decompression past the budget of
        its header's degree.
    OSError
        When the file cannot be read or decompressed (the message names the file).
    MemoryError
        When the coefficients do not fit in memory (the message names the file).

    Examples
    --------
    >>> model = load_icgem("EGM2008.gfc", max_degree=360)  # doctest: +SKIP
    >>> eigen = load_icgem("EIGEN-6S4v2.gfc", epoch=datetime(2015, 6, 1))  # doctest: +SKIP
    """
    return _load(path, max_degree, allow_missing, native=NATIVE_SCANNER, epoch=epoch)


def _header_budget(name: str, start: bytes) -> tuple[int, str] | None:
    """The budget of a decompression from the header's max_degree, once `start` holds the
    header's end; None before."""
    at = start.lower().find(b"end_of_head")
    if at < 0 or start.find(b"\n", at) < 0:
        return None
    try:
        header = _read_header(name, start)
    except ValueError:  # not the end of the header, or a header refused once read whole
        return None
    degree = parse_int(header.values.get("max_degree", "").encode("utf-8"))
    return degree_budget(header.data_offset, max(degree or 0, 0))


def _load(
    path: str | os.PathLike[str],
    max_degree: int | None,
    allow_missing: bool,
    *,
    native: bool,
    epoch: datetime | float | None = None,
) -> GravityModel:
    name = os.fspath(path)
    with errors_named(name):
        return _read(name, max_degree, allow_missing, native, epoch)


def _read(
    name: str,
    max_degree: int | None,
    allow_missing: bool,
    native: bool,
    epoch: datetime | float | None,
) -> GravityModel:
    when = None if epoch is None else as_epoch(epoch)
    data = read_bytes(name, budget=lambda start: _header_budget(name, start))
    header = _read_header(name, data)

    version = _checked_header(name, header)
    gm = _positive_number(name, header, _gravity_constant_keyword(name, header))
    radius = _positive_number(name, header, "radius")
    degree_text, degree_line = _required(name, header, "max_degree")
    file_degree = parse_int(degree_text.encode("utf-8"))
    if file_degree is None or file_degree < 0:
        raise fail(name, degree_line, f'max_degree "{degree_text}" is not a non-negative integer')

    shown_degree = shown(degree_text.encode("utf-8"), file_degree)
    degree = file_degree if max_degree is None else operator.index(max_degree)
    if not 0 <= degree <= file_degree:
        raise fail(
            name,
            degree_line,
            f"max_degree={degree} requested, but the model's degrees run from 0 to {shown_degree}",
        )
    # Whatever its order, a model of the degree read has a line of order 0 at every degree from
    # 2 up: refuse a header degree that the file cannot hold before reserving memory for it.
    data_bytes = len(data) - header.data_offset
    needed = lines_of_degree(degree, 0)
    if needed * SHORTEST_DATA_LINE - 1 > data_bytes:
        raise fail(
            name,
            degree_line,
            f"max_degree {shown_degree}: degrees 2 to {degree} take at least {needed} gfc lines"
            f" (one of order 0 each), at least {needed * SHORTEST_DATA_LINE - 1} bytes, but the"
            f" data after end_of_head has {data_bytes} bytes",
        )

    arrays, result = scan(
        name,
        data,
        header.data_offset,
        header.end_line,
        degree,
        file_degree,
        file_degree,
        _ICGEM,
        native=native,
        gather=when is not None,
    )
    count, count_line, records = result.first_count, result.first_line, result.records
    if records:
        assert when is not None
        if not count_line:  # no gfc line: the first time-variable line sets the count
            number, start, end = records[0]
            fields = data[start:end].split()
            written = text(fields[0])
            extras = _extras("trnd" if written == "dot" else written, version)
            count, count_line = len(fields) - 1 - len(extras), number
            if count not in VALUE_COUNTS:
                form = " ".join(["n m C S [sigma_C sigma_S]"] + extras)
                raise fail(
                    name,
                    number,
                    f"a {written} line of {version} holds {form}, found {len(fields) - 1} values",
                )
        _evaluate_time_variable(
            name, data, records, version, when, (count, count_line), file_degree, degree, arrays
        )
    order = highest_order(arrays.given, degree)
    ending = order_block_ending(name, data, header.data_offset, result.line, degree, order, _ICGEM)
    if ending is not None and not allow_missing:
        raise ending
    return model(
        name,
        arrays,
        degree,
        order,
        count == 6,
        result.line,
        allow_missing,
        _ICGEM,
        gm=gm,
        radius=radius,
        norm=FULLY_NORMALIZED,
        tide_system=header.values.get("tide_system"),
        modelname=header.values.get("modelname") or name_of(name, (".gfc",)),
        header=MappingProxyType(dict(header.values)),
        header_text=tuple(header.text),
        epoch=when if records else None,
    )
