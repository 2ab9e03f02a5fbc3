#!/usr/bin/env bash
# Runs vardel for real on this machine and shows it at work: installs what is
# missing, builds, starts a local mosquitto when the configured broker is not
# reachable, starts a simulated hub (vardel-hubsim: the core service ostrel
# with a few devices, and the Z-Wave and Zigbee adapters with their nodes)
# and vardel from run/ with the shipped defaults (config/config.json), both in
# the background with their logs in run/, then shows vardel's device status
# report as a table, refreshed every few seconds (vardelctl status --watch).
# Ctrl-C stops everything this script started.
#
#   scripts/run.sh [extra vardel arguments]
#
# Environment:
#   VARDEL_HUBSIM=1      start the simulated hub also on a broker that was
#                        already running (by default it runs only on the
#                        broker this script starts, so that it never poses as
#                        the hub's own services on a real hub's broker);
#                        VARDEL_HUBSIM=0 never starts it
#   VARDEL_BUILD_DIR     build directory (default build/native)
#   VARDEL_JOBS          parallel build jobs (default: number of CPUs)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
build="${VARDEL_BUILD_DIR:-build/native}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
cmake -S . -B "$build" "${launcher[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${VARDEL_JOBS:-$(nproc)}" --target vardel vardel-hubsim vardelctl

workdir="$root/run"
mkdir -p "$workdir"
confdir="$root/config"

# Broker address and user from the working copy of the settings, else from the defaults.
cfg="$workdir/config.json"; [ -f "$cfg" ] || cfg="$confdir/config.json"
setting() {  # setting <key> <default>
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get(sys.argv[2]) or sys.argv[3])' \
    "$cfg" "$1" "$2" 2>/dev/null || echo "$2"
}
uri="$(setting mqtt_server_uri tcp://127.0.0.1:1883)"
user="$(setting mqtt_server_username '')"
# vardelctl and the simulator read the password from the environment, never
# from their command line (which any user can list).
VARDEL_MQTT_PASSWORD="$(setting mqtt_server_password '')"
export VARDEL_MQTT_PASSWORD
hostport="${uri#*://}"; host="${hostport%%:*}"; port="${hostport##*:}"
[ "$port" = "$hostport" ] && port=1883
peer_args=(--broker "$uri")
[ -n "$user" ] && peer_args+=(--username "$user")

# Processes started here, stopped in reverse order (the broker last). Each
# runs in a session of its own (setsid), so that Ctrl-C reaches only this
# script and vardelctl, and the others stop in that order rather than all
# at once.
pids=()
cleaned=0
cleanup() {
  [ "$cleaned" = 1 ] && return
  cleaned=1
  local i p
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    p="${pids[i]}"
    kill -TERM "$p" 2>/dev/null || continue
    # Up to 10 s for a clean stop, then no more waiting.
    for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  [ "${#pids[@]}" -gt 0 ] && echo "stopped everything this script started"
  return 0
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM

started_broker=0
if ! (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then
  if [ "$host" = "127.0.0.1" ] || [ "$host" = "localhost" ]; then
    echo "no broker at $host:$port: starting mosquitto on 127.0.0.1:$port (log: run/mosquitto.log)"
    printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" > "$workdir/mosquitto.conf"
    setsid mosquitto -c "$workdir/mosquitto.conf" > "$workdir/mosquitto.log" 2>&1 &
    pids+=($!)
    started_broker=1
    up=0
    for _ in $(seq 50); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then up=1; break; fi
      sleep 0.1
    done
    if [ "$up" = 0 ]; then
      echo "mosquitto did not start; run/mosquitto.log says:" >&2
      tail -n 5 "$workdir/mosquitto.log" >&2
      exit 1
    fi
  else
    echo "warning: broker $host:$port is not reachable; vardel will retry" >&2
  fi
fi

simulate="${VARDEL_HUBSIM:-auto}"
if [ "$simulate" = auto ]; then simulate="$started_broker"; fi
if [ "$simulate" = 1 ]; then
  echo "starting the simulated hub: ostrel with 8 devices on 6 things, adapters zw and zigbee (log: run/hubsim.log)"
  setsid "$build/vardel-hubsim" "${peer_args[@]}" > "$workdir/hubsim.log" 2>&1 &
  sim=$!
  pids+=("$sim")
  # vardel asks ostrel for the devices once at start: the simulator must be
  # listening by then.
  ready=0
  for _ in $(seq 150); do
    if grep -q "simulated hub running" "$workdir/hubsim.log" 2>/dev/null; then ready=1; break; fi
    kill -0 "$sim" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$ready" = 0 ]; then
    echo "the simulated hub did not start; run/hubsim.log says:" >&2
    tail -n 5 "$workdir/hubsim.log" >&2
    exit 1
  fi
else
  echo "broker $host:$port was already running: not starting the simulated hub" \
       "(VARDEL_HUBSIM=1 starts it anyway)"
fi

cd "$workdir"
setsid "$build/vardel" -c "$confdir" "$@" > "$workdir/vardel.log" 2>&1 &
pids+=($!)
echo "vardel is running in run/ (log: run/vardel.log); Ctrl-C stops everything"
logs="logs: run/vardel.log"
[ "$simulate" = 1 ] && logs="$logs, run/hubsim.log"
[ "$started_broker" = 1 ] && logs="$logs, run/mosquitto.log"
echo "$logs"
# vardelctl reads the broker settings as vardel does (the data file in run/
# over the defaults in config/) and waits for the broker and for vardel.
"$build/vardelctl" --config-dir "$confdir" status --watch 2
