#!/usr/bin/env bash
# Builds the Debian packages of vardel into dist/:
#   dist/vardel_<version>_amd64.deb   from the native build (build/native)
#   dist/vardel_<version>_armhf.deb   from the armhf cross build (build/armhf)
#
#   scripts/package.sh [amd64] [armhf]     (both by default)
#
# Each package holds /usr/bin/vardel and /usr/bin/vardelctl (stripped), the
# factory defaults /etc/vardel/config.json (a conffile), the systemd unit
# vardel.service, and the maintainer scripts that create the system user
# vardel and its working directory /var/lib/vardel (kept on removal, removed
# on purge). The dependencies are computed from the binaries
# (dpkg-shlibdeps), plus adduser for the user.
#
# Builds what is missing (the same build directories as the test command);
# installs nothing. Environment: VARDEL_JOBS (parallel build jobs),
# VARDEL_PACKAGE_VERSION (the packages' Debian version, <upstream>-1 by
# default, the upstream version from CMakeLists.txt; scripts/systemd-check.sh
# builds a later one to try an upgrade).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

arches=("$@")
[ ${#arches[@]} -eq 0 ] && arches=(amd64 armhf)
for a in "${arches[@]}"; do
  case "$a" in
    amd64 | armhf) ;;
    *) echo "usage: $0 [amd64] [armhf]" >&2; exit 2 ;;
  esac
done

jobs="${VARDEL_JOBS:-$(nproc)}"
upstream="$(sed -n 's/^project(vardel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
[ -n "$upstream" ] || { echo "package: no version in CMakeLists.txt" >&2; exit 1; }
version="${VARDEL_PACKAGE_VERSION:-$upstream-1}"
email="$(sed -n 's/^set(VARDEL_AUTHOR_EMAIL "\([^"]*\)".*/\1/p' CMakeLists.txt)"
mkdir -p dist

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
fi

# build <arch>: configures the build directory when it has never been (a
# configured one keeps its settings) and builds the packaged programs.
build_dir() { [ "$1" = amd64 ] && echo build/native || echo build/armhf; }
build() {
  local arch="$1" dir
  dir="$(build_dir "$arch")"
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    local extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
    if [ "$arch" = armhf ]; then
      bash scripts/armhf-extra.sh
      extra+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf-toolchain.cmake" -DVARDEL_BENCH=OFF)
    fi
    cmake -S "$root" -B "$dir" "${launcher[@]}" "${extra[@]}" >/dev/null
  else
    cmake "$dir" >/dev/null
  fi
  local targets=(vardel)
  if [ -d tools/vardelctl ]; then targets+=(vardelctl); fi
  cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
}

# depends <arch> <stage>: the Depends field, from the libraries the binaries
# need and the packages that hold them.
depends() {
  local arch="$1" stage="$2" work
  work="$(mktemp -d)"
  mkdir -p "$work/debian"
  printf 'Source: vardel\n\nPackage: vardel\nArchitecture: %s\n' "$arch" > "$work/debian/control"
  local opts=()
  if [ "$arch" = armhf ]; then
    # The armhf simdjson is unpacked beside the build (scripts/armhf-extra.sh),
    # not installed: its dependency line is the installed native package's.
    opts+=(-l"$root/.deps/armhf/usr/lib/arm-linux-gnueabihf")
    local shlibs
    shlibs="$(ls /var/lib/dpkg/info/libsimdjson*.shlibs 2>/dev/null | head -n 1)"
    if [ -n "$shlibs" ]; then cp "$shlibs" "$work/debian/shlibs.local"; fi
  fi
  local bins=()
  for b in "$stage"/usr/bin/*; do bins+=("$(realpath "$b")"); done
  local out
  out="$(cd "$work" && DEB_HOST_ARCH="$arch" \
         DEB_HOST_MULTIARCH="$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)" \
         dpkg-shlibdeps -O "${opts[@]}" -e"${bins[@]}" 2>"$work/err")" || {
    cat "$work/err" >&2
    rm -rf "$work"
    return 1
  }
  rm -rf "$work"
  local libs="${out#shlibs:Depends=}"
  [ -n "$libs" ] || { echo "package: dpkg-shlibdeps found no libraries" >&2; return 1; }
  echo "adduser, $libs"
}

package() {
  local arch="$1" dir stage deb
  dir="$(build_dir "$arch")"
  stage="$(mktemp -d)"
  trap 'rm -rf "$stage"' RETURN
  DESTDIR="$stage" cmake --install "$dir" --prefix /usr --strip >/dev/null
  [ -x "$stage/usr/bin/vardel" ] || { echo "package: vardel was not installed" >&2; return 1; }

  local doc="$stage/usr/share/doc/vardel"
  install -d -m 0755 "$doc"
  install -m 0644 packaging/debian/copyright "$doc/copyright"
  sed -e "s/@VERSION@/$version/g" -e "s/@EMAIL@/$email/g" packaging/debian/changelog \
    | gzip -9n > "$doc/changelog.Debian.gz"

  install -d -m 0755 "$stage/DEBIAN"
  for s in postinst prerm postrm; do
    install -m 0755 "packaging/debian/$s" "$stage/DEBIAN/$s"
  done
  # Every file under /etc is the administrator's once installed.
  (cd "$stage" && find etc -type f | sed 's|^|/|' | sort) > "$stage/DEBIAN/conffiles"
  chmod 0644 "$stage/DEBIAN/conffiles"

  local deps size
  deps="$(depends "$arch" "$stage")"
  size="$(du -sk --exclude=DEBIAN "$stage" | cut -f1)"
  sed -e "s/@VERSION@/$version/g" -e "s/@ARCH@/$arch/g" -e "s/@EMAIL@/$email/g" \
      -e "s/@INSTALLED_SIZE@/$size/g" -e "s/@DEPENDS@/$deps/g" \
      packaging/debian/control.in > "$stage/DEBIAN/control"
  chmod 0644 "$stage/DEBIAN/control"
  (cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z \
     | xargs -0 md5sum) > "$stage/DEBIAN/md5sums"
  chmod 0644 "$stage/DEBIAN/md5sums"
  # Directories 0755, files 0644, programs 0755, whatever the umask.
  find "$stage" -type d -exec chmod 0755 {} +
  find "$stage" -type f ! -path "$stage/DEBIAN/*" -exec chmod 0644 {} +
  chmod 0755 "$stage"/usr/bin/*

  deb="dist/vardel_${version}_${arch}.deb"
  dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
  echo "built $deb ($(du -k "$deb" | cut -f1) KiB; depends: $deps)"
}

for a in "${arches[@]}"; do
  build "$a"
  package "$a"
done
