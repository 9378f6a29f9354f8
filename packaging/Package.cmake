# The Debian package: lorarelay_<version>_<arch>.deb with the program, its systemd unit and its
# settings file, made by `cmake --build build --target package`. The architecture is the target's:
# a cross build's toolchain file sets LORARELAY_DEB_ARCH. A toolchain may also turn the package off
# (LORARELAY_PACKAGE), where another build is the one to ship for that architecture.
set(LORARELAY_DEB_ARCH "" CACHE STRING "Debian architecture of the package; empty: this machine's")
if(DEFINED LORARELAY_PACKAGE AND NOT LORARELAY_PACKAGE)
  return()
endif()
if(NOT LORARELAY_DEB_ARCH)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE LORARELAY_DEB_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
install(FILES ${CMAKE_BINARY_DIR}/lorarelay.default DESTINATION /etc/default RENAME lorarelay)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lorarelay)
set(CPACK_PACKAGE_VERSION ${LORARELAY_VERSION})
set(CPACK_PACKAGE_CONTACT "lorarelay developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "single-channel LoRa gateway for Raspberry Pi-class boards")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${LORARELAY_DEB_ARCH})
set(CPACK_DEBIAN_FILE_NAME "lorarelay_${LORARELAY_VERSION}_${LORARELAY_DEB_ARCH}.deb")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm ${CMAKE_SOURCE_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The C library version the program needs is read off the built program when the package is made
# (packaging/Depends.cmake); a static build needs nothing.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/CPackDepends.cmake
     CONTENT "set(LORARELAY_PROGRAM \"$<TARGET_FILE:lorarelay>\")
set(LORARELAY_STATIC \"${LORARELAY_STATIC}\")
include(${CMAKE_SOURCE_DIR}/packaging/Depends.cmake)
")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackDepends.cmake)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed under DESTDIR with the real prefix, so the unit names /usr/bin/lorarelay.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
include(CPack)
