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

Batches go through the host's batched calls when its vector function has them
(``compute_many``, ``jacobian_many``, ``adjointhessian_many``, ``adjointgradient_many``: the
stand-in host's names; the real host's Python interface may differ), else one call per point.
The stand-in host has no ``adjointgradient_many``: the adjoint gradient of a batch is then formed
from ``jacobian_many`` in the field's own operation order for its one-point adjoint gradient
(g_i = ((0 + J_i0 l_0) + J_i1 l_1) + J_i2 l_2, each product rounded), so that its bits are those
of the one-point call.

The host's function has no potential: :meth:`Gravity.potential` integrates the field's
acceleration along the ray from the point outwards, u(x) = -int_0^1 x . f(x / s) / s^2 ds, whose
integrand is a polynomial of degree ``degree`` in s (the degree-n terms scale as s^n), by
Gauss-Legendre quadrature exact for it: degree // 2 + 1 evaluations of the acceleration a point,
in one batch.

A ``Gravity`` pickles: it carries its coefficients (only those up to its degree) and rebuilds its
native function when unpickled, so that process pools and Dask workers can evaluate it.

Example::

    gravity = Gravity(load_model("JGM3"), 20)
    a = gravity.acceleration([7.0e6, 0.0, 1.0e6])            # m/s^2, (3,)
    J = gravity.jacobian(np.random.rand(100, 3) * 7e6)       # 1/s^2, (100, 3, 3)
    U = gravity.potential([7.0e6, 0.0, 1.0e6])               # m^2/s^2, ()
"""

from __future__ import annotations

import functools
import operator
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

if TYPE_CHECKING:
    from pelorin_harmonics_native import VectorFunction

    from .icgem import GravityModel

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


@functools.lru_cache(maxsize=64)
def _radial_rule(degree: int) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Nodes s in (0, 1) and weights of the Gauss-Legendre rule exact for polynomials of
    `degree` in s on [0, 1]."""
    t, w = np.polynomial.legendre.leggauss(degree // 2 + 1)
    return (t + 1.0) / 2.0, w / 2.0


#: Points evaluated per batch of the potential's quadrature (points times nodes).
_POTENTIAL_BATCH = 1 << 16


def _points(position: ArrayLike, name: str) -> tuple[NDArray[np.float64], bool]:
    """(n, 3) C-ordered float64 points and whether one (3,) point was given."""
    r = np.asarray(position, dtype=np.float64)
    if r.shape == (3,):
        return np.ascontiguousarray(r[None, :]), True
    if r.ndim == 2 and r.shape[1] == 3:
        return np.ascontiguousarray(r), False
    raise ValueError(f"{name} must have shape (3,) or (n, 3), got {r.shape}")


class Gravity:
    """SI acceleration, its exact derivatives and the potential of ``model`` up to ``degree``
    and ``order`` (``order`` defaults to min(degree, ``model.max_order``)), with the central
    term -gm r/|r|^3 unless ``central=False``. Positions are in metres in the model's
    body-fixed (rotating) frame.

    Raises ``ValueError`` naming both sides for a degree outside 2 to ``model.max_degree``, an
    order above ``model.max_order`` or outside 0 to the degree.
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
                "gm": float(model.gm),
                "radius": float(model.radius),
                "degree": degree,
                "order": order,
                "central": bool(central),
                "name": model.modelname,
            }
        )

    def _setup(self, state: dict[str, Any]) -> None:
        acceleration_function = native_function()
        self._state = state
        self.gm: float = state["gm"]
        self.radius: float = state["radius"]
        self.degree: int = state["degree"]
        self.order: int = state["order"]
        self.central: bool = state["central"]
        self.name: str | None = state["name"]
        self.function: VectorFunction = acceleration_function(
            state["C"], state["S"], self.degree, self.order
        )

    def __getstate__(self) -> dict[str, Any]:
        return self._state

    def __setstate__(self, state: dict[str, Any]) -> None:
        self._setup(state)

    def __repr__(self) -> str:
        return (
            f"Gravity({self.name or 'model'}, degree={self.degree}, order={self.order},"
            f" central={self.central})"
        )

    # The field's outputs for (n, 3) points in field units -------------------------------------

    def _batched(
        self, name: str, single: str, shape: tuple[int, ...], *arrays: NDArray[np.float64]
    ) -> NDArray[Any]:
        """The host's batched call `name` on (n, 3) arrays, else `single` once per point; the
        results of shape (n, *shape)."""
        count = len(arrays[0])
        many = getattr(self.function, name, None)
        if many is not None:
            return np.asarray(many(*arrays), dtype=np.float64).reshape(count, *shape)
        one = getattr(self.function, single)
        result = np.empty((count, *shape))
        for i, row in enumerate(zip(*arrays, strict=True)):
            result[i] = one(*row)
        return result

    def _x(self, r: NDArray[np.float64]) -> NDArray[np.float64]:
        return r / self.radius

    def _field_adjoint_gradient(
        self, x: NDArray[np.float64], lm: NDArray[np.float64]
    ) -> NDArray[np.float64]:
        """J(x) lambda in field units: the host's batched adjoint gradient if it has one, else
        from its batched Jacobian in the one-point call's operation order (the field's
        computeall reads g_i = 0 + J_i0 l_0, then + J_i1 l_1, then + J_i2 l_2, each product
        rounded before it is added: NumPy's element-wise products and sums round the same way),
        else one call per point."""
        if getattr(self.function, "adjointgradient_many", None) is not None:
            return self._batched("adjointgradient_many", "adjointgradient", (3,), x, lm)
        if getattr(self.function, "jacobian_many", None) is not None:
            J = self._batched("jacobian_many", "jacobian", (3, 3), x)
            l0, l1, l2 = lm[:, 0:1], lm[:, 1:2], lm[:, 2:3]
            return ((0.0 + J[:, :, 0] * l0) + J[:, :, 1] * l1) + J[:, :, 2] * l2
        return self._batched("adjointgradient_many", "adjointgradient", (3,), x, lm)

    def _field_potential(self, x: NDArray[np.float64]) -> NDArray[np.float64]:
        """u(x) = -int_0^1 x . f(x / s) / s^2 ds in field units, exactly for the field's
        polynomial in s, from the host's (batched) acceleration."""
        s, w = _radial_rule(self.degree)
        u = np.empty(len(x))
        chunk = max(1, _POTENTIAL_BATCH // len(s))
        for first in range(0, len(x), chunk):
            part = x[first : first + chunk]
            points = (part[:, None, :] / s[None, :, None]).reshape(-1, 3)
            f = self._batched("compute_many", "compute", (3,), points).reshape(len(part), -1, 3)
            radial = f[:, :, 0] * part[:, None, 0] + f[:, :, 1] * part[:, None, 1]
            radial = radial + f[:, :, 2] * part[:, None, 2]
            # A sum per row (not a BLAS product): the same bits whatever the batch.
            u[first : first + chunk] = -np.sum(radial / (s * s) * w, axis=1)
        return u

    # SI outputs ---------------------------------------------------------------------------------

    def potential(self, position: ArrayLike) -> NDArray[np.float64]:
        """U(r) in m^2/s^2 at positions in metres, gm/|r| + (gm/R) u(r/R), the acceleration
        being +grad U; shape () for one point, (n,) for n."""
        r, one = _points(position, "position")
        U = self._field_potential(self._x(r)) * (self.gm / self.radius)
        if self.central:
            U = U + self.gm / np.sqrt(r[:, 0] * r[:, 0] + r[:, 1] * r[:, 1] + r[:, 2] * r[:, 2])
        return U[0] if one else U

    def acceleration(self, position: ArrayLike) -> NDArray[np.float64]:
        """a(r) in m/s^2 at positions in metres."""
        r, one = _points(position, "position")
        a = self._batched("compute_many", "compute", (3,), self._x(r))
        a = a * (self.gm / self.radius**2)
        if self.central:
            a = a + _central_acceleration(self.gm, r)
        return a[0] if one else a

    def jacobian(self, position: ArrayLike) -> NDArray[np.float64]:
        """da/dr in 1/s^2 (row = acceleration component, column = coordinate)."""
        r, one = _points(position, "position")
        J = self._batched("jacobian_many", "jacobian", (3, 3), self._x(r))
        J = J * (self.gm / self.radius**3)
        if self.central:
            J = J + _central_jacobian(self.gm, r)
        return J[0] if one else J

    def adjoint_gradient(self, position: ArrayLike, adjoint: ArrayLike) -> NDArray[np.float64]:
        """(da/dr)^T lambda for adjoint vectors lambda weighting m/s^2 (units of lambda / s^2)."""
        r, lm, one = _points_and_adjoint(position, adjoint)
        g = self._field_adjoint_gradient(self._x(r), lm) * (self.gm / self.radius**3)
        if self.central:
            g = g + _central_adjoint_gradient(self.gm, r, lm)
        return g[0] if one else g

    def adjoint_hessian(self, position: ArrayLike, adjoint: ArrayLike) -> NDArray[np.float64]:
        """sum_k lambda_k d^2 a_k / dr^2 (units of lambda / (m s^2)), symmetric."""
        r, lm, one = _points_and_adjoint(position, adjoint)
        H = self._batched("adjointhessian_many", "adjointhessian", (3, 3), self._x(r), lm)
        H = H * (self.gm / self.radius**4)
        if self.central:
            H = H + _central_adjoint_hessian(self.gm, r, lm)
        return H[0] if one else H


def _points_and_adjoint(
    position: ArrayLike, adjoint: ArrayLike
) -> tuple[NDArray[np.float64], NDArray[np.float64], bool]:
    """Positions and adjoint vectors as (n, 3) arrays of one shape, and whether one point came."""
    r, one = _points(position, "position")
    lm, _ = _points(adjoint, "adjoint")
    if lm.shape != r.shape:
        raise ValueError(f"adjoint must have the shape of position, got {np.shape(adjoint)}")
    return r, lm, one


# The central term -gm r / |r|^3 and its derivatives, row by row of (n, 3) points, each entry
# from the same element-wise operations whatever n is.


def _radius_powers(r: NDArray[np.float64]) -> tuple[NDArray[np.float64], ...]:
    rho2 = r[:, 0] * r[:, 0] + r[:, 1] * r[:, 1] + r[:, 2] * r[:, 2]
    rho = np.sqrt(rho2)
    inv3 = 1.0 / (rho2 * rho)
    return inv3, inv3 / rho2


def _central_acceleration(gm: float, r: NDArray[np.float64]) -> NDArray[np.float64]:
    inv3, _ = _radius_powers(r)
    return -gm * r * inv3[:, None]


def _central_jacobian(gm: float, r: NDArray[np.float64]) -> NDArray[np.float64]:
    inv3, inv5 = _radius_powers(r)
    J = 3.0 * r[:, :, None] * r[:, None, :] * inv5[:, None, None]
    J -= np.eye(3)[None] * inv3[:, None, None]
    return gm * J


def _central_adjoint_gradient(
    gm: float, r: NDArray[np.float64], lm: NDArray[np.float64]
) -> NDArray[np.float64]:
    inv3, inv5 = _radius_powers(r)
    dot = r[:, 0] * lm[:, 0] + r[:, 1] * lm[:, 1] + r[:, 2] * lm[:, 2]
    return gm * (3.0 * r * (dot * inv5)[:, None] - lm * inv3[:, None])


def _central_adjoint_hessian(
    gm: float, r: NDArray[np.float64], lm: NDArray[np.float64]
) -> NDArray[np.float64]:
    _, inv5 = _radius_powers(r)
    rho2 = r[:, 0] * r[:, 0] + r[:, 1] * r[:, 1] + r[:, 2] * r[:, 2]
    dot = r[:, 0] * lm[:, 0] + r[:, 1] * lm[:, 1] + r[:, 2] * lm[:, 2]
    outer = lm[:, :, None] * r[:, None, :]
    H = outer + np.swapaxes(outer, 1, 2) + np.eye(3)[None] * dot[:, None, None]
    H -= 5.0 * r[:, :, None] * r[:, None, :] * (dot / rho2)[:, None, None]
    return 3.0 * gm * H * inv5[:, None, None]
