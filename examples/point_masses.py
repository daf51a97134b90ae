"""A gravity model with a closed form: a few point masses inside the reference sphere.

Outside the sphere of radius R that holds every mass, the potential of masses mu_i at positions
s_i is sum_i mu_i / |r - s_i|, and each term expands in the fully normalized harmonics that the
field sums. With r, s the radii, t = sin(latitude) and lambda the longitude (unit radius R):

    1 / |r - s| = sum_n  s^n / r^(n+1)  P_n(cos gamma)                      (Legendre)
    P_n(cos gamma) = 1 / (2n + 1)  sum_m  Pbar_nm(t) Pbar_nm(t_s) cos(m (lambda - lambda_s))

where Pbar_nm = sqrt((2 - delta_m0) (2n + 1) (n - m)! / (n + m)!) P_nm, without the (-1)^m
phase (the addition theorem, normalized). Expanding cos(m (lambda - lambda_s)) and matching
U = sum (C_nm cos m lambda + S_nm sin m lambda) Pbar_nm(t) / r^(n+1) term by term:

    C_nm + i S_nm = sum_i (mu_i / gm) s_i^n Pbar_nm(t_i) e^(+i m lambda_i) / (2n + 1)

with gm = sum_i mu_i, so that C_00 = 1. The degree-1 terms are gm's barycentre, which
:func:`demo_point_masses` puts at the origin, as a gravity model's frame does; the field
sums from degree 2, and its limit is the direct sum less the central term gm / r.

Example::

    model = demo_point_masses()
    C, S = model.coefficients(40)
    a = model.disturbance_acceleration(np.array([[1.1, 0.0, 0.2]]))   # m/s^2, position in R
"""

from __future__ import annotations

import os
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

__all__ = ["PointMassModel", "demo_point_masses", "normalized_legendre", "unit_vectors"]


def normalized_legendre(degree: int, t: float) -> NDArray[np.float64]:
    """Pbar_nm(t) for 0 <= m <= n <= degree at [n, m] (zero above the diagonal).

    The fully normalized associated Legendre functions without the (-1)^m phase, by the
    sectoral recursion Pbar_mm = sqrt((2m + 1) / (2m)) u Pbar_(m-1)(m-1) (Pbar_11 = sqrt(3) u,
    u = sqrt(1 - t^2)) and the three-term recursion in n at fixed m.
    """
    u = np.sqrt(max(0.0, 1.0 - t * t))
    P = np.zeros((degree + 1, degree + 1))
    P[0, 0] = 1.0
    for m in range(degree + 1):
        if m == 1:
            P[1, 1] = np.sqrt(3.0) * u
        elif m >= 2:
            P[m, m] = np.sqrt((2 * m + 1) / (2 * m)) * u * P[m - 1, m - 1]
        for n in range(m + 1, degree + 1):
            a = np.sqrt((4 * n * n - 1) / (n * n - m * m))
            b = np.sqrt((2 * n + 1) * ((n - 1) ** 2 - m * m) / ((2 * n - 3) * (n * n - m * m)))
            P[n, m] = a * t * P[n - 1, m] - (b * P[n - 2, m] if n >= m + 2 else 0.0)
    return P


@dataclass(frozen=True)
class PointMassModel:
    """Point masses mu_i = fractions[i] * gm at positions[i] (units of the radius, |s_i| < 1)."""

    name: str
    gm: float
    radius: float
    fractions: NDArray[np.float64]
    positions: NDArray[np.float64]

    def coefficients(self, degree: int) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
        """Fully normalized C, S of shape (degree + 1, degree + 1), from the closed form above."""
        C = np.zeros((degree + 1, degree + 1))
        S = np.zeros((degree + 1, degree + 1))
        n = np.arange(degree + 1)[:, None]
        m = np.arange(degree + 1)[None, :]
        for fraction, s in zip(self.fractions, self.positions, strict=True):
            distance = float(np.linalg.norm(s))
            if distance == 0.0:
                C[0, 0] += fraction
                continue
            latitude_sine = s[2] / distance
            longitude = np.arctan2(s[1], s[0])
            common = fraction * distance**n * normalized_legendre(degree, latitude_sine)
            common = common / (2 * n + 1)
            C += common * np.cos(m * longitude)
            S += common * np.sin(m * longitude)
        return np.tril(C), np.tril(S)

    def disturbance_acceleration(self, x: NDArray[np.float64]) -> NDArray[np.float64]:
        """The masses' acceleration less the central term -gm r / |r|^3, m/s^2, at positions x
        (n, 3) in units of the radius."""
        x = np.atleast_2d(x)
        total = np.zeros_like(x)
        for fraction, s in zip(self.fractions, self.positions, strict=True):
            d = x - s
            total -= fraction * d / np.linalg.norm(d, axis=1, keepdims=True) ** 3
        total += x / np.linalg.norm(x, axis=1, keepdims=True) ** 3
        return total * (self.gm / self.radius**2)

    def write_gfc(self, path: str | os.PathLike[str], degree: int) -> None:
        """Writes the coefficients up to `degree` as an ICGEM .gfc file (17 significant digits,
        so that reading it back gives the same doubles)."""
        C, S = self.coefficients(degree)
        lines = [
            f"Point-mass model built by examples/point_masses.py: {len(self.fractions)} masses.",
            "begin_of_head ===============================================",
            "product_type            gravity_field",
            f"modelname               {self.name}",
            f"earth_gravity_constant  {self.gm!r}",
            f"radius                  {self.radius!r}",
            f"max_degree              {degree}",
            "errors                  no",
            "norm                    fully_normalized",
            "tide_system             none",
            "key  n  m  C  S",
            "end_of_head =================================================",
        ]
        for order in range(degree + 1):
            for n in range(order, degree + 1):
                lines.append(f"gfc {n:4d} {order:4d} {C[n, order]:24.16e} {S[n, order]:24.16e}")
        with open(path, "w", encoding="utf-8") as stream:
            stream.write("\n".join(lines) + "\n")


def unit_vectors(latitude_deg, longitude_deg) -> NDArray[np.float64]:
    """Unit vectors (..., 3) at geocentric latitudes and longitudes in degrees."""
    latitude, longitude = np.radians(latitude_deg), np.radians(longitude_deg)
    return np.stack(
        np.broadcast_arrays(
            np.cos(latitude) * np.cos(longitude),
            np.cos(latitude) * np.sin(longitude),
            np.sin(latitude),
        ),
        axis=-1,
    )


# Masses as fractions of gm, at (radius in R, latitude deg, longitude deg): four excesses and
# one deficit, 0.25 R to 0.5 R below the surface (the series converges at the surface like
# 0.75^n).
ANOMALIES = (
    (2.0e-5, 0.70, 35.0, 20.0),
    (1.5e-5, 0.75, -40.0, 120.0),
    (1.2e-5, 0.60, 10.0, -100.0),
    (0.8e-5, 0.72, 62.0, -40.0),
    (-1.0e-5, 0.65, -15.0, -35.0),
)


def demo_point_masses(gm: float = 3.986004418e14, radius: float = 6378136.3) -> PointMassModel:
    """An Earth-sized body (gm in m^3/s^2, radius in m): the masses of ANOMALIES and the rest of
    gm at a point placed so that the barycentre is the origin (no degree-1 terms)."""
    fractions = np.array([anomaly[0] for anomaly in ANOMALIES])
    positions = np.array([s * unit_vectors(lat, lon) for _, s, lat, lon in ANOMALIES])
    rest = 1.0 - fractions.sum()
    centre = -(fractions[:, None] * positions).sum(axis=0) / rest
    return PointMassModel(
        name="point_masses",
        gm=gm,
        radius=radius,
        fractions=np.concatenate([[rest], fractions]),
        positions=np.vstack([centre, positions]),
    )
