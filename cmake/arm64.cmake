# Cross build for a Raspberry Pi 3 or later on a 64-bit system, from a Debian machine with
# g++-aarch64-linux-gnu and qemu-user:
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/arm64.cmake
#
# The Basics Station client links Debian's arm64 libwebsockets, OpenSSL and c-ares, which the
# package then depends on: the libraries through multiarch (dpkg --add-architecture arm64;
# libwebsockets17:arm64 libssl-dev:arm64 libc-ares-dev:arm64 libcap-dev:arm64), and
# libwebsockets-dev's files, which multiarch cannot install beside this machine's own, unpacked
# by `.ci/crossroot /opt/lorarelay-cross/arm64 arm64 libwebsockets-dev`. Without them the build
# has no client. The programs run under the emulator on those libraries and the loader multiarch
# installs (libc6:arm64, and libstdc++6:arm64 for the tests), as on a Pi.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -cpu cortex-a53)
set(LORARELAY_DEB_ARCH arm64 CACHE STRING "")
set(LORARELAY_CROSS_ROOT /opt/lorarelay-cross/arm64 CACHE PATH
    "libwebsockets-dev for arm64, unpacked by .ci/crossroot")
set(ENV{PKG_CONFIG_LIBDIR} ${LORARELAY_CROSS_ROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
