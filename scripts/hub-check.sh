#!/usr/bin/env bash
# Runs the armhf package on an emulated hub: Debian bookworm armhf booted by
# qemu-system-arm (the "virt" board, Debian's armmp kernel, software
# emulation), systemd as PID 1, Debian's mosquitto beside it. Inside, the
# same checks as scripts/systemd-check.sh does in its amd64 container
# (scripts/hub-guest.sh runs them): the unit active with its status line and
# its journal, the sandbox (user vardel, the seccomp filter of the unit's
# SystemCallFilter on ARM), vardelctl as root and as nobody, restarts after
# SIGKILL, a stopped process (the watchdog, 5 s by a drop-in) and a factory
# reset over the bus, a reconnection after a broker restart. Then it measures
# the service on the ARM kernel: memory (USS/PSS/RSS from smaps_rollup) and
# threads idle, idle CPU per minute, start to READY=1, and memory and threads
# with the simulated hub (build/armhf/vardel-hubsim) and with a home of 1,000
# devices on the guest's broker. The figures go to the output and to
# build/hub/figures.txt. Last, as systemd-check.sh: an upgrade to a later
# version (scripts/package.sh with VARDEL_PACKAGE_VERSION) that keeps a
# setting made over the bus and an edit of the conffile, removal and purge.
#
#   scripts/hub-check.sh [DEB]     (dist/vardel_<version>_armhf.deb by default)
#
# Kept outside the checkout in /var/cache/vardel-test/hub-armhf
# (VARDEL_TEST_CACHE for another directory than /var/cache/vardel-test), and
# made again when missing:
#  - vmlinuz and initrd.img: the kernel of Debian's linux-image-*-armmp
#    (apt-get download, dpkg-deb -x) and an init ramdisk of a static busybox
#    with the modules the kernel builds as modules (virtio-mmio, virtio-blk,
#    ext4, 9p);
#  - root.img: an ext4 image of a root file system made from Debian's armhf
#    packages without binfmt_misc and without mounting anything: debootstrap
#    --foreign unpacks them into a directory, mke2fs -d makes the image of
#    it, and the first boot of the emulated system runs debootstrap's second
#    stage (the packages' maintainer scripts) from the init ramdisk; 15 to 30
#    minutes under emulation on two cores, once.
# Each run boots a copy-on-write overlay of root.img (qcow2, thrown away at
# the end), with no network device; the package, the simulator and the
# guest's scripts (hub-guest.sh, check-lib.sh) go in through a 9p share,
# which also brings the guest's output and figures back. Needs root,
# qemu-system-arm, qemu-img,
# debootstrap, mke2fs, depmod and cpio (scripts/install-deps.sh --hub);
# without them it prints a line starting with "skip:" and succeeds.
# VARDEL_HUB_SMP (2) and VARDEL_HUB_MEMORY (1024, MiB) size the emulated
# board, VARDEL_HUB_MIRROR names the Debian mirror debootstrap fetches from
# (http://deb.debian.org/debian). Everything runs at nice 19.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

upstream="$(sed -n 's/^project(vardel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
deb="${1:-dist/vardel_${VARDEL_PACKAGE_VERSION:-$upstream-1}_armhf.deb}"
hubsim="build/armhf/vardel-hubsim"
started=$SECONDS
renice -n 19 -p $$ >/dev/null

skip() { echo "skip: hub checks: $*"; exit 0; }
fail() { echo "FAIL: hub: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || skip "building the hub's root file system needs root (its files are root's)"
for tool in qemu-system-arm qemu-img debootstrap mke2fs depmod cpio; do
  command -v "$tool" >/dev/null 2>&1 ||
    skip "$tool is not installed (scripts/install-deps.sh --hub installs it)"
done
[ -f "$deb" ] || fail "$deb is missing (scripts/package.sh armhf builds it)"
[ -x "$hubsim" ] || fail "$hubsim is missing (the armhf tree builds it)"
deb="$(realpath "$deb")"
mirror="${VARDEL_HUB_MIRROR:-http://deb.debian.org/debian}"

cache="${VARDEL_TEST_CACHE:-/var/cache/vardel-test}/hub-armhf"
mkdir -p "$cache"

work="$(mktemp -d)"
qemu_pid=""
cleanup() {
  if [ -n "$qemu_pid" ] && kill -0 "$qemu_pid" 2>/dev/null; then
    kill -TERM "$qemu_pid" 2>/dev/null || true
    wait "$qemu_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- the kernel and the init ramdisk ----------------------------------------
# The modules of the devices and file systems the board needs, in the order
# they are loaded (each after what it depends on).
modules=(virtio_mmio virtio_blk virtio-rng crc32c_generic ext4 9pnet_virtio 9p)
make_kernel() {
  local k="$work/kernel" pkg version
  # linux-image-armmp depends on the current linux-image-<abi>-armmp.
  pkg="$(apt-cache depends linux-image-armmp:armhf 2>/dev/null |
         sed -n 's/^ *Depends: \(linux-image-[^ ]*-armmp\).*/\1/p' | head -n 1)"
  pkg="${pkg%:armhf}"
  [ -n "$pkg" ] || { echo "no linux-image-armmp:armhf (dpkg --add-architecture armhf; apt-get update)"; return 1; }
  mkdir -p "$k/debs"
  (cd "$k/debs" && apt-get download "$pkg:armhf" busybox-static:armhf >/dev/null 2>&1) ||
    { echo "apt-get download $pkg:armhf busybox-static:armhf failed"; return 1; }
  dpkg-deb -x "$k"/debs/linux-image-*.deb "$k/kernel"
  dpkg-deb -x "$k"/debs/busybox-static_*.deb "$k/busybox"
  version="$(ls "$k/kernel/lib/modules")"
  depmod -b "$k/kernel" "$version"
  local ir="$k/initrd" m line dep seen=" "
  mkdir -p "$ir/bin" "$ir/dev" "$ir/proc" "$ir/sys" "$ir/newroot" "$ir/modules"
  cp "$k/busybox/bin/busybox" "$ir/bin/busybox"
  ln -s busybox "$ir/bin/sh"
  : > "$ir/modules/order"
  for m in "${modules[@]}"; do
    line="$(grep -E "/${m}\.ko(\.[a-z]+)?:" "$k/kernel/lib/modules/$version/modules.dep")" ||
      { echo "the kernel has no module $m"; return 1; }
    # modules.dep names every dependency, the deepest last.
    for dep in $(echo "${line#*:}" | tr ' ' '\n' | tac) "${line%%:*}"; do
      [[ "$seen" == *" $dep "* ]] && continue
      seen+="$dep "
      cp "$k/kernel/lib/modules/$version/$dep" "$ir/modules/"
      basename "$dep" >> "$ir/modules/order"
    done
  done
  cat > "$ir/init" <<'EOF'
#!/bin/sh
# The hub's init ramdisk: loads the modules, mounts /dev/vda and boots it, or
# (with vardel.second_stage on the command line) configures its packages.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for m in $(cat /modules/order); do insmod "/modules/$m" || echo "initrd: insmod $m failed"; done
i=0
while [ ! -b /dev/vda ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
mount -t ext4 -o rw /dev/vda /newroot || { echo "initrd: cannot mount /dev/vda"; poweroff -f; }
if grep -qw vardel.second_stage /proc/cmdline; then
  export PATH=/usr/sbin:/usr/bin:/sbin:/bin
  mount -t proc proc /newroot/proc
  mount -t sysfs sysfs /newroot/sys
  mount --bind /dev /newroot/dev
  echo "initrd: debootstrap's second stage"
  if chroot /newroot /debootstrap/debootstrap --second-stage &&
     chroot /newroot /bin/sh /root/first-boot.sh; then
    echo "initrd: second stage: ok"
  else
    echo "initrd: second stage: FAILED"
    tail -n 30 /newroot/debootstrap/debootstrap.log 2>/dev/null
  fi
  umount /newroot/dev /newroot/sys /newroot/proc 2>/dev/null  # debootstrap took some down
  umount /newroot
  sync
  poweroff -f
fi
mount --move /dev /newroot/dev
umount /sys /proc
exec switch_root /newroot /sbin/init
EOF
  chmod 0755 "$ir/init"
  (cd "$ir" && find . | cpio -o -H newc --quiet | gzip -9) > "$cache/initrd.img.new"
  cp "$k/kernel/boot/vmlinuz-$version" "$cache/vmlinuz.new"
  mv "$cache/initrd.img.new" "$cache/initrd.img"
  mv "$cache/vmlinuz.new" "$cache/vmlinuz"
  echo "$pkg" > "$cache/kernel.package"
  rm -rf "$k"
}

qemu_args() {  # qemu_args <disk> <format> <kernel command line extra>: the board
  local args=(-M virt,highmem=off -cpu cortex-a15 -smp "${VARDEL_HUB_SMP:-2}"
              -m "${VARDEL_HUB_MEMORY:-1024}"
              -kernel "$cache/vmlinuz" -initrd "$cache/initrd.img"
              -append "console=ttyAMA0 root=/dev/vda rw panic=-1 $3"
              -drive "if=none,id=hd,file=$1,format=$2,cache=unsafe"
              -device virtio-blk-device,drive=hd -device virtio-rng-device
              -nic none -display none -monitor none -no-reboot)
  printf '%s\n' "${args[@]}"
}


# ---- the root file system ---------------------------------------------------
# Debian's packages: systemd, the broker and its client, procps, and the
# package's dependencies (the first of alternatives; a virtual name by the
# package that provides it), so that the package installs without a network.
real_name() {  # real_name <package>: itself, or the armhf package that provides it
  # (Each filter reads all its input: an early exit would fail the pipeline.)
  if [ -n "$(apt-cache show "$1:armhf" 2>/dev/null < /dev/null | sed -n '/^Package: /p')" ]; then
    echo "$1"
    return
  fi
  apt-cache showpkg "$1:armhf" 2>/dev/null < /dev/null |
    awk 'found && !done {sub(/:armhf.*/, ""); sub(/ .*/, ""); print; done = 1}
         /^Reverse Provides:/ {found = 1}'
}
wanted="$( (printf '%s\n' systemd systemd-sysv dbus mosquitto mosquitto-clients procps
            dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/^ *//; s/[ (].*//' |
              while read -r p; do [ -n "$p" ] && real_name "$p"; done) | grep . | sort -u)"
image="$cache/root.img"
image_lacks() {  # the image is missing, or lacks a package asked for
  [ ! -f "$image" ] || [ -n "$(comm -23 <(echo "$wanted") <(sort -u "$image.packages" 2>/dev/null))" ]
}
# Runs share the lock while they boot overlays of the image; one that makes
# the kernel or the image holds it alone.
exec 9>"$cache/lock"
flock -s -w 3600 9 || fail "another run holds $cache/lock for an hour"
if [ ! -f "$cache/vmlinuz" ] || [ ! -f "$cache/initrd.img" ] || image_lacks; then
  flock -x -w 3600 9 || fail "other runs hold $cache/lock for an hour"
fi
if [ ! -f "$cache/vmlinuz" ] || [ ! -f "$cache/initrd.img" ]; then
  echo "fetching the armmp kernel and making the init ramdisk in $cache (once)"
  rm -f "$cache/root.img"  # booted by another kernel: its modules may differ
  make_kernel > "$work/kernel.log" 2>&1 || { cat "$work/kernel.log"; fail "the kernel and the init ramdisk"; }
fi
if image_lacks; then
  build_started=$SECONDS
  echo "making the hub's root file system in $image (once; 15 to 30 minutes)"
  tree="$cache/rootfs.new"
  rm -rf "$tree" "$image.new"
  if ! nice -n 19 debootstrap --foreign --arch=armhf --variant=minbase \
       --include="$(paste -sd, <<<"$wanted")" bookworm "$tree" "$mirror" > "$cache/debootstrap.log" 2>&1; then
    tail -n 20 "$cache/debootstrap.log"
    rm -rf "$tree"
    fail "debootstrap --foreign unpacks the packages (log: $cache/debootstrap.log)"
  fi
  echo "  unpacked ($((SECONDS - build_started)) s)"
  # Files only, written from here: the board's settings and the unit that
  # runs a check from the 9p share when the kernel's command line asks.
  echo hub > "$tree/etc/hostname"
  printf '127.0.0.1\tlocalhost\n127.0.1.1\thub\n::1\tlocalhost ip6-localhost ip6-loopback\n' > "$tree/etc/hosts"
  printf '/dev/vda\t/\text4\trw,errors=remount-ro\t0\t1\n' > "$tree/etc/fstab"
  cat > "$tree/etc/systemd/system/vardel-hub-check.service" <<'EOF'
[Unit]
Description=Checks of vardel from the host's 9p share
ConditionKernelCommandLine=vardel.check

[Service]
Type=simple
ExecStart=/bin/sh -c 'mkdir -p /mnt/hub && mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 hub /mnt/hub && exec /bin/bash /mnt/hub/hub-guest.sh /mnt/hub'
StandardOutput=journal+console

[Install]
WantedBy=multi-user.target
EOF
  echo "$wanted" > "$tree/root/wanted-packages"
  cat > "$tree/root/first-boot.sh" <<'EOF'
set -e
# Every package asked for is installed.
dpkg-query -W $(cat /root/wanted-packages) > /dev/null
systemctl enable vardel-hub-check.service
# Nothing runs on its own during the measurements.
systemctl mask apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer fstrim.timer 2>/dev/null || true
apt-get clean
rm -f /root/first-boot.sh /root/wanted-packages
EOF
  mke2fs -q -F -t ext4 -L hub -d "$tree" "$image.new" 3G > /dev/null
  rm -rf "$tree"
  echo "  image made; first boot: debootstrap's second stage under emulation"
  mapfile -t args < <(qemu_args "$image.new" raw "vardel.second_stage")
  if ! timeout 3600 nice -n 19 qemu-system-arm "${args[@]}" -serial "file:$cache/first-boot.log" \
       < /dev/null > "$work/qemu.log" 2>&1 || ! grep -q "second stage: ok" "$cache/first-boot.log"; then
    cat "$work/qemu.log"; tail -n 40 "$cache/first-boot.log"
    rm -f "$image.new"
    fail "the first boot configures the packages (console: $cache/first-boot.log)"
  fi
  mv "$image.new" "$image"
  echo "$wanted" > "$image.packages"
  echo "  root file system ready ($((SECONDS - build_started)) s)"
fi
flock -s 9  # others may boot it too

# ---- a run on an overlay ------------------------------------------------------
share="$work/share"
mkdir -p "$share"
cp "$deb" "$hubsim" scripts/hub-guest.sh scripts/check-lib.sh "$share/"
basename "$deb" > "$share/package"
# The later version, for the upgrade: the same build, packaged again.
next="$(dpkg-deb -f "$deb" Version)+1"
if VARDEL_PACKAGE_VERSION="$next" bash scripts/package.sh armhf > "$work/package.log" 2>&1; then
  mv "dist/vardel_${next}_armhf.deb" "$share/"
  echo "vardel_${next}_armhf.deb" > "$share/upgrade"
else
  cat "$work/package.log"
  fail "scripts/package.sh builds version $next"
fi
chmod -R a+rX "$share"
qemu-img create -q -f qcow2 -F raw -b "$image" "$work/overlay.qcow2"
mapfile -t args < <(qemu_args "$work/overlay.qcow2" qcow2 "vardel.check quiet")
echo "booting the emulated hub (qemu-system-arm -M virt, $(cat "$cache/kernel.package"))"
boot_started=$SECONDS
: > "$share/output.log"
timeout 3600 nice -n 19 qemu-system-arm "${args[@]}" -serial "file:$work/console.log" \
  -fsdev "local,id=share,path=$share,security_model=none" \
  -device virtio-9p-device,fsdev=share,mount_tag=hub < /dev/null > "$work/qemu.log" 2>&1 &
qemu_pid=$!
# The guest's output as it comes; the guest powers off when it is done.
tail -n +1 -F --pid="$qemu_pid" "$share/output.log" 2>/dev/null &
tail_pid=$!
qemu_status=0
wait "$qemu_pid" || qemu_status=$?
qemu_pid=""
wait "$tail_pid" 2>/dev/null || true
echo "the emulated hub ran for $((SECONDS - boot_started)) s"
if [ -f "$share/figures.txt" ]; then
  mkdir -p build/hub
  cp "$share/figures.txt" build/hub/figures.txt
  echo "figures (build/hub/figures.txt):"
  sed 's/^/  /' build/hub/figures.txt
fi
result="$(cat "$share/result" 2>/dev/null || true)"
if [ "$result" != passed ]; then
  if [ "$qemu_status" -ne 0 ] || [ -z "$result" ]; then
    echo "qemu ended with status $qemu_status; the console's last lines:"
    tail -n 40 "$work/console.log" | sed 's/^/  /'
    cat "$work/qemu.log"
  fi
  echo "== hub checks: ${result:-the guest gave no result} ($((SECONDS - started)) s)"
  exit 1
fi
echo "== hub checks passed ($((SECONDS - started)) s)"
