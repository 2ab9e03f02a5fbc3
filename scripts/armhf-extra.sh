#!/usr/bin/env bash
# Unpacks the armhf build of libsimdjson into .deps/armhf (the -dev package
# cannot be installed next to the native one). Idempotent.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dest="$root/.deps/armhf"
if [ -f "$dest/.done" ]; then exit 0; fi
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
chmod 777 "$tmp"
(cd "$tmp" && apt-get download libsimdjson-dev:armhf libsimdjson14:armhf >/dev/null 2>&1 \
   || { apt-get update -q >/dev/null && apt-get download libsimdjson-dev:armhf libsimdjson14:armhf; })
rm -rf "$dest" && mkdir -p "$dest"
for deb in "$tmp"/*.deb; do dpkg-deb -x "$deb" "$dest"; done
touch "$dest/.done"
