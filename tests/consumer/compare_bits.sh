#!/bin/bash
# Builds tests/consumer/consumer.cpp as a consumer would, header-only: g++ and clang++, each at its
# default flags and at a table of -march values, -O2 (and -O3 -march=native); each compiler's
# default contraction, no flags of this project. Compares each program's output with that of this
# project's build. A program whose -march asks for instructions this CPU lacks is built but not
# run: the compiler's predefined macros of its instruction-set extensions are looked up among the
# CPU's flags in /proc/cpuinfo. Then a few compilations that only check what the headers make of
# Highway's targets: the AVX3_DL baseline (which Highway 1.0.3 compiles only when asked), a
# consumer's own HWY_DISABLED_TARGETS, and Highway included first, which must stop with the
# headers' own #error where the engine is compiled header-only. Builds run in parallel, as many
# as `nproc` cores.
# Usage: compare_bits.sh REFERENCE_BINARY WORK_DIR INCLUDE_DIR...
set -u
reference=$1 work=$2
shift 2
includes=()
for dir in "$@"; do includes+=(-I "$dir"); done
source=$(dirname "$0")/consumer.cpp
mkdir -p "$work"
"$reference" > "$work/reference.txt" || { echo "reference build failed to run"; exit 1; }
for cxx in g++ clang++; do
  command -v "$cxx" > /dev/null || { echo "$cxx not found"; exit 1; }
done

# The table: compiler and flags, in the order of the report. The builds start with those that
# compile several of Highway's targets (a baseline below AVX-512: AVX3, AVX2 and more), which take
# longest, g++'s first.
multi=("" x86-64-v2 x86-64-v3 x86-64-v4 haswell znver3)
single=(skylake-avx512 icelake-server native)
variants=() builds=()
for cxx in g++ clang++; do
  for march in "${multi[@]}" "${single[@]}"; do variants+=("$cxx -O2${march:+ -march=$march}"); done
  variants+=("$cxx -O3 -march=native")
done
for march in "${multi[@]}"; do
  for cxx in g++ clang++; do builds+=("$cxx -O2${march:+ -march=$march}"); done
done
for cxx in g++ clang++; do
  builds+=("$cxx -O3 -march=native")
  for march in "${single[@]}"; do builds+=("$cxx -O2 -march=$march"); done
done

# Instruction-set extensions that a compiler may use from -march in ordinary code, or that
# Highway's choice of targets reads: predefined macro and /proc/cpuinfo flag.
declare -A cpu_flag=(
  [__SSE3__]=pni [__SSSE3__]=ssse3 [__SSE4_1__]=sse4_1 [__SSE4_2__]=sse4_2 [__SSE4A__]=sse4a
  [__POPCNT__]=popcnt [__LZCNT__]=abm [__ABM__]=abm [__BMI__]=bmi1 [__BMI2__]=bmi2
  [__MOVBE__]=movbe [__GCC_HAVE_SYNC_COMPARE_AND_SWAP_16]=cx16
  [__AVX__]=avx [__AVX2__]=avx2 [__FMA__]=fma [__FMA4__]=fma4 [__XOP__]=xop [__F16C__]=f16c
  [__AES__]=aes [__PCLMUL__]=pclmulqdq [__SHA__]=sha_ni [__VAES__]=vaes
  [__VPCLMULQDQ__]=vpclmulqdq [__GFNI__]=gfni [__AVXVNNI__]=avx_vnni
  [__AVX512F__]=avx512f [__AVX512CD__]=avx512cd [__AVX512BW__]=avx512bw [__AVX512DQ__]=avx512dq
  [__AVX512VL__]=avx512vl [__AVX512IFMA__]=avx512ifma [__AVX512VBMI__]=avx512vbmi
  [__AVX512VBMI2__]=avx512_vbmi2 [__AVX512VNNI__]=avx512_vnni [__AVX512BITALG__]=avx512_bitalg
  [__AVX512VPOPCNTDQ__]=avx512_vpopcntdq [__AVX512BF16__]=avx512_bf16
  [__AVX512FP16__]=avx512_fp16 [__AVX512VP2INTERSECT__]=avx512_vp2intersect
  [__AMX_TILE__]=amx_tile [__AMX_INT8__]=amx_int8 [__AMX_BF16__]=amx_bf16
)
cpu_flags=" $(grep -m1 '^flags' /proc/cpuinfo | cut -d: -f2) "

# The extensions that `compiler flags...` may use and this CPU lacks, by macro name.
lacking() {
  local macro missing=()
  for macro in $("$@" -dM -E -x c++ /dev/null | awk '{print $2}'); do
    [ -n "${cpu_flag[$macro]+set}" ] || continue
    [[ "$cpu_flags" == *" ${cpu_flag[$macro]} "* ]] || missing+=("${macro//_/}")
  done
  [ ${#missing[@]} -eq 0 ] || printf '%s\n' "${missing[@]}" | sort | paste -sd' '
}

name_of() { local n=${1// /}; echo "${n//=/}"; }

# At most nproc jobs at once.
slots=$(nproc)
start() {
  while [ "$(jobs -rp | wc -l)" -ge "$slots" ]; do wait -n; done
  "$@" &
}
build() {  # name, compiler and flags
  local name=$1
  shift
  "$@" -std=c++17 "${includes[@]}" "$source" -o "$work/$name" -lhwy > "$work/$name.log" 2>&1
}

for variant in "${builds[@]}"; do
  name=$(name_of "$variant")
  rm -f "$work/$name" "$work/$name.txt"
  # shellcheck disable=SC2086  # a variant is words
  start build "$name" $variant
done

# The checks of the headers' handling of Highway's targets: compile only (-fsyntax-only, -E);
# $dl gives Highway 1.0.3's AVX3_DL baseline on any CPU. Each: what, the outcome, the message it
# must stop with (none: it must succeed), the command.
dl=-march=sapphirerapids
first=$work/highway_first.cpp
printf '#include <hwy/highway.h>\n#include <pelorin/harmonics.hpp>\n' > "$first"
before="pelorin: include pelorin's headers before hwy/highway.h"
late_dl="pelorin: Highway was included first, without HWY_WANT_AVX3_DL"
checks=()
for cxx in g++ clang++; do
  checks+=("$cxx $dl|compiles (-fsyntax-only)||$cxx -std=c++17 $dl -fsyntax-only $source")
  checks+=("$cxx $dl -DHWY_DISABLED_TARGETS=HWY_SSE4|preprocesses||$cxx -std=c++17 $dl -DHWY_DISABLED_TARGETS=HWY_SSE4 -E -o /dev/null $source")
  checks+=("$cxx, Highway included first|stops with pelorin's #error|$before|$cxx -std=c++17 -E -o /dev/null $first")
  checks+=("$cxx $dl, Highway included first|stops with pelorin's #error|$late_dl|$cxx -std=c++17 $dl -E -o /dev/null $first")
  checks+=("$cxx -DPELORIN_ENGINE_PRECOMPILED, Highway first|preprocesses||$cxx -std=c++17 -DPELORIN_ENGINE_PRECOMPILED -E -o /dev/null $first")
done
check_job() {  # index, command
  local i=$1
  shift
  "$@" "${includes[@]}" > "$work/check$i.log" 2>&1
  echo $? > "$work/check$i.status"
}
for i in "${!checks[@]}"; do
  IFS='|' read -r _ _ _ command <<< "${checks[$i]}"
  rm -f "$work/check$i.status"
  # shellcheck disable=SC2086  # a command is words
  start check_job "$i" $command
done
wait

status=0
for variant in "${variants[@]}"; do
  name=$(name_of "$variant")
  line=$(printf '%-34s' "$variant")
  if [ ! -x "$work/$name" ]; then
    echo "$line build failed"; tail -20 "$work/$name.log"; status=1; continue
  fi
  # shellcheck disable=SC2086
  missing=$(lacking $variant)
  if [ -n "$missing" ]; then
    echo "$line built, not run here (CPU lacks $missing)"; continue
  fi
  "$work/$name" > "$work/$name.txt"
  if cmp -s "$work/reference.txt" "$work/$name.txt"; then
    echo "$line built, same bits ($(wc -l < "$work/$name.txt") lines)"
  else
    echo "$line built, other bits"; diff "$work/reference.txt" "$work/$name.txt" | head -6
    status=1
  fi
done
for i in "${!checks[@]}"; do
  IFS='|' read -r what outcome message _ <<< "${checks[$i]}"
  line="$(printf '%-34s' "$what") $outcome"
  result=$(cat "$work/check$i.status")
  if [ -z "$message" ] && [ "$result" = 0 ]; then
    echo "$line: yes"
  elif [ -n "$message" ] && [ "$result" != 0 ] && grep -qF "$message" "$work/check$i.log"; then
    echo "$line: yes"
  else
    echo "$line: NO"; tail -20 "$work/check$i.log"; status=1
  fi
done
exit $status
