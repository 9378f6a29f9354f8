# The Debian package: lorarelay_<version>_<arch>.deb with the program and its systemd unit, made by
# `cmake --build build --target package`. The architecture is the target's: a cross build's
# toolchain file sets LORARELAY_DEB_ARCH.
set(LORARELAY_DEB_ARCH "" CACHE STRING "Debian architecture of the package; empty: this machine's")
if(NOT LORARELAY_DEB_ARCH)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE LORARELAY_DEB_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lorarelay)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "lorarelay developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "single-channel LoRa gateway for Raspberry Pi-class boards")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${LORARELAY_DEB_ARCH})
set(CPACK_DEBIAN_FILE_NAME "lorarelay_${PROJECT_VERSION}_${LORARELAY_DEB_ARCH}.deb")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# A static build needs nothing; otherwise only the C library.
if(NOT LORARELAY_STATIC)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed under DESTDIR with the real prefix, so the unit names /usr/bin/lorarelay.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
include(CPack)
