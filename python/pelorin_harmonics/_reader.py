"""What every reader of a coefficient file shares: bytes, words, numbers, scanners, the model.

A reader of a line-oriented format (``icgem.py``, ``shadr.py``) reads its header itself and
leaves the data lines to this module. What a reader uses, in the order of a read:

- :func:`errors_named` around the whole read, so that every ``MemoryError`` and ``OSError``
  names the file.
- :func:`read_bytes` gives the file's bytes, decompressed when its first bytes say gzip, bzip2,
  xz or zip, within the :data:`Budget` the reader gives (from its header's degree, with
  :func:`degree_budget`); :func:`content_start` skips a UTF-8 byte-order mark; :func:`lines`
  walks the lines (``\n`` ends a line, nothing else) as (number, start, end).
- :func:`parse_float` and :func:`parse_int` take one word (e/E/d/D exponents, finite numbers
  only); :func:`text` shows a word in a message; :func:`shown` shows an integer as written when
  it is beyond every degree; :func:`checked_values` reads a line's (n, m) and numbers, checked;
  :func:`lines_of_degree` counts the (n, m) of a degree and order,
  to refuse a header degree the file is too small for before memory is reserved.
- A :class:`Dialect` says what the data lines look like: the key that starts each (``gfc``) or
  none, white space or a separator (``b","``) between the words, the keys of lines the reader
  evaluates itself (time-variable terms, gathered as records), and the words of its messages;
  words after the values left unread (``least``: SHM's flags and times), or fixed columns
  instead of words (``columns``: GRGS). A format of lines ``[key] n m C S [sigma_C sigma_S]``
  needs nothing more.
- :func:`scan` reads the data lines into :class:`Arrays` (C, S, sigmas and each (n, m)'s line
  number) with the native scanner ``pelorin_harmonics._gfc`` when it is built (``native=``),
  else the Python one (both accept and refuse the same files with the same messages), refuses
  the first bad line and a file that ends in a cut number, and returns a :class:`Scan`.
- :func:`highest_order` gives the order of the lines read; :func:`order_block_ending` refuses a
  file whose orders stop below its degree and that ends as a file sorted by order and cut after
  a block does.
- :func:`model` checks that every (n, m) up to the degree and order read is given (unless
  ``allow_missing``) and makes the :class:`GravityModel`; :func:`name_of` names a model after
  its file when its header does not.
- :func:`fail` makes every refusal: a ``ValueError`` ``"<path>:<line>: <reason>"``.
"""

from __future__ import annotations

import bz2
import gzip
import lzma
import math
import numbers
import os
import re
import zipfile
import zlib
from collections.abc import Callable, Iterator, Mapping
from contextlib import contextmanager
from dataclasses import dataclass, fields, replace
from datetime import UTC, datetime, timedelta
from types import MappingProxyType
from typing import Any, BinaryIO, NamedTuple, Protocol, cast

import numpy as np
from numpy.typing import NDArray

try:
    from . import _gfc
except ImportError:  # built without the extension: the pure-Python scanner reads the data
    _gfc = None  # type: ignore[assignment]

#: Whether the native scanner pelorin_harmonics._gfc is built (else the Python one reads).
NATIVE_SCANNER: bool = _gfc is not None

FULLY_NORMALIZED = "fully_normalized"
#: Values a data line may hold, n and m included: without and with sigmas.
VALUE_COUNTS = (4, 6)
#: The length of the year of a trend or a period: the Julian year, in days.
YEAR_DAYS = 365.25
BYTE_ORDER_MARK = b"\xef\xbb\xbf"

#: A decimal number with an optional e/E/d/D exponent; no inf, nan, underscores or hex.
NUMBER = re.compile(rb"[+-]?(?:\d+\.?\d*|\.\d+)(?:[eEdD][+-]?\d+)?")
_INTEGER = re.compile(rb"[+-]?\d+")
#: bytes.translate table from Fortran's d/D exponents to e/E.
FORTRAN_EXPONENT = bytes.maketrans(b"dD", b"eE")
# Integers of more significant digits than this read as +-10**18, beyond every degree (int() of
# thousands of digits is refused by the interpreter itself).
_LONGEST_INTEGER = 17
_BEYOND: int = 10 ** (_LONGEST_INTEGER + 1)


#: The tide systems with_tide_system converts between.
TIDE_SYSTEMS = ("tide_free", "zero_tide", "mean_tide")
#: The Earth's gravitational parameter (m^3/s^2) of the IERS Conventions (2010): with_tide_system
#: converts models whose gm is within 1e-6 of it.
EARTH_GM = 3.986004418e14
#: The permanent tide in C20 (IERS Conventions 2010, section 6.2.2): A0, H0 and the nominal
#: zonal Love number k20.
A0 = 4.4228e-8
H0 = -0.31460
K20 = 0.30190
#: C20 of each system minus C20 tide free.
PERMANENT_TIDE_C20 = {
    "tide_free": 0.0,
    "zero_tide": A0 * H0 * K20,
    "mean_tide": A0 * H0 * (1.0 + K20),
}


def _tide_system(written: str) -> str | None:
    """One of TIDE_SYSTEMS as `written` (any case, ``-`` or a space for ``_``), else None."""
    key = written.strip().lower().replace("-", "_").replace(" ", "_")
    return key if key in TIDE_SYSTEMS else None


@dataclass(frozen=True, eq=False, repr=False)
class GravityModel:
    """A gravity model as read from a coefficient file (ICGEM ``.gfc``, SHADR, ...).

    ``C`` and ``S`` are read-only float64 arrays of shape (max_degree + 1, max_degree + 1) with
    the fully normalized coefficient of degree n and order m at [n, m]; entries above the
    diagonal, above ``max_order`` and entries the file does not give are zero. Field positions
    are in units of ``radius``, in the body-fixed (rotating) frame of the model; multiply the
    field's outputs by powers of gm/radius to get SI values (see :mod:`pelorin_harmonics.units`,
    or :class:`pelorin_harmonics.Gravity`).
    """

    C: NDArray[np.float64]
    S: NDArray[np.float64]
    #: Gravitational parameter, m^3/s^2 (ICGEM: ``earth_gravity_constant`` or ``gravity_constant``).
    gm: float
    #: Reference radius, m.
    radius: float
    #: Highest degree held in C and S (the file's, or less when truncated).
    max_degree: int
    #: Always ``fully_normalized``: other normalizations are refused.
    norm: str
    #: ``tide_system`` as written (``tide_free``, ``zero_tide``, ...), None when absent.
    tide_system: str | None
    #: The model's name: its header's, else its file's name without its suffixes.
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
        for name in ("C", "S", "sigma_C", "sigma_S"):
            array = getattr(self, name)
            kind = None if array is None else np.asarray(array).dtype.kind
            if kind in ("c", "b"):
                what = "complex" if kind == "c" else "bool"
                raise TypeError(
                    f"GravityModel: {name} is a {what} array; coefficients are real numbers"
                    " (float64)"
                )
        if self.max_order is None:
            object.__setattr__(self, "max_order", self.max_degree)

    @property
    def source(self) -> str:
        """Where the model was read from: the path of its file."""
        return self.path

    def __repr__(self) -> str:
        name = self.modelname if self.modelname is not None else "(no name)"
        return (
            f"GravityModel({name}, degree {self.max_degree}, order {self.max_order},"
            f" gm={self.gm!r}, radius={self.radius!r}, tide_system={self.tide_system!r},"
            f" source={self.path!r})"
        )

    def with_tide_system(self, tide_system: str) -> GravityModel:
        """This Earth model with its C20 in another permanent-tide system.

        ``tide_system`` is ``"tide_free"``, ``"zero_tide"`` or ``"mean_tide"``; the model's own
        must be one of these (as its file states it). The permanent tide is the zero-frequency
        term of C20 in the IERS Conventions (2010), section 6.2.2, eq. (6.14):

            C20(zero_tide) = C20(tide_free) + A0 H0 k20,
            C20(mean_tide) = C20(zero_tide) + A0 H0,

        A0 = 4.4228e-8 m^-1, H0 = -0.31460 m and the nominal zonal Love number k20 = 0.30190:
        A0 H0 k20 = -4.2006e-9 and A0 H0 = -1.3914e-8, the direct part, which is a C20 term on
        the reference sphere only. Nothing else changes; the new model's ``tide_system`` says
        the system. Raises ``ValueError`` for a model of another body (gm not the Earth's), of
        no or an unknown tide system, or another target.
        """
        target = _tide_system(tide_system)
        if target is None:
            raise ValueError(f'tide system "{tide_system}" is not one of {", ".join(TIDE_SYSTEMS)}')
        if not math.isclose(self.gm, EARTH_GM, rel_tol=1e-6):
            raise ValueError(
                f"{self.path}: gm {self.gm!r} m^3/s^2 is not the Earth's: the permanent tide of"
                " the IERS Conventions is the Earth's"
            )
        own = _tide_system(self.tide_system or "")
        if own is None:
            raise ValueError(
                f"{self.path}: the model's tide system {self.tide_system!r} is not one of"
                f" {', '.join(TIDE_SYSTEMS)}, so it cannot be converted"
            )
        if own == target:
            return self
        if self.max_degree < 2:
            raise ValueError(f"{self.path}: a model of degree {self.max_degree} has no C20")
        C = np.array(self.C, dtype=np.float64)
        C[2, 0] = C[2, 0] + (PERMANENT_TIDE_C20[target] - PERMANENT_TIDE_C20[own])
        C.flags.writeable = False
        return replace(self, C=C, tide_system=target)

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


# Words and numbers -------------------------------------------------------------------------------


def fail(path: str, line: int, reason: str) -> ValueError:
    """The refusal ``"<path>:<line>: <reason>"``."""
    return ValueError(f"{path}:{line}: {reason}")


def text(token: bytes) -> str:
    """A word of the file as text for a message."""
    return token.decode("utf-8", errors="replace")


def parse_float(token: bytes) -> float | None:
    """The finite number `token` writes (e/E/d/D exponents), None for anything else."""
    if NUMBER.fullmatch(token) is None:
        return None
    value = float(token.translate(FORTRAN_EXPONENT))
    return value if np.isfinite(value) else None


def parse_int(token: bytes) -> int | None:
    """The integer `token` writes (+-10**18 for one beyond every degree), None for anything
    else."""
    if _INTEGER.fullmatch(token) is None:
        return None
    if len(token.lstrip(b"+-").lstrip(b"0")) > _LONGEST_INTEGER:
        return -_BEYOND if token.startswith(b"-") else _BEYOND
    return int(token)


def shown(token: bytes, value: int) -> str:
    """An integer read by :func:`parse_int` for a message: as written when beyond every degree."""
    return text(token) if abs(value) >= _BEYOND else str(value)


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


# Epochs --------------------------------------------------------------------------------------


def as_epoch(value: Any) -> datetime:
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


def years(epoch: datetime, reference: datetime) -> float:
    """epoch - reference in Julian years."""
    return (epoch - reference) / timedelta(days=YEAR_DAYS)


# Bytes and lines ---------------------------------------------------------------------------------


#: What a reader gives :func:`read_bytes` to bound a decompression: called with the bytes
#: decompressed so far, it returns None while the header is incomplete, then the budget, the most
#: bytes the whole decompressed file may have, and its reason, for the message.
Budget = Callable[[bytes], "tuple[int, str] | None"]
#: Bytes decompressed in one step.
CHUNK = 1 << 20
#: The most bytes a header may take before its end (the budget then being unknown).
HEADER_BUDGET = 16 << 20
#: A data line's most bytes in the budget of a degree (a line of six 25-digit numbers takes 170),
#: and how many lines of each (n, m) are allowed for (time-variable files repeat coefficients
#: over intervals and periods).
LONGEST_LINE = 256
LINES_PER_COEFFICIENT = 32


def degree_budget(header: int, degree: int) -> tuple[int, str]:
    """The budget of a file of `header` bytes of header and a model of `degree`, and its
    reason."""
    coefficients = (degree + 1) * (degree + 2) // 2
    budget = header + LINES_PER_COEFFICIENT * coefficients * LONGEST_LINE
    return budget, (
        f"{header} bytes of header and {LINES_PER_COEFFICIENT} lines of {LONGEST_LINE} bytes for"
        f" each of the {coefficients} coefficients of degree {degree}"
    )


#: The most bytes a compressed file of a format whose header gives no degree (NGA EGM, SHTOOLS
#: without a header) may decompress to, as a multiple of its compressed size. Coefficient text
#: compresses by 2.5 to 5.5 at the strongest settings of gzip, bzip2, xz and zip (a model of
#: zero sigmas the most), text of zeros only by up to 100; white space by thousands.
COMPRESSION_RATIO = 200


def ratio_budget(compressed: int) -> tuple[int, str]:
    """The budget of a decompression of `compressed` bytes whose header gives no degree, and its
    reason: :data:`COMPRESSION_RATIO` times its size, at least :data:`CHUNK`."""
    return max(COMPRESSION_RATIO * compressed, CHUNK), (
        f"{COMPRESSION_RATIO} times the file's {compressed} compressed bytes, far above what"
        " coefficient text compresses by"
    )


def read_bytes(
    name: str,
    member_suffixes: tuple[str, ...] = (".gfc",),
    budget: Budget | None = None,
    *,
    start: int | None = None,
) -> bytes:
    """The file's bytes, decompressed when its first bytes say gzip, bzip2, xz or zip (a .zip
    archive must hold exactly one file ending in one of `member_suffixes`).

    A decompression streams: with a `budget`, one that passes the header's budget (or whose
    header passes :data:`HEADER_BUDGET` bytes without an end) is refused with a ``ValueError``
    ``"<path>: ..."`` naming the budget, before it takes more memory; without one (a format
    whose header gives no degree), one that passes :func:`ratio_budget` of the file's size.
    `start` reads only the file's first `start` bytes (decompressed), as a reader is chosen. A
    ``MemoryError`` or an ``OSError`` names the file."""
    try:
        # Unbuffered: readall() then makes the one bytes object of the file's size.
        with open(name, "rb", buffering=0) as stream:
            magic = stream.read(6)
            stream.seek(0)
            what = "its header"
            if start is not None:
                budget, what = _first_bytes(start), "the start read"
            elif budget is None:
                limit = ratio_budget(os.fstat(stream.fileno()).st_size)
                budget, what = (lambda start: limit), "the file's compressed size"
            try:
                if magic.startswith(b"PK\x03\x04"):
                    return _read_zip_member(name, stream, member_suffixes, budget, what)
            except (EOFError, zlib.error, lzma.LZMAError, zipfile.BadZipFile) as error:
                raise OSError(f"{name}: cannot be decompressed: {error}") from error
            # A broken stream is an EOFError (cut short), or an OSError without the path (gzip's
            # bad CRC, bzip2's "Invalid data stream"), or the module's own error.
            try:
                if magic.startswith(b"\x1f\x8b"):
                    return _bounded(name, gzip.GzipFile(fileobj=stream), budget, what)
                if magic.startswith(b"BZh"):
                    return _bounded(name, bz2.BZ2File(stream), budget, what)
                if magic.startswith(b"\xfd7zXZ\x00"):
                    return _bounded(name, lzma.LZMAFile(stream), budget, what)
            except (EOFError, OSError, zlib.error, lzma.LZMAError) as error:
                raise OSError(f"{name}: cannot be decompressed: {error}") from error
            return stream.readall() if start is None else stream.read(start)
    except MemoryError as error:
        detail = f" ({error})" if str(error) else ""
        raise MemoryError(f"{name}: not enough memory to read the file{detail}") from error
    except OSError as error:
        if name in str(error) or getattr(error, "filename", None) is not None:
            raise
        raise OSError(f"{name}: {error}") from error


class _FirstBytes:
    """A budget that stops a decompression after its first `size` bytes (see :func:`_bounded`)."""

    def __init__(self, size: int) -> None:
        self.size = size

    def __call__(self, start: bytes) -> tuple[int, str]:
        return self.size, f"{self.size} bytes"


def _first_bytes(size: int) -> Budget:
    return _FirstBytes(size)


class _Readable(Protocol):
    def read(self, size: int = -1, /) -> bytes: ...


def _bounded(name: str, stream: _Readable, budget: Budget, what: str) -> bytes:
    """The whole of a decompressing `stream`, read in chunks and checked against the budget (of
    `what`, for the message); only its first bytes for a budget of :func:`_first_bytes`."""
    if isinstance(budget, _FirstBytes):
        return stream.read(budget.size)
    chunks: list[bytes] = []
    size = 0
    limit: tuple[int, str] | None = None
    while True:
        chunk = stream.read(CHUNK)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)
        size += len(chunk)
        if limit is None:
            joined = b"".join(chunks)
            chunks = [joined]
            limit = budget(joined)
            if limit is None and size > HEADER_BUDGET:
                raise ValueError(
                    f"{name}: the header does not end within the first {HEADER_BUDGET} bytes"
                    " decompressed, the most a header may take; the file is refused"
                )
        if limit is not None and size > limit[0]:
            raise ValueError(
                f"{name}: the data decompressed passes {limit[0]} bytes, the budget of {what}"
                f" ({limit[1]}); the file is refused"
            )


# The compression methods zipfile reads, and the general-purpose flag of an encrypted member.
_ZIP_METHODS = {
    zipfile.ZIP_STORED: "stored",
    zipfile.ZIP_DEFLATED: "deflate",
    zipfile.ZIP_BZIP2: "bzip2",
    zipfile.ZIP_LZMA: "lzma",
}
_ZIP_ENCRYPTED = 0x1


def _read_zip_member(
    name: str, stream: BinaryIO, suffixes: tuple[str, ...], budget: Budget, what: str
) -> bytes:
    with zipfile.ZipFile(stream) as archive:
        members = [i for i in archive.infolist() if not i.is_dir()]
        chosen = [i for i in members if i.filename.lower().endswith(suffixes)]
        if len(chosen) != 1:
            raise fail(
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
                with archive.open(member) as unpacked:
                    return _bounded(name, unpacked, budget, what)
            except (NotImplementedError, RuntimeError) as error:  # what zipfile raises for these
                reason = f"{member.filename}: {error}"
        raise OSError(f"{name}: cannot be decompressed: {reason}")


@contextmanager
def errors_named(name: str) -> Iterator[None]:
    """A ``MemoryError`` or an ``OSError`` raised inside, named after the file when its message
    does not name it already."""
    try:
        yield
    except MemoryError as error:
        if name in str(error):
            raise
        detail = f" ({error})" if str(error) else ""
        raise MemoryError(f"{name}: not enough memory to read the model{detail}") from error
    except OSError as error:
        if name in str(error) or getattr(error, "filename", None) is not None:
            raise
        raise OSError(f"{name}: {error}") from error


def content_start(data: bytes) -> int:
    """Offset of the first byte after a UTF-8 byte-order mark, if the data starts with one."""
    return len(BYTE_ORDER_MARK) if data.startswith(BYTE_ORDER_MARK) else 0


def lines(data: bytes, offset: int = 0, line: int = 0) -> Iterator[tuple[int, int, int]]:
    """(number, start, end) of each line of `data` from byte `offset` on, the first numbered
    `line` + 1; a line ends at ``\\n`` (not included) or at the end of the data."""
    size = len(data)
    position, number = offset, line
    while position < size:
        end = data.find(b"\n", position)
        end = size if end < 0 else end
        number += 1
        yield number, position, end
        position = end + 1


#: Suffixes dropped from a file's name to name its model: compression, then format.
_COMPRESSION_SUFFIXES = (".gz", ".bz2", ".xz", ".zip")


def name_of(path: str, suffixes: tuple[str, ...]) -> str:
    """A model's name from its file's: the base name without a compression suffix, then without
    one of `suffixes` (any case)."""
    base = os.path.basename(path)
    for group in (_COMPRESSION_SUFFIXES, suffixes):
        for suffix in group:
            if base.lower().endswith(suffix) and len(base) > len(suffix):
                base = base[: -len(suffix)]
                break
    return base


def lines_of_degree(degree: int, order: int | None = None) -> int:
    """Number of (n, m) with 2 <= n <= degree, 0 <= m <= min(n, order)."""
    order = degree if order is None else order
    full = min(degree, order)
    # Degrees 2..full hold n + 1 orders each, the degrees above full hold order + 1.
    count = max((full + 1) * (full + 2) // 2 - 3, 0)
    return count + max(degree - max(full, 1), 0) * (order + 1)


# Data lines --------------------------------------------------------------------------------------


@dataclass(frozen=True)
class Dialect:
    """What the data lines of a format look like, and the words of its messages.

    A data line is ``[key] n m C S [sigma_C sigma_S]``: its words separated by ASCII white space
    (``separator`` None) or by ``separator`` (b",": white space around each field is dropped, a
    field may be empty), its first word ``key`` when the format keys its lines (None: the line
    starts with n). Lines keyed by one of ``record_keys`` are the reader's own (time-variable
    terms): a scan that gathers them returns them as records, one that does not refuses them
    with ``record_refusal`` (``{key}`` the key as written).

    ``least`` (4 or 6) lets a line hold more words than its values: it holds at least ``least``
    values (n and m counted) and the words after them (times, flags) are not read. ``columns``
    reads fixed columns instead of words: (start, stop) byte offsets in the line of the key (when
    ``key`` is not None, blank meaning the empty key), n, m, C, S and optionally the sigmas; a
    value column is a word when it starts before the line's end (white space at the end not
    counted), a line that ends inside one is refused, and bytes after the last are not read."""

    line_name: str  # "gfc line"
    form: str  # "n m C S [sigma_C sigma_S]"
    reader: str  # "load_icgem"
    bounds: str  # how the range is stated: format(D=..., M=...)
    key: bytes | None = None
    separator: bytes | None = None
    record_keys: frozenset[bytes] = frozenset()
    record_refusal: str = 'unknown data key "{key}"'
    least: int = 0
    columns: tuple[tuple[int, int], ...] = ()

    @property
    def first_value(self) -> int:
        """Index of n in a line's words."""
        return 0 if self.key is None else 1

    def split(self, line: bytes) -> list[bytes]:
        """The words of one line; none for a blank line."""
        if self.columns:
            length = len(line.rstrip())
            if not length:
                return []
            keyed = self.key is not None
            return [
                line[start:stop].strip()
                for index, (start, stop) in enumerate(self.columns)
                if start < length or (keyed and index == 0)
            ]
        if self.separator is None:
            return line.split()
        return [field.strip() for field in line.split(self.separator)] if line.strip() else []

    def cut_column(self, line: bytes) -> tuple[int, int] | None:
        """The column a line of fixed columns ends inside, None when it ends after one."""
        length = len(line.rstrip())
        for start, stop in self.columns:
            if start < length < stop:
                return start, stop
        return None


def _data_values(
    path: str,
    number: int,
    fields: list[bytes],
    first: tuple[int, int] | None,
    file_degree: int,
    file_order: int,
    degree: int,
    dialect: Dialect,
    cut: tuple[int, int] | None = None,
) -> tuple[int, int, list[float] | None]:
    """n, m and the values of one data line, checked; the values None above `degree` (not
    converted). `first` is (value count, line) of the file's first data line, None on that
    line itself; `cut` the columns a line of fixed columns ends inside."""
    skip = dialect.first_value
    if dialect.key is not None:
        key = fields[0]
        if key in dialect.record_keys:
            raise fail(path, number, dialect.record_refusal.format(key=text(key)))
        if key != dialect.key:
            raise fail(path, number, f'unknown data key "{text(key)}"')
    if cut is not None:
        raise fail(
            path,
            number,
            f"the line ends inside its columns {cut[0] + 1}-{cut[1]}: a line cut short, or not in"
            f" the columns of a {dialect.line_name}",
        )
    count = len(fields) - skip
    if dialect.least:
        if count < dialect.least:
            raise fail(
                path, number, f"a {dialect.line_name} holds {dialect.form}, found {count} values"
            )
        count = dialect.least
        fields = fields[: skip + count]
    if first is None and count not in VALUE_COUNTS:
        raise fail(
            path, number, f"a {dialect.line_name} holds {dialect.form}, found {count} values"
        )
    if first is not None and count != first[0]:
        raise fail(
            path,
            number,
            f"a {dialect.line_name} holds {dialect.form}, found {count} values where the first"
            f" data line (line {first[1]}) holds {first[0]}: every line must hold as many",
        )
    return checked_values(
        path, number, fields, skip, len(fields), file_degree, file_order, dialect.bounds, degree
    )


def checked_values(
    path: str,
    number: int,
    fields: list[bytes],
    skip: int,
    end: int,
    file_degree: int,
    file_order: int,
    bounds: str,
    degree: int,
) -> tuple[int, int, list[float] | None]:
    """n and m (words `skip` and `skip` + 1 of a line) within the file's degree and order
    (`bounds` states them in the message, with ``{D}`` and ``{M}``), and the finite numbers of
    words `skip` + 2 to `end`; the numbers None above `degree` (not converted)."""
    n, m = parse_int(fields[skip]), parse_int(fields[skip + 1])
    if n is None or m is None:
        raise fail(
            path,
            number,
            f'degree/order "{text(fields[skip])} {text(fields[skip + 1])}" are not integers',
        )
    if not (0 <= m <= n <= file_degree and m <= file_order):
        raise fail(
            path,
            number,
            f"(n, m) = ({shown(fields[skip], n)}, {shown(fields[skip + 1], m)}) is out of"
            f" range: {bounds.format(D=file_degree, M=file_order)}",
        )
    if n > degree:
        return n, m, None
    tokens = fields[skip + 2 : end]
    values = [parse_float(token) for token in tokens]
    for token, value in zip(tokens, values, strict=True):
        if value is None:
            raise fail(path, number, f'"{text(token)}" is not a finite number')
    return n, m, cast(list[float], values)  # every one checked above


class Scan(NamedTuple):
    """What a scanner returns."""

    #: 0: every line was read; 1: the line at [start, end) is refused.
    status: int
    #: The refused line's number; the file's last line when every line was read.
    line: int
    start: int
    end: int
    #: Value count of the first data line (n and m included) and its line number; 0 if none.
    first_count: int
    first_line: int
    #: The first line of the refused line's (n, m) when it is a duplicate, else 0.
    earlier: int
    #: (line, start, end) of each line keyed by one of the dialect's record keys, when gathered.
    records: list[tuple[int, int, int]]


@dataclass
class Arrays:
    """What the scanners fill: C, S, their sigmas and the line number of each (n, m) given."""

    C: NDArray[np.float64]
    S: NDArray[np.float64]
    sigma_C: NDArray[np.float64]
    sigma_S: NDArray[np.float64]
    given: NDArray[np.int64]

    @classmethod
    def zeros(cls, degree: int) -> Arrays:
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
    arrays: Arrays,
    dialect: Dialect,
    gather: bool,
    path: str,
) -> Scan:
    """The pure-Python scanner: the data lines from byte `offset` on, line `line` + 1 on."""
    first: tuple[int, int] | None = None
    records: list[tuple[int, int, int]] = []
    given = arrays.given
    recorded = dialect.record_keys if gather else frozenset()
    number = line
    for number, position, end in lines(data, offset, line):
        fields = dialect.split(data[position:end])
        if not fields:
            continue
        if recorded and fields[0] in recorded:
            records.append((number, position, end))
            continue
        cut = dialect.cut_column(data[position:end]) if dialect.columns else None
        try:
            n, m, values = _data_values(
                path, number, fields, first, file_degree, file_order, degree, dialect, cut
            )
        except ValueError:
            return Scan(1, number, position, end, *(first or (0, 0)), 0, records)
        first = first or (dialect.least or len(fields) - dialect.first_value, number)
        if values is not None:
            if given[n, m]:
                return Scan(1, number, position, end, *first, int(given[n, m]), records)
            given[n, m] = number
            arrays.C[n, m], arrays.S[n, m] = values[0], values[1]
            if len(values) == 4:
                arrays.sigma_C[n, m], arrays.sigma_S[n, m] = values[2], values[3]
    return Scan(0, number, 0, 0, *(first or (0, 0)), 0, records)


def _scan_native(
    data: bytes,
    offset: int,
    line: int,
    degree: int,
    file_degree: int,
    file_order: int,
    arrays: Arrays,
    dialect: Dialect,
    gather: bool,
    path: str,
) -> Scan:
    """The native scanner, pelorin_harmonics._gfc.scan, with the Python scanner's result."""
    assert _gfc is not None
    a = arrays
    scan = _gfc.scan(
        data, offset, line, degree, file_degree, file_order, a.C, a.S, a.sigma_C, a.sigma_S,
        a.given, dialect.key, dialect.separator, sorted(dialect.record_keys) if gather else [],
        dialect.least, list(dialect.columns),
    )  # fmt: skip
    status, line, start, end, count, count_line, earlier, records = scan
    return Scan(
        status, line, start, end, count, count_line, earlier, [tuple(r) for r in records.tolist()]
    )


def _refusal(
    path: str,
    data: bytes,
    scan: Scan,
    file_degree: int,
    file_order: int,
    degree: int,
    dialect: Dialect,
) -> ValueError:
    """The ValueError of a scanner's refused line, its text formed here for both scanners."""
    line = data[scan.start : scan.end]
    fields = dialect.split(line)
    cut = dialect.cut_column(line) if dialect.columns else None
    number = scan.line
    first: tuple[int, int] | None = (scan.first_count, scan.first_line)
    if not scan.first_line or scan.first_line == number:
        first = None
    try:
        n, m, _ = _data_values(
            path, number, fields, first, file_degree, file_order, degree, dialect, cut
        )
    except ValueError as error:
        return error
    if scan.earlier:
        return fail(
            path, number, f"duplicate coefficient (n, m) = ({n}, {m}), first on line {scan.earlier}"
        )
    raise AssertionError(f"{path}:{number}: refused by the scanner, accepted by the line check")


def scan(
    name: str,
    data: bytes,
    offset: int,
    line: int,
    degree: int,
    file_degree: int,
    file_order: int,
    dialect: Dialect,
    *,
    native: bool,
    gather: bool = False,
) -> tuple[Arrays, Scan]:
    """The data lines from byte `offset` on (the first numbered `line` + 1) scanned into arrays
    of the degree read; refuses the first bad line and a file that ends in a cut number. Lines
    of `file_degree` >= n > `degree` are checked, not converted; `gather` returns the lines of
    the dialect's record keys as records instead of refusing them."""
    arrays = Arrays.zeros(degree)
    scanner = _scan_native if native else _scan_python
    result = scanner(
        data, offset, line, degree, file_degree, file_order, arrays, dialect, gather, name
    )
    if result.status:
        raise _refusal(name, data, result, file_degree, file_order, degree, dialect)
    cut = _cut_last_value(name, data, offset, result.line, dialect)
    if cut is not None:
        raise cut
    return arrays, result


# Bytes after which a file does not end inside a word: ASCII white space (and the dialect's
# separator).
_WORD_ENDS = frozenset(b" \t\r\v\f")


def _cut_last_value(
    name: str, data: bytes, offset: int, last_line: int, dialect: Dialect
) -> ValueError | None:
    """The refusal of a file that ends inside its last value, None for any other file.

    Only the last word of the last line can be cut without changing the line's count of values
    (any other cut drops a word, which the scanners refuse). A line end, or white space after
    the word, shows that the word is complete. Without either, the word must be written as the
    same word of the nearest earlier data line of the same key and count (of as many words or
    more where later words are not read): digits after the point and exponent digits alike (a
    cut drops digits, or the exponent, or the point). Lines of fixed columns are not looked at
    here: one that ends inside a column is refused by the scanners."""
    if dialect.columns:
        return None
    size = len(data)
    if size <= offset or data[-1] == 0x0A or data[-1] in _WORD_ENDS:
        return None
    if dialect.separator is not None and data[-1:] == dialect.separator:
        return None
    start = max(data.rfind(b"\n", offset) + 1, offset)
    fields = dialect.split(data[start:])
    if not fields:
        return None
    end = start - 1  # the line end before the last line
    while end > offset:
        begin = max(data.rfind(b"\n", offset, end) + 1, offset)
        earlier = dialect.split(data[begin:end])
        same_key = dialect.key is None or earlier[:1] == fields[:1]
        same_count = len(earlier) >= len(fields) if dialect.least else len(earlier) == len(fields)
        if earlier and same_key and same_count:
            index = len(fields) - 1
            written, form = _form(fields[index]), _form(earlier[index])
            if written == form:
                return None
            number = last_line - data.count(b"\n", begin, start)
            return fail(
                name,
                last_line,
                f"the file ends in a cut number: the last line has no line end, and its last value"
                f' "{text(fields[-1])}" has {_described(written)} where line {number} writes'
                f' "{text(earlier[index])}" with {_described(form)} (a complete last line ends with'
                " a line end)",
            )
        end = begin - 1
    return None


def order_block_ending(
    name: str,
    data: bytes,
    offset: int,
    last_line: int,
    degree: int,
    order: int,
    dialect: Dialect,
) -> ValueError | None:
    """The refusal of a file whose orders stop at `order` below `degree` and whose last two data
    lines of degree 2 or more (in the file's order, from byte `offset` on) are both of that
    order, None otherwise.

    Such a file ends with a block of one order, as a file sorted by order and cut at a line end
    after a whole block does: every order up to the block's is complete, so nothing is missing.
    A file written degree by degree whose orders stop below its degree (EGM2008 as published)
    ends with two orders of its last degree, and reads; so does a whole file sorted by order,
    which ends with (D, D - 1) and (D, D)."""
    if order >= degree:
        return None
    found: list[tuple[int, int, int]] = []  # (line, n, m) of the last data lines, last first
    end, number = len(data), last_line
    if end > offset and data[end - 1] == 0x0A:
        end, number = end - 1, number
    while end > offset and len(found) < 2:
        begin = max(data.rfind(b"\n", offset, end) + 1, offset)
        fields = dialect.split(data[begin:end])
        keyed = dialect.key is None or fields[:1] == [dialect.key]
        if fields and keyed and len(fields) >= dialect.first_value + 2:
            n, m = (
                parse_int(fields[dialect.first_value]),
                parse_int(fields[dialect.first_value + 1]),
            )
            if n is not None and m is not None and n >= 2:  # as highest_order, rows 0 and 1 aside
                found.append((number, n, m))
        end, number = begin - 1, number - 1
    if len(found) < 2 or any(m != order for _, _, m in found):
        return None
    (last, n, _), (before, earlier, _) = found
    return fail(
        name,
        last,
        f"the orders stop at {order}, below the degree {degree}, and the file ends with two lines"
        f" of order {order} (line {before}: ({earlier}, {order}), line {last}: ({n}, {order})):"
        " a file sorted by order and cut after the block of an order reads so; a file whose"
        " orders stop below its degree ends with the orders of its last degree."
        f" {dialect.reader}(..., allow_missing=True) reads it as a model of order {order}",
    )


# The model ---------------------------------------------------------------------------------------


def highest_order(given: NDArray[np.int64], degree: int) -> int:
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


def model(
    name: str,
    arrays: Arrays,
    degree: int,
    order: int,
    sigmas: bool,
    last_line: int,
    allow_missing: bool,
    dialect: Dialect,
    **metadata: Any,
) -> GravityModel:
    """The model of the scanned arrays, every (n, m) of degrees 2 up to `degree` and orders up to
    `order` checked to be given (unless `allow_missing`); `metadata` gives the other fields of
    :class:`GravityModel` (gm, radius, norm, tide_system, modelname, header, header_text, ...)."""
    missing, first = _first_missing(arrays.given, order)
    if missing and not allow_missing:
        n, m = first
        raise fail(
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
