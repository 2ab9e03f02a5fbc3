#!/usr/bin/env bash
# The test command: installs what is missing, builds with warnings as errors
# and runs every test natively, then the fuzz targets for a bounded time and
# the benchmarks once. The sanitizer and armhf stages run the same suite
# under ASan+UBSan, ThreadSanitizer and qemu-arm. The soak stage runs the
# native build's service through broker restarts, link cuts, power cuts, the
# history's saves and a malformed flood: a short run by default, the long one
# with VARDEL_SOAK=full.
# The package stage builds the Debian packages (amd64, and armhf after the
# armhf stage), inspects them, and as root installs, runs and removes the
# amd64 one, here and under systemd in a bookworm container
# (scripts/systemd-check.sh).
# The hub stage, only when asked for (VARDEL_STAGES=hub), runs the armhf
# package on an emulated armhf hub under systemd and measures it there
# (scripts/hub-check.sh; qemu-system-arm, tens of minutes the first time).
#
#   scripts/test.sh                           all stages but hub
#   VARDEL_STAGES="native tsan" scripts/test.sh
#     stages: format native soak asan tsan armhf package fuzz bench, and hub
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
stages="${VARDEL_STAGES:-format native soak asan tsan armhf package fuzz bench}"
jobs="${VARDEL_JOBS:-$(nproc)}"
# Seconds per fuzz target; by default the targets share about 2.5 minutes.
fuzz_seconds="${VARDEL_FUZZ_SECONDS:-}"
has() { [[ " $stages " == *" $1 "* ]]; }

deps=()
if has armhf; then deps+=(--armhf); fi
if has package; then deps+=(--package); fi
if has hub; then deps+=(--hub); fi
bash scripts/install-deps.sh "${deps[@]}"
if has armhf || has hub; then bash scripts/armhf-extra.sh; fi

# Ninja starts a target's compilations before the libraries it links are
# done, which keeps both cores busy through the whole build.
generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Paths relative to the checkout, so another clone of the tree reuses the cache.
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  # The precompiled headers (CMakeLists.txt, VARDEL_PCH) are cacheable only so.
  export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
fi

# Line tables only (-g1): stack traces and failures still name functions and
# lines, and optimized builds compile in little more than half the time of -g.
lines_only=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_DEBUG="-g1")

configure() {  # configure <dir> <cmake args...>
  local dir="$1"; shift
  # A build directory made by another generator cannot be reconfigured: start it afresh.
  if [ ${#generator[@]} -gt 0 ] && [ -f "$dir/CMakeCache.txt" ] &&
    ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  # Nor can it change compiler: a tree for clang (CXX set) made with another
  # compiler, or one made with clang that is now for the default, starts afresh.
  if [ -f "$dir/CMakeCache.txt" ]; then
    local made_with
    made_with="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$dir/CMakeCache.txt")"
    if [ -n "${CXX:-}" ]; then
      if [ "$(readlink -f "$made_with")" != "$(readlink -f "$(command -v "$CXX")")" ]; then
        rm -rf "$dir"
      fi
    elif [[ "$made_with" == *clang* ]]; then
      rm -rf "$dir"
    fi
  fi
  cmake -S "$root" -B "$dir" "${generator[@]}" "${launcher[@]}" "${lines_only[@]}" "$@" >/dev/null
}

build() {  # build <dir> <cmake args...>
  local dir="$1"; shift
  configure "$dir" "$@"
  cmake --build "$dir" -j "$jobs"
}

# The integration tests mostly wait on time-outs and on the broker, and come
# in several shards each (CMakeLists.txt): more of them run at once than there
# are cores.
ctest_jobs="${VARDEL_CTEST_JOBS:-4}"
run_ctest() {  # run_ctest <dir> [env...]
  local dir="$1"; shift
  (cd "$dir" && env "$@" ctest --output-on-failure -j "$ctest_jobs")
}

stage_started=$SECONDS
stage_done() {  # stage_done <name>: how long the stage took
  echo "== $1: $(( SECONDS - stage_started )) s"
  stage_started=$SECONDS
}

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# The trees of the stages. The native one is built in the foreground; the
# others in the background, at idle priority, from the start: they take the
# cores whenever the foreground leaves them, that is while the tests, the
# soak and the packages mostly wait. Two of them are built at a time, in the
# order their stages need them (the fuzz tree, needed last, early beside the
# ASan tree: its longest compilation takes over two minutes); when one is
# done the next starts, so that the end of one build, where a single long
# compilation is left, is filled by another. Each stage waits for its tree,
# then runs its tests.
build_tree() {  # build_tree <name>
  case "$1" in
    native) build build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo ;;
    # The sanitizer trees are built with clang: at -O0 with the sanitizers it
    # compiles them in less than half the CPU time of g++ (ASan tree: 277
    # CPU-s against 670), and its warnings are errors as well.
    asan) CC=clang-16 CXX=clang++-16 build build/asan -DCMAKE_BUILD_TYPE=Debug -DVARDEL_ASAN=ON \
      -DVARDEL_BENCH=OFF -DVARDEL_SOAK_TOOL=OFF ;;
    tsan) CC=clang-16 CXX=clang++-16 build build/tsan -DCMAKE_BUILD_TYPE=Debug -DVARDEL_TSAN=ON \
      -DVARDEL_BENCH=OFF -DVARDEL_SOAK_TOOL=OFF ;;
    # The armhf stage runs the whole suite under qemu-arm, the integration
    # test programs too (ON also for a tree configured without them before).
    armhf) build build/armhf -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf-toolchain.cmake" \
      -DVARDEL_BENCH=OFF -DVARDEL_INTEGRATION_TESTS=ON ;;
    # -O1, as fuzzing builds usually are: it compiles faster than -O2 and runs nearly as fast.
    # The naming check of the format stage: clang-tidy reads a clang tree that
    # is configured but not built, which takes 3 to 4 CPU-minutes, so it runs
    # in the background after the trees, and the test command looks at its
    # outcome last.
    naming) bash scripts/naming.sh ;;
    fuzz) CC=clang-16 CXX=clang++-16 build build/fuzz -DVARDEL_FUZZ=ON \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" ;;
  esac
}

background="build/background"  # <tree>.log: its build's output; <tree>.done: "<status> <seconds>"
rm -rf "$background"
mkdir -p "$background"
declare -A background_pid  # tree -> the background job that builds it
wait_for_slot() {  # wait_for_slot <n>: until fewer than n of this shell's jobs run
  while [ "$(jobs -rp | wc -l)" -ge "$1" ]; do wait -n || true; done
}
build_one_in_background() {  # build_one_in_background <tree>
  local t="$1" started=$SECONDS status=0
  build_tree "$t" >"$background/$t.log" 2>&1 || status=$?
  echo "$status $(( SECONDS - started ))" >"$background/$t.done"
}
build_in_background() {  # build_in_background <tree>...: two at a time, in order
  # SCHED_IDLE where the kernel allows it, the lowest nice value otherwise.
  chrt --idle -p 0 "$BASHPID" >/dev/null 2>&1 || renice -n 19 -p "$BASHPID" >/dev/null
  set +m  # the builds stay in this job's process group
  local t
  for t in "$@"; do
    wait_for_slot 2
    build_one_in_background "$t" &
  done
  wait
}
stop_background() {
  local p
  for p in "${background_pid[@]}"; do
    if kill -0 "$p" 2>/dev/null; then kill -- "-$p" 2>/dev/null || true; fi
  done
}
trap stop_background EXIT
start_background() {  # start_background <tree>...: builds those of the stages
  local t trees=()
  for t in "$@"; do
    if has "$t" || { [ "$t" = naming ] && has format; }; then trees+=("$t"); fi
  done
  if [ ${#trees[@]} -eq 0 ]; then return 0; fi
  # Its own process group (job control), so that an early end of the test
  # command stops the compilers as well.
  set -m
  build_in_background "${trees[@]}" &
  for t in "${trees[@]}"; do background_pid[$t]=$!; done
  set +m
}
start_background asan fuzz tsan armhf naming

if has format; then
  echo "== layout of the sources"
  bash scripts/format.sh --check
  stage_done format
fi

await_tree() {  # await_tree <name>: the tree's background build has ended well
  local t="$1" status took
  while [ ! -f "$background/$t.done" ]; do
    if ! kill -0 "${background_pid[$t]}" 2>/dev/null; then
      echo "== the background builds ended before the $t tree was built" >&2
      tail -n 40 "$background/$t.log" >&2 || true
      exit 1
    fi
    sleep 1
  done
  read -r status took <"$background/$t.done"
  echo "== $t build (in the background): $took s"
  if [ "$status" -ne 0 ]; then
    # From the first failed step, else the end of the output.
    if grep -q '^FAILED: ' "$background/$t.log"; then
      sed -n '/^FAILED: /,$p' "$background/$t.log" | head -n 120
    else
      tail -n 60 "$background/$t.log"
    fi
    echo "== $t build failed (exit status $status; output in $background/$t.log)"
    exit 1
  fi
}

if has native; then
  echo "== native build and tests"
  build_tree native
  run_ctest build/native
  stage_done native
fi
if has soak; then
  soak_args=(--short)
  if [ "${VARDEL_SOAK:-}" = full ]; then soak_args=(); fi
  echo "== soak (${VARDEL_SOAK:-short} run)"
  if ! has native; then
    configure build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build build/native -j "$jobs" --target vardel vardel-soak
  fi
  build/native/vardel-soak "${soak_args[@]}"
  stage_done soak
fi
if has asan; then
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
  await_tree asan
  run_ctest build/asan
  stage_done asan
fi
if has tsan; then
  echo "== ThreadSanitizer"
  await_tree tsan
  tsan_opts="halt_on_error=1:second_deadlock_stack=1"
  if [ -f "$root/tsan.supp" ]; then tsan_opts="$tsan_opts:suppressions=$root/tsan.supp"; fi
  run_ctest build/tsan TSAN_OPTIONS="$tsan_opts"
  stage_done tsan
fi
if has armhf; then
  echo "== armhf cross build, unit and integration tests under qemu-arm"
  await_tree armhf
  # Every test program runs under qemu-arm (the toolchain's emulator), and so
  # do the built programs the integration tests start (testing/child_process.h);
  # mosquitto and the other host programs run natively. No binfmt_misc: a
  # built program started without the emulator fails. The tests' time limits
  # are scaled for the emulator (VARDEL_TEST_TIME_SCALE, testing/wait.h).
  # Two at a time: the emulated programs keep the cores busy, unlike the
  # native integration tests, which mostly wait.
  (cd build/armhf && ctest --output-on-failure -j 2)
  stage_done armhf
fi
if has package; then
  echo "== Debian packages"
  package_arches=(amd64)
  if has armhf; then package_arches+=(armhf); fi
  bash scripts/package.sh "${package_arches[@]}"
  bash scripts/package-check.sh "${package_arches[@]}"
  stage_done package
fi
if has hub; then
  echo "== the armhf package on an emulated hub (qemu-system-arm, systemd)"
  if has armhf; then
    await_tree armhf
  else
    # The armhf tree as build_tree armhf configures it; only the programs the hub runs.
    configure build/armhf -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf-toolchain.cmake" \
      -DVARDEL_BENCH=OFF -DVARDEL_INTEGRATION_TESTS=OFF
    nice -n 19 cmake --build build/armhf -j "$jobs" --target vardel vardelctl vardel-hubsim
  fi
  nice -n 19 bash scripts/package.sh armhf
  nice -n 19 bash scripts/hub-check.sh
  stage_done hub
fi
if has fuzz; then
  await_tree fuzz
  fuzz_targets=()
  for f in build/fuzz/*_fuzz; do  # the corpus directories end in _fuzz too
    if [ -f "$f" ] && [ -x "$f" ]; then fuzz_targets+=("$f"); fi
  done
  if [ ${#fuzz_targets[@]} -eq 0 ]; then echo "no fuzz targets were built" >&2; exit 1; fi
  if [ -z "$fuzz_seconds" ]; then
    # 140 s of fuzzing, the rest of the 2.5 minutes goes to start-up and seeds.
    fuzz_seconds=$(( 140 / ${#fuzz_targets[@]} ))
    if [ "$fuzz_seconds" -lt 5 ]; then fuzz_seconds=5; fi
  fi
  echo "== fuzz targets (${#fuzz_targets[@]} targets, ${fuzz_seconds}s each, $jobs at a time)"
  # Each target runs to its time limit, keeping its output in build/fuzz/<name>.log
  # and what it finds in build/fuzz/artifacts-<name>/. A crash, a leak, an input
  # that runs over 25 s or over 2 GiB fails the stage once every target has run.
  fuzz_one() {  # fuzz_one <target>: runs it; "<exit status> <seconds>" in build/fuzz/<name>.status
    local f="$1" name corpus artifacts seeds started status=0
    name="$(basename "$f")"
    corpus="build/fuzz/corpus-$name"
    artifacts="build/fuzz/artifacts-$name"
    mkdir -p "$corpus" "$artifacts"
    seeds=()
    if [ -d "fuzz/seeds/$name" ]; then seeds=("fuzz/seeds/$name"); fi
    started=$SECONDS
    "$f" -max_total_time="$fuzz_seconds" -timeout=25 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "${seeds[@]}" \
      >"build/fuzz/$name.log" 2>&1 || status=$?
    echo "$status $(( SECONDS - started ))" >"build/fuzz/$name.status"
  }
  (  # a subshell: its jobs are the targets alone
    for f in "${fuzz_targets[@]}"; do
      rm -f "build/fuzz/$(basename "$f").status"
      wait_for_slot "$jobs"
      fuzz_one "$f" &
    done
    wait
  )
  fuzz_failed=()
  for f in "${fuzz_targets[@]}"; do
    name="$(basename "$f")"
    log="build/fuzz/$name.log"
    status=1
    took=?
    if [ -f "build/fuzz/$name.status" ]; then read -r status took <"build/fuzz/$name.status"; fi
    executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
    echo "fuzz $name: ${executions:-?} executions in $took s"
    if [ "$status" -ne 0 ]; then
      tail -n 40 "$log"
      echo "fuzz $name: FAILED (exit status $status; input in build/fuzz/artifacts-$name/, output in $log)"
      fuzz_failed+=("$name")
    fi
  done
  if [ ${#fuzz_failed[@]} -gt 0 ]; then
    echo "== fuzz targets failed: ${fuzz_failed[*]}"
    exit 1
  fi
  stage_done fuzz
fi
if has bench; then
  if [ -x build/native/vardel_bench ]; then
    echo "== benchmarks"
    build/native/vardel_bench --benchmark_min_time=0.05
  fi
  stage_done bench
fi
if has format; then
  echo "== names of the sources"
  await_tree naming
  sed -n '/^naming: /p' "$background/naming.log"
  stage_done format
fi
echo "== all stages passed: $stages"
