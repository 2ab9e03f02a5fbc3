#!/usr/bin/env bash
# Lays out every C++ file under version control as .clang-format says.
#   scripts/format.sh          rewrites the files that differ
#   scripts/format.sh --check  lists them and fails instead (the test command's format stage)
# The formatter's version is pinned: another version may lay out some lines differently.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
formatter="${CLANG_FORMAT:-clang-format-16}"
mapfile -d '' files < <(git ls-files -z -- '*.cc' '*.h')
if [ "${1:-}" = --check ]; then
  out="$(printf '%s\0' "${files[@]}" | xargs -0 "$formatter" --dry-run 2>&1)" || true
  if [ -n "$out" ]; then
    echo "not laid out as .clang-format says:" >&2
    grep -o '^[^:]*:' <<<"$out" | sort -u | sed 's/:$//; s/^/  /' >&2
    echo "run scripts/format.sh to fix them" >&2
    exit 1
  fi
  echo "format: ${#files[@]} files follow .clang-format"
else
  printf '%s\0' "${files[@]}" | xargs -0 "$formatter" -i
fi
