"""Companion of ``pelorin_harmonics_native``: gravity models from ICGEM files, and SI units.

The native module's ``acceleration_function(C, S, degree, order)`` takes fully normalized
coefficient matrices and works in the field's own units (positions in units of the reference
radius, no gravitational parameter, no central term). This package reads the matrices and the
model's ``gm`` and ``radius`` from a ``.gfc`` file and converts positions and outputs between
those units and SI.

Example::

    import pelorin_harmonics as ph

    model = ph.load_icgem("EGM2008_120.gfc", max_degree=20)
    function = ph.field(model)                 # the host's vector function, 3 inputs, 3 outputs
    a, J = ph.acceleration_si(function, model, [7.0e6, 0.0, 1.0e6], jacobian=True)

The package needs only NumPy to read models; ``pelorin_harmonics_native`` is imported when a
field is built, so reading and unit conversion work without it.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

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
    "GravityModel",
    "acceleration_si",
    "acceleration_to_si",
    "adjoint_gradient_to_si",
    "adjoint_hessian_to_si",
    "field",
    "jacobian_to_si",
    "load_icgem",
    "position_to_field",
]


def field(
    model: GravityModel, degree: int | None = None, order: int | None = None
) -> VectorFunction:
    """The host vector function of ``model``'s field summed up to ``degree`` and ``order``.

    ``degree`` defaults to ``model.max_degree`` and ``order`` to ``degree``. The native module
    validates them: a degree below 2 or above ``model.max_degree``, or an order above the
    degree, raises its ``ValueError`` "Invalid spherical-harmonic coefficients or degree/order".
    """
    from pelorin_harmonics_native import acceleration_function

    degree = model.max_degree if degree is None else degree
    order = degree if order is None else order
    return acceleration_function(model.C, model.S, degree, order)
