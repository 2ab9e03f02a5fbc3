#!/bin/bash
# Runs inside the emulated armhf hub that scripts/hub-check.sh boots (it is
# not for any other machine): installs the package from the 9p share
# (SHARE/package names it) next to Debian's mosquitto, runs the checks of
# scripts/systemd-check.sh on it under systemd as PID 1, measures it, tries
# the upgrade to the package SHARE/upgrade names, removal and purge, writes the
# figures to SHARE/figures.txt and "passed" or "<n> failed" to SHARE/result,
# and powers the board off.
#
#   hub-guest.sh SHARE      (the unit vardel-hub-check.service starts it)
#
# The bounds are those of the amd64 container, stretched for software
# emulation: a start takes seconds here, not a fraction of one.
set -uo pipefail
share="${1:-/mnt/hub}"
exec >>"$share/output.log" 2>&1
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8
export DEBIAN_FRONTEND=noninteractive
started=$SECONDS

check_name=hub check_poll=0.5 ctl_cmd=(timeout 60 vardelctl --timeout 30)
there() { "$@"; }
source "$share/check-lib.sh"
finish() {
  local result=passed
  [ "$failures" -eq 0 ] || result="$failures failed"
  if [ "$failures" -gt 0 ]; then
    echo "the service's journal (last 40 lines):"
    journalctl -u vardel -n 40 --no-pager | sed 's/^/  /'
  fi
  echo "== hub checks in the guest: $result ($((SECONDS - started)) s)"
  echo "$result" > "$share/result"
  sync
  systemctl poweroff
  exit 0
}

state="$(timeout 900 systemctl is-system-running --wait 2>/dev/null)"
echo "booted: $(uname -srm), systemd $(systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p'), $(nproc) CPUs, state $state, $(awk '{print $1}' /proc/uptime) s since the kernel started"
[ "$state" = running ] || systemctl --failed --no-pager --plain | sed 's/^/  /'

# ---- installed next to Debian's mosquitto -----------------------------------
deb="$share/$(cat "$share/package" 2>/dev/null)"
[ -f "$deb" ] || deb="$(ls "$share"/vardel_*_armhf.deb | head -n 1)"
cp "$deb" /root/
t=$(now)
if apt-get install -y -q "/root/$(basename "$deb")" > /root/apt-install.log 2>&1; then
  pass "apt installs $(basename "$deb") next to Debian's mosquitto ($(since "$t") s)"
else
  sed 's/^/  apt: /' /root/apt-install.log; fail "apt installs $(basename "$deb")"
  finish
fi
expect "systemctl is-active vardel: active, READY=1 reached" wait_for 120 active
if wait_for 60 eval 'systemctl status --no-pager vardel | grep -q "Status: \"connected; "'; then
  pass "systemctl status shows the status line \"$(status_line)\""
else
  fail "systemctl status shows the status line \"connected; ...\" (it says \"$(status_line)\")"
fi
expect "the journal holds the service's log (journalctl -u vardel)" \
  wait_for 60 eval 'journalctl -u vardel -o cat --no-pager | grep -q "application: the application is started"'

# ---- the sandbox --------------------------------------------------------------
pid="$(main_pid)"
proc() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$pid/status"; }
expect "the process runs as the user vardel" test "$(proc Uid)" = "$(id -u vardel)"
expect "it runs under the unit's seccomp filter on ARM (Seccomp: $(proc Seccomp))" test "$(proc Seccomp)" = 2
expect "it cannot gain privileges (NoNewPrivs: $(proc NoNewPrivs))" test "$(proc NoNewPrivs)" = 1
expect "in its mount namespace /, /etc, /usr, /var, /root are read-only, /var/lib/vardel writable" \
  nsenter -t "$pid" -m sh -c \
  'for d in / /etc /usr /var /var/lib /root; do test -w "$d" && exit 1; done; test -w /var/lib/vardel'
expect "vardelctl status answers root" ctl status
expect "vardelctl status answers an unprivileged user (nobody)" ctl_as nobody status
# A call of another architecture (SystemCallArchitectures=native) kills the
# process with SIGSYS: a restart of the unit, "signal=SYS" or the kernel's
# seccomp audit record (type=1326) in the journal. A call the filter forbids
# fails with EPERM (SystemCallErrorNumber=EPERM): "Operation not permitted"
# in the service's log.
expect "no restart and no SIGSYS since the install (NRestarts: $(systemctl show -P NRestarts vardel))" \
  eval '[ "$(systemctl show -P NRestarts vardel)" = 0 ] && [ "$(main_pid)" = "$pid" ] &&
        ! journalctl --no-pager -o cat | grep -qE "signal=SYS|status=31/SYS|type=1326"'
expect "no call refused by the filter (no \"Operation not permitted\" in the service's log)" \
  eval '! journalctl -u vardel --no-pager -o cat | grep -q "Operation not permitted"'

# ---- figures, idle with no devices ---------------------------------------------
figures="$share/figures.txt"
{
  echo "# vardel $(dpkg-query -W -f='${Version}' vardel) on the emulated hub ($(uname -srm), qemu-system-arm -M virt, $(nproc) CPUs, TCG)"
  echo "# measured $(date -u +%Y-%m-%dT%H:%M:%SZ)"
} > "$figures"
figure() { echo "$1" | tee -a "$figures"; }
memory() {  # memory <pid>: "USS … KiB, PSS … KiB, RSS … KiB, … threads"
  awk -v threads="$(awk '$1 == "Threads:" {print $2}' "/proc/$1/status")" '
    $1 == "Rss:" {rss = $2} $1 == "Pss:" {pss = $2}
    $1 == "Private_Clean:" || $1 == "Private_Dirty:" {uss += $2}
    END {printf "USS %d KiB, PSS %d KiB, RSS %d KiB, %d threads\n", uss, pss, rss, threads}' \
    "/proc/$1/smaps_rollup"
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
mono_us() { systemctl show -P "$1" vardel; }

in_ready=$(( $(mono_us ActiveEnterTimestampMonotonic) - $(mono_us ExecMainStartTimestampMonotonic) ))
systemctl restart vardel
wait_for 120 active && wait_for 60 connected
pid="$(main_pid)"
ready=$(( $(mono_us ActiveEnterTimestampMonotonic) - $(mono_us ExecMainStartTimestampMonotonic) ))
figure "start to READY=1: $((ready / 1000)) ms (systemctl restart; $((in_ready / 1000)) ms at the install's first start)"
sleep 15
figure "idle, no devices: $(memory "$pid")"
hz="$(getconf CLK_TCK)"
c0="$(cpu_ticks "$pid")"; t0=$(now)
sleep 60
c1="$(cpu_ticks "$pid")"; t1=$(now)
figure "idle CPU: $(( (c1 - c0) * 1000 / hz * 60000000 / (t1 - t0) )) ms a minute (utime+stime over $(( (t1 - t0) / 1000000 )) s)"
expect "the idle service is the same process (no restart while measured)" test "$(main_pid)" = "$pid"

# ---- faults --------------------------------------------------------------------
systemctl reset-failed vardel
pid="$(main_pid)"; t=$(now)
systemctl kill -s KILL vardel
expect "SIGKILL: running again under a new pid within 60 s" wait_for 60 restarted "$pid"
echo "  back in $(since "$t") s"

mkdir -p /run/systemd/system/vardel.service.d
printf '[Service]\nWatchdogSec=5s\n' > /run/systemd/system/vardel.service.d/watchdog.conf
systemctl daemon-reload
systemctl reset-failed vardel
systemctl restart vardel
wait_for 120 active || true
pid="$(main_pid)"; c="$(cursor)"; t=$(now)
kill -STOP "$pid"
expect "stopped process: the watchdog (WatchdogSec=5s) ends it and it runs again within 60 s" \
  wait_for 60 restarted "$pid"
echo "  back in $(since "$t") s"
expect "the journal says \"Watchdog timeout\"" \
  eval 'journal_since "$c" | grep -q "Watchdog timeout"'
rm -f /run/systemd/system/vardel.service.d/watchdog.conf
systemctl daemon-reload

systemctl reset-failed vardel
wait_for 60 connected || true
expect "vardelctl config set adapter_polling_interval 5m" ctl config set adapter_polling_interval 5m
expect "vardelctl config get reads 5m0s" setting_is 5m0s
pid="$(main_pid)"; t=$(now)
on_bus pt:j1/mt:evt/rt:ad/rn:gateway/ad:1 \
  '{"type":"evt.gateway.factory_reset","serv":"gateway","val_t":"null","val":null,"tags":null,"props":null,"ver":"1","corid":"","src":"gateway","ctime":"2026-12-18T00:02:00.5Z","uid":"u-factory-reset"}'
expect "factory reset over the bus: running again under a new pid within 60 s" wait_for 60 restarted "$pid"
echo "  back in $(since "$t") s"
wait_for 60 setting_is 3m0s || true
got="$(setting || true)"
expect "after the factory reset the setting is the default again (3m0s: $got)" test "$got" = 3m0s

wait_for 60 connected || true
pid="$(main_pid)"; c="$(cursor)"; t=$(now)
systemctl restart mosquitto
reconnected() {
  local log
  log="$(journal_since "$c")"
  grep -q "Connection lost with MQTT broker" <<<"$log" &&
    grep -q "Connection established with MQTT broker" <<<"$log" &&
    connected && ctl status
}
expect "broker restarted: the service reconnects (\"connected\" again, vardelctl answers) within 60 s" \
  wait_for 60 reconnected
echo "  back in $(since "$t") s"
expect "it reconnected without a restart (same pid)" test "$(main_pid)" = "$pid"

# ---- figures with the simulated hub ---------------------------------------------
# things_known <n>: the status line counts n things.
things_known() { status_line | grep -q "^connected; $1 things"; }
measure_home() {  # measure_home <description> <things> <simulator's log>: waits, then measures
  local what="$1" things="$2" t
  t=$(now)
  if wait_for 180 things_known "$things"; then
    pass "$what: the service knows the $things things within 180 s (status \"$(status_line)\", $(since "$t") s)"
    sleep 15
    figure "$what: $(memory "$(main_pid)")"
  else
    fail "$what: the service knows the $things things within 180 s (status \"$(status_line)\")"
    tail -n 20 "$3" | sed 's/^/  simulator: /'
  fi
}
# Each simulator starts first: the service asks the database once it is
# connected, and again only at its next refresh.
systemctl reset-failed vardel

# vardel-hubsim: the database and the adapters of a small home (8 devices on
# 6 things), its nodes changing status every 4 s.
install -m 0755 "$share/vardel-hubsim" /usr/local/bin/vardel-hubsim
runuser -u nobody -- vardel-hubsim > /root/hubsim.log 2>&1 &
hubsim_pid=$!
sleep 5  # subscribed before the service asks
systemctl restart vardel
# (vardel-hubsim maps the same libraries as the service: the pages it shares
# with it count in PSS, not in USS.)
measure_home "vardel-hubsim (8 devices on 6 things, a status change every 4 s; USS without the libraries it shares with vardel-hubsim)" 6 /root/hubsim.log
kill "$hubsim_pid" 2>/dev/null; wait "$hubsim_pid" 2>/dev/null

# A home of 1,000 devices (vardel-hubsim's home is fixed at 8): the database's
# answer and the adapters' node lists are written once, and a responder on
# the broker sends them when the service asks (cmd.pd7.request,
# cmd.network.get_all_nodes), as the hub's services would. Devices 1..500 are
# Z-Wave nodes, 501..1000 Zigbee nodes, one device per node and thing.
devices=1000
home=/root/home
mkdir -p "$home"
awk -v n="$devices" -v dir="$home" 'BEGIN {
  dev = dir "/devices.json"
  printf "{\"errors\":null,\"cmd\":\"get\",\"param\":{\"device\":[" > dev
  for (i = 1; i <= n; i++) {
    ad = i <= n / 2 ? "zw" : "zigbee"; serv = ad == "zw" ? "zwave-ad" : "zigbee"
    printf "%s{\"client\":{\"name\":\"Sensor %d\"},\"functionality\":\"sensor\",\"id\":%d,\"model\":\"sim_sensor\",\"modelAlias\":\"Sensor %d\",\"room\":%d,\"services\":{\"sensor_temp\":{\"addr\":\"/rt:dev/rn:%s/ad:1/sv:sensor_temp/ad:%d_0\",\"enabled\":true,\"intf\":[\"evt.sensor.report\"]}},\"thing\":%d,\"tosk\":{\"adapter\":\"%s\",\"address\":\"%d\",\"adapter_resource\":\"%s\",\"adapter_address\":\"1\"},\"type\":{\"type\":\"sensor\"}}", (i > 1 ? "," : ""), i, i, i, i % 20 + 1, ad, i, i, serv, i, ad > dev
    f = dir "/nodes-" ad ".json"
    printf "%s{\"address\":\"%d\",\"hash\":\"%s-%d\",\"alias\":\"Sensor %d\",\"power_source\":\"mains\",\"wakeup_interval\":\"-1\",\"comm_tech\":\"%s\",\"status\":\"%s\",\"operationability\":[],\"conn_quality\":\"high\",\"conn_type\":\"direct\"}", (i == 1 || i == n / 2 + 1) ? "" : ",", i, ad, i, i, ad, (i % 7 ? "UP" : "DOWN") > f
  }
  printf "]},\"requestId\":null,\"success\":true}" > dev
}'
# The answers are made with bash's builtins and sent by one mosquitto_pub
# each: under emulation every other process started would cost a good part
# of the 5 s the service waits for the database.
value_devices="$(< "$home/devices.json")"
value_zw="[$(< "$home/nodes-zw.json")]"
value_zigbee="[$(< "$home/nodes-zigbee.json")]"
send() {  # send <topic> <type> <service> <value> <corid>: a TOSK message around the value
  local ctime uid
  printf -v ctime '%(%Y-%m-%dT%H:%M:%S)T.0Z' -1
  read -r uid < /proc/sys/kernel/random/uuid
  printf '{"type":"%s","serv":"%s","val_t":"object","val":%s,"tags":null,"props":null,"ver":"1","corid":"%s","src":"%s","ctime":"%s","uid":"%s"}' \
    "$2" "$3" "$4" "$5" "$3" "$ctime" "$uid" > "$home/message.json"
  mosquitto_pub -h 127.0.0.1 -q 1 -t "$1" -f "$home/message.json"
}
respond() {
  local topic payload uid
  while read -r topic payload; do
    [[ "$payload" =~ \"uid\":\"([^\"]*)\" ]] && uid="${BASH_REMATCH[1]}" || uid=""
    case "$payload" in
      *'"type":"cmd.pd7.request"'*)
        [[ "$payload" =~ \"resp_to\":\"([^\"]*)\" ]] || continue
        send "${BASH_REMATCH[1]}" evt.pd7.response ostrel "$value_devices" "$uid"
        echo "answered the database request $uid" ;;
      *'"type":"cmd.network.get_all_nodes"'*)
        case "$topic" in
          */rn:zw/*) send pt:j1/mt:evt/rt:ad/rn:zw/ad:1 evt.network.all_nodes_report zwave-ad \
                       "$value_zw" "$uid" ;;
          */rn:zigbee/*) send pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1 evt.network.all_nodes_report \
                           zigbee "$value_zigbee" "$uid" ;;
        esac
        echo "answered the node list request on $topic" ;;
    esac
  done < <(exec mosquitto_sub -h 127.0.0.1 -q 1 -v -t 'pt:j1/mt:cmd/rt:app/rn:ostrel/ad:1' \
             -t 'pt:j1/mt:cmd/rt:ad/rn:zw/ad:1' -t 'pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1')
}
respond > /root/responder.log 2>&1 &
responder_pid=$!
sleep 5  # subscribed before the service asks
systemctl restart vardel
measure_home "a home of $devices devices on $devices things (the responder)" "$devices" \
  /root/responder.log
expect "vardelctl status lists the $devices things" \
  eval '[ "$(timeout 60 vardelctl --timeout 30 status 2>/dev/null | tail -n +2 | wc -l)" = "$devices" ]'
pkill -P "$responder_pid" 2>/dev/null; kill "$responder_pid" 2>/dev/null

# ---- an upgrade, removal and purge (as in scripts/systemd-check.sh) -----------
if [ -f "$share/upgrade" ]; then
  next_deb="$(cat "$share/upgrade")"
  cp "$share/$next_deb" /root/
  version="$(dpkg-query -W -f='${Version}' vardel)"
  next="$(dpkg-deb -f "/root/$next_deb" Version)"
  wait_for 60 connected || true
  expect "vardelctl config set adapter_polling_interval 5m before the upgrade" \
    ctl config set adapter_polling_interval 5m
  sed -i 's/"log_level": "info"/"log_level": "debug"/' /etc/vardel/config.json
  expect "the conffile /etc/vardel/config.json edited (log_level debug)" \
    grep -q '"log_level": "debug"' /etc/vardel/config.json
  pid="$(main_pid)"; t=$(now)
  if apt-get install -y -q -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold \
       "/root/$next_deb" > /root/apt-upgrade.log 2>&1; then
    pass "apt upgrades $version to $next ($(since "$t") s)"
  else
    sed 's/^/  apt: /' /root/apt-upgrade.log; fail "apt upgrades $version to $next"
  fi
  expect "the installed version is $next" test "$(dpkg-query -W -f='${Version}' vardel)" = "$next"
  expect "the upgrade restarted the service (new pid)" wait_for 120 restarted "$pid"
  expect "the upgrade kept the conffile edit" grep -q '"log_level": "debug"' /etc/vardel/config.json
  wait_for 60 setting_is 5m0s || true
  got="$(setting || true)"
  expect "the upgrade kept the setting made over the bus (5m0s: $got)" test "$got" = 5m0s
  if apt-get remove -y -q vardel > /root/apt-remove.log 2>&1; then
    pass "apt-get remove vardel"
  else
    sed 's/^/  apt: /' /root/apt-remove.log; fail "apt-get remove vardel"
  fi
  expect "removal stops the service" eval '! active'
  expect "removal keeps /var/lib/vardel and its settings" test -f /var/lib/vardel/config.json
  if apt-get purge -y -q vardel > /root/apt-purge.log 2>&1; then
    pass "apt-get purge vardel"
  else
    sed 's/^/  apt: /' /root/apt-purge.log; fail "apt-get purge vardel"
  fi
  expect "purging removes /var/lib/vardel and /etc/vardel" \
    sh -c '! test -e /var/lib/vardel && ! test -e /etc/vardel'
else
  echo "skip: hub: no later package in the share: upgrade, removal and purge not tried"
fi

finish
