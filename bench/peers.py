"""This field against the gravity libraries people use instead, through Python, one point per call.

Usage: python bench/peers.py [model.gfc] [--degrees 20 70 120] [--repetitions 9] [--seconds 0.1]
                             [--warmup 1.0]

Run by `make bench-peers` in a virtual environment of its own (build/peers-venv) that holds the
pinned peers of bench/peers-requirements.txt, the stand-in host and this project. Every peer
reads the same ICGEM file through its own public API:

- satkit: looks its model up by file name (EGM2008.gfc) in a data directory it is pointed at;
  a temporary directory holding a link to the file. Degree 70 at most.
- Orekit (orekit-jpype): ICGEMFormatReader with missing coefficients allowed, found by a
  DirectoryCrawler on the file's folder, the only data Orekit is given; Holmes-Featherstone in a
  fixed frame. Its Jacobian is the derivative of its acceleration on a state whose position
  carries first-order Gradient variables, Orekit's own fast path for state partials.
- brahe: GravityModel.from_file and its body-fixed spherical-harmonic acceleration.
- pyshtools: SHGravCoeffs.from_file(format='icgem') and MakeGravGridPoint at a radius, latitude
  and longitude; its spherical components are turned into Cartesian ones for the check.

This field has no central term and no degree 1: the peers' central term is removed (subtracted,
GM r / |r|^3 with the file's GM, or zeroed where the peer takes the coefficients). Before any
timing, each peer's acceleration (and Jacobian where it has one) must agree with this field's, in
SI units, to a relative tolerance (the largest component error over the largest component), at
every degree and every point; a peer that disagrees or fails is reported and not timed.

Timing: each call gets its input prepared in the peer's own form beforehand (a NumPy array,
Orekit's Vector3D or state, pyshtools' radius and angles) and its result is not converted, so
only the call itself is timed, for every library alike. Repetitions of every (degree, library,
kind) are interleaved in a shuffled order, after a warm-up of each (a second by default), and
the medians are printed.
"""

from __future__ import annotations

import argparse
import functools
import importlib.metadata
import math
import os
import random
import statistics
import sys
import tempfile
import time
import traceback
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

import pelorin_harmonics as ph

HERE = Path(__file__).resolve().parent
DEFAULT_MODEL = HERE.parent / "python" / "pelorin_harmonics" / "models" / "EGM2008_120.gfc"
POINTS = 32
TOLERANCE = 1e-9
#: Minimum of ours / the fastest peer, by kind and degree; other degrees are reported only.
TARGETS = {"acceleration": {70: 1.5, 120: 1.5}, "jacobian": {70: 1.3, 120: 1.5}}


@dataclass
class Kind:
    """One timed operation of one library at one degree: calls fn(*args) for args in inputs."""

    fn: Callable
    inputs: list[tuple]


@dataclass
class Library:
    name: str
    version: str
    max_degree: int
    #: degree -> (acceleration, Jacobian or None) in SI at every point, central term removed
    values: Callable[[int], tuple[np.ndarray, np.ndarray | None]]
    #: degree -> {"acceleration": Kind, "jacobian": Kind}; a missing kind is not offered
    kinds: Callable[[int], dict[str, Kind]]
    no_jacobian: str = ""
    notes: list[str] = field(default_factory=list)
    keep: object = None  #: what must live as long as the library (satkit's data directory)


def version(distribution: str) -> str:
    try:
        return importlib.metadata.version(distribution)
    except importlib.metadata.PackageNotFoundError:
        return "not installed"


def central_acceleration(gm: float, x: np.ndarray) -> np.ndarray:
    return -gm * x / np.linalg.norm(x) ** 3


def central_jacobian(gm: float, x: np.ndarray) -> np.ndarray:
    r = np.linalg.norm(x)
    return -gm * (np.eye(3) / r**3 - 3.0 * np.outer(x, x) / r**5)


def positions(model: ph.GravityModel) -> np.ndarray:
    """Points over all latitudes at 1.03 to 1.6 reference radii (low orbits to medium), metres."""
    rng = np.random.default_rng(12)
    z = rng.uniform(-1, 1, POINTS)
    phi = rng.uniform(-math.pi, math.pi, POINTS)
    r = model.radius * rng.uniform(1.03, 1.6, POINTS)
    s = np.sqrt(1 - z * z)
    return np.stack([r * s * np.cos(phi), r * s * np.sin(phi), r * z], axis=1)


# ---- The libraries ---------------------------------------------------------------------------


def ours(model: ph.GravityModel, X: np.ndarray) -> Library:
    fields: dict[int, object] = {}

    def f(d: int):
        if d not in fields:
            fields[d] = ph.field(model, d)
        return fields[d]

    x_field = [ph.position_to_field(x, model.radius) for x in X]

    def values(d: int):
        a, J = zip(*(ph.acceleration_si(f(d), model, x, jacobian=True) for x in X), strict=True)
        return np.array(a), np.array(J)

    def kinds(d: int):
        return {
            "acceleration": Kind(f(d).compute, [(x,) for x in x_field]),
            "jacobian": Kind(f(d).jacobian, [(x,) for x in x_field]),
        }

    return Library("ours", version("pelorin-harmonics-native"), model.max_degree, values, kinds)


def satkit_library(model: ph.GravityModel, X: np.ndarray, gfc: Path) -> Library:
    import satkit as sk

    # satkit finds EGM2008 by this file name in its data directories, before its built-in copy.
    data = tempfile.TemporaryDirectory(prefix="satkit-data-")  # removed when the process ends
    folder = data.name
    os.symlink(gfc.resolve(), os.path.join(folder, "EGM2008.gfc"))
    sk.utils.set_offline(True)
    sk.utils.set_datadir(folder)
    gm = model.gm

    def values(d: int):
        a, J = [], []
        for x in X:
            ax, Jx = sk.gravity_and_partials(x, model=sk.gravmodel.egm2008, degree=d, order=d)
            a.append(np.asarray(ax) - central_acceleration(gm, x))
            J.append(np.asarray(Jx) - central_jacobian(gm, x))
        return np.array(a), np.array(J)

    def kinds(d: int):
        inputs = [(x,) for x in X]
        options = dict(model=sk.gravmodel.egm2008, degree=d, order=d)
        return {
            "acceleration": Kind(functools.partial(sk.gravity, **options), inputs),
            "jacobian": Kind(functools.partial(sk.gravity_and_partials, **options), inputs),
        }

    lib = Library("satkit", version("satkit"), 70, values, kinds)
    lib.keep = data
    lib.notes.append(f"satkit reads {gfc.name} as EGM2008.gfc from its data directory {folder}")
    return lib


def brahe_library(model: ph.GravityModel, X: np.ndarray, gfc: Path) -> Library:
    import brahe as bh

    gravity = bh.GravityModel.from_file(str(gfc))
    gm = gravity.gm

    def values(d: int):
        a = [gravity.compute_spherical_harmonics(x, d, d) - central_acceleration(gm, x) for x in X]
        return np.array(a), None

    def kinds(d: int):
        return {
            "acceleration": Kind(gravity.compute_spherical_harmonics, [(x, d, d) for x in X]),
        }

    lib = Library("brahe", version("brahe"), gravity.n_max, values, kinds)
    lib.no_jacobian = "brahe has no Jacobian of its spherical-harmonic acceleration"
    return lib


def pyshtools_library(model: ph.GravityModel, X: np.ndarray, gfc: Path) -> Library:
    import pyshtools as sh
    from pyshtools.gravmag import MakeGravGridPoint

    coefficients = sh.SHGravCoeffs.from_file(str(gfc), format="icgem")
    cilm = np.array(coefficients.coeffs, order="F")  # Fortran order: no copy in each call
    cilm[0, 0, 0] = 0.0  # the central term
    gm, r0 = coefficients.gm, coefficients.r0
    spherical = []
    for x in X:
        r = float(np.linalg.norm(x))
        spherical.append(
            (r, math.degrees(math.asin(x[2] / r)), math.degrees(math.atan2(x[1], x[0])))
        )

    def cartesian(g: np.ndarray, x: np.ndarray) -> np.ndarray:
        """(r, theta, phi) components, theta the colatitude, into x, y, z."""
        r = np.linalg.norm(x)
        theta, phi = math.acos(x[2] / r), math.atan2(x[1], x[0])
        e_r = np.array(
            [math.sin(theta) * math.cos(phi), math.sin(theta) * math.sin(phi), math.cos(theta)]
        )
        e_t = np.array(
            [math.cos(theta) * math.cos(phi), math.cos(theta) * math.sin(phi), -math.sin(theta)]
        )
        e_p = np.array([-math.sin(phi), math.cos(phi), 0.0])
        return g[0] * e_r + g[1] * e_t + g[2] * e_p

    def values(d: int):
        a = [
            cartesian(np.asarray(MakeGravGridPoint(cilm, gm, r0, r, lat, lon, lmax=d)), x)
            for x, (r, lat, lon) in zip(X, spherical, strict=True)
        ]
        return np.array(a), None

    def kinds(d: int):
        return {
            "acceleration": Kind(
                MakeGravGridPoint, [(cilm, gm, r0, r, lat, lon, d) for r, lat, lon in spherical]
            ),
        }

    lib = Library("pyshtools", version("pyshtools"), coefficients.lmax, values, kinds)
    lib.no_jacobian = (
        "pyshtools has no Jacobian at a point (its gravity gradients come on global grids only)"
    )
    return lib


def orekit_library(model: ph.GravityModel, X: np.ndarray, gfc: Path) -> Library:
    import orekit_jpype

    orekit_jpype.initVM()
    from java.io import File
    from org.hipparchus.analysis.differentiation import Gradient, GradientField
    from org.hipparchus.geometry.euclidean.threed import FieldVector3D, Vector3D
    from org.orekit.data import DataContext, DirectoryCrawler
    from org.orekit.forces.gravity import HolmesFeatherstoneAttractionModel
    from org.orekit.forces.gravity.potential import GravityFieldFactory, ICGEMFormatReader
    from org.orekit.frames import FramesFactory
    from org.orekit.propagation import FieldSpacecraftState
    from org.orekit.time import AbsoluteDate, FieldAbsoluteDate
    from org.orekit.utils import FieldAbsolutePVCoordinates, FieldPVCoordinates

    # The only data Orekit gets: the folder of the model file.
    DataContext.getDefault().getDataProvidersManager().addProvider(
        DirectoryCrawler(File(str(gfc.resolve().parent)))
    )
    GravityFieldFactory.clearPotentialCoefficientsReaders()
    GravityFieldFactory.addPotentialCoefficientsReader(
        ICGEMFormatReader(gfc.name.replace(".", "\\."), True)
    )
    frame = FramesFactory.getGCRF()  # a fixed frame: body frame and state frame alike
    date = AbsoluteDate.J2000_EPOCH
    gradient_field = GradientField.getField(3)
    field_date = FieldAbsoluteDate(gradient_field, date)
    models: dict[int, object] = {}

    def hf(d: int):
        if d not in models:
            provider = GravityFieldFactory.getNormalizedProvider(d, d)
            models[d] = (HolmesFeatherstoneAttractionModel(frame, provider), provider.getMu())
        return models[d]

    vectors = [Vector3D(float(x[0]), float(x[1]), float(x[2])) for x in X]

    def state(x: np.ndarray):
        position = FieldVector3D(
            Gradient.variable(3, 0, float(x[0])),
            Gradient.variable(3, 1, float(x[1])),
            Gradient.variable(3, 2, float(x[2])),
        )
        velocity = FieldVector3D.getZero(gradient_field)
        pv = FieldPVCoordinates(position, velocity)
        return FieldSpacecraftState(FieldAbsolutePVCoordinates(frame, field_date, pv))

    states = [state(x) for x in X]

    def values(d: int):
        model_d, mu = hf(d)
        parameters = model_d.getParameters(gradient_field)
        a, J = [], []
        for v, s in zip(vectors, states, strict=True):
            a.append(np.array(list(model_d.gradient(date, v, mu))))
            g = model_d.acceleration(s, parameters)
            J.append(np.array([list(c.getGradient()) for c in (g.getX(), g.getY(), g.getZ())]))
        return np.array(a), np.array(J)

    def kinds(d: int):
        model_d, mu = hf(d)
        parameters = model_d.getParameters(gradient_field)
        return {
            "acceleration": Kind(model_d.gradient, [(date, v, mu) for v in vectors]),
            "jacobian": Kind(model_d.acceleration, [(s, parameters) for s in states]),
        }

    lib = Library("orekit", version("orekit-jpype"), model.max_degree, values, kinds)
    lib.notes.append(
        "Orekit's gradient() has no central term; its Jacobian comes from acceleration() on a "
        "state with Gradient position variables"
    )
    return lib


# ---- Checking and timing ---------------------------------------------------------------------


def relative_error(peer: np.ndarray, reference: np.ndarray) -> float:
    """Largest component error over the largest component, worst point."""
    axes = tuple(range(1, reference.ndim))
    return float(
        np.max(np.max(np.abs(peer - reference), axis=axes) / np.max(np.abs(reference), axis=axes))
    )


def time_kind(kind: Kind, calls: int) -> float:
    """Points per second of `calls` calls cycling over the prepared inputs."""
    batch = (kind.inputs * (calls // len(kind.inputs) + 1))[:calls]
    fn = kind.fn
    start = time.perf_counter()
    for args in batch:
        fn(*args)
    return calls / (time.perf_counter() - start)


def calibrate(kind: Kind, seconds: float, warmup: float) -> int:
    """Run for about `warmup` seconds (Orekit's JIT compiler needs a second or so to settle),
    then return the number of calls that takes about `seconds`."""
    calls, spent, total = 8, 0.0, 0.0
    while spent < seconds or total < warmup:
        calls = calls * 2 if spent < seconds else calls
        start = time.perf_counter()
        time_kind(kind, calls)
        spent = time.perf_counter() - start
        total += spent
    return max(8, int(calls * seconds / spent))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("model", nargs="?", default=str(DEFAULT_MODEL))
    parser.add_argument("--degrees", type=int, nargs="+", default=[20, 70, 120])
    parser.add_argument("--repetitions", type=int, default=9)
    parser.add_argument("--seconds", type=float, default=0.1, help="per timed sample")
    parser.add_argument("--warmup", type=float, default=1.0, help="seconds before timing")
    args = parser.parse_args()
    gfc = Path(args.model)
    model = ph.load_icgem(gfc)
    X = positions(model)
    print(f"Model {gfc} ({model.modelname}, degree {model.max_degree}); {POINTS} points at")
    print(f"1.03 to 1.6 reference radii; Python {sys.version.split()[0]}, NumPy {np.__version__}.")
    print(f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())} on {os.cpu_count()} CPUs.\n")

    libraries = [ours(model, X)]
    for name, make in (
        ("satkit", satkit_library),
        ("orekit", orekit_library),
        ("brahe", brahe_library),
        ("pyshtools", pyshtools_library),
    ):
        try:
            libraries.append(make(model, X, gfc))
        except Exception as error:  # noqa: BLE001 - any failure of a peer is reported, not fatal
            print(f"{name}: NOT RUN: could not be set up here: {type(error).__name__}: {error}")
            traceback.print_exc(limit=2, file=sys.stdout)

    print("Versions: " + ", ".join(f"{lib.name} {lib.version}" for lib in libraries))
    for lib in libraries:
        for note in lib.notes:
            print(f"  {lib.name}: {note}")
        if lib.no_jacobian:
            print(f"  {lib.name}: Jacobian not timed: {lib.no_jacobian}")

    # The check: every library against ours, at every degree it supports.
    print(f"\nAgreement with this field in SI (relative error, tolerance {TOLERANCE:g})")
    print("| library | degree | acceleration | Jacobian |")
    print("|---|---|---|---|")
    reference = {d: libraries[0].values(d) for d in args.degrees}
    timed: list[tuple[int, Library, str, Kind]] = []
    for lib in libraries:
        for d in args.degrees:
            if d > lib.max_degree:
                continue
            kinds = {}
            if lib is libraries[0]:
                kinds = lib.kinds(d)
            else:
                try:
                    a, J = lib.values(d)
                    ea = relative_error(a, reference[d][0])
                    eJ = None if J is None else relative_error(J, reference[d][1])
                    cells = [f"{ea:.1e}", "none" if eJ is None else f"{eJ:.1e}"]
                    agree = ea <= TOLERANCE and (eJ is None or eJ <= TOLERANCE)
                    print(f"| {lib.name} | {d} | " + " | ".join(cells) + " |")
                    if agree:
                        kinds = lib.kinds(d)
                    else:
                        print(f"  {lib.name} at degree {d}: DISAGREES, not timed")
                except Exception as error:  # noqa: BLE001
                    print(f"| {lib.name} | {d} | failed: {type(error).__name__}: {error} | |")
            for what, kind in kinds.items():
                timed.append((d, lib, what, kind))

    # Warm-up and call counts, then interleaved repetitions.
    counts = {id(k): calibrate(k, args.seconds, args.warmup) for _, _, _, k in timed}
    empty = ph.field(model, 2)  # the cheapest field: degree 2
    x2 = ph.position_to_field(X[0], model.radius)
    empty_kinds = {
        "degree-2 compute(x)": Kind(empty.compute, [(x2,)]),
        "IRows()": Kind(empty.IRows, [()]),
    }
    for k in empty_kinds.values():
        counts[id(k)] = calibrate(k, args.seconds, args.warmup)
    samples: dict[int, list[float]] = {key: [] for key in counts}
    order = [k for _, _, _, k in timed] + list(empty_kinds.values())
    rng = random.Random(0)
    for _ in range(args.repetitions):
        rng.shuffle(order)
        for k in order:
            samples[id(k)].append(time_kind(k, counts[id(k)]))
    rate = {key: statistics.median(v) for key, v in samples.items()}

    print(
        f"\nPoints per second, one point per call, medians of {args.repetitions} interleaved "
        "repetitions"
    )
    names = [lib.name for lib in libraries]
    for what in ("acceleration", "jacobian"):
        print(f"\n{what}")
        print("| degree | " + " | ".join(names) + " | ours / fastest peer [target] |")
        print("|---" * (len(names) + 2) + "|")
        for d in args.degrees:
            cells, peers = [], []
            for lib in libraries:
                entry = next(
                    (k for dd, ll, ww, k in timed if dd == d and ll is lib and ww == what), None
                )
                if entry is None:
                    cells.append("")
                    continue
                cells.append(f"{rate[id(entry)]:,.0f}")
                if lib is not libraries[0]:
                    peers.append((rate[id(entry)], lib.name))
            ours_entry = next(
                (k for dd, ll, ww, k in timed if dd == d and ll is libraries[0] and ww == what),
                None,
            )
            target = TARGETS[what].get(d)
            if peers and ours_entry is not None:
                best, best_name = max(peers)
                value = rate[id(ours_entry)] / best
                ratio = f"{value:.2f} ({best_name})"
                if target is not None:
                    ratio += f" [{target}]" + ("" if value >= target else " below")
            else:
                ratio = "no peer"
            print(f"| {d} | " + " | ".join(cells) + f" | {ratio} |")

    print("\nThe stand-in host's Python layer alone (ours; microseconds per call, medians):")
    for label, k in empty_kinds.items():
        print(f"  {label}: {1e6 / rate[id(k)]:.3f} us")
    print(
        "  degree-2 compute(x) is the cheapest call of the field: a NumPy array in, a new one out,"
        " and a degree-2 expansion (about 0.1 us of it in C++, see make bench); IRows() is a bare"
        " method call."
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
