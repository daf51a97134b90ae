"""Instructions per point of the one-point and four-lane expansions, counted by valgrind's
callgrind (make bench-instructions).

Each configuration runs bench/instruction_counts twice, with 1 and 2 repetitions of its 64
positions; the difference of the two totals over 64 is the instructions of one point's
expansion, without the program's setup. Counts do not depend on the machine's load, so they
show what a change does to the work even where times are too noisy to compare.
"""
import re
import subprocess
import sys

DEGREES = (20, 70, 200)
ORDERS = {1: "acceleration", 2: "Jacobian", 3: "adjoint Hessian"}


class Undecodable(Exception):
    """Valgrind met an instruction of the program that it cannot decode."""


def collected(program, degree, order, mode, reps):
    run = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", program,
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


def main():
    program = sys.argv[1]
    print("Instructions per point (callgrind; one expansion, 64 positions, difference of 2 and 1 "
          "repetitions)")
    print("| expansion | D | one point | four lanes, per point | one point / four lanes |")
    print("|---|---|---|---|---|")
    undecodable = False
    for order, name in ORDERS.items():
        for degree in DEGREES:
            counts = []
            for mode in ("point", "lanes"):
                try:
                    counts.append(per_point(program, degree, order, mode))
                except Undecodable as where:
                    counts.append(None)
                    undecodable = True
                    print(f"({name}, D = {degree}, {mode}: valgrind cannot decode the "
                          f"instruction at {where} of this build; not counted)", flush=True)
            point, lanes = counts
            shown = [f"{c:,.0f}" if c is not None else "not counted" for c in counts]
            ratio = f"{point / lanes:.2f}" if None not in counts else ""
            print(f"| {name} | {degree} | {shown[0]} | {shown[1]} | {ratio} |", flush=True)
    if undecodable:
        # Valgrind 3.19 lacks some AVX encodings that clang may pick (vmovq xmm, xmm as 66 0F D6,
        # the form it takes when the source is xmm8-15), depending on register allocation.
        sys.exit("some expansions were not counted: valgrind could not decode this build")


if __name__ == "__main__":
    main()
