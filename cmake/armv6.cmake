# Cross build for every Raspberry Pi on a 32-bit system, the Pi 1 and Zero (ARM1176, ARMv6 with
# VFP) included, from a Debian machine with g++-arm-linux-gnueabi and qemu-user:
#
#   cmake -S . -B build-armv6 -DCMAKE_TOOLCHAIN_FILE=cmake/armv6.cmake
#
# Debian has no ARMv6 hard-float libraries (its armhf ones are ARMv7), so this uses the armel
# compiler with ARMv6 code and VFP through the soft-float calling convention, linked statically:
# the program then needs nothing from the system it runs on.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(CMAKE_C_FLAGS_INIT "-march=armv6 -mfpu=vfp -mfloat-abi=softfp -marm")
set(CMAKE_CXX_FLAGS_INIT "-march=armv6 -mfpu=vfp -mfloat-abi=softfp -marm")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -cpu arm1176)
set(LORARELAY_STATIC ON)
# Raspberry Pi OS calls every 32-bit Pi armhf.
set(LORARELAY_DEB_ARCH armhf CACHE STRING "")
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabi/pkgconfig:/usr/share/pkgconfig)
