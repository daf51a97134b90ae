"""Gravity in SI units, the central term included: :class:`Gravity`.

The native field works in the model's normalized units and holds degrees 2 and up only. This
class takes positions in metres and returns the SI acceleration

    a(r) = -gm r / |r|^3 + (gm / R^2) f(r / R)

(the central term left out with ``central=False``), its Jacobian da/dr (1/s^2), and for an
adjoint vector lambda weighting SI accelerations the adjoint gradient (da/dr)^T lambda and the
adjoint Hessian sum_k lambda_k d^2 a_k / dr^2. The central term's derivatives are exact:

    J_c = -gm (I / rho^3 - 3 r r^T / rho^5)
    H_c = 3 gm (lambda r^T + r lambda^T + (lambda . r) I) / rho^5 - 15 gm (lambda . r) r r^T / rho^7

with rho = |r|. Every method takes one point, shape (3,), or n points, shape (n, 3) (the adjoint
vectors likewise), and returns float64 arrays of shape (3,) / (3, 3) or (n, 3) / (n, 3, 3).

Batches go through the host's batched calls when its vector function has them
(``compute_many``, ``jacobian_many``, ``adjointgradient_many``, ``adjointhessian_many``: the
stand-in host's names; the real host's Python interface may differ), else one call per point.

A ``Gravity`` pickles: it carries its coefficients (only those up to its degree) and rebuilds its
native function when unpickled, so that process pools and Dask workers can evaluate it.

Example::

    gravity = Gravity(load_model("JGM3"), 20)
    a = gravity.acceleration([7.0e6, 0.0, 1.0e6])            # m/s^2, (3,)
    J = gravity.jacobian(np.random.rand(100, 3) * 7e6)       # 1/s^2, (100, 3, 3)
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

if TYPE_CHECKING:
    from pelorin_harmonics_native import VectorFunction

    from .icgem import GravityModel

__all__ = ["Gravity"]


def _points(position: ArrayLike, name: str) -> tuple[NDArray[np.float64], bool]:
    """(n, 3) C-ordered float64 points and whether one (3,) point was given."""
    r = np.asarray(position, dtype=np.float64)
    if r.shape == (3,):
        return np.ascontiguousarray(r[None, :]), True
    if r.ndim == 2 and r.shape[1] == 3:
        return np.ascontiguousarray(r), False
    raise ValueError(f"{name} must have shape (3,) or (n, 3), got {r.shape}")


class Gravity:
    """SI acceleration and its exact derivatives of ``model`` up to ``degree`` and ``order``
    (``order`` defaults to ``degree``), with the central term -gm r/|r|^3 unless
    ``central=False``.

    Raises the native ``ValueError`` "Invalid spherical-harmonic coefficients or degree/order"
    for a degree below 2 or above ``model.max_degree``, or an order above the degree.
    """

    def __init__(
        self, model: GravityModel, degree: int, order: int | None = None, central: bool = True
    ) -> None:
        size = int(degree) + 1
        self._setup(
            {
                "C": np.array(model.C[:size, :size]),
                "S": np.array(model.S[:size, :size]),
                "gm": float(model.gm),
                "radius": float(model.radius),
                "degree": int(degree),
                "order": int(degree if order is None else order),
                "central": bool(central),
                "name": model.modelname,
            }
        )

    def _setup(self, state: dict[str, Any]) -> None:
        from pelorin_harmonics_native import acceleration_function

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

    def _batched(self, name: str, single: str, *arrays: NDArray[np.float64]) -> NDArray[Any]:
        many = getattr(self.function, name, None)
        if many is not None:
            return np.asarray(many(*arrays), dtype=np.float64)
        one = getattr(self.function, single)
        return np.array([one(*row) for row in zip(*arrays, strict=True)], dtype=np.float64)

    def _x(self, r: NDArray[np.float64]) -> NDArray[np.float64]:
        return r / self.radius

    # SI outputs ---------------------------------------------------------------------------------

    def acceleration(self, position: ArrayLike) -> NDArray[np.float64]:
        """a(r) in m/s^2 at positions in metres."""
        r, one = _points(position, "position")
        a = self._batched("compute_many", "compute", self._x(r)) * (self.gm / self.radius**2)
        if self.central:
            a = a + _central_acceleration(self.gm, r)
        return a[0] if one else a

    def jacobian(self, position: ArrayLike) -> NDArray[np.float64]:
        """da/dr in 1/s^2 (row = acceleration component, column = coordinate)."""
        r, one = _points(position, "position")
        J = self._batched("jacobian_many", "jacobian", self._x(r)) * (self.gm / self.radius**3)
        if self.central:
            J = J + _central_jacobian(self.gm, r)
        return J[0] if one else J

    def adjoint_gradient(self, position: ArrayLike, adjoint: ArrayLike) -> NDArray[np.float64]:
        """(da/dr)^T lambda for adjoint vectors lambda weighting m/s^2 (units of lambda / s^2)."""
        r, lm, one = _points_and_adjoint(position, adjoint)
        g = self._batched("adjointgradient_many", "adjointgradient", self._x(r), lm)
        g = g * (self.gm / self.radius**3)
        if self.central:
            g = g + _central_adjoint_gradient(self.gm, r, lm)
        return g[0] if one else g

    def adjoint_hessian(self, position: ArrayLike, adjoint: ArrayLike) -> NDArray[np.float64]:
        """sum_k lambda_k d^2 a_k / dr^2 (units of lambda / (m s^2)), symmetric."""
        r, lm, one = _points_and_adjoint(position, adjoint)
        H = self._batched("adjointhessian_many", "adjointhessian", self._x(r), lm)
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
