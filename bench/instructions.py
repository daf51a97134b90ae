"""Instructions per point of the one-point, four-lane and batched expansions, counted by
valgrind's callgrind (make bench-instructions), and each path's count over its arithmetic's own
packed operations: the plain reading's operations (bench/operation_count.hpp) divided by four,
the lanes of the AVX2 register that valgrind presents (it has no AVX-512, so Highway dispatches
to AVX2 under it and the batches are four points too).

Each configuration runs bench/instruction_counts twice, with 1 and 2 repetitions of its 64
positions, counting inside its loop only; the difference of the two totals over 64 is the
instructions of one point's expansion. Counts do not depend on the machine's load, so they
show what a change does to the work even where times are too noisy to compare.

    python3 bench/instructions.py build-release/bench/instruction_counts [--modes point,lanes]
"""
import re
import subprocess
import sys

DEGREES = (20, 70, 200)
ORDERS = {1: "acceleration", 2: "Jacobian", 3: "adjoint Hessian"}
RATIO_DEGREE = 70
OPS_PROGRAM = None


class Undecodable(Exception):
    """Valgrind met an instruction of the program that it cannot decode."""


def collected(program, degree, order, mode, reps):
    run = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
         # Only the timed loop: libraries' start-up work (libhwy's timer calibration) varies.
         "--collect-atstart=no", "--toggle-collect=*::run<*", program,
         str(degree), str(order), mode, str(reps)],
        capture_output=True, text=True)
    undecoded = re.search(r"Unrecognised instruction at address (0x[0-9a-f]+)", run.stderr)
    if undecoded:
        raise Undecodable(undecoded.group(1))
    match = re.search(r"Collected : (\d+)", run.stderr)
    if run.returncode != 0 or not match:
        sys.exit(f"no instruction count from callgrind (exit {run.returncode}):\n{run.stderr}")
    return int(match.group(1))


def per_point(program, degree, order, mode):
    return (collected(program, degree, order, mode, 2) -
            collected(program, degree, order, mode, 1)) / 64


def operations(program, degree, order):
    run = subprocess.run([program, str(degree), str(order), "ops"], capture_output=True,
                         text=True, check=True)
    return float(run.stdout)


def main():
    global OPS_PROGRAM
    program = OPS_PROGRAM = sys.argv[1]
    modes = ("point", "lanes", "batch")
    args = sys.argv[2:]
    while args:
        if args[0] == "--modes":
            modes = tuple(args[1].split(","))
        elif args[0] == "--ops-from":  # another build's program gives the operation counts
            OPS_PROGRAM = args[1]
        args = args[2:]
    print("Instructions per point (callgrind; one expansion, 64 positions, difference of 2 and 1 "
          "repetitions); at D = 70 also instructions over packed operations (the plain "
          "reading's operations / 4)")
    print("| expansion | D | " + " | ".join(modes) + " | " +
          " | ".join(f"{m} / packed ops" for m in modes) + " |")
    print("|---|---|" + "---|" * (2 * len(modes)))
    undecodable = False
    for order, name in ORDERS.items():
        for degree in DEGREES:
            counts = []
            for mode in modes:
                try:
                    counts.append(per_point(program, degree, order, mode))
                except Undecodable as where:
                    counts.append(None)
                    undecodable = True
                    print(f"({name}, D = {degree}, {mode}: valgrind cannot decode the "
                          f"instruction at {where} of this build; not counted)", flush=True)
            shown = [f"{c:,.0f}" if c is not None else "not counted" for c in counts]
            ratios = [""] * len(modes)
            if degree == RATIO_DEGREE and OPS_PROGRAM:
                packed = operations(OPS_PROGRAM, degree, order) / 4
                ratios = [f"{c / packed:.2f}" if c is not None else "" for c in counts]
            print(f"| {name} | {degree} | " + " | ".join(shown) + " | " + " | ".join(ratios) +
                  " |", flush=True)
    if undecodable:
        # Valgrind 3.19 lacks some AVX encodings that clang may pick (vmovq xmm, xmm as 66 0F D6,
        # the form it takes when the source is xmm8-15), depending on register allocation.
        sys.exit("some expansions were not counted: valgrind could not decode this build")


if __name__ == "__main__":
    main()
