#!/usr/bin/env bash
# Runs vardel for real on this machine: installs what is missing, builds,
# starts a local mosquitto when the configured broker is not reachable, and
# runs the service from run/ with the shipped defaults (config/config.json).
# Ctrl-C stops everything this script started.
#
#   scripts/run.sh [extra vardel arguments]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B build/native "${launcher[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/native -j "$(nproc)" --target vardel

workdir="$root/run"
mkdir -p "$workdir"
confdir="$root/config"

# Broker address from the working copy of the settings, else from the defaults.
cfg="$workdir/config.json"; [ -f "$cfg" ] || cfg="$confdir/config.json"
uri="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("mqtt_server_uri","tcp://127.0.0.1:1883"))' "$cfg" 2>/dev/null || echo tcp://127.0.0.1:1883)"
hostport="${uri#*://}"; host="${hostport%%:*}"; port="${hostport##*:}"
[ "$port" = "$hostport" ] && port=1883

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT INT TERM

if ! (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then
  if [ "$host" = "127.0.0.1" ] || [ "$host" = "localhost" ]; then
    echo "no broker at $host:$port: starting mosquitto on 127.0.0.1:$port"
    printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" > "$workdir/mosquitto.conf"
    mosquitto -c "$workdir/mosquitto.conf" > "$workdir/mosquitto.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
  else
    echo "warning: broker $host:$port is not reachable; vardel will retry" >&2
  fi
fi

cd "$workdir"
"$root/build/native/vardel" -c "$confdir" "$@" &
pids+=($!)
wait "${pids[-1]}"
