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

Inputs are real numbers only (complex, bool, string, object and ragged input raises
``TypeError``), and a finite, non-zero position nearer the centre than ``min_radius`` (by
default a quarter of the reference radius: a position given in kilometres) raises
``ValueError``. A batch is copied before it is read and evaluated in chunks between which
Python's signal handlers run (Ctrl-C stops it). With ``partials_degree`` below the degree the
Jacobians come from the field truncated there (see :class:`Gravity`).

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
import os
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, cast

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _gravity

if TYPE_CHECKING:
    from datetime import datetime

    from pelorin_harmonics_native import VectorFunction

    from .frames import Rotation, Uniform
    from .icgem import GravityModel
    from .inertial import InertialGravity, RotatingGravity

__all__ = ["Gravity", "degree_and_order", "native_function", "real_coefficients"]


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


def real_coefficients(name: str, values: ArrayLike) -> NDArray[np.float64]:
    """`values` as a float64 array that no one writes to: `values` itself when it is one (the
    read-only arrays of a GravityModel, or views of them), else a new copy; ``TypeError`` naming
    `name` unless they are real numbers (a float or integer dtype): complex coefficients would
    lose their imaginary part, bools would be read as 0 and 1."""
    array = np.asarray(values)
    if array.dtype.kind not in "fiu":
        raise TypeError(
            f"{name} must hold real numbers (a float or integer dtype), got dtype {array.dtype}"
        )
    if array.dtype == np.float64 and _read_only_throughout(array):
        return array
    return np.array(array, dtype=np.float64)


def _read_only_throughout(array: NDArray[Any]) -> bool:
    """Whether neither the array nor any array it views is writeable (so that a Gravity may keep
    it for pickling and for its host function without a copy)."""
    base: Any = array
    while isinstance(base, np.ndarray):
        if base.flags.writeable:
            return False
        base = base.base
    return base is None


_UNBUILT = (
    "this Gravity holds no field: it was made without __init__ (Gravity.__new__ alone);"
    " build it as Gravity(model, degree)"
)


class _Unbuilt:
    """The field of a ``Gravity`` that ``__init__`` never ran on: every use raises TypeError."""

    def __getattr__(self, name: str) -> Any:
        raise TypeError(_UNBUILT)


class Gravity:
    """SI gravity of a spherical-harmonic model: the acceleration, its exact derivatives and
    the potential, with the central term.

    Parameters
    ----------
    model : GravityModel
        The model (:func:`pelorin_harmonics.load_model` and the readers give one). Only its
        coefficients up to ``degree`` are kept; they must be real numbers (a float or integer
        dtype).
    degree : int
        Highest degree summed, 2 to ``model.max_degree``.
    order : int, optional
        Highest order summed, 0 to ``degree``; defaults to min(degree, ``model.max_order``).
    central : bool, default True
        Whether the central term -gm r/|r|^3 (and gm/|r| in the potential) is included.
    partials_degree : int, optional
        Degree of the field that :meth:`jacobian`, :meth:`acceleration_and_jacobian` and
        :meth:`variational_rhs` take the Jacobian from, 2 to ``degree`` (order min(order,
        partials_degree)); defaults to ``degree``. Below ``degree`` the acceleration is still
        summed to ``degree`` (an order-1 expansion) and the Jacobian comes from an order-2
        expansion truncated at ``partials_degree``: an approximation of da/dr, as some orbit
        tools offer for state-transition matrices (see the README for its measured effect).
        :meth:`adjoint_gradient` and :meth:`adjoint_hessian` stay at ``degree``.
    min_radius : float, optional
        Positions nearer the centre than this (m) are refused with ``ValueError``; defaults to
        a quarter of the model's reference radius, far inside any body, where a position given
        in kilometres lands. 0 refuses none (the series is then summed wherever it can be).

    Raises
    ------
    ValueError
        For a degree outside 2 to ``model.max_degree``, an order above ``model.max_order`` or
        outside 0 to the degree (naming both sides), a ``partials_degree`` outside 2 to
        ``degree``, a gm or radius that is not finite and positive, a ``min_radius`` that is
        not finite and at least 0.
    TypeError
        For coefficients that are not real numbers.

    Notes
    -----
    Positions are in metres in the model's body-fixed (rotating) frame. Every method takes one
    point, shape (3,), or n points, shape (n, 3) (adjoint vectors likewise), of real numbers;
    complex, bool, string or ragged input raises ``TypeError``, a wrong shape ``ValueError``,
    and a finite non-zero position nearer than ``min_radius`` ``ValueError`` naming the radius
    and the unit. A batch is copied before it is evaluated (another thread may change the
    caller's array meanwhile without mixing two states in a row), and is evaluated with the GIL
    released, in chunks between which Python's signal handlers run: Ctrl-C stops it.

    Examples
    --------
    >>> gravity = Gravity(load_model("JGM3"), 20)
    >>> a = gravity.acceleration([7.0e6, 0.0, 1.0e6])        # m/s^2, (3,)
    >>> J = gravity.jacobian(np.full((100, 3), 7.0e6))       # 1/s^2, (100, 3, 3)
    """

    # Stand-ins until __init__ or __setstate__ builds the fields, typed as what they stand for.
    _field: _gravity.Field = cast("_gravity.Field", _Unbuilt())
    _partials: _gravity.Field = cast("_gravity.Field", _Unbuilt())

    def __init__(
        self,
        model: GravityModel,
        degree: int,
        order: int | None = None,
        central: bool = True,
        *,
        partials_degree: int | None = None,
        min_radius: float | None = None,
    ) -> None:
        degree, order = degree_and_order(model, degree, order)
        if partials_degree is None:
            partials_degree = degree
        partials_degree = operator.index(partials_degree)
        if not 2 <= partials_degree <= degree:
            raise ValueError(
                f"partials_degree {partials_degree} requested for degree {degree}: it runs"
                " from 2 to the degree"
            )
        radius = _constant("radius", model.radius, "m")
        if min_radius is None:
            min_radius = radius / 4.0
        min_radius = float(min_radius)
        if not (math.isfinite(min_radius) and min_radius >= 0.0):
            raise ValueError(f"min_radius must be finite and at least 0 (m), got {min_radius!r}")
        size = degree + 1
        name = model.modelname
        if not name and getattr(model, "path", None):
            name = os.path.basename(model.path)
        self._setup(
            {
                "C": real_coefficients("model.C", model.C[:size, :size]),
                "S": real_coefficients("model.S", model.S[:size, :size]),
                "gm": _constant("gm", model.gm, "m^3/s^2"),
                "radius": radius,
                "degree": degree,
                "order": order,
                "central": bool(central),
                "name": name,
                "partials_degree": partials_degree,
                "min_radius": min_radius,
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
        self.partials_degree: int = state.get("partials_degree", self.degree)
        self.min_radius: float = state.get("min_radius", self.radius / 4.0)
        self._field = _gravity.Field(
            state["C"], state["S"], self.degree, self.order, self.gm, self.radius, self.central,
            self.min_radius,
        )  # fmt: skip
        self._partials = self._field
        if self.partials_degree < self.degree:
            size = self.partials_degree + 1
            self._partials = _gravity.Field(
                state["C"][:size, :size], state["S"][:size, :size], self.partials_degree,
                min(self.order, self.partials_degree), self.gm, self.radius, self.central,
                self.min_radius,
            )  # fmt: skip
        self._function: VectorFunction | None = None

    @property
    def function(self) -> VectorFunction:
        """The host's vector function of the same field (field units, no central term), built on
        first use: it needs the host installed, which the methods of this class do not."""
        if "_state" not in self.__dict__:
            raise TypeError(_UNBUILT)
        if self._function is None:
            state = self._state
            self._function = native_function()(state["C"], state["S"], self.degree, self.order)
        return self._function

    @function.setter
    def function(self, function: VectorFunction) -> None:
        self._function = function

    def __getstate__(self) -> dict[str, Any]:
        if "_state" not in self.__dict__:
            raise TypeError(_UNBUILT)
        return self._state

    def __setstate__(self, state: dict[str, Any]) -> None:
        self._setup(state)

    def __repr__(self) -> str:
        if "_state" not in self.__dict__:
            return "Gravity(<not initialized>)"
        extra = ""
        if self.partials_degree != self.degree:
            extra += f", partials_degree={self.partials_degree}"
        if self.min_radius != self.radius / 4.0:
            extra += f", min_radius={self.min_radius!r}"
        return (
            f"Gravity({self.name!r}, degree={self.degree}, order={self.order},"
            f" central={self.central}{extra})"
        )

    # SI outputs, each one native call for the whole batch -------------------------------------

    def potential(self, position: ArrayLike) -> NDArray[np.float64]:
        """The potential U(r) = gm/|r| + (gm/R) u(r/R), the acceleration being +grad U.

        Parameters
        ----------
        position : array_like, shape (3,) or (n, 3)
            Positions in metres.

        Returns
        -------
        ndarray, shape () or (n,)
            U in m^2/s^2.
        """
        return self._field.potential(position)

    def acceleration(self, position: ArrayLike) -> NDArray[np.float64]:
        """The acceleration a(r), summed to ``degree``.

        Parameters
        ----------
        position : array_like, shape (3,) or (n, 3)
            Positions in metres.

        Returns
        -------
        ndarray, shape (3,) or (n, 3)
            a in m/s^2.
        """
        return self._field.acceleration(position)

    def jacobian(self, position: ArrayLike) -> NDArray[np.float64]:
        """The Jacobian da/dr (row = acceleration component, column = coordinate), of the field
        truncated at ``partials_degree``.

        Parameters
        ----------
        position : array_like, shape (3,) or (n, 3)
            Positions in metres.

        Returns
        -------
        ndarray, shape (3, 3) or (n, 3, 3)
            da/dr in 1/s^2.
        """
        return self._partials.jacobian(position)

    def acceleration_and_jacobian(
        self, position: ArrayLike
    ) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
        """(a, da/dr): the bits of :meth:`acceleration` and :meth:`jacobian`. Without a lower
        ``partials_degree`` both come from one second-order expansion a point, for the price of
        the Jacobian alone; with one, a from a first-order expansion to ``degree`` and da/dr
        from a second-order one to ``partials_degree``.

        Parameters
        ----------
        position : array_like, shape (3,) or (n, 3)
            Positions in metres.

        Returns
        -------
        a : ndarray, shape (3,) or (n, 3)
            m/s^2.
        jacobian : ndarray, shape (3, 3) or (n, 3, 3)
            1/s^2.
        """
        if self._partials is self._field:
            return self._field.acceleration_and_jacobian(position)
        return self._field.acceleration_and_jacobian_with(position, self._partials)

    def adjoint_gradient(self, position: ArrayLike, adjoint: ArrayLike) -> NDArray[np.float64]:
        """(da/dr)^T lambda, summed to ``degree``.

        Parameters
        ----------
        position : array_like, shape (3,) or (n, 3)
            Positions in metres.
        adjoint : array_like, the shape of ``position``
            Adjoint vectors lambda weighting accelerations in m/s^2.

        Returns
        -------
        ndarray, shape (3,) or (n, 3)
            In units of lambda / s^2.
        """
        return self._field.adjoint_gradient(position, adjoint)

    def adjoint_hessian(self, position: ArrayLike, adjoint: ArrayLike) -> NDArray[np.float64]:
        """sum_k lambda_k d^2 a_k / dr^2, symmetric, summed to ``degree``.

        Parameters
        ----------
        position : array_like, shape (3,) or (n, 3)
            Positions in metres.
        adjoint : array_like, the shape of ``position``
            Adjoint vectors lambda weighting accelerations in m/s^2.

        Returns
        -------
        ndarray, shape (3, 3) or (n, 3, 3)
            In units of lambda / (m s^2).
        """
        return self._field.adjoint_hessian(position, adjoint)

    # Equations of motion in the body-fixed frame's gravity alone, for scipy's solve_ivp ------

    def orbit_rhs(self, t: float, y: ArrayLike) -> NDArray[np.float64]:
        """dy/dt = (v, a(r)) for the orbit's state y, usable as ``solve_ivp``'s ``fun``.

        Parameters
        ----------
        t : float
            Not used: the field does not change with time.
        y : array_like, shape (6,)
            Position (m) and velocity (m/s).

        Returns
        -------
        ndarray, shape (6,)
        """
        return self._field.orbit_rhs(y)

    def variational_rhs(self, t: float, y: ArrayLike) -> NDArray[np.float64]:
        """dy/dt of the orbit and its state-transition matrix, usable as ``solve_ivp``'s ``fun``
        with ``y0 = np.concatenate([r0, v0, np.eye(6).ravel()])``.

        Parameters
        ----------
        t : float
            Not used: the field does not change with time.
        y : array_like, shape (42,)
            Position and velocity, then the 6 x 6 state-transition matrix
            Phi = d(r, v)(t) / d(r, v)(t0) row by row (``Phi.ravel()``, NumPy's C order;
            ``y[6:].reshape(6, 6)`` reads it back).

        Returns
        -------
        ndarray, shape (42,)
            (v, a(r), A Phi) with A = [[0, I], [da/dr, 0]]: a to ``degree`` and da/dr to
            ``partials_degree``, in one native call (one second-order expansion where the two
            degrees are equal).
        """
        if self._partials is self._field:
            return self._field.variational_rhs(y)
        return self._field.variational_rhs_with(y, self._partials)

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
