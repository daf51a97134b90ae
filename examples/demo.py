"""The gravity field at work through the host's vector function, from a model file to an orbit.

    python examples/demo.py [MODEL.gfc] [--out DIR] [--grid-step DEG] [--hours H] ...

Steps, each printed as it runs (``--help`` lists the options):

1. the model: an ICGEM .gfc file, or, without one, a point-mass model written by the demo to
   DIR/point_masses.gfc and read back like any file; for the point masses, the truncated series
   against their direct sum (a table: degree vs error);
2. the acceleration, Jacobian, adjoint gradient and adjoint Hessian at one point, in SI units;
3. a PNG map of the radial gravity disturbance at the reference radius, evaluated four points
   at a time (``compute_many``), written to DIR;
4. an orbit over a day with SciPy's Radau, once with the exact Jacobian (the field's plus the
   central term's, which the demo adds: the field has none) and once with finite differences;
5. one solver pass (``kkt_pass``) with the field as a constraint at points along that orbit.

The host here is the project's stand-in of asset_asrl 0.5.1 (host/python): ``compute_many`` and
``kkt_pass`` are its calls.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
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

MGAL = 1.0e-5  # m/s^2
POINT_MASS_DEGREE = 64
CONVERGENCE_DEGREES = (2, 4, 8, 16, 24, 32, 48)
# The one point of step 2 (and its adjoint vector, per m/s^2 of acceleration).
POINT_ALTITUDE = 0.08  # radii above the reference sphere
POINT_LATITUDE, POINT_LONGITUDE = 35.0, 20.0  # deg
POINT_ADJOINT = (0.3, -1.2, 0.7)  # s^2/m
RADAU_RTOL = 1e-10
RADAU_ATOL = (1e-4, 1e-4, 1e-4, 1e-7, 1e-7, 1e-7)  # m, m/s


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
    """The model of `path`, or the demo's point masses written to `out` and read back."""
    if path is not None:
        return ph.load_icgem(path), None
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
    print(f"  {model.modelname or '(no name)'} from {model.path}")
    print(f"  gm = {model.gm:.10e} m^3/s^2, radius = {model.radius:.4f} m")
    print(f"  degree and order up to {model.max_degree}, tide system {model.tide_system}")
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
    function, model: ph.GravityModel, terms: PointTerms, step_m: float = 1.0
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
    jacobian_error, hessian_error = central_difference_errors(function, model, terms)
    print(
        f"  central differences (1 m steps) agree with the Jacobian to {jacobian_error:.1e}\n"
        f"  and with the adjoint Hessian to {hessian_error:.1e} (relative)"
    )


# 3. The map -------------------------------------------------------------------------------------


def without_low_degrees(model: ph.GravityModel, low: int):
    """The field of `model` with the degrees below `low` left out."""
    C, S = model.C.copy(), model.S.copy()
    C[:low] = 0.0
    S[:low] = 0.0
    return acceleration_function(C, S, model.max_degree, model.max_degree)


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


def save_map(path: Path, latitudes, longitudes, disturbance, title: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    values = disturbance / MGAL
    limit = float(np.abs(values).max()) or 1.0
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
    figure.colorbar(image, ax=axes, shrink=0.8, label="radial gravity disturbance [mGal]")
    figure.savefig(path, dpi=110)
    plt.close(figure)


def show_map(function, model: ph.GravityModel, step_deg: float, low: int, out: Path) -> Path:
    print(f"\n3. Radial gravity disturbance map, {step_deg:g} deg grid on the reference sphere")
    low = max(low, 2)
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
    save_map(path, latitudes, longitudes, disturbance, title)
    print(
        f"  {disturbance.size} points with compute_many in {seconds:.2f} s "
        f"({seconds / disturbance.size * 1e6:.2f} us a point); "
        f"from {disturbance.min() / MGAL:.1f} to {disturbance.max() / MGAL:.1f} mGal"
    )
    print(f"  map: {path.resolve()}")
    return path


# 4. The orbit -----------------------------------------------------------------------------------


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


class OrbitDynamics:
    """dy/dt = (v, a_central + a_field) in SI, and its exact Jacobian
    [[0, I], [J_central + J_field, 0]], J_central = -gm (I - 3 r_hat r_hat^T) / |r|^3."""

    def __init__(
        self, function, model: ph.GravityModel, on_call: Callable[[float], None] = lambda t: None
    ):
        self.function, self.model, self.on_call = function, model, on_call
        self.field_evaluations = 0

    def rate(self, t: float, y: NDArray[np.float64]) -> NDArray[np.float64]:
        self.field_evaluations += 1
        self.on_call(t)
        r = y[:3]
        central = -self.model.gm * r / np.linalg.norm(r) ** 3
        return np.concatenate([y[3:], central + ph.acceleration_si(self.function, self.model, r)])

    def jacobian(self, t: float, y: NDArray[np.float64]) -> NDArray[np.float64]:
        r = y[:3]
        distance = np.linalg.norm(r)
        direction = r / distance
        central = -self.model.gm * (np.eye(3) - 3.0 * np.outer(direction, direction)) / distance**3
        _, field_jacobian = ph.acceleration_si(self.function, self.model, r, jacobian=True)
        full = np.zeros((6, 6))
        full[:3, 3:] = np.eye(3)
        full[3:, :3] = central + field_jacobian
        return full


@dataclass
class OrbitRun:
    label: str
    steps: int
    field_evaluations: int  # accelerations, those of finite differences included
    jacobian_evaluations: int
    decompositions: int
    seconds: float
    positions: NDArray[np.float64]  # (steps + 1, 3), m


def propagate(
    function, model: ph.GravityModel, duration: float, exact_jacobian: bool, label: str
) -> OrbitRun:
    progress = Progress(f"orbit, {label}", duration)
    dynamics = OrbitDynamics(function, model, progress.update)
    start = time.perf_counter()
    solution = solve_ivp(
        dynamics.rate,
        (0.0, duration),
        initial_state(model),
        method="Radau",
        rtol=RADAU_RTOL,
        atol=np.array(RADAU_ATOL),
        jac=dynamics.jacobian if exact_jacobian else None,
    )
    seconds = time.perf_counter() - start
    progress.finish()
    if not solution.success:
        raise RuntimeError(f"Radau failed ({label}): {solution.message}")
    return OrbitRun(
        label=label,
        steps=len(solution.t) - 1,
        field_evaluations=dynamics.field_evaluations,
        jacobian_evaluations=solution.njev,
        decompositions=solution.nlu,
        seconds=seconds,
        positions=solution.y[:3].T,
    )


def show_orbit(model: ph.GravityModel, degree: int, hours: float) -> list[OrbitRun]:
    print(
        f"\n4. Orbit over {hours:g} h with Radau (rtol {RADAU_RTOL:g}): degree and order {degree}"
        " plus the central term"
    )
    function = ph.field(model, degree)
    runs = [
        propagate(function, model, hours * 3600.0, True, "exact Jacobian"),
        propagate(function, model, hours * 3600.0, False, "finite differences"),
    ]
    reference = runs[0].positions[-1]
    print_table(
        ["Jacobian", "steps", "field evals", "Jacobian evals", "LU", "wall [s]", "final dr [m]"],
        [
            (
                run.label,
                str(run.steps),
                str(run.field_evaluations),
                str(run.jacobian_evaluations),
                str(run.decompositions),
                f"{run.seconds:.2f}",
                f"{np.linalg.norm(run.positions[-1] - reference):.3e}",
            )
            for run in runs
        ],
    )
    print(
        "  field evals: accelerations, the finite differences' included.\n"
        "  final dr: distance from the final position of the exact-Jacobian run.\n"
        "  Radau keeps a Jacobian for as long as its Newton iterations converge fast,\n"
        "  so a smooth orbit needs few of them."
    )
    return runs


# 5. A solver pass -------------------------------------------------------------------------------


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


def show_solver_pass(model: ph.GravityModel, degree: int, run: OrbitRun, points: int) -> None:
    count = min(points, len(run.positions))
    chosen = run.positions[np.linspace(0, len(run.positions) - 1, count).astype(int)]
    threads = min(8, os.cpu_count() or 1)
    print(f"\n5. One solver pass (kkt_pass) at {count} points of that orbit, {threads} threads")
    seconds, kkt, block_error = solver_pass(ph.field(model, degree), model, chosen, threads)
    print(
        f"  {kkt.shape[0]} x {kkt.shape[1]} KKT matrix, {kkt.nnz} entries, in {seconds:.3f} s;\n"
        f"  application 0's Jacobian block differs from jacobian() by {block_error:.1e}"
    )


# ------------------------------------------------------------------------------------------------


def parse_arguments(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("model", nargs="?", help="ICGEM .gfc file (default: point masses)")
    parser.add_argument("--out", default="build/demo", help="output folder (default build/demo)")
    parser.add_argument("--grid-step", type=float, default=1.0, help="map grid step, deg")
    parser.add_argument(
        "--map-min-degree",
        type=int,
        help="degrees below this one are left out of the map; default 3 for a model file (the"
        " flattening C20 hides everything else for a planet), 2 for the point masses",
    )
    parser.add_argument("--hours", type=float, default=24.0, help="orbit duration, hours")
    parser.add_argument(
        "--orbit-degree", type=int, help="degree and order of the orbit's field (default: all)"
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
    runs = show_orbit(model, degree, options.hours)
    show_solver_pass(model, degree, runs[0], options.solver_points)
    print(f"\nDone in {time.perf_counter() - started:.1f} s.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
