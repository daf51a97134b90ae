"""Companion of ``pelorin_harmonics_native``: gravity models, SI units and the central term.

The native module's ``acceleration_function(C, S, degree, order)`` takes fully normalized
coefficient matrices and works in the field's own units (positions in units of the reference
radius, no gravitational parameter, no central term). This package ships two models
(:func:`models`, :func:`load_model`), reads others from ICGEM ``.gfc`` files (:func:`load_icgem`),
converts between the field's units and SI (:mod:`pelorin_harmonics.units`), and gives the SI
acceleration with the central term and its exact derivatives (:class:`Gravity`).

Example::

    import pelorin_harmonics as ph

    model = ph.load_model("EGM2008_120", max_degree=20)
    gravity = ph.Gravity(model, 20)             # SI, central term included
    a = gravity.acceleration([7.0e6, 0.0, 1.0e6])
    function = ph.field(model)                  # the host's vector function, 3 inputs, 3 outputs

The package needs only NumPy to read models; ``pelorin_harmonics_native`` is imported when a
field is built, so reading and unit conversion work without it.
"""

from __future__ import annotations

from importlib import resources
from typing import TYPE_CHECKING

from .gravity import Gravity
from .icgem import GravityModel, load_icgem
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

__all__ = [
    "Gravity",
    "GravityModel",
    "acceleration_si",
    "acceleration_to_si",
    "adjoint_gradient_to_si",
    "adjoint_hessian_to_si",
    "field",
    "jacobian_to_si",
    "load_icgem",
    "load_model",
    "models",
    "position_to_field",
]

#: The shipped models: name -> what it is.
_MODELS = {
    "EGM2008_120": "EGM2008 (NGA, tide free) truncated to degree and order 120",
    "JGM3": "JGM-3 (NASA GSFC / UT CSR), degree and order 70",
}


def models() -> dict[str, str]:
    """The models shipped in the package: name -> description, for :func:`load_model`."""
    return dict(_MODELS)


def load_model(name: str, max_degree: int | None = None) -> GravityModel:
    """A shipped model (see :func:`models`), read like a file by :func:`load_icgem`.

    Raises ``ValueError`` 'unknown model "NAME": the shipped models are EGM2008_120, JGM3' for
    another name.
    """
    if name not in _MODELS:
        raise ValueError(f'unknown model "{name}": the shipped models are {", ".join(_MODELS)}')
    with resources.as_file(resources.files(__name__) / "models" / f"{name}.gfc") as path:
        return load_icgem(path, max_degree)


def field(
    model: GravityModel, degree: int | None = None, order: int | None = None
) -> VectorFunction:
    """The host vector function of ``model``'s field summed up to ``degree`` and ``order``.

    ``degree`` defaults to ``model.max_degree`` and ``order`` to ``degree``. Only the rows and
    columns up to ``degree`` are passed to the native module, which validates the rest: a degree
    below 2 or above ``model.max_degree``, or an order above the degree, raises its
    ``ValueError`` "Invalid spherical-harmonic coefficients or degree/order".
    """
    from pelorin_harmonics_native import acceleration_function

    degree = model.max_degree if degree is None else degree
    order = degree if order is None else order
    size = max(int(degree) + 1, 0)
    return acceleration_function(model.C[:size, :size], model.S[:size, :size], degree, order)
