#!/bin/bash
# Builds tests/consumer/consumer.cpp as a consumer would (g++ and clang++, -O2 and -O3,
# -march=native, where Highway compiles one target and needs no library; and clang++ -O2 at the
# baseline, where it compiles every target and dispatches through libhwy; each compiler's default
# contraction, no flags of this project) and compares its output with that of this project's build. Usage: compare_bits.sh REFERENCE_BINARY WORK_DIR
# INCLUDE_DIR...
set -u
reference=$1 work=$2
shift 2
includes=()
for dir in "$@"; do includes+=(-I "$dir"); done
source=$(dirname "$0")/consumer.cpp
mkdir -p "$work"
"$reference" > "$work/reference.txt" || { echo "reference build failed to run"; exit 1; }
variants=()
for cxx in g++ clang++; do
  command -v "$cxx" > /dev/null || { echo "$cxx not found"; exit 1; }
  for opt in -O2 -O3; do
    name="$cxx$opt"
    variants+=("$name")
    "$cxx" -std=c++17 "$opt" -march=native "${includes[@]}" "$source" -o "$work/$name" -lhwy \
      > "$work/$name.log" 2>&1 &
  done
done
variants+=(clang++-O2-baseline)
clang++ -std=c++17 -O2 "${includes[@]}" "$source" -o "$work/clang++-O2-baseline" -lhwy \
  > "$work/clang++-O2-baseline.log" 2>&1 &
wait
status=0
for name in "${variants[@]}"; do
  if [ ! -x "$work/$name" ]; then
    echo "$name: build failed"; cat "$work/$name.log"; status=1; continue
  fi
  "$work/$name" > "$work/$name.txt"
  if cmp -s "$work/reference.txt" "$work/$name.txt"; then
    echo "$name: same bits ($(wc -l < "$work/$name.txt") lines)"
  else
    echo "$name: other bits"; diff "$work/reference.txt" "$work/$name.txt" | head -6; status=1
  fi
done
exit $status
