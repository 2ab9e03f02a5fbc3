#!/usr/bin/env bash
# Checks CONTRIBUTING.md's naming rule (.clang-tidy: clang-tidy 16's
# readability-identifier-naming) on every C++ file under version control.
#   scripts/naming.sh          lists the names that break the rule and fails
#   scripts/naming.sh --fix    renames them, declarations and every use clang sees
#
# clang-tidy reads each compiler run of a clang tree without precompiled
# headers, configured but not built (build/naming): one run per unity batch
# sees every source of a program at once, headers included, which costs a
# fraction of one run per file. Every tracked .cc file must be read by one of
# them (the fuzz targets by a second tree); one that none reads fails the check.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
tidy="${CLANG_TIDY:-clang-tidy-16}"
dir="$root/build/naming"
jobs="${VARDEL_JOBS:-$(nproc)}"
fix=0
if [ "${1:-}" = --fix ]; then fix=1; fi

configure() {  # configure <dir> <cmake args...>
  local d="$1"; shift
  CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$d" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DVARDEL_PCH=OFF --no-warn-unused-cli "$@" >/dev/null
}
configure "$dir/all"
configure "$dir/fuzz" -DVARDEL_FUZZ=ON

# One line per compiler run: "<tree> <source>".
runs="$dir/runs"
python3 - "$dir" >"$runs" <<'PY'
import json, sys
for tree in ("all", "fuzz"):
    seen = set()
    for entry in json.load(open(f"{sys.argv[1]}/{tree}/compile_commands.json")):
        if entry["file"] not in seen:
            seen.add(entry["file"])
            print(tree, entry["file"])
PY

# Every tracked source is read by a run: itself, or a unity batch that includes it.
unread="$(python3 - "$root" "$runs" <<'PY'
import re, subprocess, sys
root, runs = sys.argv[1], sys.argv[2]
read = set()
for line in open(runs):
    src = line.split(" ", 1)[1].strip()
    read.add(src)
    if "/Unity/" in src:
        for m in re.finditer(r'#include "([^"]+)"', open(src).read()):
            read.add(m.group(1))
tracked = subprocess.run(["git", "ls-files", "*.cc"], cwd=root, capture_output=True, text=True,
                         check=True).stdout.split()
print("\n".join(f for f in tracked if f"{root}/{f}" not in read))
PY
)"
if [ -n "$unread" ]; then
  echo "naming: no compiler run of the clang trees reads these sources:" >&2
  sed 's/^/  /' <<<"$unread" >&2
  exit 1
fi

out="$dir/out"
rm -rf "$out" && mkdir -p "$out"
check_one() {  # check_one <n> <tree> <source>
  local args=(-p "$dir/$2" --quiet --header-filter="^$root/(tosk|framework|src|tools|testing|bench|fuzz)/")
  if [ "$fix" = 1 ]; then args+=(--export-fixes="$out/$1.yaml"); fi
  "$tidy" "${args[@]}" "$3" >"$out/$1.log" 2>&1 || true
}
export -f check_one
export tidy dir out fix root
awk '{print NR, $1, $2}' "$runs" | xargs -P "$jobs" -n 3 bash -c 'check_one "$@"' _

findings="$(cat "$out"/*.log | grep -E '^/[^:]+:[0-9]+:[0-9]+: (warning|error):' |
  sed "s|^$root/||" | sort -u || true)"
if [ "$fix" = 1 ]; then
  clang-apply-replacements-16 "$out"
  echo "naming: renamed what clang-tidy could; run again to see what is left"
  exit 0
fi
if [ -n "$findings" ]; then
  echo "$findings"
  echo "naming: $(wc -l <<<"$findings") names break CONTRIBUTING.md's rule (scripts/naming.sh --fix renames most)" >&2
  exit 1
fi
if grep -l 'error: ' "$out"/*.log >/dev/null 2>&1; then
  cat "$out"/*.log >&2
  echo "naming: clang-tidy failed" >&2
  exit 1
fi
echo "naming: $(wc -l <"$runs") compiler runs read, every name follows the rule"
