"""Reader of gravity fields in the PDS SHADR format (``.tab`` files of the Moon, Mars, ...).

The Planetary Data System's Spherical Harmonic ASCII Data Record (SHADR) holds a field as
comma-separated records: a header record ::

    reference radius (km), GM (km^3/s^2), uncertainty of GM (km^3/s^2), degree, order,
    normalization state, reference longitude, reference latitude

then one coefficient record per (n, m) ::

    n, m, C(n, m), S(n, m), sigma_C, sigma_S

This is how the lunar fields of GRAIL (GRGM1200A, ...) and the Mars fields of MRO (the JGMRO and
GMM series) are published. :func:`load_shadr` reads such a file into the same
:class:`~pelorin_harmonics.GravityModel` as :func:`~pelorin_harmonics.load_icgem`, in SI: the
radius in m and GM in m^3/s^2, converted from km and km^3/s^2 by shifting the decimal exponent
of the number as written, so that the value is the one an ICGEM file writing the same number in
metres gives, to the bit.

Reading rules, with the strictness of the ICGEM reader:

- Plain files, gzip, bzip2 and xz files, and ``.zip`` archives holding one ``.tab`` or ``.sha``
  file; a UTF-8 byte-order mark is skipped; lines end at ``\\n`` (a ``\\r`` before it is white
  space); blank lines are skipped.
- The first record that is not blank is the header record: exactly 8 values. The radius and GM
  must be positive finite numbers, the uncertainty of GM a non-negative one, the degree D a
  non-negative integer, the order M an integer from 0 to D, the normalization state 1 (fully
  normalized: any other state is refused), the reference longitude and latitude 0.
- Every coefficient record holds as many values as the first, 4 (n, m, C, S) or 6 (with the
  sigmas, which the model then keeps); numbers may use e/E/d/D exponents and must be finite;
  0 <= m <= n <= D and m <= M; no (n, m) twice; every (n, m) with 2 <= n <= the degree read
  and m <= min(n, M) must be given unless ``allow_missing=True``. Records above the degree
  read (``max_degree=``) are checked for their count and (n, m) only.
- A file that ends inside its last number is refused as the ICGEM reader refuses it: a last
  record without a line end, whose file ends inside a value, is read only when that value is
  written as the same value of the nearest earlier record of as many values (digits after the
  point, exponent digits).

Every refusal is a ``ValueError`` ``"<path>:<line>: <reason>"``; the native scanner
``pelorin_harmonics._gfc`` reads the coefficient records when it is built.

Example::

    model = load_shadr("gggrx_1200a_sha.tab", max_degree=100)   # GRGM1200A, the Moon
    model.radius, model.gm, model.max_order                      # m, m^3/s^2, 100
"""

from __future__ import annotations

import operator
import os
from decimal import Decimal, InvalidOperation
from types import MappingProxyType

from . import _reader
from ._reader import (
    FORTRAN_EXPONENT,
    FULLY_NORMALIZED,
    Dialect,
    GravityModel,
    content_start,
    degree_budget,
    errors_named,
    fail,
    lines,
    lines_of_degree,
    model,
    name_of,
    parse_float,
    parse_int,
    read_bytes,
    scan,
    shown,
    text,
)

__all__ = ["load_shadr"]

#: The header record's values, in order (the names of the model's ``header`` mapping).
HEADER_FIELDS = (
    "reference_radius_km",
    "gm_km3_s2",
    "gm_uncertainty_km3_s2",
    "degree",
    "order",
    "normalization_state",
    "reference_longitude",
    "reference_latitude",
)
#: The normalization state of fully normalized coefficients.
FULLY_NORMALIZED_STATE = 1
#: The shortest coefficient record, "2,0,0,0" and its newline, in bytes.
SHORTEST_RECORD = 8
#: File names taken from a .zip archive.
MEMBER_SUFFIXES = (".tab", ".sha")

_RECORDS = Dialect(
    "SHADR coefficient record",
    "n, m, C, S [, sigma_C, sigma_S]",
    "load_shadr",
    "0 <= m <= n <= {D}, m <= {M} (the header record's degree and order)",
    separator=b",",
)


def _si(token: bytes, power: int) -> float:
    """The number `token` (already checked) times 10**power, rounded once: the exponent of the
    decimal number is shifted, so "1.738E+03" km gives the double of "1.738E+06" m."""
    try:
        return float(Decimal(text(token.translate(FORTRAN_EXPONENT))).scaleb(power))
    except InvalidOperation as error:  # pragma: no cover - tokens are checked first
        raise ValueError(token) from error


def _header_record(path: str, data: bytes) -> tuple[list[bytes], int, int]:
    """The header record's fields, its line number and the offset of the line after it."""
    number = 0
    for number, start, end in lines(data, content_start(data)):
        fields = _RECORDS.split(data[start:end])
        if fields:
            return fields, number, min(end + 1, len(data))
    raise fail(path, max(number, 1), "no header record: the file holds no SHADR record")


def load_shadr(
    path: str | os.PathLike[str], max_degree: int | None = None, *, allow_missing: bool = False
) -> GravityModel:
    """Read a PDS SHADR ``.tab`` gravity field, optionally truncated to ``max_degree``.

    Parameters
    ----------
    path : str or os.PathLike
        The file: plain, gzip, bzip2 or xz, or a ``.zip`` holding one ``.tab`` or ``.sha`` file.
    max_degree : int, optional
        The degree read, from 0 to the header record's degree (the default); the records above
        it are checked for their count and (n, m) only.
    allow_missing : bool, default False
        Read coefficients without a record as zero (counted in ``GravityModel.missing``)
        instead of refusing the file.

    Returns
    -------
    GravityModel
        In SI (``radius`` in m, ``gm`` in m^3/s^2, converted from km and km^3/s^2 by shifting
        the decimal exponent as written), ``max_order`` the header record's order (or the degree
        read, if lower), the sigmas when the records hold them, ``header`` the header record's
        values as written under the names of ``HEADER_FIELDS``, ``modelname`` the file's name
        without its suffixes (the format has no name field), ``tide_system`` None (the format
        states none), ``source`` the path.

    Raises
    ------
    ValueError
        ``"<path>:<line>: <reason>"`` for anything the file states that cannot be honoured (see
        the module documentation); ``"<path>: <reason>"`` for a decompression past the budget
        of its header record's degree.
    OSError
        When the file cannot be read or decompressed (the message names the file).
    MemoryError
        When the coefficients do not fit in memory (the message names the file).

    Examples
    --------
    >>> moon = load_shadr("gggrx_1200a_sha.tab", max_degree=660)  # doctest: +SKIP
    """
    return _load(path, max_degree, allow_missing, native=_reader.NATIVE_SCANNER)


def _record_budget(name: str, start: bytes) -> tuple[int, str] | None:
    """The budget of a decompression from the header record's degree, once `start` holds the
    record and its line end; None before."""
    for _, begin, end in lines(start, content_start(start)):
        if end == len(start):
            return None  # the line goes on past what is decompressed
        fields = _RECORDS.split(start[begin:end])
        if fields:
            degree = parse_int(fields[3]) if len(fields) > 3 else None
            return degree_budget(end + 1, max(degree or 0, 0))
    return None


def _load(
    path: str | os.PathLike[str], max_degree: int | None, allow_missing: bool, *, native: bool
) -> GravityModel:
    name = os.fspath(path)
    with errors_named(name):
        return _read(name, max_degree, allow_missing, native)


def _read(name: str, max_degree: int | None, allow_missing: bool, native: bool) -> GravityModel:
    data = read_bytes(name, MEMBER_SUFFIXES, lambda start: _record_budget(name, start))
    fields, line, offset = _header_record(name, data)
    if len(fields) != len(HEADER_FIELDS):
        raise fail(
            name,
            line,
            "a SHADR header record holds reference radius (km), GM (km^3/s^2), the uncertainty"
            " of GM, degree, order, normalization state, reference longitude and latitude: 8"
            f" values, found {len(fields)}",
        )
    radius_text, gm_text, sigma_text, degree_text, order_text, state_text, lon, lat = fields

    def number(token: bytes, what: str, positive: bool) -> float:
        value = parse_float(token)
        if value is None or value < 0.0 or (positive and value == 0.0):
            kind = "positive" if positive else "non-negative"
            raise fail(name, line, f'{what} "{text(token)}" is not a {kind} finite number')
        return value

    number(radius_text, "reference radius (km)", True)
    number(gm_text, "GM (km^3/s^2)", True)
    number(sigma_text, "uncertainty of GM (km^3/s^2)", False)
    file_degree = parse_int(degree_text)
    if file_degree is None or file_degree < 0:
        raise fail(name, line, f'degree "{text(degree_text)}" is not a non-negative integer')
    shown_degree = shown(degree_text, file_degree)
    file_order = parse_int(order_text)
    if file_order is None or not 0 <= file_order <= file_degree:
        raise fail(
            name,
            line,
            f'order "{text(order_text)}" is not an integer from 0 to the degree {shown_degree}',
        )
    if parse_int(state_text) != FULLY_NORMALIZED_STATE:
        raise fail(
            name,
            line,
            f'normalization state "{text(state_text)}" is not supported: coefficients must be'
            f" fully normalized (state {FULLY_NORMALIZED_STATE})",
        )
    if parse_float(lon) != 0.0 or parse_float(lat) != 0.0:
        raise fail(
            name,
            line,
            f'reference longitude and latitude "{text(lon)}, {text(lat)}" are not 0: only'
            " fields about the body's own axes are read",
        )

    degree = file_degree if max_degree is None else operator.index(max_degree)
    if not 0 <= degree <= file_degree:
        raise fail(
            name,
            line,
            f"max_degree={degree} requested, but the model's degrees run from 0 to {shown_degree}",
        )
    order = min(file_order, degree)
    data_bytes = len(data) - offset
    needed = lines_of_degree(degree, order)
    if needed * SHORTEST_RECORD - 1 > data_bytes:
        raise fail(
            name,
            line,
            f"degree {shown_degree}, order {file_order}: degrees 2 to {degree} take {needed}"
            f" coefficient records, at least {needed * SHORTEST_RECORD - 1} bytes, but the data"
            f" after the header record has {data_bytes} bytes",
        )

    arrays, result = scan(
        name, data, offset, line, degree, file_degree, file_order, _RECORDS, native=native
    )
    return model(
        name,
        arrays,
        degree,
        order,
        result.first_count == 6,
        result.line,
        allow_missing,
        _RECORDS,
        gm=_si(gm_text, 9),
        radius=_si(radius_text, 3),
        norm=FULLY_NORMALIZED,
        tide_system=None,
        modelname=name_of(name, MEMBER_SUFFIXES),
        header=MappingProxyType(
            {key: text(value) for key, value in zip(HEADER_FIELDS, fields, strict=True)}
        ),
        header_text=(),
    )
