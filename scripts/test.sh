#!/usr/bin/env bash
# The test command: installs what is missing, builds with warnings as errors
# and runs every test natively, then the fuzz targets for a bounded time and
# the benchmarks once. The sanitizer and armhf stages run the same suite
# under ASan+UBSan, ThreadSanitizer and qemu-arm.
#
#   scripts/test.sh                           all stages
#   VARDEL_STAGES="native tsan" scripts/test.sh
#     stages: native asan tsan armhf fuzz bench
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
stages="${VARDEL_STAGES:-native asan tsan armhf fuzz bench}"
jobs="${VARDEL_JOBS:-$(nproc)}"
fuzz_seconds="${VARDEL_FUZZ_SECONDS:-30}"
has() { [[ " $stages " == *" $1 "* ]]; }

if has armhf; then bash scripts/install-deps.sh --armhf; bash scripts/armhf-extra.sh
else bash scripts/install-deps.sh; fi

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Paths relative to the checkout, so another clone of the tree reuses the cache.
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
fi

# Line tables only (-g1): stack traces and failures still name functions and
# lines, and optimized builds compile in little more than half the time of -g.
lines_only=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_DEBUG="-g1")

build() {  # build <dir> <cmake args...>
  local dir="$1"; shift
  cmake -S "$root" -B "$dir" "${launcher[@]}" "${lines_only[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

run_ctest() {  # run_ctest <dir> [env...]
  local dir="$1"; shift
  (cd "$dir" && env "$@" ctest --output-on-failure -j 2)
}

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

if has native; then
  echo "== native build and tests"
  build build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo
  run_ctest build/native
fi
if has asan; then
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
  build build/asan -DCMAKE_BUILD_TYPE=Debug -DVARDEL_ASAN=ON -DVARDEL_BENCH=OFF
  run_ctest build/asan
fi
if has tsan; then
  echo "== ThreadSanitizer"
  build build/tsan -DCMAKE_BUILD_TYPE=Debug -DVARDEL_TSAN=ON -DVARDEL_BENCH=OFF
  tsan_opts="halt_on_error=1:second_deadlock_stack=1"
  if [ -f "$root/tsan.supp" ]; then tsan_opts="$tsan_opts:suppressions=$root/tsan.supp"; fi
  run_ctest build/tsan TSAN_OPTIONS="$tsan_opts"
fi
if has armhf; then
  echo "== armhf cross build, unit tests under qemu-arm"
  build build/armhf -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf-toolchain.cmake" -DVARDEL_BENCH=OFF
  (cd build/armhf && ctest --output-on-failure -L unit)
fi
if has fuzz; then
  echo "== fuzz targets (${fuzz_seconds}s each)"
  CC=clang-16 CXX=clang++-16 build build/fuzz -DVARDEL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
  for f in build/fuzz/*_fuzz; do
    [ -x "$f" ] || continue
    corpus="build/fuzz/corpus-$(basename "$f")"
    mkdir -p "$corpus"
    seeds=()
    if [ -d "fuzz/seeds/$(basename "$f")" ]; then seeds=("fuzz/seeds/$(basename "$f")"); fi
    "$f" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
      "$corpus" "${seeds[@]}" 2>&1 | tail -n 12
  done
fi
if has bench; then
  if [ -x build/native/vardel_bench ]; then
    echo "== benchmarks"
    build/native/vardel_bench --benchmark_min_time=0.05
  fi
fi
echo "== all stages passed: $stages"
