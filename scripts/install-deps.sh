#!/usr/bin/env bash
# Installs what vardel needs to build, test and run (Debian bookworm).
# Idempotent: packages already present are not fetched again.
#   scripts/install-deps.sh            native build + run + test packages
#   scripts/install-deps.sh --armhf    also the armhf cross toolchain, :armhf libraries and qemu-arm
#   scripts/install-deps.sh --package  also what builds and checks the Debian packages
#   scripts/install-deps.sh --hub      also what boots the emulated armhf hub of
#                                      scripts/hub-check.sh (with --armhf and --package)
set -euo pipefail

want_armhf=0
want_package=0
want_hub=0
for a in "$@"; do
  case "$a" in
    --armhf) want_armhf=1 ;;
    --package) want_package=1 ;;
    --hub) want_hub=1 want_armhf=1 want_package=1 ;;
    *) echo "usage: $0 [--armhf] [--package] [--hub]" >&2; exit 2 ;;
  esac
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

native=(build-essential cmake ninja-build lld pkg-config git
        libmosquitto-dev libsimdjson-dev zlib1g-dev uuid-dev
        libspdlog-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
        mosquitto mosquitto-clients clang-16 libclang-rt-16-dev clang-format-16 clang-tidy-16 ccache python3 python3-prometheus-client)
armhf_libs=(libmosquitto-dev:armhf
            zlib1g-dev:armhf uuid-dev:armhf libspdlog-dev:armhf libfmt-dev:armhf
            libgtest-dev:armhf libgmock-dev:armhf libc6:armhf libstdc++6:armhf)
armhf_tools=(g++-arm-linux-gnueabihf qemu-user)
# dpkg-shlibdeps, lintian, systemd-analyze, what the maintainer scripts call, and
# what builds and boots the container of scripts/systemd-check.sh.
package_tools=(dpkg-dev lintian systemd adduser init-system-helpers mmdebstrap systemd-container)
# The emulated hub: the board, its disk overlays, the root file system
# unpacked from Debian's armhf packages and its ext4 image, the init
# ramdisk's module list and archive. Its kernel and busybox are armhf
# packages fetched with apt-get download, not installed.
hub_tools=(qemu-system-arm qemu-utils debootstrap e2fsprogs kmod cpio)

missing=()
check() {
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
}

check "${native[@]}"
if [ "$want_armhf" = 1 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    $SUDO dpkg --add-architecture armhf
  fi
  check "${armhf_tools[@]}" "${armhf_libs[@]}"
fi
if [ "$want_package" = 1 ]; then check "${package_tools[@]}"; fi
if [ "$want_hub" = 1 ]; then check "${hub_tools[@]}"; fi

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
# The broker is started by the tests and the run script on demand, never as a system service.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet mosquitto 2>/dev/null; then
  $SUDO systemctl disable --now mosquitto >/dev/null 2>&1 || true
fi
