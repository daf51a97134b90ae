"""A :class:`~pelorin_harmonics.Gravity` in inertial coordinates: :class:`InertialGravity`.

``gravity.inertial(rotation, epoch)`` takes a rotation of :mod:`pelorin_harmonics.frames` (or
a callable ``t -> Q``) and gives the field at inertial positions: at time t (SI seconds past
`epoch`) the matrix Q(t) (inertial -> body-fixed) is computed once and passed to one native call,
which turns the positions in (r_b = Q r; an adjoint vector likewise) and the results out:

    a = Q^T a_b,   J = Q^T J_b Q,   g = Q^T g_b,   H = Q^T H_b Q,   U = U_b.

The rotations of :mod:`~pelorin_harmonics.frames` are tabulated (``Rotation.window``), since
their exact matrix (ERFA's series for the Earth) costs far more than a step: nodes
``Rotation.table_step`` (20 minutes) apart, and around each node
Q(t) = A(dt) R3(theta(dt)) C(dt) with quadratics in dt = t - node; for the Earth A is polar
motion, theta the Earth rotation angle and C precession-nutation. The table departs from the
exact rotation by about 2e-12 rad at most (the tests check it). ``orbit_rhs`` and
``variational_rhs`` evaluate it inside the native call; the other methods take its matrix for
each time. ``tabulated=False`` takes the exact matrix of every call instead; a callable's
matrix is always taken as it comes.
"""

from __future__ import annotations

from collections.abc import Callable
from datetime import datetime
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _gravity
from . import frames as _frames

if TYPE_CHECKING:
    from .gravity import Gravity

__all__ = ["InertialGravity", "RotatingGravity"]


class InertialGravity:
    """The field of `gravity` at inertial positions under `rotation` (see the module's text).

    ``t`` is seconds past ``epoch`` (a number, or for the batch methods an array of n times,
    one a point), or a ``datetime``; positions are inertial metres, batches as
    :class:`~pelorin_harmonics.Gravity`'s.
    """

    def __init__(
        self,
        gravity: Gravity,
        rotation: _frames.Rotation | Callable[[float], Any],
        epoch: datetime,
        tabulated: bool = True,
    ) -> None:
        self.gravity = gravity
        self.epoch = epoch
        given = _frames.as_rotation(rotation, epoch)
        # The rotation's seconds counted from this object's epoch.
        self.rotation = given if isinstance(given, _frames.Given) else given.rebased(epoch)
        self._field = gravity._field
        #: Whether the matrices come from the rotation's table (a callable's never do).
        self.tabulated = bool(tabulated) and not isinstance(given, _frames.Given)
        self._turn: Any = None
        self._turns: dict[int, Any] = {}

    def __repr__(self) -> str:
        return f"{self.gravity!r}.inertial({self.rotation!r}, epoch={self.epoch.isoformat()})"

    def matrix(self, t: datetime | ArrayLike) -> NDArray[np.float64]:
        """Q(t), inertial -> body-fixed, (3, 3) or (n, 3, 3) for n times: the table's (see the
        module's text) unless ``tabulated=False``, then the rotation's exact matrix."""
        if not self.tabulated:
            return self.rotation.matrix(t)
        if isinstance(t, datetime):
            t = self.rotation.seconds(t)
        s = np.asarray(t, dtype=float)
        if s.ndim > 1 or not np.all(np.isfinite(s)):
            raise ValueError("t must be a datetime, or finite seconds: a number or a 1-d array")
        Q = np.array([self._turn_at(float(x)).matrix(float(x)) for x in np.atleast_1d(s)])
        return Q[0] if s.ndim == 0 else Q

    def _turn_at(self, t: float) -> Any:
        k = int(round(t / self.rotation.table_step))
        turn = self._turns.get(k)
        if turn is None:
            if len(self._turns) > 4096:
                self._turns.clear()
            turn = self._turns[k] = self.turn(t)
        return turn

    def potential(self, t: datetime | ArrayLike, position: ArrayLike) -> NDArray[np.float64]:
        """U in m^2/s^2 at inertial positions (m)."""
        return self._field.turned_potential(self.matrix(t), position)

    def acceleration(self, t: datetime | ArrayLike, position: ArrayLike) -> NDArray[np.float64]:
        """a in m/s^2, inertial components."""
        return self._field.turned_acceleration(self.matrix(t), position)

    def jacobian(self, t: datetime | ArrayLike, position: ArrayLike) -> NDArray[np.float64]:
        """da/dr in 1/s^2 in inertial coordinates, Q^T J_b Q."""
        return self._field.turned_jacobian(self.matrix(t), position)

    def acceleration_and_jacobian(
        self, t: datetime | ArrayLike, position: ArrayLike
    ) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
        """(a, da/dr) from one second-order expansion a point."""
        return self._field.turned_acceleration_and_jacobian(self.matrix(t), position)

    def adjoint_gradient(
        self, t: datetime | ArrayLike, position: ArrayLike, adjoint: ArrayLike
    ) -> NDArray[np.float64]:
        """(da/dr)^T lambda for inertial adjoint vectors lambda."""
        return self._field.turned_adjoint_gradient(self.matrix(t), position, adjoint)

    def adjoint_hessian(
        self, t: datetime | ArrayLike, position: ArrayLike, adjoint: ArrayLike
    ) -> NDArray[np.float64]:
        """sum_k lambda_k d^2 a_k / dr^2 in inertial coordinates."""
        return self._field.turned_adjoint_hessian(self.matrix(t), position, adjoint)

    def _rhs(self, t: float, y: ArrayLike, size: int) -> NDArray[np.float64]:
        if not self.tabulated:
            Q = self.rotation.matrix(float(t))
            if size == 6:
                return self._field.turned_orbit_rhs(Q, y)
            return self._field.turned_variational_rhs(Q, y)
        native = self._field.turn_orbit_rhs if size == 6 else self._field.turn_variational_rhs
        turn = self._turn
        if turn is not None:
            out = native(turn, t, y)
            if out is not None:
                return out
        self._turn = turn = self._turn_at(float(t))
        out = native(turn, t, y)
        if out is None:  # t is not a finite number
            raise ValueError(f"t must be finite seconds past the epoch, got {t!r}")
        return out

    def turn(self, t: float) -> Any:
        """The native tabulated rotation of the window around `t` (seconds past the epoch)."""
        w = self.rotation.window(t)
        return _gravity.Turn(w.A, w.C, w.theta, w.centre, w.start, w.stop)

    def orbit_rhs(self, t: float, y: ArrayLike) -> NDArray[np.float64]:
        """dy/dt for an inertial y = (r, v), shape (6,): (v, a(t, r)), for ``solve_ivp``."""
        return self._rhs(t, y, 6)

    def variational_rhs(self, t: float, y: ArrayLike) -> NDArray[np.float64]:
        """dy/dt for y = (r, v, Phi), shape (42,), inertial: the layout of
        :meth:`pelorin_harmonics.Gravity.variational_rhs`, with the inertial Jacobian."""
        return self._rhs(t, y, 42)


class RotatingGravity:
    """Equations of motion in the rotating body-fixed frame of a uniform rotation: gravity
    with the Coriolis and centrifugal terms, dv/dt = a(r) - 2 w x v - w x (w x r)."""

    def __init__(self, gravity: Gravity, rotation: _frames.Uniform) -> None:
        if not isinstance(rotation, _frames.Uniform):
            raise TypeError(
                "the rotating frame's equations need a constant angular velocity:"
                f" a frames.uniform rotation, got {type(rotation).__name__}"
            )
        self.gravity = gravity
        self.rotation = rotation
        self._omega = np.ascontiguousarray(rotation.angular_velocity())

    def orbit_rhs(self, t: float, y: ArrayLike) -> NDArray[np.float64]:
        """dy/dt for y = (r, v) in the body frame (m, m/s), for ``solve_ivp``."""
        return self.gravity._field.rotating_orbit_rhs(self._omega, y)
