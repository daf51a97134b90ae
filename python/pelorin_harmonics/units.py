"""Conversions between SI units and the field's units.

The field carries no gravitational parameter and no reference radius: it takes the position x
in units of the model's reference radius R and returns f(x), the acceleration per unit
gravitational parameter at unit radius. With gm the model's gravitational parameter, the SI
acceleration at the SI position x_SI is

    a_SI(x_SI) = (gm / R^2) f(x_SI / R).

Differentiating by the chain rule, with x = x_SI / R and J = df/dx the field's Jacobian:

    J_SI = d a_SI / d x_SI = (gm / R^2) J (1 / R) = (gm / R^3) J.

For an adjoint vector lambda_SI that weights SI accelerations (a multiplier of a constraint
written in m/s^2, say), the adjoint gradient and adjoint Hessian of lambda_SI . a_SI are

    g_SI = d(lambda_SI . a_SI) / d x_SI = (gm / R^3) J^T lambda_SI = (gm / R^3) g(x, lambda_SI),
    H_SI = d^2(lambda_SI . a_SI) / d x_SI^2
         = (gm / R^2) (1 / R^2) sum_i lambda_SI,i d^2 f_i / dx^2 = (gm / R^4) H(x, lambda_SI).

Since the adjoint vector enters linearly, the field is evaluated with lambda = lambda_SI as it
stands, and only its outputs are scaled. Every helper takes arrays of any shape (one point or a
stack of points) and returns float64 arrays. None of them adds the central term -gm r / |r|^3,
which the field does not contain.

Example::

    model = load_icgem("JGM3.gfc")
    function = field(model)
    x = position_to_field(r_m, model.radius)
    a = acceleration_to_si(function.compute(x), model.gm, model.radius)      # m/s^2
    H = adjoint_hessian_to_si(function.adjointhessian(x, lm_si), model.gm, model.radius)
"""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import ArrayLike, NDArray

if TYPE_CHECKING:
    from pelorin_harmonics_native import VectorFunction

    from .icgem import GravityModel

__all__ = [
    "acceleration_si",
    "acceleration_to_si",
    "adjoint_gradient_to_si",
    "adjoint_hessian_to_si",
    "jacobian_to_si",
    "position_to_field",
]


def position_to_field(position_m: ArrayLike, radius: float) -> NDArray[np.float64]:
    """Position in metres -> position in units of the reference radius: x = x_SI / R."""
    return np.asarray(position_m, dtype=np.float64) / radius


def acceleration_to_si(acceleration: ArrayLike, gm: float, radius: float) -> NDArray[np.float64]:
    """Field acceleration f -> m/s^2: a_SI = f gm / R^2."""
    return np.asarray(acceleration, dtype=np.float64) * (gm / radius**2)


def jacobian_to_si(jacobian: ArrayLike, gm: float, radius: float) -> NDArray[np.float64]:
    """Field Jacobian J -> 1/s^2 (d a_SI / d x_SI): J_SI = J gm / R^3."""
    return np.asarray(jacobian, dtype=np.float64) * (gm / radius**3)


def adjoint_gradient_to_si(gradient: ArrayLike, gm: float, radius: float) -> NDArray[np.float64]:
    """Adjoint gradient g(x, lambda_SI) -> SI: g_SI = g gm / R^3 (lambda_SI passed unscaled)."""
    return np.asarray(gradient, dtype=np.float64) * (gm / radius**3)


def adjoint_hessian_to_si(hessian: ArrayLike, gm: float, radius: float) -> NDArray[np.float64]:
    """Adjoint Hessian H(x, lambda_SI) -> SI: H_SI = H gm / R^4 (lambda_SI passed unscaled)."""
    return np.asarray(hessian, dtype=np.float64) * (gm / radius**4)


def acceleration_si(
    function: VectorFunction,
    model: GravityModel,
    position_m: ArrayLike,
    *,
    jacobian: bool = False,
) -> NDArray[np.float64] | tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Acceleration of the field (no central term) in m/s^2 at one position in metres.

    ``function`` is the field built from ``model`` (see :func:`pelorin_harmonics.field`). With
    ``jacobian=True`` returns ``(a_SI, J_SI)``, J_SI in 1/s^2 with row = acceleration component,
    column = coordinate.
    """
    x = position_to_field(position_m, model.radius)
    acceleration = acceleration_to_si(function.compute(x), model.gm, model.radius)
    if not jacobian:
        return acceleration
    return acceleration, jacobian_to_si(function.jacobian(x), model.gm, model.radius)
