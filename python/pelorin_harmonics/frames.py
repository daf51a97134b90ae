"""Rotations from an inertial frame to a gravity model's body-fixed frame.

Every rotation here gives ``matrix(t)``, the 3 x 3 matrix Q that turns inertial coordinates into
body-fixed ones (r_body = Q r_inertial), and ``rate(t)``, the body's angular velocity in the
body-fixed frame (rad/s; a point fixed in the inertial frame moves as dr_body/dt = -rate x
r_body). ``t`` is a ``datetime`` (timezone-aware, or naive and read as UTC) or seconds, a number
or an array, past the rotation's ``epoch``; the seconds are SI seconds (TT), so that an
integrator's clock runs uniformly across leap seconds. Arrays of n times give (n, 3, 3) and
(n, 3).

- :func:`earth`: GCRS -> ITRS by the IAU 2006/2000A CIO-based models (ERFA), with UT1-UTC, polar
  motion and the celestial pole offsets from the IERS tables bundled by ``astropy-iers-data``
  or from a user's ``finals2000A`` file.
- :func:`uniform`: a body turning at a constant rate about a fixed pole.
- :func:`iau`: the IAU Working Group's rotation elements of the planets, the Moon, Ceres and
  Vesta (ICRF -> the body's IAU frame).

Wherever a rotation is taken (:meth:`pelorin_harmonics.Gravity.inertial`), any callable
``t -> Q`` (seconds past the caller's epoch) is accepted too, or ``t -> (Q, rate)``.
"""

from __future__ import annotations

import copy
import dataclasses
import math
import os
from collections.abc import Callable
from dataclasses import dataclass
from datetime import UTC, datetime, timedelta
from typing import Any, cast

import erfa
import numpy as np
from numpy.typing import ArrayLike, NDArray

__all__ = [
    "EarthOrientation",
    "Rotation",
    "earth",
    "iau",
    "read_eopc04",
    "read_finals2000a",
    "uniform",
]

#: J2000.0, 2000-01-01 12:00:00 TT, as UTC.
J2000 = datetime(2000, 1, 1, 11, 58, 55, 816000, tzinfo=UTC)
_DAY = 86400.0
_ARCSEC = math.pi / (180.0 * 3600.0)
_TT_TAI = 32.184
# Earth rotation angle: 2 pi (0.7790572732640 + 1.00273781191135448 Tu), Tu in UT1 days.
_ERA_RATE = 2.0 * math.pi * 1.00273781191135448 / _DAY


def _utc_jd(moment: datetime) -> tuple[float, float]:
    """A datetime as ERFA's two-part UTC Julian date (naive datetimes are UTC)."""
    if moment.tzinfo is not None:
        moment = moment.astimezone(UTC)
    seconds = moment.second + moment.microsecond * 1e-6
    u1, u2 = erfa.dtf2d(
        "UTC", moment.year, moment.month, moment.day, moment.hour, moment.minute, seconds
    )
    return float(u1), float(u2)


def _tt_of_utc(moment: datetime) -> tuple[float, float]:
    u1, u2 = _utc_jd(moment)
    a1, a2 = erfa.utctai(u1, u2)
    t1, t2 = erfa.taitt(a1, a2)
    return float(t1), float(t2)


def _utc_of_tt(t1: float, t2: float) -> datetime:
    a1, a2 = erfa.tttai(t1, t2)
    u1, u2 = erfa.taiutc(a1, a2)
    y, mo, d, f = erfa.d2dtf("UTC", 6, u1, u2)
    seconds = f[2] + f[3] * 1e-6
    return datetime(int(y), int(mo), int(d), int(f[0]), int(f[1]), tzinfo=UTC) + timedelta(
        seconds=float(seconds)
    )


def _skew_vector(M: NDArray[np.float64]) -> NDArray[np.float64]:
    """w with M = -[w]x for the antisymmetric part of M (last two axes)."""
    return -0.5 * np.stack(
        [M[..., 2, 1] - M[..., 1, 2], M[..., 0, 2] - M[..., 2, 0], M[..., 1, 0] - M[..., 0, 1]],
        axis=-1,
    )


def _r3(angle: NDArray[np.float64]) -> NDArray[np.float64]:
    """The turn of the axes by `angle` about z: [[c, s, 0], [-s, c, 0], [0, 0, 1]]."""
    c, s = np.cos(angle), np.sin(angle)
    out = np.zeros(np.shape(angle) + (3, 3))
    out[..., 0, 0], out[..., 0, 1], out[..., 1, 0], out[..., 1, 1] = c, s, -s, c
    out[..., 2, 2] = 1.0
    return out


def _r1(angle: NDArray[np.float64]) -> NDArray[np.float64]:
    """The turn of the axes by `angle` about x."""
    c, s = np.cos(angle), np.sin(angle)
    out = np.zeros(np.shape(angle) + (3, 3))
    out[..., 1, 1], out[..., 1, 2], out[..., 2, 1], out[..., 2, 2] = c, s, -s, c
    out[..., 0, 0] = 1.0
    return out


@dataclass(frozen=True)
class Window:
    """Q(t) = A(dt) R3(theta(dt)) C(dt) for t in [start, stop] (seconds past the rotation's
    epoch), dt = t - centre, each part a quadratic in dt: A[j], C[j] and theta[j] are the
    coefficients of dt^j. The form the native right-hand sides evaluate."""

    A: NDArray[np.float64]
    C: NDArray[np.float64]
    theta: NDArray[np.float64]
    centre: float
    start: float
    stop: float


class Rotation:
    """Base of the rotations: times to TT, ``matrix`` and ``rate`` from ``_evaluate``."""

    #: The spacing of the tabulated rotation's nodes (:meth:`window`), seconds.
    table_step = 1200.0
    #: Nodes computed together when the table needs a new one.
    _table_block = 48

    def __init__(self, epoch: datetime) -> None:
        if not isinstance(epoch, datetime):
            raise TypeError(f"epoch must be a datetime, got {type(epoch).__name__}")
        self.epoch = epoch if epoch.tzinfo is not None else epoch.replace(tzinfo=UTC)
        self._epoch_tt = _tt_of_utc(self.epoch)

    def rebased(self, epoch: datetime) -> Rotation:
        """The same rotation with its times in seconds counted from `epoch` (times near the
        epoch keep the full precision of the two-part TT dates ERFA takes)."""
        other = copy.copy(self)
        Rotation.__init__(other, epoch)
        other.__dict__.pop("_table", None)
        other._moved(self.seconds(other.epoch))
        return other

    def _moved(self, seconds: float) -> None:
        """Adjusts what depends on the epoch after it moved by `seconds`."""

    def seconds(self, moment: datetime) -> float:
        """SI seconds (TT) from the epoch to `moment` (a datetime, UTC if naive)."""
        t1, t2 = _tt_of_utc(moment)
        return ((t1 - self._epoch_tt[0]) + (t2 - self._epoch_tt[1])) * _DAY

    def _seconds(self, t: datetime | ArrayLike) -> tuple[NDArray[np.float64], bool]:
        if isinstance(t, datetime):
            return np.array([self.seconds(t)]), True
        s = np.asarray(t, dtype=float)
        if s.ndim > 1:
            raise ValueError(f"t must be a datetime, a number or a 1-d array, got shape {s.shape}")
        if not np.all(np.isfinite(s)):
            raise ValueError("t must be finite seconds past the epoch")
        return np.atleast_1d(s), s.ndim == 0

    def _tt(self, s: NDArray[np.float64]) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
        return np.full_like(s, self._epoch_tt[0]), self._epoch_tt[1] + s / _DAY

    def matrix(self, t: datetime | ArrayLike) -> NDArray[np.float64]:
        """Q(t), inertial -> body-fixed: (3, 3) for one time, (n, 3, 3) for n."""
        s, one = self._seconds(t)
        Q, _ = self._evaluate(s, False)
        return Q[0] if one else Q

    def rate(self, t: datetime | ArrayLike) -> NDArray[np.float64]:
        """The body's angular velocity in the body-fixed frame, rad/s: (3,) or (n, 3)."""
        s, one = self._seconds(t)
        _, w = self._evaluate(s, True)
        assert w is not None
        return w[0] if one else w

    def _evaluate(
        self, s: NDArray[np.float64], want_rate: bool
    ) -> tuple[NDArray[np.float64], NDArray[np.float64] | None]:
        raise NotImplementedError

    def _parts(
        self, s: NDArray[np.float64]
    ) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]:
        """(A, theta, theta rate, C) with Q = A R3(theta) C at the seconds s."""
        raise NotImplementedError

    def _node(self, k: int) -> tuple[Any, ...]:
        """(A, theta, theta rate, C) at node k (k table steps past the epoch), from the table,
        which computes a block of nodes at a time."""
        table: dict[int, tuple[Any, ...]] = self.__dict__.setdefault("_table", {})
        if k not in table:
            ks: NDArray[np.int64] = np.arange(k - 1, k - 1 + self._table_block, dtype=np.int64)
            try:
                A, theta, rate, C = self._parts(ks * np.float64(self.table_step))
            except ValueError:  # the block reaches past the data's end: the node alone
                ks = np.array([k], dtype=np.int64)
                A, theta, rate, C = self._parts(ks * np.float64(self.table_step))
            for j, node in enumerate(ks):
                table[int(node)] = (A[j], theta[j], rate[j], C[j])
        return table[k]

    def window(self, t: float) -> Window:
        """The tabulated rotation around `t` (seconds past the epoch): the window of the node
        k nearest t, its parts the quadratics through nodes k - 1, k and k + 1 (theta's steps
        between nodes taken as the turn its rate predicts, plus the remainder modulo 2 pi)."""
        h = self.table_step
        k = int(round(t / h))
        Am, theta_m, _, Cm = self._node(k - 1)
        A0, theta0, rate0, C0 = self._node(k)
        Ap, theta_p, _, Cp = self._node(k + 1)

        def quadratic(m: Any, z: Any, p: Any) -> NDArray[np.float64]:
            return np.ascontiguousarray([z, (p - m) / (2.0 * h), (p - 2.0 * z + m) / (2.0 * h * h)])

        def step(delta: float, expected: float) -> float:
            return expected + math.remainder(delta - expected, 2.0 * math.pi)

        forward = step(float(theta_p - theta0), float(rate0) * h)
        backward = step(float(theta_m - theta0), -float(rate0) * h)
        return Window(
            A=quadratic(Am, A0, Ap),
            C=quadratic(Cm, C0, Cp),
            theta=quadratic(theta0 + backward, theta0, theta0 + forward),
            centre=k * h,
            start=(k - 0.5) * h,
            stop=(k + 0.5) * h,
        )


# --- the Earth: IAU 2006/2000A, CIO based, with IERS Earth-orientation data --------------------


@dataclass(frozen=True)
class EarthOrientation:
    """Daily Earth-orientation values at 0h UTC: MJD (UTC), polar motion x, y (rad), UT1-TAI
    (s, continuous across leap seconds), the celestial pole offsets dX, dY (rad), and whether
    each day's UT1 value is a prediction."""

    mjd: NDArray[np.float64]
    x: NDArray[np.float64]
    y: NDArray[np.float64]
    ut1_tai: NDArray[np.float64]
    dx: NDArray[np.float64]
    dy: NDArray[np.float64]
    predicted: NDArray[np.bool_]
    source: str
    #: For a finals2000A table, the days that carry Bulletin B (final) values.
    final: NDArray[np.bool_] | None = None

    @property
    def first(self) -> datetime:
        return _mjd_date(self.mjd[0])

    @property
    def last(self) -> datetime:
        return _mjd_date(self.mjd[-1])

    @property
    def last_measured(self) -> datetime:
        measured = np.flatnonzero(~self.predicted)
        return _mjd_date(self.mjd[measured[-1]] if measured.size else self.mjd[0])


def _mjd_date(mjd: float) -> datetime:
    return datetime(1858, 11, 17, tzinfo=UTC) + timedelta(days=float(mjd))


def _field(line: str, start: int, stop: int) -> float | None:
    """Columns start..stop (1-based, inclusive) of a fixed-format line as a float, or None."""
    text = line[start - 1 : stop].strip()
    return float(text) if text else None


def read_finals2000a(path: str | os.PathLike[str]) -> EarthOrientation:
    """An IERS ``finals2000A`` file (finals2000A.all, .data or .daily): for each day the
    Bulletin B values where the file has them, else Bulletin A's (final or predicted), up to
    the last day with UT1-UTC and polar motion. Raises ``ValueError`` naming the file and line
    for a line that is not of that format."""
    path = os.fspath(path)
    rows: list[tuple[float, ...]] = []
    flags: list[bool] = []
    finals: list[bool] = []
    with open(path, encoding="ascii", errors="replace") as handle:
        for number, line in enumerate(handle, 1):
            if not line.strip():
                continue
            try:
                mjd = _field(line, 8, 15)
                x = _field(line, 135, 144) if len(line) > 144 else None
                y = _field(line, 145, 154) if x is not None else None
                dut = _field(line, 155, 165) if x is not None else None
                dx = _field(line, 166, 175) if x is not None else None
                dy = _field(line, 176, 185) if x is not None else None
                final = x is not None and y is not None and dut is not None
                if not final:
                    x, y, dut = _field(line, 19, 27), _field(line, 38, 46), _field(line, 59, 68)
                if dx is None or dy is None:
                    dx, dy = _field(line, 98, 106), _field(line, 117, 125)
            except ValueError as error:
                raise ValueError(
                    f"{path}, line {number}: not a finals2000A record ({error})"
                ) from None
            if mjd is None:
                raise ValueError(f"{path}, line {number}: not a finals2000A record (no MJD)")
            if x is None or y is None or dut is None:
                break  # the days past the predictions
            rows.append((mjd, x, y, dut, dx or 0.0, dy or 0.0))
            flags.append(line[57:58] == "P")
            finals.append(final)
    return _orientation(path, rows, 1e-3 * _ARCSEC, np.array(flags), np.array(finals))


def read_eopc04(path: str | os.PathLike[str]) -> EarthOrientation:
    """An IERS EOP C04 series file (``eopc04.1962-now``, the IERS-B series): one line a day of
    year, month, day, hour, MJD, x, y (arcsec), UT1-UTC (s), dX, dY (arcsec), then rates and
    errors; lines starting with ``#`` are comments. Raises ``ValueError`` naming the file and
    line for a line of another form."""
    path = os.fspath(path)
    rows: list[tuple[float, ...]] = []
    with open(path, encoding="ascii", errors="replace") as handle:
        for number, line in enumerate(handle, 1):
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            parts = line.split()
            try:
                rows.append(tuple(float(parts[k]) for k in (4, 5, 6, 7, 8, 9)))
            except (ValueError, IndexError):
                raise ValueError(f"{path}, line {number}: not an EOP C04 record") from None
    return _orientation(path, rows, _ARCSEC, np.zeros(len(rows), dtype=bool), None)


def _orientation(
    path: str,
    rows: list[tuple[float, ...]],
    offset_unit: float,
    predicted: NDArray[np.bool_],
    final: NDArray[np.bool_] | None,
) -> EarthOrientation:
    """The table of a file's rows (MJD, x, y (arcsec), UT1-UTC (s), dX, dY (in offset_unit rad)),
    checked for at least 4 days in increasing order."""
    if len(rows) < 4:
        raise ValueError(f"{path}: fewer than 4 days of Earth-orientation values")
    table = np.array(rows)
    mjd = table[:, 0]
    if np.any(np.diff(mjd) <= 0.0):
        raise ValueError(f"{path}: the days are not in increasing order")
    # UT1-TAI = (UT1-UTC) - (TAI-UTC), continuous across leap seconds.
    tai_utc = _tai_utc(mjd)
    return EarthOrientation(
        mjd=mjd,
        x=table[:, 1] * _ARCSEC,
        y=table[:, 2] * _ARCSEC,
        ut1_tai=table[:, 3] - tai_utc,
        dx=table[:, 4] * offset_unit,
        dy=table[:, 5] * offset_unit,
        predicted=predicted,
        source=path,
        final=final,
    )


def _joined(first: EarthOrientation, then: EarthOrientation, until: float) -> EarthOrientation:
    """`first`'s days up to the day `until` (MJD), then `then`'s days after it."""
    earlier = first.mjd <= until
    until = float(first.mjd[earlier][-1])
    later = then.mjd > until

    def join(a: NDArray[Any], b: NDArray[Any]) -> NDArray[Any]:
        return np.concatenate([a[earlier], b[later]])

    return EarthOrientation(
        mjd=join(first.mjd, then.mjd),
        x=join(first.x, then.x),
        y=join(first.y, then.y),
        ut1_tai=join(first.ut1_tai, then.ut1_tai),
        dx=join(first.dx, then.dx),
        dy=join(first.dy, then.dy),
        predicted=join(first.predicted, then.predicted),
        source=f"{first.source} to {_mjd_date(until).date().isoformat()}, then {then.source}",
    )


def _tai_utc(mjd: NDArray[np.float64]) -> NDArray[np.float64]:
    """TAI - UTC at 0h UTC of the days `mjd`, from ERFA's table of leap seconds."""
    y, m, d, f = erfa.jd2cal(2400000.5, mjd)
    return np.asarray(erfa.dat(y, m, d, f), dtype=float)


_BUNDLED: EarthOrientation | None = None


def _bundled() -> EarthOrientation:
    global _BUNDLED
    if _BUNDLED is None:
        import astropy_iers_data

        # The C04 series up to the last day finals2000A marks final (its Bulletin B values,
        # which are C04's), then finals2000A's rapid values and predictions: the C04 series's
        # own last days are preliminary.
        finals = read_finals2000a(astropy_iers_data.IERS_A_FILE)
        assert finals.final is not None
        last_final = finals.mjd[finals.final][-1] if finals.final.any() else finals.mjd[0] - 1
        joined = _joined(read_eopc04(astropy_iers_data.IERS_B_FILE), finals, last_final)
        until = _mjd_date(last_final).date().isoformat()
        _BUNDLED = dataclasses.replace(
            joined,
            source=f"astropy-iers-data {astropy_iers_data.__version__}: eopc04.1962-now to"
            f" {until}, then finals2000A.all",
        )
    return _BUNDLED


def _lagrange4(
    nodes: NDArray[np.float64], values: list[NDArray[np.float64]], at: NDArray[np.float64]
) -> tuple[list[NDArray[np.float64]], list[NDArray[np.float64]]]:
    """Each of `values` at `at` by 4-point Lagrange interpolation on the daily `nodes` (the two
    nodes either side, the IERS's interpolation of its tables), with its derivative per day."""
    i = np.clip(np.searchsorted(nodes, at, side="right") - 2, 0, len(nodes) - 4)
    x = [nodes[i + k] for k in range(4)]
    weights, slopes = [], []
    for k in range(4):
        others = [x[j] for j in range(4) if j != k]
        den = np.ones_like(at)
        for o in others:
            den = den * (x[k] - o)
        num = np.ones_like(at)
        for o in others:
            num = num * (at - o)
        dnum = np.zeros_like(at)
        for a in range(3):
            term = np.ones_like(at)
            for b in range(3):
                if b != a:
                    term = term * (at - others[b])
            dnum = dnum + term
        weights.append(num / den)
        slopes.append(dnum / den)
    # sum() of arrays is an array (its start, 0, only for an empty sum).
    out = [cast(NDArray[np.float64], sum(weights[k] * v[i + k] for k in range(4))) for v in values]
    der = [cast(NDArray[np.float64], sum(slopes[k] * v[i + k] for k in range(4))) for v in values]
    return out, der


def _linear(
    nodes: NDArray[np.float64], values: list[NDArray[np.float64]], at: NDArray[np.float64]
) -> tuple[list[NDArray[np.float64]], list[NDArray[np.float64]]]:
    """Each of `values` at `at` by linear interpolation between the daily `nodes`, with its
    derivative per day."""
    i = np.clip(np.searchsorted(nodes, at, side="right") - 1, 0, len(nodes) - 2)
    f = (at - nodes[i]) / (nodes[i + 1] - nodes[i])
    out = [v[i] + f * (v[i + 1] - v[i]) for v in values]
    der = [(v[i + 1] - v[i]) / (nodes[i + 1] - nodes[i]) for v in values]
    return out, der


class Earth(Rotation):
    """GCRS -> ITRS, IAU 2006/2000A CIO based (see :func:`earth`)."""

    def __init__(
        self,
        eop: EarthOrientation | None,
        epoch: datetime,
        interpolation: str = "lagrange",
        pole_offsets: bool = True,
    ) -> None:
        super().__init__(epoch)
        if interpolation not in ("lagrange", "linear"):
            raise ValueError(f'interpolation must be "lagrange" or "linear", got {interpolation!r}')
        self.eop = eop
        self.interpolation = interpolation
        self.pole_offsets = bool(pole_offsets)
        if eop is None:
            self.source = (
                "IAU 2006/2000A through ERFA, without Earth-orientation data (UT1 = UTC, no"
                " polar motion or celestial pole offsets: errors up to 0.9 s of UT1, 0.2 km at"
                " the Earth's surface per 0.1 s, and about 0.5 arcsec of the pole)"
            )
            self.span: tuple[datetime, datetime, datetime] | None = None
        else:
            self.source = f"IAU 2006/2000A through ERFA, Earth orientation from {eop.source}"
            self.span = (eop.first, eop.last_measured, eop.last)
            # Nodes as TT days (MJD) so that they interpolate against TT.
            self._nodes = eop.mjd + (_tai_utc(eop.mjd) + _TT_TAI) / _DAY

    def __repr__(self) -> str:
        if self.span is None or self.eop is None:
            return "frames.earth(eop=None)"
        first, measured, last = (d.date().isoformat() for d in self.span)
        return f"frames.earth({self.eop.source!r}: {first} to {last}, measured to {measured})"

    def _orientation(self, t1: NDArray[np.float64], t2: NDArray[np.float64]) -> tuple[Any, ...]:
        """(xp, yp, UT1-TAI, dX, dY, d(UT1-TAI)/dt) at TT (t1, t2)."""
        n = t1.shape
        if self.eop is None:
            # UT1 = UTC: UT1 - TAI = -(TAI - UTC).
            ut1_tai = np.empty(n)
            for k in range(n[0]):
                a1, a2 = erfa.tttai(t1[k], t2[k])
                u1, u2 = erfa.taiutc(a1, a2)
                ut1_tai[k] = ((u1 - a1) + (u2 - a2)) * _DAY
            zero = np.zeros(n)
            return zero, zero, ut1_tai, zero, zero, zero
        mjd_tt = (t1 - 2400000.5) + t2
        nodes = self._nodes
        # The first and last days themselves are inside, whatever the rounding of their TT.
        if np.any(mjd_tt < nodes[0] - 1e-9) or np.any(mjd_tt > nodes[-1] + 1e-9):
            first, _, last = self.span  # type: ignore[misc]
            raise ValueError(
                f"time outside the Earth-orientation table {self.eop.source}: it runs from"
                f" {first.isoformat()} to {last.isoformat()} (UTC)"
            )
        eop = self.eop
        assert eop is not None
        interpolate = _lagrange4 if self.interpolation == "lagrange" else _linear
        (xp, yp, ut, dx, dy), der = interpolate(
            nodes, [eop.x, eop.y, eop.ut1_tai, eop.dx, eop.dy], mjd_tt
        )
        if not self.pole_offsets:
            dx, dy = 0.0 * dx, 0.0 * dy
        return xp, yp, ut, dx, dy, der[2] / _DAY

    def _parts(self, s: NDArray[np.float64]) -> tuple[Any, ...]:
        t1, t2 = self._tt(s)
        xp, yp, ut1_tai, dx, dy, ut_rate = self._orientation(t1, t2)
        X, Y = erfa.xy06(t1, t2)
        sc = erfa.s06(t1, t2, X, Y)
        C = erfa.c2ixys(X + dx, Y + dy, sc)
        # UT1 = TT - 32.184 s + (UT1 - TAI)
        era = erfa.era00(t1, t2 + (ut1_tai - _TT_TAI) / _DAY)
        W = erfa.pom00(xp, yp, erfa.sp00(t1, t2))
        return W, np.asarray(era), _ERA_RATE * (1.0 + ut_rate), C

    def _evaluate(self, s: NDArray[np.float64], want_rate: bool) -> tuple[Any, Any]:
        W, era, era_rate, C = self._parts(s)
        Q = np.asarray(erfa.c2tcio(C, era, W))
        if not want_rate:
            return Q, None
        # Q = W R3(era) C: w = w_W + era' W e_z + W R3(era) w_C, with w_M from M' M^T = -[w_M]x;
        # W and C change slowly, their rates from central differences over an hour.
        h = 1800.0
        Wm, _, _, Cm = self._parts(s - h)
        Wp, _, _, Cp = self._parts(s + h)
        w_W = _skew_vector((Wp - Wm) / (2 * h) @ np.swapaxes(W, -1, -2))
        w_C = _skew_vector((Cp - Cm) / (2 * h) @ np.swapaxes(C, -1, -2))
        R = _r3(era)
        w = w_W + era_rate[:, None] * W[..., :, 2] + np.einsum("nij,njk,nk->ni", W, R, w_C)
        return Q, w


def earth(
    eop: str | os.PathLike[str] | EarthOrientation | None = "bundled",
    epoch: datetime = J2000,
    *,
    interpolation: str = "lagrange",
    pole_offsets: bool = True,
) -> Earth:
    """GCRS -> ITRS by the IAU 2006/2000A precession-nutation (CIO based: X, Y, s from ERFA's
    xy06 and s06), the Earth rotation angle of UT1, and polar motion with TIO locator s'
    (IERS Conventions 2010, chapter 5).

    ``eop="bundled"`` reads the IERS tables that ``astropy-iers-data`` installs (nothing is
    downloaded): the EOP 20 C04 series (IERS-B, ``eopc04.1962-now``) up to the last day that
    ``finals2000A.all`` marks final (its Bulletin B values), then ``finals2000A.all``'s
    Bulletin A values (IERS-A: rapid values, then a year of IERS predictions). From them come
    UT1-UTC, polar motion x, y and the celestial pole offsets dX, dY, interpolated by 4-point
    Lagrange interpolation on the daily values, the IERS's own interpolation, with UT1 as
    UT1-TAI, continuous across leap seconds (``interpolation="linear"`` interpolates linearly,
    as astropy does; the two differ by up to about 2e-9 rad). The diurnal and semidiurnal
    tidal terms of polar motion and UT1 are not added (about 5e-9 rad at most).
    ``pole_offsets=False`` leaves dX, dY out, as astropy's GCRS -> ITRS does (about 1e-9 rad).
    The predictions are used as the table holds them (their UT1 error grows to tens of
    milliseconds within a year); ``span`` gives the first day, the last measured day and the
    last predicted day, and a time outside the table raises ``ValueError`` naming its span.
    A path reads the user's own ``finals2000A`` file alone (an EOP C04 file read by
    :func:`read_eopc04`, or any :class:`EarthOrientation`, is taken as it is). ``eop=None``
    leaves the data out: UT1 = UTC, no polar motion, no celestial pole offsets, with errors up
    to 0.9 s of UT1 (6.6e-5 rad, 0.46 km at 7,000 km) and about 0.5 arcsec of the pole
    (2.4e-6 rad).

    Leap seconds come from ERFA's own table. ``epoch`` (a datetime, UTC if naive) is the origin
    of times given in seconds (SI seconds, TT); J2000.0 by default.
    """
    if isinstance(eop, str) and eop == "bundled":
        table: EarthOrientation | None = _bundled()
    elif eop is None or isinstance(eop, EarthOrientation):
        table = eop
    else:
        table = read_finals2000a(eop)
    return Earth(table, epoch, interpolation, pole_offsets)


# --- a body turning uniformly -------------------------------------------------------------------


class Uniform(Rotation):
    """Q(t) = R3(angle + rate t) P, P the pole's turn (see :func:`uniform`)."""

    def __init__(
        self, rate: float, angle: float, epoch: datetime, pole: tuple[float, float] | None
    ) -> None:
        super().__init__(epoch)
        self.rate_value = float(rate)
        self.angle = float(angle)
        if not (math.isfinite(self.rate_value) and math.isfinite(self.angle)):
            raise ValueError(f"rate and angle must be finite, got {rate!r} and {angle!r}")
        self.pole = None if pole is None else tuple(float(p) for p in pole)
        if self.pole is None:
            self._C = np.eye(3)
        else:
            if len(self.pole) != 2 or not all(math.isfinite(p) for p in self.pole):
                raise ValueError(f"pole must be (ra, dec), finite, in rad, got {pole!r}")
            ra, dec = self.pole
            if not -math.pi / 2 <= dec <= math.pi / 2:
                raise ValueError(f"the pole's declination must lie in [-pi/2, pi/2], got {dec!r}")
            self._C = _r1(np.array(math.pi / 2 - dec)) @ _r3(np.array(math.pi / 2 + ra))

    def __repr__(self) -> str:
        return (
            f"frames.uniform(rate={self.rate_value!r}, angle={self.angle!r},"
            f" epoch={self.epoch.isoformat()}, pole={self.pole!r})"
        )

    def _parts(self, s: NDArray[np.float64]) -> tuple[Any, ...]:
        n = s.shape[0]
        return (
            np.broadcast_to(np.eye(3), (n, 3, 3)),
            self.angle + self.rate_value * s,
            np.full(n, self.rate_value),
            np.broadcast_to(self._C, (n, 3, 3)),
        )

    def _evaluate(self, s: NDArray[np.float64], want_rate: bool) -> tuple[Any, Any]:
        Q = _r3(self.angle + self.rate_value * s) @ self._C
        w = np.zeros((s.shape[0], 3))
        w[:, 2] = self.rate_value
        return Q, w

    def _moved(self, seconds: float) -> None:
        self.angle = math.fmod(self.angle + self.rate_value * seconds, 2.0 * math.pi)

    def angular_velocity(self) -> NDArray[np.float64]:
        """The constant angular velocity in the body frame, (0, 0, rate) rad/s."""
        return np.array([0.0, 0.0, self.rate_value])


def uniform(
    rate: float,
    angle: float = 0.0,
    epoch: datetime = J2000,
    pole: tuple[float, float] | None = None,
) -> Uniform:
    """A body turning at `rate` (rad/s, counter-clockwise seen from above its pole) about a
    fixed pole.

    Without `pole`, the pole is the inertial z axis and `angle` (rad) is the body x axis's
    angle from the inertial x axis at `epoch`: Q(t) = R3(angle + rate t). With
    ``pole=(ra, dec)`` (rad, the pole's right ascension and declination in the inertial frame)
    the IAU convention holds: `angle` is the prime meridian's angle W from the ascending node
    of the body's equator on the inertial equator, Q(t) = R3(angle + rate t) R1(pi/2 - dec)
    R3(pi/2 + ra). Times in seconds are SI seconds past `epoch`."""
    return Uniform(rate, angle, epoch, pole)


# --- the IAU Working Group's rotation elements --------------------------------------------------
#
# Archinal, B. A. et al., "Report of the IAU Working Group on Cartographic Coordinates and
# Rotational Elements: 2015", Celest. Mech. Dyn. Astron. 130:22 (2018), Table 1 (planets) and
# Table 3 (Ceres, Vesta); no later report has been published. That report removed the Moon's
# series in favour of an ephemeris; the Moon here is the mean-Earth/polar-axis series of its
# predecessor, Archinal et al., "... 2009", Celest. Mech. Dyn. Astron. 109:101-135 (2011),
# Table 2.
#
# Each body: alpha0, delta0 and W as (constant, rate) in degrees, rates per Julian century T for
# alpha0 and delta0 and per day d for W (TDB from J2000.0), and periodic terms as
# (coefficient, argument constant, argument rate, rate unit "T" or "d"): sin for alpha0 and W,
# cos for delta0. The Moon's W has a quadratic term too (deg/day^2).

_Term = tuple[float, float, float, str]


@dataclass(frozen=True)
class _Elements:
    alpha: tuple[float, float]
    delta: tuple[float, float]
    W: tuple[float, float]
    alpha_terms: tuple[_Term, ...] = ()
    delta_terms: tuple[_Term, ...] = ()
    W_terms: tuple[_Term, ...] = ()
    W_quadratic: float = 0.0
    note: str = ""


def _moon_arguments() -> list[tuple[float, float]]:
    return [
        (125.045, -0.0529921),
        (250.089, -0.1059842),
        (260.008, 13.0120009),
        (176.625, 13.3407154),
        (357.529, 0.9856003),
        (311.589, 26.4057084),
        (134.963, 13.0649930),
        (276.617, 0.3287146),
        (34.226, 1.7484877),
        (15.134, -0.1589763),
        (119.743, 0.0036096),
        (239.961, 0.1643573),
        (25.053, 12.9590088),
    ]


def _moon() -> _Elements:
    E = _moon_arguments()

    def terms(pairs: list[tuple[int, float]]) -> tuple[_Term, ...]:
        return tuple((c, E[k - 1][0], E[k - 1][1], "d") for k, c in pairs)

    return _Elements(
        alpha=(269.9949, 0.0031),
        delta=(66.5392, 0.0130),
        W=(38.3213, 13.17635815),
        W_quadratic=-1.4e-12,
        alpha_terms=terms(
            [
                (1, -3.8787),
                (2, -0.1204),
                (3, 0.0700),
                (4, -0.0172),
                (6, 0.0072),
                (10, -0.0052),
                (13, 0.0043),
            ]
        ),
        delta_terms=terms(
            [
                (1, 1.5419),
                (2, 0.0239),
                (3, -0.0278),
                (4, 0.0068),
                (6, -0.0029),
                (7, 0.0009),
                (10, 0.0008),
                (13, -0.0009),
            ]
        ),
        W_terms=terms(
            [
                (1, 3.5610),
                (2, 0.1208),
                (3, -0.0642),
                (4, 0.0158),
                (5, 0.0252),
                (6, -0.0066),
                (7, -0.0047),
                (8, -0.0046),
                (9, 0.0028),
                (10, 0.0052),
                (11, 0.0040),
                (12, 0.0019),
                (13, -0.0044),
            ]
        ),
        note="mean Earth/polar axis (2009 report); lunar gravity models use the principal axes",
    )


def _mercury() -> _Elements:
    M = [(174.7910857, 4.092335), (349.5821714, 8.184670), (164.3732571, 12.277005),
         (339.1643429, 16.369340), (153.9554286, 20.461675)]  # fmt: skip
    coefficients = [0.01067257, -0.00112309, -0.00011040, -0.00002539, -0.00000571]
    return _Elements(
        alpha=(281.0103, -0.0328),
        delta=(61.4155, -0.0049),
        W=(329.5988, 6.1385108),
        W_terms=tuple((c, a, r, "d") for c, (a, r) in zip(coefficients, M, strict=True)),
    )


def _mars() -> _Elements:
    return _Elements(
        alpha=(317.269202, -0.10927547),
        delta=(54.432516, -0.05827105),
        W=(176.049863, 350.891982443297),
        alpha_terms=(
            (0.000068, 198.991226, 19139.4819985, "T"),
            (0.000238, 226.292679, 38280.8511281, "T"),
            (0.000052, 249.663391, 57420.7251593, "T"),
            (0.000009, 266.183510, 76560.6367950, "T"),
            (0.419057, 79.398797, 0.5042615, "T"),
        ),
        delta_terms=(
            (0.000051, 122.433576, 19139.9407476, "T"),
            (0.000141, 43.058401, 38280.8753272, "T"),
            (0.000031, 57.663379, 57420.7517205, "T"),
            (0.000005, 79.476401, 76560.6495004, "T"),
            (1.591274, 166.325722, 0.5042615, "T"),
        ),
        W_terms=(
            (0.000145, 129.071773, 19140.0328244, "T"),
            (0.000157, 36.352167, 38281.0473591, "T"),
            (0.000040, 56.668646, 57420.9295360, "T"),
            (0.000001, 67.364003, 76560.2552215, "T"),
            (0.000001, 104.792680, 95700.4387578, "T"),
            (0.584542, 95.391654, 0.5042615, "T"),
        ),
    )


def _jupiter() -> _Elements:
    J = [(99.360714, 4850.4046), (175.895369, 1191.9605), (300.323162, 262.5475),
         (114.012305, 6070.2476), (49.511251, 64.3000)]  # fmt: skip
    ra = [0.000117, 0.000938, 0.001432, 0.000030, 0.002150]
    dec = [0.000050, 0.000404, 0.000617, -0.000013, 0.000926]
    return _Elements(
        alpha=(268.056595, -0.006499),
        delta=(64.495303, 0.002413),
        W=(284.95, 870.5360000),
        alpha_terms=tuple((c, a, r, "T") for c, (a, r) in zip(ra, J, strict=True)),
        delta_terms=tuple((c, a, r, "T") for c, (a, r) in zip(dec, J, strict=True)),
    )


def _neptune() -> _Elements:
    N = (357.85, 52.316, "T")
    return _Elements(
        alpha=(299.36, 0.0),
        delta=(43.46, 0.0),
        W=(249.978, 541.1397757),
        alpha_terms=((0.70, *N),),
        delta_terms=((-0.51, *N),),
        W_terms=((-0.48, *N),),
    )


#: The one table of rotation elements (see the comment above for the sources).
_IAU: dict[str, Callable[[], _Elements]] = {
    "mercury": _mercury,
    "venus": lambda: _Elements(alpha=(272.76, 0.0), delta=(67.16, 0.0), W=(160.20, -1.4813688)),
    "moon": _moon,
    "mars": _mars,
    "jupiter": _jupiter,
    "saturn": lambda: _Elements(
        alpha=(40.589, -0.036), delta=(83.537, -0.004), W=(38.90, 810.7939024)
    ),
    "uranus": lambda: _Elements(
        alpha=(257.311, 0.0), delta=(-15.175, 0.0), W=(203.81, -501.1600928)
    ),
    "neptune": _neptune,
    "ceres": lambda: _Elements(alpha=(291.418, 0.0), delta=(66.764, 0.0), W=(170.650, 952.1532)),
    "vesta": lambda: _Elements(alpha=(309.031, 0.0), delta=(42.235, 0.0), W=(285.39, 1617.3329428)),
}


def _series(
    base: tuple[float, float],
    base_unit: str,
    terms: tuple[_Term, ...],
    days: tuple[NDArray[np.float64], NDArray[np.float64]],
    trig: str,
) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """An element in rad and its rate in rad/s at d = d1 + d2 TDB days from J2000.0 (d1 the
    epoch's whole part: a fast prime meridian's turns over d1 are taken modulo 360 degrees
    alone, so that times near the epoch keep their precision)."""
    d1, d2 = days
    d = d1 + d2
    T = d / 36525.0
    per_day = 1.0 if base_unit == "d" else 1.0 / 36525.0
    if base_unit == "d":
        value = base[0] + np.fmod(base[1] * d1, 360.0) + base[1] * d2
    else:
        value = base[0] + base[1] * T
    rate = np.full_like(d, base[1] * per_day)
    for c, a0, a1, unit in terms:
        arg_rate = a1 * (1.0 if unit == "d" else 1.0 / 36525.0)  # deg/day
        arg = np.radians(a0 + a1 * (d if unit == "d" else T))
        if trig == "sin":
            value = value + c * np.sin(arg)
            rate = rate + c * np.cos(arg) * math.radians(arg_rate)
        else:
            value = value + c * np.cos(arg)
            rate = rate - c * np.sin(arg) * math.radians(arg_rate)
    return np.radians(value), np.radians(rate) / _DAY


class IAU(Rotation):
    """ICRF -> the body's IAU frame: Q = R3(W) R1(90 deg - delta0) R3(90 deg + alpha0)."""

    def __init__(self, body: str, elements: _Elements, epoch: datetime) -> None:
        super().__init__(epoch)
        self.body = body
        self.elements = elements

    def __repr__(self) -> str:
        return f"frames.iau({self.body!r})"

    def _angles(self, s: NDArray[np.float64]) -> tuple[Any, ...]:
        t1, t2 = self._tt(s)
        # TDB - TT at the geocentre (ERFA's dtdb; below 2 ms).
        tdb_tt = erfa.dtdb(t1, t2, 0.0, 0.0, 0.0, 0.0)
        days = (t1 - 2451545.0, t2 + tdb_tt / _DAY)
        d = days[0] + days[1]
        e = self.elements
        alpha, alpha_rate = _series(e.alpha, "T", e.alpha_terms, days, "sin")
        delta, delta_rate = _series(e.delta, "T", e.delta_terms, days, "cos")
        W, W_rate = _series(e.W, "d", e.W_terms, days, "sin")
        W = W + math.radians(e.W_quadratic) * d * d
        W_rate = W_rate + math.radians(2.0 * e.W_quadratic) * d / _DAY
        return alpha, alpha_rate, delta, delta_rate, W, W_rate

    def _parts(self, s: NDArray[np.float64]) -> tuple[Any, ...]:
        alpha, _, delta, _, W, W_rate = self._angles(s)
        C = _r1(math.pi / 2 - delta) @ _r3(math.pi / 2 + alpha)
        return np.broadcast_to(np.eye(3), C.shape), W, W_rate, C

    def _evaluate(self, s: NDArray[np.float64], want_rate: bool) -> tuple[Any, Any]:
        alpha, alpha_rate, delta, delta_rate, W, W_rate = self._angles(s)
        R1 = _r1(math.pi / 2 - delta)
        R3W = _r3(W)
        Q = R3W @ R1 @ _r3(math.pi / 2 + alpha)
        # w = W' e_z + i' R3(W) e_x + n' R3(W) R1(i) e_z, i = 90 deg - delta, n = 90 deg + alpha.
        w = np.zeros((s.shape[0], 3))
        w[:, 2] = W_rate
        w = w - delta_rate[:, None] * R3W[..., :, 0]
        w = w + alpha_rate[:, None] * (R3W @ R1)[..., :, 2]
        return Q, w


def iau(body: str, epoch: datetime = J2000) -> IAU:
    """The IAU Working Group's rotation of `body` (case-insensitive: mercury, venus, moon, mars,
    jupiter, saturn, uranus, neptune, ceres, vesta) from the ICRF (GCRS axes), with the
    periodic terms of its report, times in TDB. For the Moon this is the mean-Earth/polar-axis
    frame; lunar gravity models (GRAIL's) are given in the principal-axis frame, which needs a
    libration ephemeris this package does not ship: give that rotation as a callable. For the
    Earth use :func:`earth`. Raises ``ValueError`` naming the bodies for another name."""
    key = body.strip().lower()
    if key == "earth":
        raise ValueError(
            'frames.iau("earth"): the IAU report has no Earth model; use frames.earth()'
        )
    if key not in _IAU:
        raise ValueError(f'no IAU rotation elements for "{body}": the bodies are {", ".join(_IAU)}')
    return IAU(key, _IAU[key](), epoch)


# --- rotations given as callables ---------------------------------------------------------------


class Given(Rotation):
    """A callable ``t -> Q`` or ``t -> (Q, rate)`` (t in seconds past the caller's epoch)."""

    def __init__(self, function: Callable[[float], Any], epoch: datetime) -> None:
        super().__init__(epoch)
        self.function = function

    def __repr__(self) -> str:
        return f"rotation {self.function!r}"

    def _one(self, t: float) -> tuple[NDArray[np.float64], NDArray[np.float64] | None]:
        out = self.function(t)
        rate = None
        if isinstance(out, tuple):
            out, rate = out
            rate = np.asarray(rate, dtype=float)
            if rate.shape != (3,):
                raise ValueError(f"a rotation's rate must have shape (3,), got {rate.shape}")
        Q = np.asarray(out, dtype=float)
        if Q.shape != (3, 3):
            raise ValueError(f"a rotation must return a (3, 3) matrix, got shape {Q.shape}")
        if not np.all(np.isfinite(Q)):
            raise ValueError("a rotation returned a matrix that is not finite")
        return Q, rate

    def _evaluate(self, s: NDArray[np.float64], want_rate: bool) -> tuple[Any, Any]:
        pairs = [self._one(float(t)) for t in s]
        Q = np.array([p[0] for p in pairs])
        if not want_rate:
            return Q, None
        if any(p[1] is None for p in pairs):
            raise ValueError("this rotation gives no rate: return (Q, rate) from the callable")
        return Q, np.array([p[1] for p in pairs])


def as_rotation(rotation: Rotation | Callable[[float], Any], epoch: datetime) -> Rotation:
    """`rotation` itself, or a callable wrapped to take seconds past `epoch`."""
    if isinstance(rotation, Rotation):
        return rotation
    if callable(rotation):
        return Given(rotation, epoch)
    raise TypeError(
        f"a rotation must be a frames rotation or a callable t -> Q, got {type(rotation).__name__}"
    )
