# Cross-build for the hub's 32-bit ARM board (Debian armhf) with Debian's
# cross toolchain and multiarch :armhf libraries. Tests run under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# libsimdjson-dev is not co-installable across architectures, so its armhf
# build is unpacked into a private prefix (scripts/armhf-extra.sh).
set(VARDEL_ARMHF_EXTRA "${CMAKE_CURRENT_LIST_DIR}/../.deps/armhf" CACHE PATH "")
set(CMAKE_FIND_ROOT_PATH / "${VARDEL_ARMHF_EXTRA}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# qemu-arm runs the binaries with the multiarch armhf loader and libc
# (/lib/ld-linux-armhf.so.3 from libc6:armhf), the same libc the :armhf
# libraries were built against. Pointing it at the cross toolchain's own
# sysroot (-L /usr/arm-linux-gnueabihf) mixes two libc builds in one process
# and crashes at the first thread start.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
# pkg-config must see armhf .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
