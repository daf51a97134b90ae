"""Companion of ``pelorin_harmonics_native``: gravity models, SI units and the central term.

The native module's ``acceleration_function(C, S, degree, order)`` takes fully normalized
coefficient matrices and works in the field's own units (positions in units of the reference
radius, no gravitational parameter, no central term). This package ships two models
(:func:`models`, :func:`load_model`), reads others from ICGEM ``.gfc`` files (:func:`load_icgem`),
converts between the field's units and SI (:mod:`pelorin_harmonics.units`), reads PDS SHADR
``.tab`` files (:func:`load_shadr`: the Moon's and Mars' published fields), and gives the SI
acceleration with the central term, its exact derivatives and the potential (:class:`Gravity`).
Positions are in the model's body-fixed (rotating) frame; :meth:`Gravity.inertial` takes them
in an inertial frame under a rotation of :mod:`pelorin_harmonics.frames` (the Earth's GCRS ->
ITRS with the bundled IERS tables, uniform rotations, the IAU bodies' rotation elements).

Example::

    import pelorin_harmonics as ph

    model = ph.load_model("EGM2008_120", max_degree=20)
    gravity = ph.Gravity(model, 20)             # SI, central term included
    a = gravity.acceleration([7.0e6, 0.0, 1.0e6])
    function = ph.field(model)                  # the host's vector function, 3 inputs, 3 outputs
    moon = ph.load_model("gggrx_1200a_sha.tab") # a file: SHADR or ICGEM, by suffix or content

The package needs only NumPy to read models; ``pelorin_harmonics_native`` is imported when a
field is built, so reading and unit conversion work without it.
"""

from __future__ import annotations

import os
from datetime import datetime
from importlib import resources
from typing import TYPE_CHECKING

from . import _reader
from .gravity import Gravity, degree_and_order, native_function, real_coefficients
from .icgem import GravityModel, load_icgem
from .shadr import load_shadr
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
    "load_icgem",
    "load_model",
    "load_shadr",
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


#: Suffixes (before a compression suffix) that choose the reader of a file.
_SUFFIXES = {".gfc": "icgem", ".tab": "shadr", ".sha": "shadr"}
_COMPRESSED = (".gz", ".bz2", ".xz", ".zip")


def _reader_of(path: str) -> str:
    """ "icgem" or "shadr" for a file: by its suffix (.gfc; .tab, .sha; before .gz, .bz2, .xz or
    .zip), else by its content (a first non-blank line of 8 comma-separated numbers is a SHADR
    header record)."""
    stem = path.lower()
    for suffix in _COMPRESSED:
        if stem.endswith(suffix):
            stem = stem[: -len(suffix)]
            break
    for suffix, reader in _SUFFIXES.items():
        if stem.endswith(suffix):
            return reader
    try:
        data = _reader.read_bytes(path, (".gfc", ".tab", ".sha"))
    except ValueError:
        return "icgem"  # an archive of several files: the reader says so
    data = data[_reader.content_start(data) :]
    for line in data.split(b"\n", 64)[:64]:
        if line.strip():
            fields = [f.strip() for f in line.split(b",")]
            numbers = all(_reader.parse_float(f) is not None for f in fields)
            return "shadr" if len(fields) == 8 and numbers else "icgem"
    return "icgem"


def load_model(
    name: str | os.PathLike[str],
    max_degree: int | None = None,
    *,
    epoch: datetime | float | None = None,
    allow_missing: bool = False,
) -> GravityModel:
    """A shipped model by its name, or a model file by its path, read by the reader of its
    format.

    Parameters
    ----------
    name : str or os.PathLike
        A shipped model's name (see :func:`models`: ``"EGM2008_120"``, ``"JGM3"``), or the path
        of a model file: an ICGEM ``.gfc`` file read by :func:`load_icgem` or a PDS SHADR
        ``.tab``/``.sha`` file read by :func:`load_shadr`, chosen by the file's suffix (before
        ``.gz``, ``.bz2``, ``.xz`` or ``.zip``) or else by its content.
    max_degree : int, optional
        The degree read (the file's, by default).
    epoch : datetime or float, optional
        The epoch at which a time-variable ICGEM model is evaluated (see :func:`load_icgem`).
    allow_missing : bool, default False
        Read missing coefficients as zero (see :func:`load_icgem`, :func:`load_shadr`).

    Returns
    -------
    GravityModel
        The model, as its reader gives it.

    Raises
    ------
    ValueError
        'unknown model "NAME": the shipped models are EGM2008_120, JGM3, and no file "NAME"
        exists' for another name, and the readers' refusals.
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
    if _reader_of(path) == "shadr":
        return load_shadr(path, max_degree, allow_missing=allow_missing)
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
