"""An orbit's state-transition matrix through SciPy against satkit, and the layer around one
native call of Gravity.acceleration_and_jacobian.

Usage: python bench/orbit.py [model.gfc] [--degrees 20 70 120] [--rounds 21] [--calls 2000]
                             [--core N | --no-pin]

Run by `make bench-orbit` in the peers' virtual environment (build/peers-venv, the pins of
bench/peers-requirements.txt). The process pins itself to one core (the first it may use, or
--core). Every figure is a ratio measured within one round, between tasks run back to back in a
random order (the groups of such tasks shuffled too), and printed as the median with the spread
(lowest to highest) over the rounds (21 by default):

1. The state-transition matrix over one orbital period of an orbit at 1.08 reference radii,
   e = 0.01, i = 63 degrees (body-fixed frame, the body not rotating), by `solve_ivp` DOP853 at
   rtol = atol = 1e-10 with y = (r, v, Phi row by row): ours with ``Gravity.variational_rhs`` as
   ``fun``, satkit with ``gravity_and_partials`` (the acceleration with its central term and the
   Jacobian) in the right-hand side a user writes, dPhi = [[0, I], [J, 0]] Phi in NumPy. The same
   model file for both (satkit finds it as EGM2008.gfc in a data directory it is pointed at), the
   same degree and order. The step counts and the final states' agreement are printed.
2. One call of ``Gravity.acceleration_and_jacobian(r)`` at one point against the field's own
   second-order expansion at the same point timed in a C++ loop (no Python, no SI layer), and
   satkit's ``gravity_and_partials`` per call.
3. At degree 2, the whole cost of one ``acceleration_and_jacobian`` call (microseconds).
"""

from __future__ import annotations

import argparse
import functools
import importlib.metadata
import os
import platform
import random
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from scipy.integrate import solve_ivp

import pelorin_harmonics as ph

HERE = Path(__file__).resolve().parent
DEFAULT_MODEL = HERE.parent / "python" / "pelorin_harmonics" / "models" / "EGM2008_120.gfc"
TOLERANCE = 1e-10
#: Targets: the state-transition matrix at degree 70 at most this share of satkit's time, and
#: one acceleration_and_jacobian call at degree 70 at most this multiple of the expansion.
STM_TARGET = 0.67
LAYER_TARGET = 1.1


def cpu_name() -> str:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def initial_state(model: ph.GravityModel) -> tuple[np.ndarray, float]:
    """Perigee state of the orbit and its period."""
    e, inc = 0.01, np.radians(63.0)
    rp = 1.08 * model.radius
    a = rp / (1 - e)
    vp = np.sqrt(model.gm * (1 + e) / rp)
    period = 2 * np.pi * np.sqrt(a**3 / model.gm)
    return np.array([rp, 0.0, 0.0, 0.0, vp * np.cos(inc), vp * np.sin(inc)]), period


def satkit_setup(gfc: Path):
    import satkit as sk

    data = tempfile.TemporaryDirectory(prefix="satkit-data-")
    os.symlink(gfc.resolve(), os.path.join(data.name, "EGM2008.gfc"))
    sk.utils.set_offline(True)
    sk.utils.set_datadir(data.name)
    return sk, data


def satkit_rhs(sk, degree: int):
    model = sk.gravmodel.egm2008
    partials = sk.gravity_and_partials

    def rhs(t, y):
        a, J = partials(y[:3], model=model, degree=degree, order=degree)
        phi = y[6:].reshape(6, 6)
        dphi = np.empty((6, 6))
        dphi[:3] = phi[3:]
        dphi[3:] = np.asarray(J) @ phi[:3]
        return np.concatenate([y[3:6], np.asarray(a), dphi.ravel()])

    return rhs


def integrate(fun, y0: np.ndarray, period: float):
    start = time.perf_counter()
    run = solve_ivp(fun, (0.0, period), y0, method="DOP853", rtol=TOLERANCE, atol=TOLERANCE)
    seconds = time.perf_counter() - start
    assert run.success, run.message
    return seconds, run


def per_call(fn, args, calls: int) -> float:
    """Seconds per call of fn(*args) over `calls` calls."""
    start = time.perf_counter()
    for _ in range(calls):
        fn(*args)
    return (time.perf_counter() - start) / calls


def alternated(named: list, calls: int, slices: int = 10) -> dict:
    """Seconds per call of each (key, fn) pair, fn(n) timing n calls and returning seconds per
    call: the calls split in `slices` slices, the pairs taking turns slice by slice."""
    total = {key: 0.0 for key, _ in named}
    part = max(1, calls // slices)
    for _ in range(slices):
        random.shuffle(named)
        for key, fn in named:
            total[key] += fn(part)
    return {key: value / slices for key, value in total.items()}


def spread(values: list[float], digits: str = ".2f") -> str:
    return f"{statistics.median(values):{digits}} ({min(values):{digits}}-{max(values):{digits}})"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("model", nargs="?", default=str(DEFAULT_MODEL))
    parser.add_argument("--degrees", type=int, nargs="+", default=[20, 70, 120])
    parser.add_argument("--rounds", type=int, default=21)
    parser.add_argument("--calls", type=int, default=2000, help="per-call timings: calls a round")
    parser.add_argument("--core", type=int, default=None)
    parser.add_argument("--no-pin", action="store_true")
    args = parser.parse_args()
    if not args.no_pin:
        core = min(os.sched_getaffinity(0)) if args.core is None else args.core
        os.sched_setaffinity(0, {core})
    gfc = Path(args.model)
    full = ph.load_icgem(gfc)
    print(f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {cpu_name()},"
          f" pinned to core(s) {sorted(os.sched_getaffinity(0))};"
          f" Python {sys.version.split()[0]}, NumPy {np.__version__},"
          f" SciPy {importlib.metadata.version('scipy')}")  # fmt: skip
    try:
        sk, keep = satkit_setup(gfc)
        print(f"satkit {importlib.metadata.version('satkit')} reading {gfc.name} as EGM2008.gfc")
    except Exception as error:  # noqa: BLE001 - a missing peer is reported, not fatal
        sk, keep = None, None
        print(f"satkit: NOT RUN: {type(error).__name__}: {error}")
    print(f"Model {gfc.name} ({full.modelname}) truncated to each degree; {args.rounds} rounds, the"
          " tasks compared run back to back in a random order; ratios as median"
          " (lowest-highest) over the rounds.\n")  # fmt: skip

    state, period = initial_state(full)
    y0 = np.concatenate([state, np.eye(6).ravel()])
    x_probe = state[:3] * np.array([1.0, 0.3, 0.2])
    two = ph.Gravity(ph.load_icgem(gfc, max_degree=2), 2)
    setups = {}
    for d in args.degrees:
        gravity = ph.Gravity(ph.load_icgem(gfc, max_degree=d), d)
        rhs_sk = None
        if sk is not None:
            try:
                rhs_sk = satkit_rhs(sk, d)
                rhs_sk(0.0, y0)
            except Exception as error:  # noqa: BLE001
                print(f"satkit at degree {d}: NOT RUN: {type(error).__name__}: {error}")
                rhs_sk = None
        setups[d] = (gravity, rhs_sk)

    samples: dict[tuple[int, str], list[float]] = {}
    steps: dict[tuple[int, str], tuple[int, int]] = {}
    finals: dict[tuple[int, str], np.ndarray] = {}
    for _ in range(args.rounds):
        # Tasks compared with each other run back to back (in a random order), the groups in a
        # random order: a ratio compares measurements taken moments apart on a shared machine.
        # The per-call timings go further: their calls are split in slices run in turn.
        groups = []
        for d, (gravity, rhs_sk) in setups.items():
            x_field = x_probe / gravity.radius
            ours = functools.partial(integrate, gravity.variational_rhs, y0, period)
            stm = [((d, "stm ours"), ours)]
            calls = [
                ((d, "call"), functools.partial(per_call, gravity.acceleration_and_jacobian,
                                                (x_probe,))),
                ((d, "expansion"), functools.partial(gravity._field._expansion_seconds, 2,
                                                     x_field)),
            ]  # fmt: skip
            if rhs_sk is not None:
                options = dict(model=sk.gravmodel.egm2008, degree=d, order=d)
                partials = functools.partial(sk.gravity_and_partials, **options)
                stm.append(((d, "stm satkit"), functools.partial(integrate, rhs_sk, y0, period)))
                calls.append(((d, "satkit call"), functools.partial(per_call, partials,
                                                                    (x_probe,))))  # fmt: skip
            groups += [("stm", stm), ("calls", calls)]
        two_call = functools.partial(per_call, two.acceleration_and_jacobian, (x_probe,))
        groups.append(("calls", [((2, "call"), two_call)]))
        random.shuffle(groups)
        round_values = {}
        for kind, group in groups:
            random.shuffle(group)
            if kind == "calls":
                round_values.update(alternated(group, args.calls))
                continue
            for key, task in group:
                seconds, run = task()
                steps[key] = (len(run.t) - 1, run.nfev)
                finals[key] = run.y[:, -1]
                round_values[key] = seconds
        for key, value in round_values.items():
            samples.setdefault(key, []).append(value)
        for d in setups:
            if (d, "stm satkit") in round_values:
                samples.setdefault((d, "stm ratio"), []).append(
                    round_values[(d, "stm ours")] / round_values[(d, "stm satkit")]
                )
                samples.setdefault((d, "call/satkit"), []).append(
                    round_values[(d, "call")] / round_values[(d, "satkit call")]
                )
            samples.setdefault((d, "layer"), []).append(
                round_values[(d, "call")] / round_values[(d, "expansion")]
            )

    print("State-transition matrix over one period (DOP853, rtol = atol = 1e-10)")
    print("| degree | ours (s) | satkit (s) | ours / satkit | steps (evaluations) ours, satkit"
          " | final states' largest relative difference |")  # fmt: skip
    print("|---|---|---|---|---|---|")
    for d in setups:
        ours = samples[(d, "stm ours")]
        so, no = steps[(d, "stm ours")]
        if (d, "stm satkit") in samples:
            theirs = samples[(d, "stm satkit")]
            ss, ns = steps[(d, "stm satkit")]
            a, b = finals[(d, "stm ours")], finals[(d, "stm satkit")]
            diff = float(np.max(np.abs(a[:6] - b[:6])) / np.abs(b[:6]).max())
            print(f"| {d} | {statistics.median(ours):.4f} | {statistics.median(theirs):.4f} |"
                  f" {spread(samples[(d, 'stm ratio')])} | {so} ({no}), {ss} ({ns}) |"
                  f" {diff:.1e} (r, v) |")  # fmt: skip
        else:
            print(f"| {d} | {statistics.median(ours):.4f} | not run | | {so} ({no}) | |")
    print("\nOne call of acceleration_and_jacobian at one point (microseconds, medians)")
    print("| degree | call | field expansion alone (C++ loop) | call / expansion |"
          " satkit gravity_and_partials | call / satkit |")  # fmt: skip
    print("|---|---|---|---|---|---|")
    for d in setups:
        call = statistics.median(samples[(d, "call")]) * 1e6
        exp = statistics.median(samples[(d, "expansion")]) * 1e6
        cells = [f"{call:.2f}", f"{exp:.2f}", spread(samples[(d, "layer")], ".3f")]
        if (d, "satkit call") in samples:
            cells += [f"{statistics.median(samples[(d, 'satkit call')]) * 1e6:.2f}",
                      spread(samples[(d, "call/satkit")])]  # fmt: skip
        else:
            cells += ["not run", ""]
        print(f"| {d} | " + " | ".join(cells) + " |")
    two_call = samples[(2, "call")]
    print(
        f"\nDegree 2: one acceleration_and_jacobian call costs {spread(two_call, '.3g')}"
        f" s, i.e. {statistics.median(two_call) * 1e6:.2f} microseconds (median)."
    )
    print("\nTargets")
    if (70, "stm ratio") in samples:
        ratio = statistics.median(samples[(70, "stm ratio")])
        verdict = "met" if ratio <= STM_TARGET else "NOT met"
        print(f"  state-transition matrix, degree 70: {ratio:.2f} x satkit's time"
              f" (target <= {STM_TARGET}): {verdict}")  # fmt: skip
    if 70 in setups:
        layer = statistics.median(samples[(70, "layer")])
        verdict = "met" if layer <= LAYER_TARGET else "NOT met"
        print(f"  acceleration_and_jacobian, degree 70: {layer:.3f} x the expansion"
              f" (target <= {LAYER_TARGET}): {verdict}")  # fmt: skip
    del keep
    return 0


if __name__ == "__main__":
    sys.exit(main())
