"""The effect of Gravity's partials_degree on a day's state-transition matrix.

Usage: python bench/partials_degree.py [--degree 70] [--partials 8 20 70] [--rounds 5]
                                       [--hours 24]

The orbit of bench/orbit.py (perigee at 1.08 reference radii, e = 0.01, i = 63 degrees,
body-fixed frame, the body not rotating) in the shipped EGM2008_120 model at degree and order
`degree`, integrated with SciPy's solve_ivp DOP853 at rtol = atol = 1e-12 over `hours` with
Gravity.variational_rhs as fun, once per partials degree. Against the run with partials at the
degree it prints, per block of Phi = d(r, v)(t) / d(r, v)(0), the relative difference
|dPhi_block|_F / |Phi_block|_F at the end, the final position's difference (the step sizes
follow Phi too, so this is the integration's own level), and the time of one variational_rhs
call relative to full partials (median over `rounds` interleaved rounds of 2000 calls, with
the spread). For scale, the same difference between full-partials runs at rtol 1e-12 and 1e-11.
"""

from __future__ import annotations

import argparse
import random
import statistics
import time

import numpy as np
from scipy.integrate import solve_ivp

import pelorin_harmonics as ph

BLOCKS = {"dr/dr0": (0, 0), "dr/dv0": (0, 3), "dv/dr0": (3, 0), "dv/dv0": (3, 3)}


def initial_state(model: ph.GravityModel) -> np.ndarray:
    e, inc = 0.01, np.radians(63.0)
    rp = 1.08 * model.radius
    vp = np.sqrt(model.gm * (1 + e) / rp)
    return np.array([rp, 0.0, 0.0, 0.0, vp * np.cos(inc), vp * np.sin(inc)])


def transition(gravity: ph.Gravity, state: np.ndarray, seconds: float, rtol: float):
    y0 = np.concatenate([state, np.eye(6).ravel()])
    run = solve_ivp(gravity.variational_rhs, (0.0, seconds), y0, method="DOP853", rtol=rtol,
                    atol=rtol)  # fmt: skip
    assert run.success, run.message
    return run.y[:6, -1], run.y[6:, -1].reshape(6, 6), run.nfev


def differences(phi: np.ndarray, reference: np.ndarray) -> dict[str, float]:
    out = {}
    for name, (i, j) in BLOCKS.items():
        block, ref = phi[i : i + 3, j : j + 3], reference[i : i + 3, j : j + 3]
        out[name] = float(np.linalg.norm(block - ref) / np.linalg.norm(ref))
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--degree", type=int, default=70)
    parser.add_argument("--partials", type=int, nargs="+", default=[8, 20, 70])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--hours", type=float, default=24.0)
    args = parser.parse_args()
    model = ph.load_model("EGM2008_120", max_degree=args.degree)
    state = initial_state(model)
    seconds = args.hours * 3600.0
    gravities = {p: ph.Gravity(model, args.degree, partials_degree=p) for p in args.partials}
    full = ph.Gravity(model, args.degree)
    r_ref, phi_ref, _ = transition(full, state, seconds, 1e-12)
    r_loose, phi_loose, _ = transition(full, state, seconds, 1e-11)

    # Time per variational_rhs call, interleaved rounds, relative to full partials.
    y = np.concatenate([state, np.eye(6).ravel()])
    ratios: dict[int, list[float]] = {p: [] for p in args.partials}
    for _ in range(args.rounds):
        order = [*args.partials, None]
        random.shuffle(order)
        times = {}
        for p in order:
            g = full if p is None else gravities[p]
            start = time.perf_counter()
            for _ in range(2000):
                g.variational_rhs(0.0, y)
            times[p] = time.perf_counter() - start
        for p in args.partials:
            ratios[p].append(times[p] / times[None])

    print(f"degree {args.degree}, {args.hours:g} h (DOP853, rtol = atol = 1e-12),"
          f" |Phi| blocks relative to partials at {args.degree}")  # fmt: skip
    header = " | ".join(BLOCKS)
    print(f"| partials | {header} | final position | time per rhs call |")
    print("|---" * (len(BLOCKS) + 3) + "|")
    for p in args.partials:
        r, phi, _ = transition(gravities[p], state, seconds, 1e-12)
        d = differences(phi, phi_ref)
        t = sorted(ratios[p])
        cells = " | ".join(f"{d[name]:.1e}" for name in BLOCKS)
        print(f"| {p} | {cells} | {np.linalg.norm(r - r_ref):.1e} m |"
              f" {statistics.median(t):.2f} ({t[0]:.2f}-{t[-1]:.2f}) |")  # fmt: skip
    d = differences(phi_loose, phi_ref)
    cells = " | ".join(f"{d[name]:.1e}" for name in BLOCKS)
    print(f"| {args.degree}, rtol 1e-11 | {cells} | {np.linalg.norm(r_loose - r_ref):.1e} m | |")


if __name__ == "__main__":
    main()
