#!/usr/bin/env bash
# Runs the amd64 package the way a hub does: under systemd as PID 1, in a
# Debian bookworm container booted by systemd-nspawn, next to Debian's
# mosquitto, and checks it there:
#  - installed with apt: the unit active (READY=1 reached), its status line
#    in `systemctl status`, its log in the journal;
#  - the sandbox: the process runs as vardel, with a seccomp filter and no
#    new privileges, sees the system read-only but /var/lib/vardel, and
#    answers vardelctl as root and as an unprivileged user;
#  - faults: SIGKILL, a stopped process (the watchdog, shortened to 5 s by a
#    drop-in), a factory reset over the bus (back with the defaults) and a
#    broker restart (reconnected, same process);
#  - an upgrade to a later version (scripts/package.sh with
#    VARDEL_PACKAGE_VERSION) keeps a setting made over the bus and an edit of
#    the conffile, and restarts the service; removal keeps /var/lib/vardel,
#    purging removes it.
#
#   scripts/systemd-check.sh [DEB]     (dist/vardel_<version>_amd64.deb by default)
#
# The root file system (mmdebstrap, Debian's packages, the package's
# dependencies included) is kept in /var/cache/vardel-test/bookworm-amd64
# (VARDEL_TEST_CACHE for another directory) and built when it is missing or
# lacks one of them, about a minute. Each run boots a fresh copy of it (an
# overlay), with a network of its own (only loopback: its broker on
# 127.0.0.1:1883 meets no other), and stops it at the end. Needs root,
# amd64, mmdebstrap and systemd-nspawn (scripts/install-deps.sh --package);
# without them it prints a line starting with "skip:" and succeeds.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

upstream="$(sed -n 's/^project(vardel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
deb="${1:-dist/vardel_${VARDEL_PACKAGE_VERSION:-$upstream-1}_amd64.deb}"
started=$SECONDS

skip() { echo "skip: systemd checks: $*"; exit 0; }
[ "$(id -u)" = 0 ] || skip "booting a container needs root"
[ "$(dpkg --print-architecture)" = amd64 ] || skip "the container is amd64, this machine is not"
for tool in mmdebstrap systemd-nspawn nsenter; do
  command -v "$tool" >/dev/null 2>&1 ||
    skip "$tool is not installed (scripts/install-deps.sh --package installs it)"
done
[ -f "$deb" ] || { echo "FAIL: systemd: $deb is missing (scripts/package.sh amd64 builds it)" >&2; exit 1; }
deb="$(realpath "$deb")"

check_name=systemd check_poll=0.2 ctl_cmd=(timeout 20 vardelctl)
there() { in_ct "$@"; }
source scripts/check-lib.sh

# ---- the root file system, cached outside the checkout ----------------------
cache="${VARDEL_TEST_CACHE:-/var/cache/vardel-test}"
image="$cache/bookworm-amd64"
mkdir -p "$cache"
# Packages the container needs: systemd, the broker and its client, and the
# package's dependencies (the first of alternatives), so that apt installs it
# without a network.
wanted="$( (printf '%s\n' systemd systemd-sysv dbus mosquitto mosquitto-clients
            dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/^ *//; s/[ (].*//') |
          grep . | sort -u)"
exec 9>"$cache/lock"
flock -w 600 9 || { fail "another run holds $cache/lock for 10 minutes"; exit 1; }
if [ ! -d "$image" ] || [ -n "$(comm -23 <(echo "$wanted") <(sort -u "$image.packages" 2>/dev/null))" ]; then
  echo "building the bookworm root file system in $image (once; about a minute)"
  rm -rf "$image.new"
  if ! mmdebstrap --variant=important --include="$(paste -sd, <<<"$wanted")" bookworm "$image.new" \
       > "$cache/mmdebstrap.log" 2>&1; then
    tail -n 20 "$cache/mmdebstrap.log"
    rm -rf "$image.new"
    fail "mmdebstrap builds the root file system (log: $cache/mmdebstrap.log)"
    exit 1
  fi
  rm -rf "$image" && mv "$image.new" "$image" && echo "$wanted" > "$image.packages"
fi
flock -s 9  # others may boot it too; none rebuilds it meanwhile

# ---- a fresh copy, booted ---------------------------------------------------
work="$(mktemp -d)"
tree="$work/root"
nspawn_pid="" pid1=""
cleanup() {
  if [ -n "$pid1" ] && kill -0 "$pid1" 2>/dev/null; then
    nsenter -t "$pid1" -a systemctl poweroff >/dev/null 2>&1 || true
  fi
  if [ -n "$nspawn_pid" ]; then
    for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
    if kill -0 "$nspawn_pid" 2>/dev/null; then  # nspawn powers the container off on SIGTERM
      kill -TERM "$nspawn_pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
      kill -KILL "$nspawn_pid" 2>/dev/null || true
    fi
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  if mountpoint -q "$tree"; then umount "$tree" 2>/dev/null || umount -l "$tree"; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$tree" "$work/upper" "$work/overlay-work"
if ! mount -t overlay overlay -o "lowerdir=$image,upperdir=$work/upper,workdir=$work/overlay-work" \
     "$tree" 2>/dev/null; then
  rmdir "$tree" && cp -a "$image" "$tree"
fi

# The later version, for the upgrade: the same build, packaged again.
version="$(dpkg-deb -f "$deb" Version)"
next="$version+1"
if VARDEL_PACKAGE_VERSION="$next" bash scripts/package.sh amd64 > "$work/package.log" 2>&1; then
  mv "dist/vardel_${next}_amd64.deb" "$tree/root/"
else
  cat "$work/package.log"; fail "scripts/package.sh builds version $next"
fi
cp "$deb" "$tree/root/"

machine="vardel-check-$$"
systemd-nspawn --quiet -D "$tree" --boot --register=no --keep-unit --private-network \
  --machine="$machine" < /dev/null > "$work/nspawn.log" 2>&1 &
nspawn_pid=$!
find_pid1() {  # the container's systemd: a child of systemd-nspawn (or of its child)
  local p
  for p in $(cat "/proc/$nspawn_pid/task/$nspawn_pid/children" 2>/dev/null); do
    for pid1 in "$p" $(cat "/proc/$p/task/$p/children" 2>/dev/null); do
      [ "$(cat "/proc/$pid1/comm" 2>/dev/null)" = systemd ] && return 0
    done
  done
  pid1=""
  return 1
}
in_ct() {  # in_ct <command...>: runs a command in the container, with a clean environment
  nsenter -t "$pid1" -a env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
booted() { in_ct systemctl is-system-running 2>/dev/null | grep -qxE 'running|degraded'; }
boot_started=$(now)
if ! wait_for 30 find_pid1 || ! wait_for 60 booted; then
  state="$( [ -n "$pid1" ] && in_ct systemctl is-system-running 2>/dev/null || true)"
  echo "skip: systemd checks: systemd-nspawn cannot boot a container here (state: ${state:-no PID 1}):"
  tail -n 15 "$work/nspawn.log" | sed 's/^/  nspawn: /'
  exit 0
fi
echo "booted $machine (systemd-nspawn, PID 1 = $pid1) in $(since "$boot_started") s"
# From here on a step that fails shows in the checks after it: go on.
set +e

# ---- installed next to Debian's mosquitto -----------------------------------
t=$(now)
if in_ct apt-get install -y -q "/root/$(basename "$deb")" > "$work/apt-install.log" 2>&1; then
  pass "apt installs $(basename "$deb") next to Debian's mosquitto ($(since "$t") s)"
else
  cat "$work/apt-install.log"; fail "apt installs $(basename "$deb")"
fi
expect "systemctl is-active vardel: active, READY=1 reached" wait_for 20 active
if wait_for 10 eval 'in_ct systemctl status --no-pager vardel | grep -q "Status: \"connected; "'; then
  pass "systemctl status shows the status line \"$(status_line)\""
else
  fail "systemctl status shows the status line \"connected; ...\" (it says \"$(status_line)\")"
fi
expect "the journal holds the service's log (journalctl -u vardel)" \
  wait_for 10 eval 'in_ct journalctl -u vardel -o cat --no-pager | grep -q "application: the application is started"'

# ---- the sandbox --------------------------------------------------------------
pid="$(main_pid)"
proc() { in_ct awk -v k="$1:" '$1 == k {print $2}' "/proc/$pid/status"; }
expect "the process runs as the user vardel" test "$(proc Uid)" = "$(in_ct id -u vardel)"
expect "it runs under a seccomp filter (Seccomp: $(proc Seccomp))" test "$(proc Seccomp)" = 2
expect "it cannot gain privileges (NoNewPrivs: $(proc NoNewPrivs))" test "$(proc NoNewPrivs)" = 1
# In the process's mount namespace everything is read-only but its working
# directory; test -w asks the kernel, which answers EROFS even to root.
expect "in its mount namespace /, /etc, /usr, /var, /root are read-only, /var/lib/vardel writable" \
  in_ct nsenter -t "$pid" -m sh -c \
  'for d in / /etc /usr /var /var/lib /root; do test -w "$d" && exit 1; done; test -w /var/lib/vardel'
expect "vardelctl status answers root" ctl status
expect "vardelctl status answers an unprivileged user (nobody)" \
  ctl_as nobody status

# ---- faults --------------------------------------------------------------------
# Each fault starts the unit again: forget the earlier starts, so that the
# start rate limit (5 in 10 s) never counts them.
in_ct systemctl reset-failed vardel
pid="$(main_pid)"; t=$(now)
in_ct systemctl kill -s KILL vardel
expect "SIGKILL: running again under a new pid within RestartSec 2 s + 8 s" wait_for 10 restarted "$pid"
echo "  back in $(since "$t") s"

in_ct mkdir -p /run/systemd/system/vardel.service.d
printf '[Service]\nWatchdogSec=5s\n' > "$work/watchdog.conf"
in_ct tee /run/systemd/system/vardel.service.d/watchdog.conf < "$work/watchdog.conf" >/dev/null
in_ct systemctl daemon-reload
in_ct systemctl reset-failed vardel
in_ct systemctl restart vardel
wait_for 20 active || true
pid="$(main_pid)"; c="$(cursor)"; t=$(now)
in_ct kill -STOP "$pid"
expect "stopped process: the watchdog (WatchdogSec=5s) ends it and it runs again within 15 s" \
  wait_for 15 restarted "$pid"
echo "  back in $(since "$t") s"
expect "the journal says \"Watchdog timeout\"" \
  eval 'journal_since "$c" | grep -q "Watchdog timeout"'
in_ct rm -f /run/systemd/system/vardel.service.d/watchdog.conf
in_ct systemctl daemon-reload

in_ct systemctl reset-failed vardel
wait_for 10 connected || true
expect "vardelctl config set adapter_polling_interval 5m" ctl config set adapter_polling_interval 5m
expect "vardelctl config get reads 5m0s" setting_is 5m0s
pid="$(main_pid)"; t=$(now)
on_bus pt:j1/mt:evt/rt:ad/rn:gateway/ad:1 \
  '{"type":"evt.gateway.factory_reset","serv":"gateway","val_t":"null","val":null,"tags":null,"props":null,"ver":"1","corid":"","src":"gateway","ctime":"2026-12-18T00:02:00.5Z","uid":"u-factory-reset"}'
expect "factory reset over the bus: running again under a new pid within 10 s" wait_for 10 restarted "$pid"
echo "  back in $(since "$t") s"
wait_for 10 setting_is 3m0s || true
got="$(setting || true)"
expect "after the factory reset the setting is the default again (3m0s: $got)" test "$got" = 3m0s

pid="$(main_pid)"; c="$(cursor)"; t=$(now)
in_ct systemctl restart mosquitto
reconnected() {
  local log
  log="$(journal_since "$c")"
  grep -q "Connection lost with MQTT broker" <<<"$log" &&
    grep -q "Connection established with MQTT broker" <<<"$log" &&
    connected && ctl status
}
expect "broker restarted: the service reconnects (\"connected\" again, vardelctl answers) within 20 s" \
  wait_for 20 reconnected
echo "  back in $(since "$t") s"
expect "it reconnected without a restart (same pid)" test "$(main_pid)" = "$pid"

# ---- an upgrade, removal and purge -------------------------------------------
expect "vardelctl config set adapter_polling_interval 5m before the upgrade" \
  ctl config set adapter_polling_interval 5m
in_ct sed -i 's/"log_level": "info"/"log_level": "debug"/' /etc/vardel/config.json
expect "the conffile /etc/vardel/config.json edited (log_level debug)" \
  in_ct grep -q '"log_level": "debug"' /etc/vardel/config.json
pid="$(main_pid)"; t=$(now)
if in_ct apt-get install -y -q -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold \
     "/root/vardel_${next}_amd64.deb" > "$work/apt-upgrade.log" 2>&1; then
  pass "apt upgrades $version to $next ($(since "$t") s)"
else
  cat "$work/apt-upgrade.log"; fail "apt upgrades $version to $next"
fi
expect "the installed version is $next" \
  test "$(in_ct dpkg-query -W -f='${Version}' vardel)" = "$next"
expect "the upgrade restarted the service (new pid)" wait_for 20 restarted "$pid"
expect "the upgrade kept the conffile edit" in_ct grep -q '"log_level": "debug"' /etc/vardel/config.json
wait_for 10 setting_is 5m0s || true
got="$(setting || true)"
expect "the upgrade kept the setting made over the bus (5m0s: $got)" test "$got" = 5m0s

if in_ct apt-get remove -y -q vardel > "$work/apt-remove.log" 2>&1; then
  pass "apt-get remove vardel"
else
  cat "$work/apt-remove.log"; fail "apt-get remove vardel"
fi
expect "removal stops the service" eval '! active'
expect "removal keeps /var/lib/vardel and its settings" in_ct test -f /var/lib/vardel/config.json
if in_ct apt-get purge -y -q vardel > "$work/apt-purge.log" 2>&1; then
  pass "apt-get purge vardel"
else
  cat "$work/apt-purge.log"; fail "apt-get purge vardel"
fi
expect "purging removes /var/lib/vardel and /etc/vardel" \
  in_ct sh -c '! test -e /var/lib/vardel && ! test -e /etc/vardel'

if [ "$failures" -gt 0 ]; then
  echo "the service's journal (last 40 lines):"
  in_ct journalctl -u vardel -n 40 --no-pager | sed 's/^/  /' || true
  echo "== systemd checks: $failures failed ($((SECONDS - started)) s)"
  exit 1
fi
echo "== systemd checks passed ($((SECONDS - started)) s)"
