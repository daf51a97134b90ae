"""Gravity in SI units, the central term included: :class:`Gravity`.

The native field works in the model's normalized units and holds degrees 2 and up only. This
class takes positions in metres, in the model's body-fixed (rotating) frame, and returns the SI
acceleration

    a(r) = -gm r / |r|^3 + (gm / R^2) f(r / R)

(the central term left out with ``central=False``), its Jacobian da/dr (1/s^2), for an adjoint
vector lambda weighting SI accelerations the adjoint gradient (da/dr)^T lambda and the adjoint
Hessian sum_k lambda_k d^2 a_k / dr^2, and the potential U(r) = gm / |r| + (gm / R) u(r / R)
(m^2/s^2, a = +grad U). The central term's derivatives are exact:

    J_c = -gm (I / rho^3 - 3 r r^T / rho^5)
    H_c = 3 gm (lambda r^T + r lambda^T + (lambda . r) I) / rho^5 - 15 gm (lambda . r) r r^T / rho^7

with rho = |r|. Every method takes one point, shape (3,), or n points, shape (n, 3) (the adjoint
vectors likewise), and returns float64 arrays of shape () / (3,) / (3, 3) or (n,) / (n, 3) /
(n, 3, 3); an empty batch gives empty arrays.

Every method is one call of the companion's native extension (``pelorin_harmonics._gravity``)
for the whole batch: the field's expansion at the lowest order that carries the outputs (one
second-order expansion for :meth:`Gravity.acceleration_and_jacobian`), the SI scaling and the
central term computed there. The field part has the bits of the host's calls on the same field
(``function.compute(r / R) * (gm / R**2)`` and so on); the potential is the expansion's own value.
The central term and the scaling run through powers of two taken apart and applied last, so that
no intermediate overflows or underflows where the outputs are normal doubles, at any radius. The
extension needs NumPy only: ``Gravity`` works without the host installed; :attr:`Gravity.function`
(the host's vector function of the same field) is built on first use and needs the host.

:meth:`Gravity.variational_rhs` and :meth:`Gravity.orbit_rhs` are right-hand sides for SciPy's
``solve_ivp``: the state-transition matrix's variational equations and the plain orbit, one
native call each.

A ``Gravity`` pickles: it carries its coefficients (only those up to its degree) and rebuilds its
native field when unpickled, so that process pools and Dask workers can evaluate it.

Example::

    gravity = Gravity(load_model("JGM3"), 20)
    a = gravity.acceleration([7.0e6, 0.0, 1.0e6])            # m/s^2, (3,)
    a, J = gravity.acceleration_and_jacobian([7.0e6, 0.0, 1.0e6])
    J = gravity.jacobian(np.random.rand(100, 3) * 7e6)       # 1/s^2, (100, 3, 3)
    U = gravity.potential([7.0e6, 0.0, 1.0e6])               # m^2/s^2, ()
"""

from __future__ import annotations

import math
import operator
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _gravity  # type: ignore[attr-defined]

if TYPE_CHECKING:
    from datetime import datetime

    from pelorin_harmonics_native import VectorFunction

    from .frames import Rotation, Uniform
    from .icgem import GravityModel
    from .inertial import InertialGravity, RotatingGravity

__all__ = ["Gravity", "degree_and_order", "native_function"]


def native_function() -> Callable[..., VectorFunction]:
    """``pelorin_harmonics_native.acceleration_function``; an ``ImportError`` that names the
    reason (the native import's own cause) when the module cannot be imported."""
    try:
        from pelorin_harmonics_native import acceleration_function
    except ImportError as error:
        cause = error.__cause__
        reason = f"{error}" + (f": {type(cause).__name__}: {cause}" if cause is not None else "")
        raise ImportError(
            f"pelorin_harmonics_native cannot be imported, so no field can be built: {reason}"
            " (it needs the host, asset_asrl 0.5.1, installed and importable)"
        ) from error
    return acceleration_function


def degree_and_order(model: GravityModel, degree: int, order: int | None) -> tuple[int, int]:
    """`degree` and `order` checked against `model`, the order defaulting to
    min(degree, model.max_order); ``ValueError`` naming both sides otherwise."""
    label = model.modelname or model.path
    degree = operator.index(degree)
    if not 2 <= degree <= model.max_degree:
        raise ValueError(
            f"degree {degree} requested, but the model {label} has max_degree"
            f" {model.max_degree}: a field's degree runs from 2 to it"
        )
    highest = model.max_degree if model.max_order is None else model.max_order
    order = min(degree, highest) if order is None else operator.index(order)
    if order > highest:
        raise ValueError(f"order {order} requested, but the model {label} has max_order {highest}")
    if not 0 <= order <= degree:
        raise ValueError(
            f"order {order} requested for degree {degree}: the order runs from 0 to the degree"
        )
    return degree, order


def _constant(name: str, value: float, unit: str) -> float:
    """`value` as a float, ``ValueError`` naming it unless it is finite and positive."""
    number = float(value)
    if not (math.isfinite(number) and number > 0.0):
        raise ValueError(f"{name} must be a finite positive number ({unit}), got {value!r}")
    return number


class Gravity:
    """SI acceleration, its exact derivatives and the potential of ``model`` up to ``degree``
    and ``order`` (``order`` defaults to min(degree, ``model.max_order``)), with the central
    term -gm r/|r|^3 unless ``central=False``. Positions are in metres in the model's
    body-fixed (rotating) frame.

    Raises ``ValueError`` naming both sides for a degree outside 2 to ``model.max_degree``, an
    order above ``model.max_order`` or outside 0 to the degree, and naming the value for a gm or
    radius that is not finite and positive.
    """

    def __init__(
        self, model: GravityModel, degree: int, order: int | None = None, central: bool = True
    ) -> None:
        degree, order = degree_and_order(model, degree, order)
        size = degree + 1
        self._setup(
            {
                "C": np.array(model.C[:size, :size]),
                "S": np.array(model.S[:size, :size]),
                "gm": _constant("gm", model.gm, "m^3/s^2"),
                "radius": _constant("radius", model.radius, "m"),
                "degree": degree,
                "order": order,
                "central": bool(central),
                "name": model.modelname,
            }
        )

    def _setup(self, state: dict[str, Any]) -> None:
        self._state = state
        self.gm: float = state["gm"]
        self.radius: float = state["radius"]
        self.degree: int = state["degree"]
        self.order: int = state["order"]
        self.central: bool = state["central"]
        self.name: str | None = state["name"]
        self._field = _gravity.Field(
            state["C"], state["S"], self.degree, self.order, self.gm, self.radius, self.central
        )
        self._function: VectorFunction | None = None

    @property
    def function(self) -> VectorFunction:
        """The host's vector function of the same field (field units, no central term), built on
        first use: it needs the host installed, which the methods of this class do not."""
        if self._function is None:
            state = self._state
            self._function = native_function()(state["C"], state["S"], self.degree, self.order)
        return self._function

    @function.setter
    def function(self, function: VectorFunction) -> None:
        self._function = function

    def __getstate__(self) -> dict[str, Any]:
        return self._state

    def __setstate__(self, state: dict[str, Any]) -> None:
        self._setup(state)

    def __repr__(self) -> str:
        return (
            f"Gravity({self.name or 'model'}, degree={self.degree}, order={self.order},"
            f" central={self.central})"
        )

    # SI outputs, each one native call for the whole batch -------------------------------------

    def potential(self, position: ArrayLike) -> NDArray[np.float64]:
        """U(r) in m^2/s^2 at positions in metres, gm/|r| + (gm/R) u(r/R), the acceleration
        being +grad U; shape () for one point, (n,) for n."""
        return self._field.potential(position)

    def acceleration(self, position: ArrayLike) -> NDArray[np.float64]:
        """a(r) in m/s^2 at positions in metres."""
        return self._field.acceleration(position)

    def jacobian(self, position: ArrayLike) -> NDArray[np.float64]:
        """da/dr in 1/s^2 (row = acceleration component, column = coordinate)."""
        return self._field.jacobian(position)

    def acceleration_and_jacobian(
        self, position: ArrayLike
    ) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
        """(a, da/dr) from one second-order expansion a point: the bits of :meth:`acceleration`
        and :meth:`jacobian`, for the price of the Jacobian alone."""
        return self._field.acceleration_and_jacobian(position)

    def adjoint_gradient(self, position: ArrayLike, adjoint: ArrayLike) -> NDArray[np.float64]:
        """(da/dr)^T lambda for adjoint vectors lambda weighting m/s^2 (units of lambda / s^2)."""
        return self._field.adjoint_gradient(position, adjoint)

    def adjoint_hessian(self, position: ArrayLike, adjoint: ArrayLike) -> NDArray[np.float64]:
        """sum_k lambda_k d^2 a_k / dr^2 (units of lambda / (m s^2)), symmetric."""
        return self._field.adjoint_hessian(position, adjoint)

    # Equations of motion in the body-fixed frame's gravity alone, for scipy's solve_ivp ------

    def orbit_rhs(self, t: float, y: ArrayLike) -> NDArray[np.float64]:
        """dy/dt for y = (r, v), shape (6,), in m and m/s: (v, a(r)). Usable as ``solve_ivp``'s
        ``fun`` (``t`` is not used: the field does not change with time)."""
        return self._field.orbit_rhs(y)

    def variational_rhs(self, t: float, y: ArrayLike) -> NDArray[np.float64]:
        """dy/dt for y = (r, v, Phi), shape (42,): position and velocity, then the 6 x 6
        state-transition matrix Phi = d(r, v)(t) / d(r, v)(t0) row by row (``Phi.ravel()``,
        NumPy's C order; ``y[6:].reshape(6, 6)`` reads it back). Returns (v, a(r), A Phi) with
        A = [[0, I], [da/dr, 0]], from one second-order expansion in one native call; usable as
        ``solve_ivp``'s ``fun``, with ``y0 = np.concatenate([r0, v0, np.eye(6).ravel()])``."""
        return self._field.variational_rhs(y)

    # Other frames -----------------------------------------------------------------------------

    def inertial(
        self, rotation: Rotation | Callable[[float], Any], epoch: datetime, tabulated: bool = True
    ) -> InertialGravity:
        """This field at inertial positions: ``rotation`` (a :mod:`pelorin_harmonics.frames`
        rotation, or a callable ``t -> Q`` of seconds past ``epoch``) turns them into the
        body-fixed frame in each native call (see :mod:`pelorin_harmonics.inertial`)."""
        from .inertial import InertialGravity

        return InertialGravity(self, rotation, epoch, tabulated)

    def rotating(self, rotation: Uniform) -> RotatingGravity:
        """``orbit_rhs`` in the body-fixed frame of a uniform rotation, with its Coriolis and
        centrifugal terms."""
        from .inertial import RotatingGravity

        return RotatingGravity(self, rotation)
