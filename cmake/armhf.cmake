# Cross build for a Raspberry Pi 2 or later on a 32-bit system (ARMv7 with hard float, as
# Debian's armhf is), from a Debian machine with g++-arm-linux-gnueabihf and qemu-user:
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake
#
# It does not run on the Pi 1 or Zero: Debian's armhf libraries are ARMv7. Take armv6.cmake there.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -cpu cortex-a7 -L /usr/arm-linux-gnueabihf)
set(LORARELAY_DEB_ARCH armhf CACHE STRING "")
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
# ARMv7 code dies with an illegal instruction on a Pi 1 or Zero, while Raspberry Pi OS calls both
# armhf: the armhf package is the armv6 build, which runs on every Pi. This build makes none.
set(LORARELAY_PACKAGE OFF)
