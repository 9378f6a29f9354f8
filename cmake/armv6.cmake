# Cross build for every Raspberry Pi on a 32-bit system, the Pi 1 and Zero (ARM1176, ARMv6 with
# VFP) included, from a Debian machine with g++-arm-linux-gnueabi and qemu-user:
#
#   cmake -S . -B build-armv6 -DCMAKE_TOOLCHAIN_FILE=cmake/armv6.cmake
#
# Debian has no ARMv6 hard-float libraries (its armhf ones are ARMv7), so this uses the armel
# compiler with ARMv6 code and VFP through the soft-float calling convention, linked statically:
# the program then needs nothing from the system it runs on. The Basics Station client links
# Debian's armel libwebsockets, OpenSSL and c-ares (ARMv5T code, the same calling convention)
# statically, from the packages unpacked by `.ci/crossroot /opt/lorarelay-cross/armel armel
# libwebsockets-dev libssl-dev libc-ares-dev libcap-dev zlib1g-dev` (multiarch cannot install
# them beside this machine's own); c-ares looks names up without the C library's resolver, which
# a static program cannot use. Without them the build has no client.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(LORARELAY_CROSS_ROOT /opt/lorarelay-cross/armel CACHE PATH
    "the armel development files, unpacked by .ci/crossroot")
set(flags "-march=armv6 -mfpu=vfp -mfloat-abi=softfp -marm")
# OpenSSL's header of the architecture's own settings (opensslconf.h) is in the multiarch folder.
set(CMAKE_C_FLAGS_INIT "${flags} -isystem ${LORARELAY_CROSS_ROOT}/usr/include/arm-linux-gnueabi")
set(CMAKE_CXX_FLAGS_INIT "${flags} -isystem ${LORARELAY_CROSS_ROOT}/usr/include/arm-linux-gnueabi")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -L${LORARELAY_CROSS_ROOT}/usr/lib/arm-linux-gnueabi")
# Libraries are found in the unpacked folder before this machine's, as archives alone.
set(CMAKE_FIND_ROOT_PATH ${LORARELAY_CROSS_ROOT})
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -cpu arm1176)
set(LORARELAY_STATIC ON)
# Raspberry Pi OS calls every 32-bit Pi armhf.
set(LORARELAY_DEB_ARCH armhf CACHE STRING "")
set(ENV{PKG_CONFIG_LIBDIR} ${LORARELAY_CROSS_ROOT}/usr/lib/arm-linux-gnueabi/pkgconfig:/usr/share/pkgconfig)
