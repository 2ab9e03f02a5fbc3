#!/usr/bin/env bash
# The load benchmark: installs what is missing, builds vardel and
# vardel-loadbench natively with optimization (build/bench), then runs the
# service against a bare MQTT client through a private mosquitto on
# 127.0.0.1, for homes of 50 and 1,000 devices with a few runs each, and
# prints one table of medians: figure | vardel | bare | ratio | target.
# Not part of the test command. About 5 minutes after the build.
#
#   scripts/bench.sh                 the full run (3 runs, a one-minute idle window)
#   scripts/bench.sh --quick         1 run, a 10-second idle window (about 2 minutes)
#   scripts/bench.sh --devices 1000 --runs 5 -v
#                                    any other arguments go to vardel-loadbench
#                                    (build/bench/vardel-loadbench --help)
#   scripts/bench.sh --vardel /other/tree/build/bench/vardel
#                                    another service binary (an older build, to
#                                    compare) in place of the one built here
#
# Environment:
#   VARDEL_BENCH_BUILD_DIR   build directory (default build/bench)
#   VARDEL_JOBS              parallel build jobs (default: number of CPUs)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
fi
build="${VARDEL_BENCH_BUILD_DIR:-build/bench}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac

args=()
own_service=1
for a in "$@"; do
  if [ "$a" = "--quick" ]; then args+=(--runs 1 --idle-seconds 10); else args+=("$a"); fi
  case "$a" in --vardel | --vardel=*) own_service=0 ;; esac
done

cmake -S "$root" -B "$build" "${launcher[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DVARDEL_TESTS=OFF -DVARDEL_BENCH=OFF -DVARDEL_SOAK_TOOL=ON -DVARDEL_LOADBENCH=ON >/dev/null
cmake --build "$build" -j "${VARDEL_JOBS:-$(nproc)}" --target vardel vardel-loadbench vardel-loadbench-bare

service=()
if [ "$own_service" = 1 ]; then service=(--vardel "$build/vardel"); fi
exec "$build/vardel-loadbench" "${service[@]}" --bare "$build/vardel-loadbench-bare" "${args[@]}"
