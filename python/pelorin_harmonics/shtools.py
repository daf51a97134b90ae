"""Reader of SHTOOLS (pyshtools) coefficient files and of NASA PGDA's ``.sha`` files.

The SHTOOLS text format (``.sh``, what ``pyshtools.SHCoeffs.to_file`` writes) is: comment
lines starting with ``#``, at most two header lines, then one line per coefficient, ::

    l, m, C(l, m), S(l, m) [, sigma_C, sigma_S]

the values separated by commas or by white space. NASA's Planetary Geodesy Data Archive (PGDA)
publishes the lunar GRGM and the Mars GMM/MRO fields in this format as ``.sha`` files, whose
header line starts with the reference radius (km) and GM (km^3/s^2). ``.npy`` files (NumPy's
``save`` of the coefficient array of shape (2, L + 1, L + 1), what ``to_file(format="npy")``
writes) hold the coefficients only.

Reading rules, with the strictness of the ICGEM reader:

- Plain files, gzip, bzip2 and xz files and ``.zip`` archives holding one ``.sh``, ``.sha`` or
  ``.txt`` file; a UTF-8 byte-order mark is skipped; lines end at ``\\n``; blank lines and
  ``#`` lines are skipped before the header.
- A line before the first coefficient line is a header line when it is not a coefficient line
  (two integers, then numbers: 4 or 6 values); at most two. The first two values of the first
  header line are the reference radius and GM, in the units ``header_units`` names: ``"km"``
  (km and km^3/s^2, PGDA's; the default for ``.sha``) or ``"m"`` (m and m^3/s^2; the default
  otherwise). They are converted by shifting the decimal exponent of the number as written, as
  for SHADR. ``gm=`` and ``radius=`` (SI) replace them; a file without a header needs both.
- The coefficient lines follow the rules of the EGM reader (one count of values, sigmas kept,
  no (l, m) twice, every (l, m) of degrees 2 and up present unless ``allow_missing=True``);
  the model's degree is the degree of the last line.
- ``modelname`` is the file's name without its suffixes; ``tide_system`` None (the format does
  not state one).

Example::

    moon = load_shtools("gggrx_1200b_sha.sha", max_degree=100)   # PGDA: km in the header
"""

from __future__ import annotations

import operator
import os
from types import MappingProxyType

import numpy as np

from . import _reader
from ._reader import (
    Dialect,
    GravityModel,
    errors_named,
    fail,
    name_of,
    parse_float,
    parse_int,
    text,
)
from .egm import caller_constant, file_stem, read_unkeyed
from .shadr import _si

__all__ = ["load_shtools"]

#: File names taken from a .zip archive.
MEMBER_SUFFIXES = (".sh", ".sha", ".txt")
#: The units a header's radius and GM may be written in: the powers of ten of each to SI.
HEADER_UNITS = {"km": (3, 9), "m": (0, 0)}
#: At most this many header lines, as pyshtools reads them.
HEADER_LINES = 2

_BOUNDS = "0 <= m <= l <= {D} (the degree of the file's last line)"
_SPACES = Dialect("coefficient line", "l m C S [sigma_C sigma_S]", "load_shtools", _BOUNDS)
_COMMAS = Dialect(
    "coefficient line", "l, m, C, S [, sigma_C, sigma_S]", "load_shtools", _BOUNDS, separator=b","
)


def _dialect(line: bytes) -> Dialect:
    return _COMMAS if b"," in line else _SPACES


def _is_coefficient_line(fields: list[bytes]) -> bool:
    return (
        len(fields) in _reader.VALUE_COUNTS
        and parse_int(fields[0]) is not None
        and parse_int(fields[1]) is not None
        and all(parse_float(f) is not None for f in fields[2:])
    )


def load_shtools(
    path: str | os.PathLike[str],
    max_degree: int | None = None,
    *,
    gm: float | None = None,
    radius: float | None = None,
    header_units: str | None = None,
    allow_missing: bool = False,
) -> GravityModel:
    """Read a SHTOOLS text file (``.sh``), a PGDA ``.sha`` file or a pyshtools ``.npy`` file.

    Parameters
    ----------
    path : str or os.PathLike
        The file, plain or compressed (gzip, bzip2, xz, a ``.zip`` of one file); ``.npy`` is
        read with ``numpy.load`` (no pickles).
    max_degree : int, optional
        The degree to read, 0 to the file's (the degree of its last line).
    gm, radius : float, optional
        GM (m^3/s^2) and the reference radius (m); they replace the header's. Needed for a
        file without a header and for ``.npy``.
    header_units : {"km", "m"}, optional
        The units of the header's radius and GM: km and km^3/s^2 (the default for ``.sha``),
        or m and m^3/s^2 (the default otherwise).
    allow_missing : bool, default False
        Read coefficients without a line as zero (counted in ``GravityModel.missing``).

    Returns
    -------
    GravityModel
        ``header`` maps ``line1`` (and ``line2``) to the header lines as written.

    Raises
    ------
    ValueError
        ``"<path>: ..."`` without GM or radius, or for a decompression past 200 times the
        compressed file's size; ``"<path>:<line>: <reason>"`` for a line that cannot be
        honoured.
    OSError, MemoryError
        When the file cannot be read or decompressed, naming it.

    Examples
    --------
    >>> moon = load_shtools("GRGM1200B.sha", max_degree=660)  # PGDA: km in its header
    >>> model = load_shtools("model.sh", gm=4.9028e12, radius=1738000.0)  # no header
    """
    name = os.fspath(path)
    if file_stem(name).lower().endswith(".npy"):
        return _load_npy(name, max_degree, gm, radius)
    return _load(name, max_degree, gm, radius, header_units, allow_missing, _reader.NATIVE_SCANNER)


def _load(
    name: str,
    max_degree: int | None,
    gm: float | None,
    radius: float | None,
    header_units: str | None,
    allow_missing: bool,
    native: bool,
) -> GravityModel:
    units = header_units or ("km" if file_stem(name).lower().endswith(".sha") else "m")
    if units not in HEADER_UNITS:
        raise ValueError(f'header_units "{units}" is not one of {", ".join(HEADER_UNITS)}')
    with errors_named(name):
        data = _reader.read_bytes(name, MEMBER_SUFFIXES)
    position, number, size = _reader.content_start(data), 0, len(data)
    headers: list[tuple[int, bytes]] = []
    comments: list[str] = []
    dialect = _SPACES
    while position < size:
        end = data.find(b"\n", position)
        end = size if end < 0 else end
        line = data[position:end]
        stripped = line.strip()
        if stripped and not stripped.startswith(b"#"):
            dialect = _dialect(line)
            if _is_coefficient_line(dialect.split(line)):
                break
            if len(headers) == HEADER_LINES:
                raise fail(
                    name,
                    number + 1,
                    f"not a coefficient line ({dialect.form}), and a SHTOOLS file has at most"
                    f" {HEADER_LINES} header lines (lines {headers[0][0]} and {headers[1][0]})",
                )
            headers.append((number + 1, line))
        elif stripped:
            comments.append(text(stripped))
        number += 1
        position = end + 1
    if position >= size:
        raise fail(name, max(number, 1), "the file holds no coefficient line (l, m, C, S)")

    if headers:
        line_number, line = headers[0]
        fields = _dialect(line).split(line)
        stated: list[float] = []
        for token, what, power in zip(
            fields[:2], ("reference radius", "GM"), HEADER_UNITS[units], strict=False
        ):
            value = parse_float(token)
            if value is None or value <= 0.0:
                raise fail(
                    name, line_number, f'{what} "{text(token)}" is not a positive finite number'
                )
            stated.append(_si(token, power))
        if len(stated) < 2:
            raise fail(
                name,
                line_number,
                "a header line starts with the reference radius and GM: found"
                f" {len(fields)} value{'s' if len(fields) != 1 else ''}",
            )
        radius = stated[0] if radius is None else radius
        gm = stated[1] if gm is None else gm
    gm_value = caller_constant(name, "gm", gm)
    radius_value = caller_constant(name, "radius", radius)
    return read_unkeyed(
        name,
        data,
        position,
        number,
        max_degree,
        allow_missing,
        native,
        dialect,
        gm=gm_value,
        radius=radius_value,
        norm=_reader.FULLY_NORMALIZED,
        tide_system=None,
        modelname=name_of(name, (*MEMBER_SUFFIXES, ".npy")),
        header=MappingProxyType(
            {f"line{i + 1}": text(h[1].strip()) for i, h in enumerate(headers)}
        ),
        header_text=tuple(comments),
    )


def _load_npy(
    name: str, max_degree: int | None, gm: float | None, radius: float | None
) -> GravityModel:
    gm_value = caller_constant(name, "gm", gm)
    radius_value = caller_constant(name, "radius", radius)
    try:
        array = np.load(name, allow_pickle=False)
    except ValueError as error:
        raise ValueError(f"{name}: not a NumPy array file of numbers: {error}") from error
    if array.ndim != 3 or array.shape[0] != 2 or array.shape[1] != array.shape[2]:
        raise ValueError(
            f"{name}: a pyshtools .npy file holds an array of shape (2, L + 1, L + 1), this one"
            f" has shape {array.shape}"
        )
    if array.dtype.kind != "f":
        raise ValueError(f"{name}: the coefficients are of type {array.dtype}, not real numbers")
    file_degree = array.shape[1] - 1
    degree = file_degree if max_degree is None else operator.index(max_degree)
    if not 0 <= degree <= file_degree:
        raise ValueError(
            f"{name}: max_degree={degree} requested, but the model's degrees run from 0 to"
            f" {file_degree}"
        )
    size = degree + 1
    C = np.tril(np.asarray(array[0, :size, :size], dtype=np.float64))
    S = np.tril(np.asarray(array[1, :size, :size], dtype=np.float64))
    if not (np.isfinite(C).all() and np.isfinite(S).all()):
        raise ValueError(f"{name}: the coefficients hold values that are not finite")
    for matrix in (C, S):
        matrix.flags.writeable = False
    return GravityModel(
        C=C,
        S=S,
        gm=gm_value,
        radius=radius_value,
        max_degree=degree,
        norm=_reader.FULLY_NORMALIZED,
        tide_system=None,
        modelname=name_of(name, (*MEMBER_SUFFIXES, ".npy")),
        header=MappingProxyType({}),
        header_text=(),
        path=name,
    )
