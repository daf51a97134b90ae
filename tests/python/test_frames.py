"""Frames: the Earth's GCRS -> ITRS rotation against ERFA's own one-call route and astropy, the
IERS tables' reading and span, the time scales across a leap second, the IAU bodies' poles and
prime meridians from their geometry, every rotation's rate against differences of its matrix,
and the field in inertial coordinates against rotating by hand, central differences, the exact
rotation beside the tabulated one, and the rotating frame's equations beside the inertial."""

from __future__ import annotations

import math
from datetime import UTC, datetime, timedelta, timezone

import erfa
import numpy as np
import pytest
from scipy.integrate import solve_ivp

import pelorin_harmonics as ph
from pelorin_harmonics import frames

EPOCH = datetime(2026, 6, 1, 3, 17, 0, tzinfo=UTC)
POINTS = np.array([[7.0e6, 1.0e5, 1.0e6], [-2.1e6, 6.3e6, -3.0e6], [4.1e6, -3.3e6, 4.7e6]])
ADJOINTS = np.array([[0.3, -1.2, 0.7], [1.0, 2.0, 3.0], [-0.5, 0.1, 0.9]])


def angle_between(A, B):
    """The angle of the rotation A B^T (rad), from its antisymmetric part (exact for small
    angles, where arccos of the trace is not)."""
    R = A @ B.T
    return float(np.linalg.norm([R[2, 1] - R[1, 2], R[0, 2] - R[2, 0], R[1, 0] - R[0, 1]]) / 2)


def constant_table(mjd0, x, y, ut1_tai, days=8, slopes=(0.0, 0.0, 0.0)):
    """An Earth-orientation table of `days` days from mjd0, each value linear in the day."""
    mjd = mjd0 + np.arange(days, dtype=float)
    k = mjd - mjd0
    return frames.EarthOrientation(
        mjd=mjd,
        x=x + slopes[0] * k,
        y=y + slopes[1] * k,
        ut1_tai=ut1_tai + slopes[2] * k,
        dx=np.zeros(days),
        dy=np.zeros(days),
        predicted=np.zeros(days, dtype=bool),
        source="a test table",
    )


# --- the Earth ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "mjd, tt_utc, hours, slopes",
    [
        (53736.0, 64.184, 0.0, (0.0, 0.0, 0.0)),  # ERFA's own test date, 2006-01-01 0h TT
        (54000.0, 65.184, 30.5, (3e-9, -2e-9, -1.3e-3)),  # between nodes, UT1 drifting
    ],
)
def test_earth_against_erfas_one_call_route(mjd, tt_utc, hours, slopes):
    # c2t06a forms the same rotation from the bias-precession-nutation matrix, its own route;
    # with a table linear in the day (and no leap second within it) the 4-point interpolation
    # is exact, so the values at the instant are known independently.
    xp, yp = 2.55060238e-7, 1.860359247e-6
    eop = constant_table(mjd - 3.0, xp, yp, 32.184, slopes=slopes)
    # The epoch: mjd at 0h TT, tt_utc seconds later in UTC's count.
    epoch = datetime(1858, 11, 17, tzinfo=UTC) + timedelta(days=mjd, seconds=-tt_utc)
    earth = frames.earth(eop, epoch=epoch)
    days = hours / 24.0
    # The table's days are UTC days: the instant's UTC day count from the first.
    k = days - tt_utc / 86400.0 + 3.0
    x, y = xp + slopes[0] * k, yp + slopes[1] * k
    ut1_tai = 32.184 + slopes[2] * k
    # Two-part dates with the day's fraction apart, as ERFA keeps their precision.
    jd = 2400000.5 + mjd
    expected = erfa.c2t06a(jd, days, jd, days + (ut1_tai - 32.184) / 86400.0, x, y)
    assert angle_between(earth.matrix(hours * 3600.0), expected) < 1e-11


def test_earth_rotation_is_orthonormal_and_its_rate_the_matrix_derivative():
    earth = frames.earth(epoch=EPOCH)
    times = np.array([0.0, 4321.0, 86400.0 * 30])
    Q = earth.matrix(times)
    assert np.max(np.abs(Q @ np.swapaxes(Q, 1, 2) - np.eye(3))) < 1e-15
    assert np.allclose(np.linalg.det(Q), 1.0, rtol=0, atol=1e-15)
    rates = earth.rate(times)
    for t, w in zip(times, rates, strict=True):
        dQ = (earth.matrix(t + 0.5) - earth.matrix(t - 0.5)) @ earth.matrix(t).T
        expected = -np.array([dQ[2, 1] - dQ[1, 2], dQ[0, 2] - dQ[2, 0], dQ[1, 0] - dQ[0, 1]]) / 2
        assert np.allclose(w, expected, rtol=0, atol=1e-13)
    # The Earth's spin and the CIP's offset from the ITRS z axis (polar motion, ~0.3 arcsec).
    assert rates[0][2] == pytest.approx(7.2921150e-5, rel=1e-7)
    assert 1e-11 < math.hypot(*rates[0][:2]) < 5e-10


def test_earth_data_change_the_rotation_by_their_size():
    moment = datetime(2020, 7, 1, 6, tzinfo=UTC)
    full = frames.earth().matrix(moment)
    # Without the celestial pole offsets the pole moves by |(dX, dY)|, a fraction of a mas.
    offsets = angle_between(full, frames.earth(pole_offsets=False).matrix(moment))
    assert 1e-11 < offsets < 5e-9
    # Linear interpolation of the daily values departs by at most a few 1e-9 rad.
    linear = angle_between(full, frames.earth(interpolation="linear").matrix(moment))
    assert linear < 5e-9
    # Without any data: UT1 - UTC (-0.2 s in 2020) turns the Earth by 15 arcsec.
    bare = frames.earth(None)
    assert 1e-5 < angle_between(full, bare.matrix(moment)) < 6.6e-5
    assert "without Earth-orientation data" in bare.source


def test_bundled_tables_span_and_errors_outside():
    earth = frames.earth()
    first, measured, last = earth.span
    assert first == datetime(1962, 1, 1, tzinfo=UTC)
    assert first < measured < last
    assert last - measured > timedelta(days=300)  # a year of predictions
    assert "eopc04" in earth.source and "finals2000A" in earth.source
    for moment in (first - timedelta(days=1), last + timedelta(days=2)):
        with pytest.raises(ValueError, match="outside the Earth-orientation table .* runs from"):
            earth.matrix(moment)
    # The last day itself is inside, and an orbit's right-hand side up to it.
    earth.matrix(last)
    view = ph.Gravity(ph.load_model("JGM3", max_degree=4), 4).inertial(earth, last)
    y = np.concatenate([POINTS[0], [0.0, 7.5e3, 0.0]])
    assert np.isfinite(view.orbit_rhs(-3600.0, y)).all()
    with pytest.raises(ValueError, match="outside the Earth-orientation table"):
        view.orbit_rhs(3600.0, y)


def test_a_users_finals2000a_file(tmp_path):
    import astropy_iers_data

    lines = open(astropy_iers_data.IERS_A_FILE).read().splitlines()
    # Ten days of the bundled file's finals, around 2027-01-01 (IERS-A only there).
    start = next(k for k, line in enumerate(lines) if line.startswith("27 1 1"))
    path = tmp_path / "finals2000A.data"
    path.write_text("\n".join(lines[start - 5 : start + 5]) + "\n")
    own = frames.earth(path)
    moment = datetime(2027, 1, 1, 8, tzinfo=UTC)
    assert angle_between(own.matrix(moment), frames.earth().matrix(moment)) < 1e-15
    assert own.span[0] == datetime(2026, 12, 27, tzinfo=UTC)
    with pytest.raises(ValueError, match="outside"):
        own.matrix(datetime(2027, 1, 6, tzinfo=UTC))
    broken = tmp_path / "broken"
    broken.write_text(lines[start] + "\n" + "27 1 2 6x79x.00 I  0.1\n")
    with pytest.raises(ValueError, match=r"broken, line 2: not a finals2000A record"):
        frames.earth(broken)


def test_times_across_a_leap_second():
    earth = frames.earth(epoch=datetime(2016, 12, 31, 12, tzinfo=UTC))
    after = datetime(2017, 1, 1, 12, tzinfo=UTC)
    # A UTC day with a leap second lasts 86401 SI seconds.
    assert earth.seconds(after) == pytest.approx(86401.0, abs=1e-6)
    assert angle_between(earth.matrix(after), earth.matrix(86401.0)) < 1e-15
    # Naive datetimes are UTC; aware ones in any zone give the same instant.
    naive = datetime(2017, 1, 1, 12)
    zoned = datetime(2017, 1, 1, 13, tzinfo=timezone(timedelta(hours=1)))
    assert earth.seconds(naive) == earth.seconds(zoned) == earth.seconds(after)


# --- uniform and IAU rotations -------------------------------------------------------------------


def pole_vector(ra, dec):
    return np.array([math.cos(dec) * math.cos(ra), math.cos(dec) * math.sin(ra), math.sin(dec)])


# body: the report's alpha0, delta0 (deg) and W = W0 + W1 d (deg, deg/day) for bodies without
# periodic terms.
IAU_PLAIN = [
    ("venus", 272.76, 67.16, 160.20, -1.4813688),
    ("saturn", 40.589, 83.537, 38.90, 810.7939024),
    ("uranus", 257.311, -15.175, 203.81, -501.1600928),
    ("ceres", 291.418, 66.764, 170.650, 952.1532),
    ("vesta", 309.031, 42.235, 285.39, 1617.3329428),
]


@pytest.mark.parametrize("body, ra, dec, W0, W1", IAU_PLAIN)
def test_iau_pole_and_prime_meridian_from_their_geometry(body, ra, dec, W0, W1):
    # At J2000 TT (TDB - TT is -0.1 ms there, ERFA's dtdb) the body's z axis is the pole, and
    # its x axis lies at W from the ascending node of the equator on the ICRF equator, z x pole.
    rotation = frames.iau(body)
    W_expected = W0 + W1 * erfa.dtdb(2451545.0, 0.0, 0.0, 0.0, 0.0, 0.0) / 86400.0
    Q = rotation.matrix(0.0)
    pole = pole_vector(math.radians(ra), math.radians(dec))
    assert np.allclose(Q[2], pole, rtol=0, atol=1e-12)
    node = np.cross([0.0, 0.0, 1.0], pole)
    node /= np.linalg.norm(node)
    W = math.atan2(np.dot(np.cross(node, Q[0]), pole), np.dot(node, Q[0]))
    assert math.remainder(W - math.radians(W_expected), 2 * math.pi) == pytest.approx(0, abs=1e-12)
    assert rotation.rate(0.0)[2] == pytest.approx(math.radians(W1) / 86400.0, rel=1e-12)


@pytest.mark.parametrize(
    "body, ra, dec, tolerance",
    [
        # The pole at J2000 by the earlier reports' models (Seidelmann et al. 2002, the 2000
        # report, for Mars and Jupiter; Archinal et al. 2011, the 2009 report, for Mercury):
        # other fits, whose poles the periodic terms of the 2015 report must reproduce.
        ("mars", 317.68143, 52.88650, 1e-3),
        ("jupiter", 268.05, 64.49, 1e-2),
        ("mercury", 281.0097, 61.4143, 2e-3),
    ],
)
def test_iau_poles_with_periodic_terms_against_earlier_reports(body, ra, dec, tolerance):
    pole = frames.iau(body).matrix(0.0)[2]
    expected = pole_vector(math.radians(ra), math.radians(dec))
    assert math.degrees(math.acos(min(1.0, float(pole @ expected)))) < tolerance


ROTATIONS = {
    "earth": lambda: frames.earth(epoch=EPOCH),
    "moon": lambda: frames.iau("moon", epoch=EPOCH),
    "mars": lambda: frames.iau("mars", epoch=EPOCH),
    "mercury": lambda: frames.iau("mercury", epoch=EPOCH),
    "jupiter": lambda: frames.iau("jupiter", epoch=EPOCH),
    "neptune": lambda: frames.iau("neptune", epoch=EPOCH),
    "uniform": lambda: frames.uniform(1.3e-4, 0.4, EPOCH, pole=(0.3, 1.1)),
}


@pytest.mark.parametrize("name", ROTATIONS)
def test_rate_is_the_derivative_of_the_matrix(name):
    rotation = ROTATIONS[name]()
    for t in (0.0, 5e5):
        Q = rotation.matrix(t)
        assert np.max(np.abs(Q @ Q.T - np.eye(3))) < 1e-15
        h = 0.5
        dQ = (rotation.matrix(t + h) - rotation.matrix(t - h)) / (2 * h) @ Q.T
        expected = -np.array([dQ[2, 1] - dQ[1, 2], dQ[0, 2] - dQ[2, 0], dQ[1, 0] - dQ[0, 1]]) / 2
        w = rotation.rate(t)
        # h^2 w^3 / 6 and the differences' rounding, 1e-16 / h
        assert np.allclose(w, expected, rtol=0, atol=1e-14 + 1e-7 * np.linalg.norm(w))


def test_uniform_rotation_about_the_inertial_z_axis_and_about_a_pole():
    spin = frames.uniform(2e-4, 0.3, EPOCH)
    angle = 0.3 + 2e-4 * 1000.0
    c, s = math.cos(angle), math.sin(angle)
    expected = np.array([[c, s, 0.0], [-s, c, 0.0], [0.0, 0.0, 1.0]])
    assert np.allclose(spin.matrix(1000.0), expected, rtol=0, atol=1e-15)
    assert np.array_equal(spin.rate(7.0), [0.0, 0.0, 2e-4])
    tilted = frames.uniform(2e-4, 0.3, EPOCH, pole=(1.0, 0.5))
    assert np.allclose(tilted.matrix(123.0)[2], pole_vector(1.0, 0.5), rtol=0, atol=1e-15)
    # Times as datetimes and as seconds agree; a rebased rotation is the same rotation.
    moment = EPOCH + timedelta(seconds=3600)
    assert np.allclose(tilted.matrix(moment), tilted.matrix(3600.0), rtol=0, atol=1e-15)
    moved = tilted.rebased(EPOCH + timedelta(seconds=100))
    assert np.allclose(moved.matrix(3500.0), tilted.matrix(3600.0), rtol=0, atol=1e-14)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: frames.iau("pluto"), 'no IAU rotation elements for "pluto": the bodies are'),
        (lambda: frames.iau("Earth"), r"use frames.earth\(\)"),
        (lambda: frames.uniform(1e-4, pole=(0.0, 2.0)), "declination must lie in"),
        (lambda: frames.uniform(math.nan), "rate and angle must be finite"),
        (lambda: frames.earth(interpolation="cubic"), 'interpolation must be "lagrange"'),
        (lambda: frames.uniform(1e-4).matrix(np.zeros((2, 2))), "t must be a datetime"),
        (lambda: frames.uniform(1e-4).matrix(math.inf), "t must be finite"),
    ],
)
def test_rotation_errors(call, message):
    with pytest.raises(ValueError, match=message):
        call()


# --- the field in inertial coordinates ----------------------------------------------------------


@pytest.fixture(scope="module")
def gravity():
    return ph.Gravity(ph.load_model("JGM3"), 20)


@pytest.fixture(scope="module")
def inertial(gravity):
    return gravity.inertial(frames.earth(), EPOCH)


def by_hand(gravity, Q, method, r, lm=None):
    """The body-fixed method at Q r (Q lm), turned back to inertial coordinates."""
    rb = Q @ r
    if method == "potential":
        return gravity.potential(rb)
    if method == "acceleration":
        return Q.T @ gravity.acceleration(rb)
    if method == "jacobian":
        return Q.T @ gravity.jacobian(rb) @ Q
    if method == "adjoint_gradient":
        return Q.T @ gravity.adjoint_gradient(rb, Q @ lm)
    return Q.T @ gravity.adjoint_hessian(rb, Q @ lm) @ Q


@pytest.mark.parametrize(
    "method", ["potential", "acceleration", "jacobian", "adjoint_gradient", "adjoint_hessian"]
)
def test_inertial_methods_against_rotating_by_hand(gravity, inertial, method):
    t = 4000.0
    Q = inertial.matrix(t)
    adjoint = method.startswith("adjoint")
    call = getattr(inertial, method)
    for r, lm in zip(POINTS, ADJOINTS, strict=True):
        got = call(t, r, lm) if adjoint else call(t, r)
        expected = by_hand(gravity, Q, method, r, lm)
        assert np.allclose(got, expected, rtol=1e-14, atol=0)
    # A batch at one time, and a batch with a time a point.
    batch = call(t, POINTS, ADJOINTS) if adjoint else call(t, POINTS)
    times = np.array([0.0, 600.0, 86400.0])
    each = call(times, POINTS, ADJOINTS) if adjoint else call(times, POINTS)
    for k, (r, lm) in enumerate(zip(POINTS, ADJOINTS, strict=True)):
        assert np.allclose(batch[k], by_hand(gravity, Q, method, r, lm), rtol=1e-14, atol=0)
        Qk = inertial.matrix(times[k])
        assert np.allclose(each[k], by_hand(gravity, Qk, method, r, lm), rtol=1e-14, atol=0)


def test_acceleration_and_jacobian_are_the_separate_calls(inertial):
    a, J = inertial.acceleration_and_jacobian(10.0, POINTS)
    assert np.array_equal(a, inertial.acceleration(10.0, POINTS))
    assert np.array_equal(J, inertial.jacobian(10.0, POINTS))


def test_inertial_derivatives_against_central_differences(inertial):
    t = 1234.0
    r, lm = POINTS[0], ADJOINTS[0]
    h = 1.0

    def differences(f):
        return np.stack([(f(r + h * e) - f(r - h * e)) / (2 * h) for e in np.eye(3)], axis=-1)

    J = inertial.jacobian(t, r)
    assert np.allclose(J, differences(lambda x: inertial.acceleration(t, x)), rtol=1e-7, atol=0)
    # The acceleration is the potential's gradient.
    grad = differences(lambda x: np.atleast_1d(inertial.potential(t, x)))[0]
    a = inertial.acceleration(t, r)
    assert np.allclose(a, grad, rtol=0, atol=1e-9 * np.linalg.norm(a))
    assert np.allclose(inertial.adjoint_gradient(t, r, lm), J.T @ lm, rtol=1e-13, atol=1e-22)
    H = differences(lambda x: inertial.adjoint_gradient(t, x, lm))
    got = inertial.adjoint_hessian(t, r, lm)
    assert np.allclose(got, H, rtol=1e-6, atol=1e-6 * np.max(np.abs(got)))


def test_right_hand_sides_against_the_exact_rotation(gravity, inertial):
    # The tabulated rotation of the right-hand sides against the exact matrix, at times across
    # several of the table's windows.
    y = np.concatenate([POINTS[0], [100.0, 7500.0, 200.0], np.eye(6).ravel() + 0.01])
    exact_view = gravity.inertial(inertial.rotation, EPOCH, tabulated=False)
    for t in (0.0, 599.9, 600.1, 1799.0, 43210.0, -7000.0):
        Q = inertial.rotation.matrix(t)
        assert np.array_equal(exact_view.matrix(t), Q)
        assert np.max(np.abs(inertial.matrix(t) - Q)) < 5e-12
        assert np.array_equal(
            exact_view.variational_rhs(t, y), gravity._field.turned_variational_rhs(Q, y)
        )
        field = gravity._field
        exact = field.turned_variational_rhs(Q, y)
        got = inertial.variational_rhs(t, y)
        assert np.allclose(got, exact, rtol=1e-11, atol=1e-14)
        assert np.allclose(inertial.orbit_rhs(t, y[:6]), exact[:6], rtol=1e-11, atol=1e-14)
        # Rows of the variational equations as the body-fixed ones form them.
        J = Q.T @ gravity.jacobian(Q @ y[:3]) @ Q
        Phi = y[6:].reshape(6, 6)
        assert np.allclose(exact[6:].reshape(6, 6)[3:], J @ Phi[:3], rtol=1e-13, atol=1e-20)
        assert np.array_equal(exact[6:].reshape(6, 6)[:3], Phi[3:])


@pytest.mark.parametrize("name", ["earth", "moon", "jupiter", "uniform"])
def test_tabulated_rotation_against_the_exact_one(gravity, name):
    view = gravity.inertial(ROTATIONS[name](), EPOCH)
    worst = 0.0
    times = np.linspace(-2 * 86400.0, 2 * 86400.0, 401) + 13.7
    exact = view.rotation.matrix(times)
    worst = float(np.max(np.abs(view.matrix(times) - exact)))
    assert worst < 5e-12


def test_callable_rotations(gravity):
    spin = frames.uniform(7.2921150e-5, 0.2, EPOCH)
    given = gravity.inertial(lambda t: spin.matrix(t), EPOCH)
    native = gravity.inertial(spin, EPOCH)
    y = np.concatenate([POINTS[1], [7000.0, 0.0, 1000.0]])
    assert np.allclose(given.orbit_rhs(100.0, y), native.orbit_rhs(100.0, y), rtol=1e-13)
    assert np.allclose(
        given.acceleration(5.0, POINTS), native.acceleration(5.0, POINTS), rtol=1e-14
    )
    with_rate = frames.as_rotation(lambda t: (spin.matrix(t), spin.rate(t)), EPOCH)
    assert np.array_equal(with_rate.rate(3.0), spin.rate(3.0))
    with pytest.raises(ValueError, match="gives no rate"):
        given.rotation.rate(0.0)
    bad = gravity.inertial(lambda t: np.eye(2), EPOCH)
    with pytest.raises(ValueError, match=r"must return a \(3, 3\) matrix, got shape \(2, 2\)"):
        bad.acceleration(0.0, POINTS[0])
    with pytest.raises(TypeError, match="a rotation must be a frames rotation or a callable"):
        gravity.inertial(42, EPOCH)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda f: f.turned_acceleration(np.eye(2), POINTS), r"rotation must have shape \(3, 3\)"),
        (lambda f: f.turned_jacobian(np.zeros((2, 3, 3)), POINTS), r"or \(n, 3, 3\) for n points"),
        (lambda f: f.turned_potential(np.zeros((1, 3, 3)), POINTS[0]), r"got \(1, 3, 3\)"),
        (lambda f: f.turned_orbit_rhs(np.eye(3), np.zeros(5)), r"y must have shape \(6,\)"),
        (lambda f: f.rotating_orbit_rhs(np.zeros(2), np.ones(6)), "angular velocity must"),
    ],
)
def test_native_entry_points_refuse_wrong_shapes(gravity, call, message):
    with pytest.raises(ValueError, match=message):
        call(gravity._field)


def test_rotating_frame_orbit_is_the_inertial_orbit_seen_turning(gravity):
    # The same orbit integrated in inertial coordinates and in the body frame of a uniform
    # rotation (Coriolis and centrifugal terms), then compared in the body frame.
    spin = frames.uniform(7.2921150e-5, 0.7, EPOCH, pole=(0.1, 1.4))
    inertial = gravity.inertial(spin, EPOCH)
    rotating = gravity.rotating(spin)
    r0, v0 = POINTS[0], np.array([0.0, 7.4e3, 1.0e3])
    Q0, w = spin.matrix(0.0), spin.rate(0.0)
    rb0 = Q0 @ r0
    vb0 = Q0 @ v0 - np.cross(w, rb0)
    span = (0.0, 3000.0)
    options = {"rtol": 1e-12, "atol": 1e-6, "method": "DOP853"}
    a = solve_ivp(inertial.orbit_rhs, span, np.concatenate([r0, v0]), **options)
    b = solve_ivp(rotating.orbit_rhs, span, np.concatenate([rb0, vb0]), **options)
    Q1 = spin.matrix(span[1])
    assert np.allclose(Q1 @ a.y[:3, -1], b.y[:3, -1], rtol=0, atol=1e-3)
    with pytest.raises(TypeError, match="need a constant angular velocity"):
        gravity.rotating(frames.earth())


# --- peers -------------------------------------------------------------------------------------


def astropy_matrix(moment):
    """GCRS -> ITRS by astropy: the images of the GCRS axes."""
    import astropy.units as u
    from astropy.coordinates import GCRS, ITRS, CartesianRepresentation
    from astropy.time import Time

    t = Time(moment)
    columns = []
    for axis in np.eye(3):
        c = GCRS(CartesianRepresentation(axis * u.m), obstime=t).transform_to(ITRS(obstime=t))
        columns.append(c.cartesian.xyz.to_value(u.m))
    return np.array(columns).T


def test_earth_against_astropy_with_the_same_tables():
    pytest.importorskip("astropy")
    from astropy.utils import iers

    # The bundled tables only, as frames.earth() reads them, the predictions included.
    iers.conf.auto_download = False
    iers.conf.auto_max_age = None
    # astropy interpolates the daily values linearly and leaves the celestial pole offsets out.
    same = frames.earth(interpolation="linear", pole_offsets=False)
    default = frames.earth()
    rng = np.random.default_rng(30)
    for first, last in [(1990, 2000), (2000, 2010), (2010, 2020), (2020, 2027.9)]:
        for year in first + (last - first) * rng.random(6):
            moment = datetime(int(year), 1, 1, tzinfo=UTC) + timedelta(days=365 * (year % 1))
            reference = astropy_matrix(moment)
            assert angle_between(same.matrix(moment), reference) < 1e-9
            assert angle_between(default.matrix(moment), reference) < 1e-8


def test_earth_and_an_orbit_against_orekit():
    pytest.importorskip("orekit_jpype")
    import sys
    from pathlib import Path

    sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
    import frames_peers

    try:
        frames_peers.start_orekit()
    except Exception as error:  # no Java runtime
        pytest.skip(f"Orekit cannot start: {error}")
    import astropy_iers_data
    from org.orekit.frames import FramesFactory
    from org.orekit.utils import IERSConventions

    # With Orekit's inputs (finals2000A alone) and without its tidal corrections, the two
    # implementations of the IAU 2006/2000A rotation agree to a few 1e-10 rad.
    simple = FramesFactory.getITRF(IERSConventions.IERS_2010, True)
    finals = frames.earth(frames.read_finals2000a(astropy_iers_data.IERS_A_FILE))
    for moment in (datetime(1995, 3, 1, 7, tzinfo=UTC), datetime(2026, 6, 1, 13, tzinfo=UTC)):
        reference = frames_peers.orekit_matrix(simple, moment)
        assert angle_between(finals.matrix(moment), reference) < 1e-9
    # A day's orbit in GCRS through Holmes-Featherstone in ITRF, within the integrators' error.
    ours, orekit = frames_peers.orbit_ends(simple_eop=False)
    assert np.linalg.norm(ours - orekit) < 0.05
