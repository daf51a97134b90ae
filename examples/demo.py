"""The gravity field at work through the host's vector function, from a model to an orbit.

    python examples/demo.py [MODEL] [--out DIR] [--grid-step DEG] [--orbits N] ...

MODEL is a model file (ICGEM .gfc or PDS SHADR .tab) or a shipped model's name (JGM3,
EGM2008_120). Steps, each printed as it runs (``--help`` lists the options):

1. the model: the file or shipped model, or, without one, a point-mass model written by the demo
   to DIR/point_masses.gfc and read back like any file; for the point masses, the truncated
   series against their direct sum (a table: degree vs error);
2. the acceleration, Jacobian, adjoint gradient and adjoint Hessian at one point, in SI units;
3. a PNG map of the radial gravity disturbance at the reference radius, evaluated four points
   at a time (``compute_many``), written to DIR: a grid step chosen from the degree (at most
   180/degree deg, so that the shortest wavelength is not aliased) unless ``--grid-step`` gives
   one, and a colour scale clipped at the 99.5th percentile of |disturbance|;
4. the state-transition matrix over an orbit from the variational equations (SciPy's DOP853),
   with the exact Jacobian and with SciPy's forward and central finite differences, each
   against a high-accuracy reference; then an Earth orbit in GCRS through ``frames.earth()``
   (the IAU 2006/2000A rotation with the bundled IERS tables: their source and span printed),
   beside the same orbit under a plain turn about z by the Earth rotation angle;
5. the largest radial disturbances on the reference sphere by SciPy's trust-constr, the field a
   NonlinearConstraint with its exact Jacobian and its Hessian exact (the adjoint Hessian) or
   from SciPy's BFGS updates: iterations, evaluations and time;
6. one solver pass (``kkt_pass``) with the field as a constraint at points along that orbit.

The host here is the project's stand-in of asset_asrl 0.5.1 (host/python): ``compute_many`` and
``kkt_pass`` are its calls.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import textwrap
import time
import warnings
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path

import asset_asrl  # noqa: F401  (the host registers its classes before the field is built)
import numpy as np
from asset_asrl.Solvers import kkt_pass
from numpy.typing import NDArray
from pelorin_harmonics_native import acceleration_function
from point_masses import PointMassModel, demo_point_masses, unit_vectors
from scipy.integrate import solve_ivp

import pelorin_harmonics as ph
from pelorin_harmonics import frames

MGAL = 1.0e-5  # m/s^2
POINT_MASS_DEGREE = 64
CONVERGENCE_DEGREES = (2, 4, 8, 16, 24, 32, 48)
# The one point of step 2 (and its adjoint vector, per m/s^2 of acceleration).
POINT_ALTITUDE = 0.08  # radii above the reference sphere
POINT_LATITUDE, POINT_LONGITUDE = 35.0, 20.0  # deg
POINT_ADJOINT = (0.3, -1.2, 0.7)  # s^2/m
# The central differences of step 2: steps of this many radii (1 m for the Earth).
POINT_STEP = 1.6e-7


class Progress:
    """A progress line on stderr for work that may take more than a moment: rewritten in place
    on a terminal, else one line at most every few seconds."""

    def __init__(self, label: str, total: float, stream=sys.stderr):
        self.label, self.total, self.stream = label, total, stream
        self.start = self.last = time.perf_counter()
        self.live = stream.isatty()

    def update(self, done: float) -> None:
        now = time.perf_counter()
        if now - self.last < (0.2 if self.live else 3.0):
            return
        self.last = now
        percent = 100.0 * min(done / self.total, 1.0)
        line = f"  {self.label}: {percent:5.1f}%  ({now - self.start:.0f} s)"
        self.stream.write(("\r" + line) if self.live else line + "\n")
        self.stream.flush()

    def finish(self) -> float:
        """Clears the line; returns the seconds since the start."""
        if self.live:
            self.stream.write("\r" + " " * 60 + "\r")
            self.stream.flush()
        return time.perf_counter() - self.start


def print_table(headers: Sequence[str], rows: Sequence[Sequence[str]]) -> None:
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(headers)]
    print("  " + "  ".join(h.rjust(w) for h, w in zip(headers, widths, strict=True)))
    for row in rows:
        print("  " + "  ".join(c.rjust(w) for c, w in zip(row, widths, strict=True)))


def print_wrapped(text: str) -> None:
    """`text` indented by two spaces, wrapped at 96 columns."""
    print(textwrap.fill(text, 96, initial_indent="  ", subsequent_indent="  "))


def print_matrix(label: str, matrix: NDArray[np.float64], unit: str) -> None:
    print(f"  {label} [{unit}]")
    for row in np.atleast_2d(matrix):
        print("    " + "  ".join(f"{v: .6e}" for v in row))


def sphere_points(count: int) -> NDArray[np.float64]:
    """`count` nearly uniform unit vectors (a Fibonacci lattice)."""
    k = np.arange(count) + 0.5
    z = 1.0 - 2.0 * k / count
    longitude = np.pi * (1.0 + 5.0**0.5) * k
    rho = np.sqrt(1.0 - z * z)
    return np.column_stack([rho * np.cos(longitude), rho * np.sin(longitude), z])


# 1. The model -----------------------------------------------------------------------------------


def load_model(path: str | None, out: Path) -> tuple[ph.GravityModel, PointMassModel | None]:
    """The model of `path` (a shipped model's name, an ICGEM or a SHADR file), or the demo's
    point masses written to `out` and read back."""
    if path is not None:
        return ph.load_model(path), None
    masses = demo_point_masses()
    written = out / "point_masses.gfc"
    masses.write_gfc(written, POINT_MASS_DEGREE)
    return ph.load_icgem(written), masses


def convergence_rows(
    model: ph.GravityModel, masses: PointMassModel, degrees: Sequence[int], points: int = 2000
) -> list[tuple[int, float, float]]:
    """(degree, largest acceleration error in m/s^2, relative error) of the series summed to
    each degree against the masses' direct sum, over `points` points at the reference radius."""
    x = sphere_points(points)
    direct = masses.disturbance_acceleration(x)
    scale = np.abs(direct).max()
    rows = []
    for degree in degrees:
        series = ph.acceleration_to_si(
            ph.field(model, degree).compute_many(x), model.gm, model.radius
        )
        error = float(np.abs(series - direct).max())
        rows.append((degree, error, error / scale))
    return rows


def show_model(path: str | None, out: Path):
    print("1. Gravity model")
    model, masses = load_model(path, out)
    print(f"  {model.modelname or '(no name in the file)'} from {model.path}")
    print(f"  gm = {model.gm:.10e} m^3/s^2, radius = {model.radius:.4f} m")
    if model.max_order == model.max_degree:
        extent = f"degree and order up to {model.max_degree}"
    else:
        extent = f"degree up to {model.max_degree}, order up to {model.max_order}"
    print(f"  {extent}, tide system {model.tide_system or 'not stated in the file'}")
    function = ph.field(model)
    print(f"  field: {function.name()}, {function.IRows()} inputs, {function.ORows()} outputs")
    if masses is not None:
        print(
            f"  {len(masses.fractions)} point masses, one holding the rest of gm, placed so that"
            " the barycentre is the origin.\n  The series summed to each degree against their"
            " direct sum less gm/r,\n  at 2000 points on the reference sphere:"
        )
        degrees = [d for d in CONVERGENCE_DEGREES if d < model.max_degree] + [model.max_degree]
        print_table(
            ["degree", "max |error| [mGal]", "relative"],
            [
                (str(d), f"{e / MGAL:.3e}", f"{r:.1e}")
                for d, e, r in convergence_rows(model, masses, degrees)
            ],
        )
    return model, function


# 2. One point -----------------------------------------------------------------------------------


@dataclass
class PointTerms:
    position_m: NDArray[np.float64]
    adjoint: NDArray[np.float64]  # per m/s^2 of acceleration
    acceleration: NDArray[np.float64]  # m/s^2
    jacobian: NDArray[np.float64]  # 1/s^2
    adjoint_gradient: NDArray[np.float64]  # adjoint units / s^2
    adjoint_hessian: NDArray[np.float64]  # adjoint units / (m s^2)


def point_terms(function, model: ph.GravityModel, position_m, adjoint) -> PointTerms:
    """All four outputs of one ``computeall`` call, in SI."""
    position_m = np.asarray(position_m, dtype=np.float64)
    adjoint = np.asarray(adjoint, dtype=np.float64)
    f, J, g, H = function.computeall(ph.position_to_field(position_m, model.radius), adjoint)
    return PointTerms(
        position_m=position_m,
        adjoint=adjoint,
        acceleration=ph.acceleration_to_si(f, model.gm, model.radius),
        jacobian=ph.jacobian_to_si(J, model.gm, model.radius),
        adjoint_gradient=ph.adjoint_gradient_to_si(g, model.gm, model.radius),
        adjoint_hessian=ph.adjoint_hessian_to_si(H, model.gm, model.radius),
    )


def central_difference_errors(
    function, model: ph.GravityModel, terms: PointTerms, step_m: float
) -> tuple[float, float]:
    """Largest relative differences of J_SI and H_SI from central differences (step in m) of
    a_SI and of J_SI^T adjoint."""

    def acceleration(p):
        return ph.acceleration_si(function, model, p)

    def adjoint_gradient(p):
        return ph.acceleration_si(function, model, p, jacobian=True)[1].T @ terms.adjoint

    def difference(g):
        p = terms.position_m
        return np.column_stack(
            [(g(p + step_m * e) - g(p - step_m * e)) / (2 * step_m) for e in np.eye(3)]
        )

    def relative(exact, numeric):
        return float(np.abs(exact - numeric).max() / np.abs(exact).max())

    return (
        relative(terms.jacobian, difference(acceleration)),
        relative(terms.adjoint_hessian, difference(adjoint_gradient)),
    )


def show_point(function, model: ph.GravityModel) -> None:
    print(
        f"\n2. One point: {POINT_ALTITUDE:g} radii above {POINT_LATITUDE:g} N {POINT_LONGITUDE:g} E"
    )
    position = (1.0 + POINT_ALTITUDE) * model.radius * unit_vectors(POINT_LATITUDE, POINT_LONGITUDE)
    terms = point_terms(function, model, position, POINT_ADJOINT)
    print_matrix("position r", terms.position_m, "m")
    print_matrix("adjoint vector lambda (lambda . a is dimensionless)", terms.adjoint, "s^2/m")
    print_matrix("acceleration a (no central term)", terms.acceleration, "m/s^2")
    central = model.gm / np.linalg.norm(position) ** 2
    print(f"    (the central term -gm r/|r|^3, not in the field, is {central:.6f} m/s^2 long)")
    print_matrix("Jacobian da/dr", terms.jacobian, "1/s^2")
    print_matrix("adjoint gradient (da/dr)^T lambda", terms.adjoint_gradient, "1/m")
    print_matrix("adjoint Hessian d2(lambda . a)/dr2", terms.adjoint_hessian, "1/m^2")
    step = POINT_STEP * model.radius
    jacobian_error, hessian_error = central_difference_errors(function, model, terms, step)
    print(
        f"  central differences (steps of {step:.3g} m, {POINT_STEP:g} radii) agree with the"
        f" Jacobian to {jacobian_error:.1e}\n"
        f"  and with the adjoint Hessian to {hessian_error:.1e} (relative)"
    )


# 3. The map -------------------------------------------------------------------------------------


def without_low_degrees(model: ph.GravityModel, low: int):
    """The field of `model` with the degrees below `low` left out."""
    C, S = model.C.copy(), model.S.copy()
    C[:low] = 0.0
    S[:low] = 0.0
    return acceleration_function(C, S, model.max_degree, model.max_order)


def lowest_degree(model: ph.GravityModel, low: int) -> tuple[int, str | None]:
    """The lowest degree a map or a search of `model` draws when degrees below `low` are to be
    left out, and a note when that cannot be: a model of degree below `low` (a small body's
    degree-2 field) would leave nothing, so the whole field is drawn instead."""
    low = max(low, 2)
    if low <= model.max_degree:
        return low, None
    return 2, (
        f"leaving out the degrees below {low} needs a model of degree {low} or more; this one"
        f" has degree {model.max_degree}: the whole field is drawn, degrees 2-{model.max_degree}"
    )


def disturbance_grid(function, model: ph.GravityModel, step_deg: float, progress=None):
    """Latitudes and longitudes (deg) of a grid on the reference sphere, and the radial gravity
    disturbance -a . r_hat there in m/s^2 (positive where the pull toward the centre is
    stronger), evaluated four points at a time, in chunks."""
    latitudes = np.linspace(-90.0, 90.0, int(round(180.0 / step_deg)) + 1)
    longitudes = np.linspace(-180.0, 180.0, int(round(360.0 / step_deg)) + 1)
    unit = unit_vectors(latitudes[:, None], longitudes[None, :]).reshape(-1, 3)
    acceleration = np.empty_like(unit)
    chunk = 4 * 4096
    for first in range(0, len(unit), chunk):
        acceleration[first : first + chunk] = function.compute_many(unit[first : first + chunk])
        if progress is not None:
            progress.update(first + chunk)
    radial = -(acceleration * unit).sum(axis=1).reshape(len(latitudes), len(longitudes))
    return latitudes, longitudes, ph.acceleration_to_si(radial, model.gm, model.radius)


#: Grid steps the map chooses from (deg), coarsest first.
GRID_STEPS = (1.0, 0.5, 0.25, 0.2, 0.1, 0.05, 0.025, 0.02, 0.01)


def grid_step_for(degree: int) -> float:
    """The coarsest of GRID_STEPS at or below 180 / degree deg: at least two samples along the
    shortest wavelength, 360 / degree deg, of a degree-`degree` field, so that the map does not
    alias it."""
    for step in GRID_STEPS:
        if step <= 180.0 / degree:
            return step
    return GRID_STEPS[-1]


#: The colour scale's bound: this percentile of |disturbance|; larger values saturate.
COLOUR_PERCENTILE = 99.5


def colour_limit(values: NDArray[np.float64]) -> float:
    """The colour scale's symmetric bound: the COLOUR_PERCENTILE-th percentile of |values|, so
    that a few extreme values (a volcano, a mascon) do not flatten the rest of the map; 1 for a
    map of zeros."""
    return float(np.percentile(np.abs(values), COLOUR_PERCENTILE)) or 1.0


def save_map(path: Path, latitudes, longitudes, disturbance, title: str) -> float:
    """Writes the map; returns the colour scale's bound (mGal)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    values = disturbance / MGAL
    limit = colour_limit(values)
    figure, axes = plt.subplots(figsize=(10, 5.2), layout="constrained")
    image = axes.pcolormesh(
        longitudes, latitudes, values, cmap="RdBu_r", vmin=-limit, vmax=limit, shading="nearest"
    )
    axes.set_xlabel("longitude [deg]")
    axes.set_ylabel("latitude (geocentric) [deg]")
    axes.set_xticks(np.arange(-180, 181, 60))
    axes.set_yticks(np.arange(-90, 91, 30))
    axes.set_aspect("equal")
    axes.set_title(title)
    clipped = bool(np.abs(values).max() > limit)
    figure.colorbar(image, ax=axes, shrink=0.8, label="radial gravity disturbance [mGal]",
                    extend="both" if clipped else "neither")  # fmt: skip
    figure.savefig(path, dpi=110)
    plt.close(figure)
    return limit


def show_map(function, model: ph.GravityModel, step_deg: float | None, low: int, out: Path) -> Path:
    degree = model.max_degree
    if step_deg is None:
        step_deg = grid_step_for(degree)
        why = f"chosen for degree {degree}: at most 180/{degree} deg, no aliasing"
    elif step_deg > 180.0 / degree:
        why = (f"given; coarser than 180/{degree} deg, so degrees above {180.0 / step_deg:.0f}"
               " alias into the map")  # fmt: skip
    else:
        why = "given"
    print(f"\n3. Radial gravity disturbance map, {step_deg:g} deg grid on the reference sphere"
          f" ({why})")  # fmt: skip
    low, note = lowest_degree(model, low)
    if note:
        print_wrapped(note)
    if low > 2:
        function = without_low_degrees(model, low)
        print(f"  degrees below {low} left out (make them part of it with --map-min-degree 2)")
    count = (int(round(180.0 / step_deg)) + 1) * (int(round(360.0 / step_deg)) + 1)
    progress = Progress("map", count)
    latitudes, longitudes, disturbance = disturbance_grid(function, model, step_deg, progress)
    seconds = progress.finish()
    path = out / f"{Path(model.path).stem}_radial_disturbance.png"
    name = model.modelname or Path(model.path).stem
    title = f"{name}: radial gravity disturbance at r = R, degrees {low}-{model.max_degree}"
    limit = save_map(path, latitudes, longitudes, disturbance, title)
    print(
        f"  {disturbance.size} points with compute_many in {seconds:.2f} s "
        f"({seconds / disturbance.size * 1e6:.2f} us a point); "
        f"from {disturbance.min() / MGAL:.1f} to {disturbance.max() / MGAL:.1f} mGal"
    )
    print(f"  colour scale +-{limit:.4g} mGal (the {COLOUR_PERCENTILE:g}th percentile of"
          " |disturbance|; values beyond it saturate)")  # fmt: skip
    print(f"  map: {path.resolve()}")
    return path


# 4. The state-transition matrix ---------------------------------------------------------------


def initial_state(model: ph.GravityModel) -> NDArray[np.float64]:
    """Perigee of an orbit 0.08 radii above the reference sphere, eccentricity 0.01,
    inclination 63 deg: position (m) and velocity (m/s)."""
    perigee = 1.08 * model.radius
    eccentricity = 0.01
    inclination = np.radians(63.0)
    speed = np.sqrt(model.gm * (1.0 + eccentricity) / perigee)
    return np.array(
        [perigee, 0.0, 0.0, 0.0, speed * np.cos(inclination), speed * np.sin(inclination)]
    )


def orbital_period(gm: float, state: NDArray[np.float64]) -> float:
    """Keplerian period of `state` (m, m/s) about gm, s."""
    r, v = np.linalg.norm(state[:3]), np.linalg.norm(state[3:])
    semi_major_axis = 1.0 / (2.0 / r - v * v / gm)
    return 2.0 * np.pi * np.sqrt(semi_major_axis**3 / gm)


def jacobian_methods(gravity: ph.Gravity) -> dict[str, Callable | None]:
    """da/dr at one position (m), 3 x 3: the exact one (None: Gravity.variational_rhs, the
    variational equations in one native call), and SciPy's forward and central finite
    differences of the acceleration (its default relative steps)."""
    from scipy.optimize._numdiff import approx_derivative

    return {
        "exact": None,
        "forward differences": lambda r: approx_derivative(gravity.acceleration, r, "2-point"),
        "central differences": lambda r: approx_derivative(gravity.acceleration, r, "3-point"),
    }


class Variational:
    """dy/dt = (v, a(r)) with dPhi/dt = [[0, I], [da/dr, 0]] Phi, Phi(0) = I: the orbit and its
    6 x 6 state-transition matrix (row by row), a(r) with the central term, da/dr from
    `jacobian`; with `jacobian` None, all of it from Gravity.variational_rhs, one native call."""

    def __init__(self, gravity: ph.Gravity, jacobian: Callable | None, on_call=lambda t: None):
        self.gravity, self.jacobian, self.on_call = gravity, jacobian, on_call
        self.calls = 0

    def rate(self, t: float, y: NDArray[np.float64]) -> NDArray[np.float64]:
        self.calls += 1
        self.on_call(t)
        if self.jacobian is None:
            return self.gravity.variational_rhs(t, y)
        r = y[:3]
        phi = y[6:].reshape(6, 6)
        derivative = np.empty((6, 6))
        derivative[:3] = phi[3:]
        derivative[3:] = self.jacobian(r) @ phi[:3]
        return np.concatenate([y[3:6], self.gravity.acceleration(r), derivative.ravel()])


@dataclass
class TransitionRun:
    label: str
    steps: int
    rate_calls: int
    seconds: float
    final: NDArray[np.float64]  # (6,), m, m/s
    transition: NDArray[np.float64]  # (6, 6)
    positions: NDArray[np.float64]  # (steps + 1, 3), m


def transition_matrix(
    gravity: ph.Gravity, state: NDArray[np.float64], duration: float,
    jacobian: Callable | None, label: str, rtol: float, max_step: float = np.inf,
) -> TransitionRun:  # fmt: skip
    """The orbit from `state` over `duration` s and its state-transition matrix, with DOP853."""
    progress = Progress(f"transition matrix, {label}", duration)
    dynamics = Variational(gravity, jacobian, progress.update)
    scale = np.concatenate(
        [np.full(3, np.linalg.norm(state[:3])), np.full(3, np.linalg.norm(state[3:]))]
    )
    start = time.perf_counter()
    solution = solve_ivp(
        dynamics.rate,
        (0.0, duration),
        np.concatenate([state, np.eye(6).ravel()]),
        method="DOP853",
        rtol=rtol,
        max_step=max_step,
        # The steps are chosen by the orbit's error alone, not the matrix's: they are the same
        # for every Jacobian, and a noisy finite-difference Jacobian cannot make them collapse.
        atol=np.concatenate([rtol * scale, np.full(36, 1e300)]),
    )
    seconds = time.perf_counter() - start
    progress.finish()
    if not solution.success:
        raise RuntimeError(f"DOP853 failed ({label}): {solution.message}")
    end = solution.y[:, -1]
    return TransitionRun(
        label=label,
        steps=len(solution.t) - 1,
        rate_calls=dynamics.calls,
        seconds=seconds,
        final=end[:6],
        transition=end[6:].reshape(6, 6),
        positions=solution.y[:3].T,
    )


def scaled_error(transition, reference, state) -> float:
    """|D^-1 (Phi - Phi_ref) D| / |D^-1 Phi_ref D| (Frobenius), D = diag(|r0| I, |v0| I): the
    relative error with positions and velocities on one scale."""
    d = np.concatenate(
        [np.full(3, np.linalg.norm(state[:3])), np.full(3, np.linalg.norm(state[3:]))]
    )
    scale = lambda m: m * d[None, :] / d[:, None]  # noqa: E731
    return float(np.linalg.norm(scale(transition - reference)) / np.linalg.norm(scale(reference)))


# The flow check: relative steps of its central differences (of |r0| for the positions, of |v0|
# for the velocities: about 100 m and 0.1 m/s in a low Earth orbit, whatever the body's size),
# and the bound its agreement with the reference must meet. Such differences reach about 1e-8
# (the steps' truncation error, and the integration's own error over the steps); the bound
# leaves a factor of 100.
FLOW_STEP = 1.5e-5
FLOW_CHECK_BOUND = 1e-6


def flow_steps(state: NDArray[np.float64]) -> NDArray[np.float64]:
    """The perturbations of the flow check's initial states: FLOW_STEP |r0| and FLOW_STEP |v0|."""
    return np.concatenate(
        [np.full(3, FLOW_STEP * np.linalg.norm(state[:3])),
         np.full(3, FLOW_STEP * np.linalg.norm(state[3:]))]
    )  # fmt: skip


def flow_verdict(check: float) -> str:
    """The flow check's agreement stated against FLOW_CHECK_BOUND."""
    if check <= FLOW_CHECK_BOUND:
        return (
            f"agree with the reference to {check:.1e}, within the bound {FLOW_CHECK_BOUND:g}:"
            " the reference holds"
        )
    return (
        f"differ from the reference by {check:.1e}, above the bound {FLOW_CHECK_BOUND:g}: the"
        " reference is in doubt"
    )


def flow_differences(
    gravity: ph.Gravity, state, duration, rtol, steps_at_least: int = 1
) -> NDArray[np.float64]:
    """The state-transition matrix from central differences of the flow itself (12 orbits from
    perturbed initial states, see flow_steps), no Jacobian at all: a check of the reference."""
    steps = flow_steps(state)

    def flow(y0):
        solution = solve_ivp(
            gravity.orbit_rhs,
            (0.0, duration), y0, method="DOP853", rtol=rtol, max_step=duration / steps_at_least,
            atol=np.concatenate([np.full(3, rtol * np.linalg.norm(y0[:3])), np.full(3, rtol)]),
        )  # fmt: skip
        return solution.y[:, -1]

    return np.column_stack(
        [
            (flow(state + h * e) - flow(state - h * e)) / (2 * h)
            for h, e in zip(steps, np.eye(6), strict=True)
        ]
    )


TRANSITION_RTOL = 1e-12
TRANSITION_STEPS = 400  # at least, an orbit: the integration's own error well below the Jacobians'
# The reference: the exact Jacobian at SciPy's smallest rtol, at least 2000 steps an orbit.
REFERENCE_RTOL = 2.3e-14
REFERENCE_STEPS = 2000


def show_transition(model: ph.GravityModel, degree: int, orbits: float) -> list[TransitionRun]:
    gravity = ph.Gravity(model, degree)
    state = initial_state(model)
    duration = orbits * orbital_period(model.gm, state)
    print(
        f"\n4. State-transition matrix over {orbits:g} orbit ({duration / 60:.1f} min), degree and"
        f" order {degree} plus the central term,\n   from the variational equations with DOP853"
        f" (rtol {TRANSITION_RTOL:g}, {TRANSITION_STEPS} steps at least) and three Jacobians"
    )
    reference = transition_matrix(
        gravity, state, duration, None, "reference", REFERENCE_RTOL,
        max_step=duration / (REFERENCE_STEPS * orbits),
    )  # fmt: skip
    runs = [
        transition_matrix(gravity, state, duration, jacobian, label, TRANSITION_RTOL,
                          max_step=duration / (TRANSITION_STEPS * orbits))
        for label, jacobian in jacobian_methods(gravity).items()
    ]  # fmt: skip
    check = scaled_error(
        flow_differences(gravity, state, duration, REFERENCE_RTOL, reference.steps),
        reference.transition, state,
    )  # fmt: skip
    print_table(
        ["Jacobian", "steps", "rate calls", "wall [s]", "error of Phi"],
        [
            (
                run.label,
                str(run.steps),
                str(run.rate_calls),
                f"{run.seconds:.2f}",
                f"{scaled_error(run.transition, reference.transition, state):.2e}",
            )  # fmt: skip
            for run in runs
        ],
    )
    print_wrapped(
        f"error of Phi: relative to the reference, the exact Jacobian at rtol {REFERENCE_RTOL:g}"
        f" and {reference.steps} steps (positions and velocities scaled by |r0| and |v0|)."
        " Central differences of the flow itself (12 orbits without any Jacobian, steps of"
        f" {FLOW_STEP:g} |r0| and |v0|) {flow_verdict(check)}."
    )
    return runs


# The orbit in GCRS: the field turned by the Earth's rotation in each native call -----------------

GCRS_EPOCH = "2026-06-01T00:00:00+00:00"
GCRS_DEGREE = 20


def earth_model(model: ph.GravityModel) -> tuple[ph.GravityModel, str]:
    """`model` if it is one of the Earth's (a shipped Earth model or a file naming EGM, JGM or
    EIGEN), else the shipped JGM3: the Earth's rotation turns the Earth's field only."""
    name = (model.modelname or "").upper()
    if any(mark in name for mark in ("EGM", "JGM", "EIGEN", "GGM", "GOCO")):
        return model, model.modelname or "model"
    return ph.load_model("JGM3"), "JGM3 (the demo's model is not the Earth's)"


def gcrs_orbit(
    model: ph.GravityModel, degree: int, rotation, epoch, duration: float, rtol: float = 1e-12
) -> NDArray[np.float64]:
    """The orbit from the demo's initial state, taken as GCRS, over `duration` s through
    Gravity.inertial(rotation, epoch): the final position and velocity (m, m/s)."""
    gravity = ph.Gravity(model, degree).inertial(rotation, epoch)
    state = initial_state(model)
    solution = solve_ivp(
        gravity.orbit_rhs, (0.0, duration), state, method="DOP853", rtol=rtol, atol=1e-6
    )
    if not solution.success:
        raise RuntimeError(f"DOP853 failed (GCRS orbit): {solution.message}")
    return solution.y[:, -1]


def show_gcrs_orbit(model: ph.GravityModel, degree: int, orbits: float) -> None:
    from datetime import datetime

    earth_field, label = earth_model(model)
    degree = min(degree, GCRS_DEGREE, earth_field.max_degree)
    epoch = datetime.fromisoformat(GCRS_EPOCH)
    earth = frames.earth()
    first, measured, last = earth.span
    duration = orbits * orbital_period(earth_field.gm, initial_state(earth_field))
    print(
        f"\n   The orbit in GCRS ({label}, degree and order {degree}, from {GCRS_EPOCH},"
        f" {duration / 60:.1f} min):"
    )
    print_wrapped(f"rotation: {earth.source}.")
    print_wrapped(
        f"data span: {first.date()} to {last.date()}, measured to {measured.date()} (then the"
        " IERS predictions)."
    )
    full = gcrs_orbit(earth_field, degree, earth, epoch, duration)
    # The same orbit under a plain turn about z, the angle of the full rotation's x axis at the
    # epoch and the Earth's rate: without precession, nutation and polar motion (the pole alone
    # is 2.6e-3 rad off in 2026).
    Q = earth.matrix(epoch)
    spin = frames.uniform(float(earth.rate(epoch)[2]), math.atan2(Q[0, 1], Q[0, 0]), epoch)
    plain = gcrs_orbit(earth_field, degree, spin, epoch, duration)
    print_table(
        ["rotation", "final GCRS position [km]", "apart [m]"],
        [
            ("frames.earth()", " ".join(f"{c / 1e3:.3f}" for c in full[:3]), "-"),
            ("turn about z", " ".join(f"{c / 1e3:.3f}" for c in plain[:3]),
             f"{np.linalg.norm(plain[:3] - full[:3]):.1f}"),
        ],
    )  # fmt: skip


# 5. The largest radial disturbance: trust-constr with the exact adjoint Hessian -----------------

TRUST_TOLERANCE = 1e-10
TRUST_STARTS = 4  # the largest values of a coarse grid


@dataclass
class MaximumRun:
    label: str
    start: NDArray[np.float64]  # unit vector
    latitude: float  # deg
    longitude: float  # deg
    disturbance: float  # m/s^2
    iterations: int
    constraint_evaluations: int
    jacobian_evaluations: int
    hessian_calls: int
    violation: float
    status: int
    seconds: float


def largest_disturbance(
    gravity: ph.Gravity, start: NDArray[np.float64], exact_hessian: bool,
    tolerance: float = TRUST_TOLERANCE,
) -> MaximumRun:  # fmt: skip
    """The point of the reference sphere where the radial disturbance -a . r_hat of the field
    (no central term) is largest, near the unit vector `start`, by SciPy's trust-constr.

    Variables: the position x (units of R) and the field's acceleration b there (units of
    1e-3 gm / R^2), tied by the field as a NonlinearConstraint a(x R) / unit - b = 0 whose
    Jacobian is [da/dx, -I] and whose Hessian for multipliers v is the adjoint Hessian (exact)
    or SciPy's BFGS approximation; |x|^2 = 1 with its exact Hessian; minimize b . x."""
    from scipy.optimize import BFGS, NonlinearConstraint, minimize

    radius = gravity.radius
    unit = 1e-3 * gravity.gm / radius**2
    calls = {"fun": 0, "jac": 0, "hess": 0}

    def field(z):
        calls["fun"] += 1
        return gravity.acceleration(z[:3] * radius) / unit - z[3:]

    def field_jacobian(z):
        calls["jac"] += 1
        return np.hstack([gravity.jacobian(z[:3] * radius) * (radius / unit), -np.eye(3)])

    def field_hessian(z, v):
        calls["hess"] += 1
        H = np.zeros((6, 6))
        H[:3, :3] = gravity.adjoint_hessian(z[:3] * radius, v) * (radius**2 / unit)
        return H

    def sphere_hessian(z, v):
        H = np.zeros((6, 6))
        H[:3, :3] = 2.0 * v[0] * np.eye(3)
        return H

    objective_hessian = np.block([[np.zeros((3, 3)), np.eye(3)], [np.eye(3), np.zeros((3, 3))]])
    constraints = [
        NonlinearConstraint(field, 0.0, 0.0, jac=field_jacobian,
                            hess=field_hessian if exact_hessian else BFGS()),
        NonlinearConstraint(lambda z: [z[:3] @ z[:3] - 1.0], 0.0, 0.0,
                            jac=lambda z: np.concatenate([2.0 * z[:3], np.zeros(3)])[None, :],
                            hess=sphere_hessian),
    ]  # fmt: skip
    z0 = np.concatenate([start, gravity.acceleration(start * radius) / unit])
    began = time.perf_counter()
    with warnings.catch_warnings():
        # SciPy's note when a BFGS update sees no change in the gradient, near convergence.
        warnings.filterwarnings("ignore", message="delta_grad == 0.0")
        result = minimize(
            lambda z: float(z[:3] @ z[3:]),
            z0,
            jac=lambda z: np.concatenate([z[3:], z[:3]]),
            hess=lambda z: objective_hessian,
            method="trust-constr",
            constraints=constraints,
            options={"gtol": tolerance, "xtol": tolerance, "maxiter": 500},
        )
    seconds = time.perf_counter() - began
    x = result.x[:3] / np.linalg.norm(result.x[:3])
    violation = max(np.abs(field(result.x)).max(), abs(result.x[:3] @ result.x[:3] - 1.0))
    return MaximumRun(
        label="exact Hessian" if exact_hessian else "BFGS",
        start=start,
        latitude=float(np.degrees(np.arcsin(x[2]))),
        longitude=float(np.degrees(np.arctan2(x[1], x[0]))),
        disturbance=float(-gravity.acceleration(x * radius) @ x),
        iterations=result.nit,
        constraint_evaluations=calls["fun"],
        jacobian_evaluations=calls["jac"],
        hessian_calls=calls["hess"],
        violation=float(violation),
        status=result.status,
        seconds=seconds,
    )


def coarse_maxima(gravity: ph.Gravity, count: int, step_deg: float = 10.0):
    """Unit vectors of the `count` largest radial disturbances of a coarse grid, each from a
    different 30-degree cell."""
    latitudes = np.arange(-80.0, 80.1, step_deg)
    longitudes = np.arange(-180.0, 180.0, step_deg)
    unit = unit_vectors(latitudes[:, None], longitudes[None, :]).reshape(-1, 3)
    values = -(gravity.acceleration(unit * gravity.radius) * unit).sum(axis=1)
    chosen: list[NDArray[np.float64]] = []
    for index in np.argsort(values)[::-1]:
        if all(unit[index] @ other < np.cos(np.radians(30.0)) for other in chosen):
            chosen.append(unit[index])
        if len(chosen) == count:
            break
    return chosen


def without_low_rows(model: ph.GravityModel, low: int) -> ph.GravityModel:
    """`model` with the coefficients of the degrees below `low` set to zero."""
    C, S = model.C.copy(), model.S.copy()
    C[:low] = 0.0
    S[:low] = 0.0
    return ph.GravityModel(**{**model.__dict__, "C": C, "S": S})


def show_largest_disturbance(model: ph.GravityModel, degree: int, low: int) -> list[MaximumRun]:
    low, note = lowest_degree(model, low)
    gravity = ph.Gravity(without_low_rows(model, low), degree, central=False)
    print(
        f"\n5. Largest radial disturbance on the reference sphere, degrees {low} to {degree}:"
        "\n   SciPy's trust-constr, the field as a NonlinearConstraint with its Jacobian and the"
        "\n   constraint's Hessian exact (the adjoint Hessian) or from SciPy's BFGS updates"
    )
    if note:
        print_wrapped(note)
    runs = [
        largest_disturbance(gravity, start, exact)
        for start in coarse_maxima(gravity, TRUST_STARTS)
        for exact in (True, False)
    ]
    print_table(
        [
            "Hessian",
            "latitude",
            "longitude",
            "dg_r [mGal]",
            "iterations",
            "field evals",
            "Jacobians",
            "Hessians",
            "violation",
            "status",
            "wall [s]",
        ],  # fmt: skip
        [
            (
                run.label,
                f"{run.latitude:.4f}",
                f"{run.longitude:.4f}",
                f"{run.disturbance / MGAL:.4f}",
                str(run.iterations),
                str(run.constraint_evaluations),
                str(run.jacobian_evaluations),
                str(run.hessian_calls),
                f"{run.violation:.1e}",
                str(run.status),
                f"{run.seconds:.2f}",
            )  # fmt: skip
            for run in runs
        ],
    )
    for label in ("exact Hessian", "BFGS"):
        mine = [run for run in runs if run.label == label]
        print(
            f"  {label}: {sum(r.iterations for r in mine)} iterations,"
            f" {sum(r.constraint_evaluations for r in mine)} field evaluations,"
            f" {sum(r.seconds for r in mine):.2f} s for the {len(mine)} starts"
        )
    print(
        f"  tolerances gtol = xtol = {TRUST_TOLERANCE:g}; violation: largest |constraint| at the"
        " end;\n  status 1 or 2: converged (gradient or step tolerance), 0: iteration limit;"
        "\n  Hessians: calls of the exact-Hessian callback."
    )
    return runs


# 6. A solver pass -------------------------------------------------------------------------------


def solver_pass(function, model: ph.GravityModel, positions_m, threads: int):
    """kkt_pass with the field applied once per position (variables and multipliers of
    application i at 3i .. 3i + 2); returns (seconds, KKT matrix, largest difference of
    application 0's Jacobian block from the one-point jacobian)."""
    n = len(positions_m)
    X = ph.position_to_field(positions_m, model.radius).reshape(-1)
    L = np.random.default_rng(5).normal(size=3 * n)
    V = np.arange(3 * n).reshape(n, 3)
    start = time.perf_counter()
    _, _, kkt = kkt_pass(function, X, L, V, V, threads=threads)
    seconds = time.perf_counter() - start
    block = kkt[3 * n : 3 * n + 3, 0:3].toarray()
    return seconds, kkt, float(np.abs(block - function.jacobian(X[:3])).max())


def show_solver_pass(model: ph.GravityModel, degree: int, positions, points: int) -> None:
    count = min(points, len(positions))
    chosen = positions[np.linspace(0, len(positions) - 1, count).astype(int)]
    threads = min(8, os.cpu_count() or 1)
    print(f"\n6. One solver pass (kkt_pass) at {count} points of that orbit, {threads} threads")
    seconds, kkt, block_error = solver_pass(ph.field(model, degree), model, chosen, threads)
    print(
        f"  {kkt.shape[0]} x {kkt.shape[1]} KKT matrix, {kkt.nnz} entries, in {seconds:.3f} s;\n"
        f"  application 0's Jacobian block differs from jacobian() by {block_error:.1e}"
    )


# ------------------------------------------------------------------------------------------------


def parse_arguments(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument(
        "model",
        nargs="?",
        help="a model file (ICGEM .gfc, PDS SHADR .tab) or a shipped model's name (JGM3,"
        " EGM2008_120); default: point masses",
    )
    parser.add_argument("--out", default="build/demo", help="output folder (default build/demo)")
    parser.add_argument(
        "--grid-step", type=float,
        help="map grid step, deg; default: chosen from the degree (1 deg up to degree 180, then"
        " the coarsest of 0.5, 0.25, 0.2, 0.1, ... at or below 180/degree)",
    )  # fmt: skip
    parser.add_argument(
        "--map-min-degree",
        type=int,
        help="degrees below this one are left out of the map and the search of step 5; default 3"
        " for a model file (the flattening C20 hides everything else for a planet), 2 for the"
        " point masses; a model of a lower degree is drawn whole",
    )
    parser.add_argument("--orbits", type=float, default=1.0, help="transition matrix span")
    parser.add_argument(
        "--orbit-degree", type=int, help="degree and order of the orbit's field (default: all)"
    )
    parser.add_argument(
        "--trust-degree", type=int, default=16, help="degree and order of step 5 (16)"
    )
    parser.add_argument("--solver-points", type=int, default=4000, help="kkt_pass applications")
    return parser.parse_args(argv)


def main(argv: Sequence[str] | None = None) -> int:
    options = parse_arguments(argv)
    out = Path(options.out)
    out.mkdir(parents=True, exist_ok=True)
    started = time.perf_counter()
    model, function = show_model(options.model, out)
    show_point(function, model)
    low = options.map_min_degree or (2 if options.model is None else 3)
    show_map(function, model, options.grid_step, low, out)
    degree = options.orbit_degree or model.max_degree
    runs = show_transition(model, degree, options.orbits)
    show_gcrs_orbit(model, degree, options.orbits)
    show_largest_disturbance(model, min(options.trust_degree, model.max_degree), low)
    show_solver_pass(model, degree, runs[0].positions, options.solver_points)
    print(f"\nDone in {time.perf_counter() - started:.1f} s.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
