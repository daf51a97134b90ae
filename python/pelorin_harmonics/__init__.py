"""Companion of ``pelorin_harmonics_native``: gravity models, SI units and the central term.

The native module's ``acceleration_function(C, S, degree, order)`` takes fully normalized
coefficient matrices and works in the field's own units (positions in units of the reference
radius, no gravitational parameter, no central term). This package ships two models
(:func:`models`, :func:`load_model`), reads others from ICGEM ``.gfc`` files (:func:`load_icgem`),
converts between the field's units and SI (:mod:`pelorin_harmonics.units`), reads PDS SHADR
``.tab`` files (:func:`load_shadr`: the Moon's and Mars' published fields), NGA's EGM files
(:func:`load_egm`), SHTOOLS and PGDA files (:func:`load_shtools`), GFZ SHM files
(:func:`load_shm`) and GRGS/GINS files (:func:`load_grgs`), :func:`load_model` choosing among
them, and gives the SI acceleration with the central term, its exact derivatives and the
potential (:class:`Gravity`).
Positions are in the model's body-fixed (rotating) frame; :meth:`Gravity.inertial` takes them
in an inertial frame under a rotation of :mod:`pelorin_harmonics.frames` (the Earth's GCRS ->
ITRS with the bundled IERS tables, uniform rotations, the IAU bodies' rotation elements).

Example::

    import pelorin_harmonics as ph

    model = ph.load_model("EGM2008_120", max_degree=20)
    gravity = ph.Gravity(model, 20)             # SI, central term included
    a = gravity.acceleration([7.0e6, 0.0, 1.0e6])
    function = ph.field(model)                  # the host's vector function, 3 inputs, 3 outputs
    moon = ph.load_model("gggrx_1200a_sha.tab") # a file of any format read, by suffix or content

The package needs only NumPy to read models; ``pelorin_harmonics_native`` is imported when a
field is built, so reading and unit conversion work without it.
"""

from __future__ import annotations

import os
from datetime import datetime
from importlib import resources
from typing import TYPE_CHECKING

from . import _reader
from . import grgs as _grgs
from . import shtools as _shtools
from .egm import load_egm
from .gravity import Gravity, degree_and_order, native_function, real_coefficients
from .grgs import load_grgs
from .icgem import GravityModel, load_icgem
from .shadr import load_shadr
from .shm import load_shm
from .shtools import load_shtools
from .units import (
    acceleration_si,
    acceleration_to_si,
    adjoint_gradient_to_si,
    adjoint_hessian_to_si,
    jacobian_to_si,
    position_to_field,
)

if TYPE_CHECKING:
    from pelorin_harmonics_native import VectorFunction

    from . import frames as frames

__all__ = [
    "Gravity",
    "GravityModel",
    "acceleration_si",
    "acceleration_to_si",
    "adjoint_gradient_to_si",
    "adjoint_hessian_to_si",
    "field",
    "frames",
    "jacobian_to_si",
    "load_egm",
    "load_grgs",
    "load_icgem",
    "load_model",
    "load_shadr",
    "load_shm",
    "load_shtools",
    "models",
    "position_to_field",
]


def __getattr__(name: str) -> object:
    """``pelorin_harmonics.frames`` on first use: it needs ERFA (pyerfa), which reading models
    and :class:`Gravity` in the body-fixed frame do not."""
    if name == "frames":
        import importlib

        return importlib.import_module(".frames", __name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


#: The shipped models: name -> what it is.
_MODELS = {
    "EGM2008_120": "EGM2008 (NGA, tide free) truncated to degree and order 120",
    "JGM3": "JGM-3 (NASA GSFC / UT CSR), degree and order 70",
}


def models() -> dict[str, str]:
    """The models shipped in the package: name -> description, for :func:`load_model`."""
    return dict(_MODELS)


#: Suffixes (before a compression suffix) that choose the reader of a file; ``.sha`` is chosen
#: by content between SHADR and PGDA's SHTOOLS form.
_SUFFIXES = {
    ".gfc": "icgem",
    ".tab": "shadr",
    ".sh": "shtools",
    ".npy": "shtools",
    ".shm": "shm",
}
_COMPRESSED = (".gz", ".bz2", ".xz", ".zip")
#: Bytes of a file's start (decompressed) that the choice of reader looks at.
_HEAD_BYTES = 1 << 16
#: The formats tried on a file of no known suffix, in order, and their readers' names.
_FORMATS = {
    "icgem": "ICGEM .gfc",
    "shadr": "PDS SHADR",
    "shm": "GFZ SHM",
    "grgs": "GRGS/GINS",
    "shtools": "SHTOOLS/PGDA",
    "egm": "NGA EGM",
}


def _head(path: str) -> bytes | None:
    """The first :data:`_HEAD_BYTES` of the file, decompressed (gzip, bzip2, xz; a .zip's one
    member), and no more; None for a file that cannot be decompressed or a .zip of several files,
    whose reader says so."""
    try:
        return _reader.read_bytes(path, ("",), start=_HEAD_BYTES)
    except (OSError, ValueError):
        return None


def _lines(head: bytes) -> list[bytes]:
    head = head[_reader.content_start(head) :]
    lines = head.split(b"\n")
    return lines[:-1] if len(head) == _HEAD_BYTES else lines  # the last one may be cut


def _numbers(fields: list[bytes]) -> bool:
    return bool(fields) and all(_reader.parse_float(f) is not None for f in fields)


def _why_not(reader: str, lines: list[bytes]) -> str | None:
    """None when the file's first lines have the shape of `reader`'s format, else why not."""
    filled = [line for line in lines if line.strip()]
    first = filled[0] if filled else b""
    if reader == "icgem":
        if any((line.split() or [b""])[0].lower().rstrip(b":") == b"end_of_head" for line in lines):
            return None
        return "no end_of_head line"
    if reader == "shadr":
        fields = [f.strip() for f in first.split(b",")]
        if len(fields) == 8 and _numbers(fields):
            return None
        return "its first line is not a header record of 8 comma-separated numbers"
    if reader == "shm":
        keys = {(line.split() or [b""])[0] for line in filled}
        if b"EARTH" in keys and b"SHM" in keys:
            return None
        return "no EARTH and SHM records"
    if reader == "grgs":
        if len(lines) > 6 and _grgs._header_numbers(lines[2], 20, 4) is not None:
            data = lines[6]
            if (
                _reader.parse_int(data[0:3].strip()) is not None
                and _reader.parse_int(data[3:6].strip()) is not None
                and _reader.parse_float(data[9:30].strip()) is not None
            ):
                return None
        return "line 3 does not hold 4 numbers, or line 7 is no line of n, m and C in columns"
    uncommented = [line for line in filled if not line.lstrip().startswith(b"#")]
    rows = [(_shtools._dialect(line).split(line), b"," in line) for line in uncommented[:3]]
    if reader == "shtools":
        for index, (fields, commas) in enumerate(rows):
            if _shtools._is_coefficient_line(fields):
                if commas or index > 0 or first.lstrip().startswith(b"#"):
                    return None
                break
            if index == 2 or not _numbers(fields[:2]) or len(fields) < 2:
                break
        return "no header line of numbers before lines l, m, C, S, and no comma-separated lines"
    # egm
    if rows and not rows[0][1] and _shtools._is_coefficient_line(rows[0][0]):
        return None
    return "its first line is not n m C S [sigma_C sigma_S]"


def _reader_of(path: str) -> str:
    """The reader of a file: by its suffix (before .gz, .bz2, .xz or .zip), else by its first
    lines, trying the formats in the order of ``_FORMATS``. A ``.sha`` file is SHADR when its
    first record is a SHADR header record, else SHTOOLS/PGDA. Raises ``ValueError`` naming
    every format tried and why each did not fit."""
    stem = path.lower()
    for suffix in _COMPRESSED:
        if stem.endswith(suffix):
            stem = stem[: -len(suffix)]
            break
    for suffix, reader in _SUFFIXES.items():
        if stem.endswith(suffix):
            return reader
    head = _head(path)
    if head is None:
        return "shadr" if stem.endswith(".sha") else "icgem"  # its reader names the fault
    lines = _lines(head)
    tried = ("shadr", "shtools") if stem.endswith(".sha") else tuple(_FORMATS)
    reasons = []
    for reader in tried:
        reason = _why_not(reader, lines)
        if reason is None:
            return reader
        reasons.append(f"{_FORMATS[reader]}: {reason}")
    raise ValueError(f"{path}: not a gravity model of a known format; tried " + "; ".join(reasons))


def load_model(
    name: str | os.PathLike[str],
    max_degree: int | None = None,
    *,
    epoch: datetime | float | None = None,
    gm: float | None = None,
    radius: float | None = None,
    allow_missing: bool = False,
) -> GravityModel:
    """A shipped model by its name, or a model file by its path, with the reader its format
    needs.

    Parameters
    ----------
    name : str or os.PathLike
        A shipped model's name (see :func:`models`) or a file's path. The reader is chosen by
        the file's suffix (before ``.gz``, ``.bz2``, ``.xz`` or ``.zip``): ``.gfc`` ICGEM
        (:func:`load_icgem`), ``.tab`` PDS SHADR (:func:`load_shadr`), ``.sh`` and ``.npy``
        SHTOOLS (:func:`load_shtools`), ``.shm`` GFZ SHM (:func:`load_shm`); ``.sha`` is SHADR
        when its first record is a SHADR header record, else PGDA's SHTOOLS form; any other
        file by its first lines, trying ICGEM, SHADR, SHM, GRGS/GINS (:func:`load_grgs`),
        SHTOOLS/PGDA and NGA EGM (:func:`load_egm`) in that order.
    max_degree : int, optional
        The degree to read (the file's by default).
    epoch : datetime or float, optional
        For time-variable ICGEM, SHM and GRGS models: the time to evaluate them at.
    gm, radius : float, optional
        GM (m^3/s^2) and the reference radius (m) of a format that does not state them (NGA
        EGM, SHTOOLS without a header).
    allow_missing : bool, default False
        Read coefficients the file does not give as zero.

    Returns
    -------
    GravityModel
        The model, as its reader gives it.

    Raises
    ------
    ValueError
        'unknown model "NAME": the shipped models are EGM2008_120, JGM3, and no file "NAME"
        exists' for another name; ``"<path>: not a gravity model of a known format; tried
        ..."`` naming every format tried and why each did not fit; the readers' errors.
    OSError, MemoryError
        The readers' errors, which name the file.

    Examples
    --------
    >>> model = load_model("EGM2008_120", max_degree=20)
    >>> model.max_degree, model.modelname
    (20, 'EGM2008')
    """
    if isinstance(name, str) and name in _MODELS:
        with resources.as_file(resources.files(__name__) / "models" / f"{name}.gfc") as shipped:
            return load_icgem(shipped, max_degree, allow_missing=allow_missing, epoch=epoch)
    path = os.fspath(name)
    if not os.path.isfile(path):
        raise ValueError(
            f'unknown model "{path}": the shipped models are {", ".join(_MODELS)}, and no file'
            f' "{path}" exists'
        )
    reader = _reader_of(path)
    if (gm is not None or radius is not None) and reader not in ("egm", "shtools"):
        raise ValueError(
            f"{path}: gm= and radius= are for the formats that do not state them (NGA EGM,"
            f" SHTOOLS without a header); this file is {_FORMATS[reader]}, which states them"
        )
    if reader == "shadr":
        return load_shadr(path, max_degree, allow_missing=allow_missing)
    if reader == "shm":
        return load_shm(path, max_degree, epoch=epoch, allow_missing=allow_missing)
    if reader == "grgs":
        return load_grgs(path, max_degree, epoch=epoch, allow_missing=allow_missing)
    if reader == "shtools":
        return load_shtools(path, max_degree, gm=gm, radius=radius, allow_missing=allow_missing)
    if reader == "egm":
        return load_egm(path, max_degree, gm=gm, radius=radius, allow_missing=allow_missing)
    return load_icgem(path, max_degree, allow_missing=allow_missing, epoch=epoch)


def field(
    model: GravityModel, degree: int | None = None, order: int | None = None
) -> VectorFunction:
    """The host's vector function of ``model``'s field, summed up to ``degree`` and ``order``.

    Parameters
    ----------
    model : GravityModel
        The model; only its rows and columns up to ``degree`` are passed to the native module,
        and they must be real numbers (a float or integer dtype).
    degree : int, optional
        Highest degree, 2 to ``model.max_degree``; defaults to ``model.max_degree``.
    order : int, optional
        Highest order, 0 to ``degree``; defaults to min(degree, ``model.max_order``).

    Returns
    -------
    VectorFunction
        ``pelorin_harmonics_native.acceleration_function``'s function: 3 inputs (the position
        in units of the reference radius), 3 outputs (the field's acceleration in units of
        gm / R^2, no central term); see :mod:`pelorin_harmonics.units` for SI.

    Raises
    ------
    ValueError
        For a degree outside 2 to ``model.max_degree``, an order above ``model.max_order`` or
        outside 0 to the degree, naming both sides (see
        :func:`pelorin_harmonics.gravity.degree_and_order`).
    TypeError
        For coefficients that are complex, bool or otherwise not real numbers.
    ImportError
        When ``pelorin_harmonics_native`` (which needs the host) cannot be imported, naming why.
    """
    degree, order = degree_and_order(model, model.max_degree if degree is None else degree, order)
    acceleration_function = native_function()
    size = degree + 1
    C = real_coefficients("model.C", model.C[:size, :size])
    S = real_coefficients("model.S", model.S[:size, :size])
    return acceleration_function(C, S, degree, order)
