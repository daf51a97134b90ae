"""frames.earth() against astropy and Orekit, and an orbit over a day in GCRS against Orekit's
Holmes-Featherstone model, in the peers' virtual environment (build/peers-venv):

    build/peers-venv/bin/python bench/frames_peers.py [--samples N] [--no-orbit]

1. The angle between frames.earth()'s GCRS -> ITRS matrix and astropy's (its bundled IERS tables,
   no download) at random instants of each span of years, the worst per span: with the same
   inputs as astropy (linear interpolation of the daily values, no celestial pole offsets) and
   with frames.earth()'s defaults.
2. The same against Orekit's GCRF -> ITRF (IERS 2010 conventions), given the bundled
   finals2000A.all and ERFA's leap seconds (this machine has no orekit-data): with Orekit's
   tidal corrections of the Earth-orientation values (simpleEOP false) and without.
3. An orbit over a day from the same GCRS state through Gravity.inertial(frames.earth(), epoch)
   (SciPy's DOP853) and through Orekit's NumericalPropagator with
   HolmesFeatherstoneAttractionModel in ITRF (Dormand-Prince 8(5,3)), both at a relative
   tolerance of 3e-14, the same gravity file and degree: the distance between the final
   positions.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from datetime import UTC, datetime, timedelta
from pathlib import Path

import erfa
import numpy as np
from scipy.integrate import solve_ivp

import pelorin_harmonics as ph
from pelorin_harmonics import frames

SPANS = [(1990.0, 2000.0), (2000.0, 2010.0), (2010.0, 2020.0), (2020.0, 2026.9), (2026.9, 2027.9)]
MODEL = Path(ph.__file__).parent / "models" / "JGM3.gfc"
DEGREE = 70
EPOCH = datetime(2026, 6, 1, tzinfo=UTC)
# The orbit: 500 km, circular speed, 51.6 deg inclination (m, m/s), over a day (s).
_INCLINATION = np.radians(51.6)
START = np.array(
    [6878137.0, 0.0, 0.0, 0.0, 7612.6 * np.cos(_INCLINATION), 7612.6 * np.sin(_INCLINATION)]
)
DURATION = 86400.0


def angle_between(A, B) -> float:
    R = A @ B.T
    return float(np.linalg.norm([R[2, 1] - R[1, 2], R[0, 2] - R[2, 0], R[1, 0] - R[0, 1]]) / 2)


def instants(samples: int, seed: int = 30):
    rng = np.random.default_rng(seed)
    for first, last in SPANS:
        years = first + (last - first) * rng.random(samples)
        yield (
            (first, last),
            [datetime(int(y), 1, 1, tzinfo=UTC) + timedelta(days=365.0 * (y % 1)) for y in years],
        )


def astropy_matrix(moment: datetime):
    import astropy.units as u
    from astropy.coordinates import GCRS, ITRS, CartesianRepresentation
    from astropy.time import Time

    t = Time(moment)
    columns = []
    for axis in np.eye(3):
        c = GCRS(CartesianRepresentation(axis * u.m), obstime=t).transform_to(ITRS(obstime=t))
        columns.append(c.cartesian.xyz.to_value(u.m))
    return np.array(columns).T


def against_astropy(samples: int) -> None:
    from astropy.utils import iers

    iers.conf.auto_download = False
    iers.conf.auto_max_age = None
    same = frames.earth(interpolation="linear", pole_offsets=False)
    default = frames.earth()
    print("1. frames.earth() against astropy's GCRS -> ITRS (worst angle, rad)")
    print(f"   {'span':>13}  {'same inputs':>11}  {'defaults':>9}")
    for (first, last), moments in instants(samples):
        worst_same = worst_default = 0.0
        for moment in moments:
            reference = astropy_matrix(moment)
            worst_same = max(worst_same, angle_between(same.matrix(moment), reference))
            worst_default = max(worst_default, angle_between(default.matrix(moment), reference))
        print(f"   {first:6.1f}-{last:6.1f}  {worst_same:11.2e}  {worst_default:9.2e}")


def orekit_data() -> str:
    """A folder with the bundled finals2000A.all and ERFA's leap seconds as a USNO tai-utc.dat:
    the only data Orekit gets here."""
    import astropy_iers_data

    folder = tempfile.mkdtemp(prefix="orekit-data-")
    os.symlink(astropy_iers_data.IERS_A_FILE, os.path.join(folder, "finals2000A.all"))
    months = "JAN FEB MAR APR MAY JUN JUL AUG SEP OCT NOV DEC".split()
    lines = []
    for year, month, offset in erfa.leap_seconds.get():
        if year >= 1972:
            jd = sum(erfa.cal2jd(int(year), int(month), 1))
            lines.append(
                f" {int(year):4d} {months[int(month) - 1]:>3s}  1 =JD {jd:9.1f}  TAI-UTC="
                f" {offset:10.7f} S + (MJD - 41317.) X 0.0      S"
            )
    Path(folder, "tai-utc.dat").write_text("\n".join(lines) + "\n")
    return folder


def start_orekit():
    import orekit_jpype

    orekit_jpype.initVM()
    from java.io import File
    from org.orekit.data import DataContext, DirectoryCrawler

    manager = DataContext.getDefault().getDataProvidersManager()
    manager.addProvider(DirectoryCrawler(File(orekit_data())))
    manager.addProvider(DirectoryCrawler(File(str(MODEL.parent))))


def orekit_date(moment: datetime):
    from org.orekit.time import AbsoluteDate, TimeScalesFactory

    seconds = moment.second + moment.microsecond * 1e-6
    return AbsoluteDate(
        moment.year, moment.month, moment.day, moment.hour, moment.minute, seconds,
        TimeScalesFactory.getUTC(),
    )  # fmt: skip


def orekit_matrix(itrf, moment: datetime):
    from org.hipparchus.geometry.euclidean.threed import Vector3D
    from org.orekit.frames import FramesFactory

    transform = FramesFactory.getGCRF().getTransformTo(itrf, orekit_date(moment))
    columns = [
        list(transform.transformVector(Vector3D(*map(float, axis))).toArray()) for axis in np.eye(3)
    ]
    return np.array(columns).T


def against_orekit(samples: int) -> None:
    from org.orekit.frames import FramesFactory
    from org.orekit.utils import IERSConventions

    tidal = FramesFactory.getITRF(IERSConventions.IERS_2010, False)
    simple = FramesFactory.getITRF(IERSConventions.IERS_2010, True)
    import astropy_iers_data

    default = frames.earth()
    # Orekit's inputs: finals2000A.all alone.
    finals = frames.earth(frames.read_finals2000a(astropy_iers_data.IERS_A_FILE))
    print("2. frames.earth() against Orekit's GCRF -> ITRF, IERS 2010 (worst angle, rad)")
    print(f"   {'span':>13}  {'tidal EOP':>9}  {'simple EOP':>10}  {'simple, finals only':>19}")
    for (first, last), moments in instants(samples):
        worst = [0.0, 0.0, 0.0]
        for moment in moments:
            Q = default.matrix(moment)
            simple_Q = orekit_matrix(simple, moment)
            worst[0] = max(worst[0], angle_between(Q, orekit_matrix(tidal, moment)))
            worst[1] = max(worst[1], angle_between(Q, simple_Q))
            worst[2] = max(worst[2], angle_between(finals.matrix(moment), simple_Q))
        print(f"   {first:6.1f}-{last:6.1f}  {worst[0]:9.2e}  {worst[1]:10.2e}  {worst[2]:19.2e}")


def orbit_ends(simple_eop: bool) -> tuple[np.ndarray, np.ndarray]:
    """The final GCRS positions of the day's orbit (m): ours, Orekit's."""
    ours, _, orekit, _ = orbit_runs(simple_eop)
    return ours.y[:3, -1], orekit


def orbit_runs(simple_eop: bool):
    from org.hipparchus.geometry.euclidean.threed import Vector3D
    from org.hipparchus.ode.nonstiff import DormandPrince853Integrator
    from org.orekit.forces.gravity import HolmesFeatherstoneAttractionModel
    from org.orekit.forces.gravity.potential import GravityFieldFactory, ICGEMFormatReader
    from org.orekit.frames import FramesFactory
    from org.orekit.orbits import CartesianOrbit, OrbitType
    from org.orekit.propagation import SpacecraftState
    from org.orekit.propagation.numerical import NumericalPropagator
    from org.orekit.utils import IERSConventions, PVCoordinates

    GravityFieldFactory.clearPotentialCoefficientsReaders()
    GravityFieldFactory.addPotentialCoefficientsReader(ICGEMFormatReader("JGM3\\.gfc", True))
    provider = GravityFieldFactory.getNormalizedProvider(DEGREE, DEGREE)
    mu = provider.getMu()
    itrf = FramesFactory.getITRF(IERSConventions.IERS_2010, simple_eop)
    gcrf = FramesFactory.getGCRF()
    r0, v0, duration = START[:3], START[3:], DURATION
    date = orekit_date(EPOCH)
    pv = PVCoordinates(Vector3D(*map(float, r0)), Vector3D(*map(float, v0)))
    start = CartesianOrbit(pv, gcrf, date, mu)
    integrator = DormandPrince853Integrator(1e-3, 300.0, 1e-8, 3e-14)
    propagator = NumericalPropagator(integrator)
    propagator.setOrbitType(OrbitType.CARTESIAN)
    propagator.setInitialState(SpacecraftState(start))
    propagator.addForceModel(HolmesFeatherstoneAttractionModel(itrf, provider))
    began = time.perf_counter()
    final = propagator.propagate(date.shiftedBy(duration))
    orekit_seconds = time.perf_counter() - began
    orekit_r = np.array(list(final.getPVCoordinates(gcrf).getPosition().toArray()))

    model = ph.load_model(MODEL)
    gravity = ph.Gravity(model, DEGREE).inertial(frames.earth(), EPOCH)
    if abs(model.gm - mu) > 0:
        print(f"   (gm: file {model.gm!r}, Orekit {mu!r})")
    began = time.perf_counter()
    ours = solve_ivp(
        gravity.orbit_rhs, (0.0, duration), np.concatenate([r0, v0]), method="DOP853",
        rtol=3e-14, atol=1e-8,
    )  # fmt: skip
    ours_seconds = time.perf_counter() - began
    return ours, ours_seconds, orekit_r, orekit_seconds


def orbit(simple_eop: bool) -> None:
    ours, ours_seconds, orekit_r, orekit_seconds = orbit_runs(simple_eop)
    model = ph.load_model(MODEL)
    gravity = ph.Gravity(model, DEGREE).inertial(frames.earth(), EPOCH)
    r0, v0, duration = START[:3], START[3:], DURATION
    ours_r = ours.y[:3, -1]
    # Our own integration error: the same orbit at a looser tolerance.
    looser = solve_ivp(
        gravity.orbit_rhs, (0.0, duration), np.concatenate([r0, v0]), method="DOP853",
        rtol=1e-13, atol=1e-7,
    )  # fmt: skip
    # Ours with Orekit's Earth-orientation inputs: finals2000A.all alone.
    import astropy_iers_data

    finals = frames.earth(frames.read_finals2000a(astropy_iers_data.IERS_A_FILE))
    same = solve_ivp(
        ph.Gravity(model, DEGREE).inertial(finals, EPOCH).orbit_rhs, (0.0, duration),
        np.concatenate([r0, v0]), method="DOP853", rtol=3e-14, atol=1e-8,
    )  # fmt: skip
    label = "simple EOP" if simple_eop else "tidal EOP "
    print(
        f"   Orekit ({label}) - ours after a day: {np.linalg.norm(orekit_r - ours_r):.3e} m,"
        f" ours from finals2000A alone: {np.linalg.norm(orekit_r - same.y[:3, -1]):.3e} m"
        f" (ours at rtol 1e-13 vs 3e-14: {np.linalg.norm(looser.y[:3, -1] - ours_r):.1e} m;"
        f" {ours.nfev} rhs calls {ours_seconds:.2f} s, Orekit {orekit_seconds:.2f} s)"
    )


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--samples", type=int, default=25, help="instants per span (25)")
    parser.add_argument("--no-orbit", action="store_true")
    options = parser.parse_args()
    try:
        import astropy  # noqa: F401

        against_astropy(options.samples)
    except ImportError:
        print("1. astropy is not installed: not run")
    try:
        start_orekit()
    except ImportError:
        print("2., 3. orekit-jpype is not installed: not run")
        return 0
    against_orekit(options.samples)
    if not options.no_orbit:
        print(
            f"3. An orbit over a day in GCRS, JGM3 to degree and order {DEGREE}, from"
            f" {EPOCH.isoformat()}"
        )
        orbit(False)
        orbit(True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
