#!/usr/bin/env bash
# Checks the Debian packages in dist/ (scripts/package.sh builds them):
#  - each package: its fields, files, modes and owners, conffiles, computed
#    dependencies, stripped binaries of the right machine, maintainer
#    scripts, and lintian (no errors);
#  - the amd64 package, when run as root: installed with apt, the unit
#    verified (systemd-analyze verify) and scored (systemd-analyze security),
#    the service started with the unit's own command line, user and working
#    directory against a local mosquitto, with a notify socket (READY=1,
#    STATUS=, STOPPING=1), vardelctl asked for the statuses and a setting
#    round trip, its idle memory read, stopped by SIGTERM, then the package
#    removed (the working directory stays) and purged (it goes);
#  - the amd64 package under systemd as PID 1, in a Debian bookworm container
#    (scripts/systemd-check.sh: the unit, the sandbox, restarts after faults,
#    an upgrade, removal and purge; it says "skip: ..." when it cannot boot one).
#
#   scripts/package-check.sh [amd64] [armhf]     (both by default)
#
# Installing changes this machine: it adds the system user vardel. Outside
# root the install part is skipped, with a line saying so.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

arches=("$@")
[ ${#arches[@]} -eq 0 ] && arches=(amd64 armhf)
upstream="$(sed -n 's/^project(vardel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
version="${VARDEL_PACKAGE_VERSION:-$upstream-1}"  # as scripts/package.sh names them

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
expect() {  # expect <description> <command...>
  local what="$1"; shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

work="$(mktemp -d)"
chmod 0755 "$work"
cleanup_steps=()
cleanup() {
  local i
  for ((i = ${#cleanup_steps[@]} - 1; i >= 0; i--)); do eval "${cleanup_steps[i]}" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# ---- the packages as files --------------------------------------------------
inspect() {
  local arch="$1"
  local deb="dist/vardel_${version}_${arch}.deb"
  echo "== $deb"
  [ -f "$deb" ] || { fail "$deb: missing (scripts/package.sh $arch builds it)"; return; }
  local field
  field() { dpkg-deb -f "$deb" "$1"; }
  expect "$arch: Package, Version and Architecture" \
    test "$(field Package) $(field Version) $(field Architecture)" = "vardel $version $arch"
  # The packages named in Depends, without their versions.
  local names
  names="$(field Depends | tr ',' '\n' | sed 's/^ *//; s/[ (].*//')"
  for d in adduser libc6 libstdc++6 libmosquitto1 libfmt9 libsimdjson14 zlib1g libuuid1; do
    # A suffix after '-' counts (libssl3 as libssl3t64, say).
    expect "$arch: depends on $d" \
      awk -v d="$d" '$0 == d || index($0, d "-") == 1 { found = 1 } END { exit !found }' <<<"$names"
  done
  # spdlog is compiled into the programs (CMakeLists.txt): no shared copy to load.
  expect "$arch: does not depend on libspdlog" \
    awk '/^libspdlog/ { found = 1 } END { exit found }' <<<"$names"

  local listing
  listing="$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}')"
  for entry in "-rwxr-xr-x root/root ./usr/bin/vardel" \
               "-rwxr-xr-x root/root ./usr/bin/vardelctl" \
               "-rw-r--r-- root/root ./etc/vardel/config.json" \
               "-rw-r--r-- root/root ./lib/systemd/system/vardel.service" \
               "-rw-r--r-- root/root ./usr/share/doc/vardel/copyright" \
               "-rw-r--r-- root/root ./usr/share/doc/vardel/changelog.Debian.gz"; do
    expect "$arch: holds $entry" grep -qxF -- "$entry" <<<"$listing"
  done
  expect "$arch: nothing under /var (the maintainer scripts make the working directory)" \
    test -z "$(grep ' \./var/' <<<"$listing" || true)"
  expect "$arch: every entry is root's" test -z "$(grep -v ' root/root ' <<<"$listing" || true)"

  local x="$work/$arch"
  mkdir -p "$x"
  dpkg-deb -x "$deb" "$x/root"
  dpkg-deb -e "$deb" "$x/control"
  expect "$arch: the conffile is the factory defaults" \
    test "$(cat "$x/control/conffiles")" = "/etc/vardel/config.json"
  expect "$arch: the factory defaults are the project's" cmp -s "$x/root/etc/vardel/config.json" config/config.json
  local machine
  [ "$arch" = amd64 ] && machine="X86-64" || machine="ARM"
  for b in vardel vardelctl; do
    [ -f "$x/root/usr/bin/$b" ] || continue
    expect "$arch: $b is built for $machine" \
      grep -q "Machine: *.*$machine" <(readelf -h "$x/root/usr/bin/$b")
    expect "$arch: $b is stripped" \
      test -z "$(readelf -S "$x/root/usr/bin/$b" | grep -E '\.(symtab|debug_info)' || true)"
  done
  for s in postinst prerm postrm; do
    expect "$arch: $s is an executable shell script" \
      test -x "$x/control/$s" -a "$(head -n 1 "$x/control/$s")" = "#!/bin/sh"
    expect "$arch: $s parses" sh -n "$x/control/$s"
  done
  expect "$arch: md5sums match the files" \
    bash -c "cd '$x/root' && md5sum --quiet -c '$x/control/md5sums'"

  echo "$arch: $(du -k "$deb" | cut -f1) KiB packed, $(field Installed-Size) KiB installed"
}

# lintian takes the longest: it checks every package at once, beside the
# other checks; its verdicts come last.
declare -A lintian_pid
start_lintian() {
  local arch="$1"
  local deb="dist/vardel_${version}_${arch}.deb"
  if [ ! -f "$deb" ] || ! command -v lintian >/dev/null 2>&1; then return 0; fi
  (
    st=0
    lintian --fail-on error "$deb" >"$work/lintian-$arch.out" 2>&1 || st=$?
    echo "$st" >"$work/lintian-$arch.status"
  ) &
  lintian_pid[$arch]=$!
  cleanup_steps+=("pkill -P ${lintian_pid[$arch]}; kill ${lintian_pid[$arch]}")
}
lintian_verdict() {
  local arch="$1"
  if ! command -v lintian >/dev/null 2>&1; then
    fail "$arch: lintian is not installed (scripts/install-deps.sh --package)"
    return
  fi
  [ -n "${lintian_pid[$arch]:-}" ] || return 0  # no package to check
  wait "${lintian_pid[$arch]}" || true
  if [ "$(cat "$work/lintian-$arch.status" 2>/dev/null)" = 0 ]; then
    pass "$arch: lintian reports no errors"
  else
    fail "$arch: lintian reports errors"
  fi
  if [ -s "$work/lintian-$arch.out" ]; then sed 's/^/  lintian: /' "$work/lintian-$arch.out"; fi
}
for a in "${arches[@]}"; do start_lintian "$a"; done

for a in "${arches[@]}"; do inspect "$a"; done

# ---- the amd64 package installed and run --------------------------------------
run_installed() {
  local deb="$root/dist/vardel_${version}_amd64.deb"
  [ -f "$deb" ] || return 0
  echo "== installing $deb"
  export DEBIAN_FRONTEND=noninteractive
  if ! apt-get install -y -q --no-install-recommends "$deb" > "$work/apt-install.log" 2>&1; then
    cat "$work/apt-install.log"
    fail "apt installs the package"
    return
  fi
  pass "apt installs the package"
  cleanup_steps+=("dpkg --purge vardel >/dev/null 2>&1")

  local uid
  uid="$(id -u vardel 2>/dev/null || echo none)"
  expect "the system user vardel exists" test "$uid" != none
  expect "vardel is a system user" test "$uid" != none -a "${uid:-1000}" -lt 1000
  expect "/var/lib/vardel is vardel's and no one else's" \
    test "$(stat -c '%U:%G %a' /var/lib/vardel 2>/dev/null)" = "vardel:vardel 700"
  local unit=/lib/systemd/system/vardel.service
  expect "systemd-analyze verify accepts the unit" systemd-analyze verify "$unit"
  local score
  score="$(systemd-analyze security --offline=true "$unit" 2>/dev/null \
           | sed -n 's/.*Overall exposure level for vardel.service: \([0-9.]*\).*/\1/p')"
  echo "sandbox exposure (systemd-analyze security, 0 best, 10 worst): ${score:-?}"
  expect "the sandbox exposure is low (under 2.0)" \
    awk -v s="${score:-10}" 'BEGIN { exit !(s < 2.0) }'

  # The unit's command line, user and working directory.
  local exec user wd umask_
  exec="$(sed -n 's/^ExecStart=//p' "$unit")"
  user="$(sed -n 's/^User=//p' "$unit")"
  wd="$(sed -n 's/^WorkingDirectory=//p' "$unit")"
  umask_="$(sed -n 's/^UMask=//p' "$unit")"

  # The broker the factory defaults name: 127.0.0.1:1883, started here when
  # nothing listens there.
  local uri host port
  uri="$(python3 -c 'import json; print(json.load(open("/etc/vardel/config.json"))["mqtt_server_uri"])')"
  host="${uri#*://}"; port="${host##*:}"; host="${host%%:*}"
  if ! (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then
    printf 'listener %s %s\nallow_anonymous true\npersistence false\n' "$port" "$host" > "$work/mosquitto.conf"
    [ "$(id -u)" = 0 ] && echo "user root" >> "$work/mosquitto.conf"
    mosquitto -c "$work/mosquitto.conf" > "$work/mosquitto.log" 2>&1 &
    local broker=$!
    cleanup_steps+=("kill $broker; wait $broker")
    for _ in $(seq 50); do (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null && break; sleep 0.1; done
  fi

  # A notify socket the service's user may write to, read by a small listener.
  local sock="$work/notify.sock" notes="$work/notify.log"
  python3 - "$sock" "$notes" <<'EOF' &
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o666)
s.settimeout(120)
with open(sys.argv[2], "a", buffering=1) as out:
    while True:
        try:
            data = s.recv(4096)
        except socket.timeout:
            break
        out.write(data.decode(errors="replace").replace("\n", "\n") + "\n")
EOF
  local listener=$!
  cleanup_steps+=("kill $listener")
  for _ in $(seq 50); do [ -S "$sock" ] && break; sleep 0.1; done

  echo "starting: $exec (as $user in $wd, umask $umask_)"
  (cd "$wd" && umask "$umask_" && NOTIFY_SOCKET="$sock" WATCHDOG_USEC=2000000 \
     exec setpriv --reuid="$user" --regid="$user" --init-groups -- $exec) > "$work/vardel.log" 2>&1 &
  local svc=$!
  cleanup_steps+=("kill -KILL $svc")
  local ready=0
  for _ in $(seq 200); do
    grep -qx "READY=1" "$notes" 2>/dev/null && { ready=1; break; }
    kill -0 "$svc" 2>/dev/null || break
    sleep 0.1
  done
  expect "the installed service says READY=1" test "$ready" = 1
  expect "the installed service runs as $user" \
    test "$(ps -o user= -p "$svc" 2>/dev/null | tr -d ' ')" = "$user"

  # vardelctl, as an operator would use it.
  local st
  st=0; timeout 20 vardelctl status --json > "$work/status.json" 2> "$work/status.err" || st=$?
  expect "vardelctl status --json answers (exit $st)" test "$st" = 0
  st=0; timeout 20 vardelctl status > "$work/status.txt" 2>&1 || st=$?
  # No hub here, so no thing: the tool says so instead of an empty table.
  expect "vardelctl status shows the table (exit $st)" \
    grep -qE "^THING|^no thing has reported a status yet" "$work/status.txt"
  st=0; timeout 20 vardelctl config set adapter_polling_interval 4m0s > /dev/null 2>&1 || st=$?
  expect "vardelctl config set is taken (exit $st)" test "$st" = 0
  local got
  got="$(timeout 20 vardelctl config get adapter_polling_interval 2>&1 || true)"
  expect "vardelctl config get reads it back ($got)" grep -q "4m0s" <<<"$got"
  expect "the live settings are in the working directory, the service's own" \
    test "$(stat -c '%U %a' "$wd/config.json" 2>/dev/null)" = "$user 600"

  sleep 5
  local rss pss
  rss="$(awk '/^VmRSS:/ {print $2}' "/proc/$svc/status" 2>/dev/null || echo ?)"
  pss="$(awk '/^Pss:/ {print $2}' "/proc/$svc/smaps_rollup" 2>/dev/null || echo ?)"
  local uss
  uss="$(awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s}' "/proc/$svc/smaps_rollup" 2>/dev/null || echo ?)"
  echo "installed service idle: RSS ${rss} KiB, PSS ${pss} KiB, USS ${uss} KiB"
  expect "the installed service is still running" kill -0 "$svc"

  kill -TERM "$svc" 2>/dev/null || true
  st=0
  for _ in $(seq 100); do kill -0 "$svc" 2>/dev/null || break; sleep 0.1; done
  wait "$svc" || st=$?
  expect "SIGTERM stops it with status 0 (status $st)" test "$st" = 0
  expect "it said STOPPING=1" grep -qx "STOPPING=1" "$notes"
  echo "notifications:"; sort "$notes" | uniq -c | sed 's/^/  /'
  if [ "$failures" -gt 0 ]; then echo "service log:"; tail -n 30 "$work/vardel.log"; fi

  if apt-get remove -y -q vardel > "$work/apt-remove.log" 2>&1; then
    pass "apt removes the package"
  else
    cat "$work/apt-remove.log"; fail "apt removes the package"
  fi
  expect "removal takes the programs" test ! -e /usr/bin/vardel -a ! -e /usr/bin/vardelctl
  expect "removal keeps the working directory" test -d /var/lib/vardel
  expect "removal keeps the conffile" test -f /etc/vardel/config.json
  dpkg --purge vardel > "$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "dpkg purges the package"; }
  expect "purging removes the working directory" test ! -e /var/lib/vardel
  expect "purging removes the factory defaults" test ! -e /etc/vardel/config.json
}

if [[ " ${arches[*]} " == *" amd64 "* ]]; then
  if [ "$(id -u)" = 0 ]; then
    run_installed
  else
    echo "skipped: installing the package needs root"
  fi
  if [ -f "dist/vardel_${version}_amd64.deb" ]; then
    echo "== dist/vardel_${version}_amd64.deb under systemd"
    bash scripts/systemd-check.sh "dist/vardel_${version}_amd64.deb" ||
      fail "the package under systemd (scripts/systemd-check.sh)"
  fi
fi

for a in "${arches[@]}"; do lintian_verdict "$a"; done

if [ "$failures" -gt 0 ]; then
  echo "== package checks: $failures failed"
  exit 1
fi
echo "== package checks passed"
