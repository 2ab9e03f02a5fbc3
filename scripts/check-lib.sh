# Helpers of the checks that run the package under systemd as a hub does:
# sourced by scripts/systemd-check.sh (an amd64 container) and by
# scripts/hub-guest.sh (inside the emulated armhf hub, from its 9p share).
# Before sourcing, the script sets:
#   check_name    the prefix of its result lines ("systemd", "hub")
#   check_poll    seconds between two tries of wait_for
#   ctl_cmd       an array: how vardelctl is called with its bounds
# and defines there <command...>, which runs a command where the service
# runs (in the container, or right here).

failures=0
fail() { echo "FAIL: $check_name: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $check_name: $*"; }
expect() {  # expect <description> <command...>
  local what="$1"; shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
now() { echo "${EPOCHREALTIME/[,.]/}"; }  # microseconds
since() { local d=$(( $(now) - $1 )); printf '%d.%d' $((d / 1000000)) $((d / 100000 % 10)); }
wait_for() {  # wait_for <seconds> <command...>: polls until the command succeeds
  local deadline=$(( $(now) + $1 * 1000000 )); shift
  until "$@" >/dev/null 2>&1; do
    [ "$(now)" -lt "$deadline" ] || return 1
    sleep "$check_poll"
  done
}

# ---- the service -------------------------------------------------------------
main_pid() { there systemctl show -P MainPID vardel; }
active() { [ "$(there systemctl is-active vardel 2>/dev/null)" = active ]; }
# restarted <old pid>: active again with a main process of another pid.
restarted() { local p; active && p="$(main_pid)" && [ "$p" != 0 ] && [ "$p" != "$1" ]; }
status_line() { there systemctl show -P StatusText vardel; }
connected() { status_line | grep -q '^connected; '; }
ctl() { there "${ctl_cmd[@]}" "$@" > /dev/null 2>&1; }  # answered: exit 0
ctl_as() { local user="$1"; shift; there runuser -u "$user" -- "${ctl_cmd[@]}" "$@" > /dev/null 2>&1; }
setting() { there "${ctl_cmd[@]}" config get adapter_polling_interval 2>/dev/null; }
setting_is() { [ "$(setting)" = "$1" ]; }
journal_since() { there journalctl -u vardel -o cat --no-pager --after-cursor="$1"; }
cursor() { there journalctl -u vardel -n 0 --show-cursor --no-pager | sed -n 's/^-- cursor: //p'; }
on_bus() {  # on_bus <topic> <json>
  there mosquitto_pub -h 127.0.0.1 -p 1883 -q 1 -t "$1" -m "$2"
}
