#!/usr/bin/env bash
# Checks the include rules between the layers: the messaging library (tosk/)
# includes neither the framework nor the service, the framework does not
# include the service, and the test support (testing/) is on the messaging
# library alone (it is linked to each layer's tests). Lists every include that
# breaks a rule and fails if there is one.
#   scripts/check-layers.sh [source root]
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"
status=0
check() {  # check <directory> <description> <regex of forbidden include paths>
  local found
  found="$(grep -rnE --include='*.cc' --include='*.h' "^#include \"($3)/" "$1" || true)"
  if [ -n "$found" ]; then
    echo "$2:" >&2
    sed 's/^/  /' <<<"$found" >&2
    status=1
  fi
}
check tosk "the messaging library includes a layer above it" "framework|src|tools"
check framework "the framework includes the service or a tool" "src|tools"
check testing "the test support includes more than the messaging library" "framework|src|tools"
if [ "$status" -eq 0 ]; then echo "layers: every include follows the rules"; fi
exit "$status"
