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


def collected(program, degree, order, mode, reps):
    run = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", program,
         str(degree), str(order), mode, str(reps)],
        capture_output=True, text=True, check=True)
    match = re.search(r"Collected : (\d+)", run.stderr)
    if not match:
        sys.exit(f"no instruction count from callgrind:\n{run.stderr}")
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
    for order, name in ORDERS.items():
        for degree in DEGREES:
            point = per_point(program, degree, order, "point")
            lanes = per_point(program, degree, order, "lanes")
            print(f"| {name} | {degree} | {point:,.0f} | {lanes:,.0f} | {point / lanes:.2f} |",
                  flush=True)


if __name__ == "__main__":
    main()
