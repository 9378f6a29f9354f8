# The Debian package: lorarelay_<version>_<arch>.deb with the program (stripped), its systemd unit,
# its settings file, its manual page, changelog and copyright, made by
# `cmake --build build --target package`. The version is the one the build took from the sources
# (generated/version.txt, cmake/Version.cmake), read when the package is made. The architecture is the target's:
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
# The settings file is the same in every version, so an upgrade never asks about a user's edits.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lorarelay.default DESTINATION /etc/default
        RENAME lorarelay)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/lorarelay.1.gz
  COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/packaging/lorarelay.1 > ${CMAKE_BINARY_DIR}/lorarelay.1.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/lorarelay.1 COMMENT "Compressing the manual page")
add_custom_target(manual ALL DEPENDS ${CMAKE_BINARY_DIR}/lorarelay.1.gz)
install(FILES ${CMAKE_BINARY_DIR}/lorarelay.1.gz DESTINATION share/man/man1)
if(LORARELAY_STATIC)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides.static
          DESTINATION share/lintian/overrides RENAME lorarelay)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/generated/changelog.gz
        DESTINATION share/doc/lorarelay)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lorarelay)
set(CPACK_PACKAGE_CONTACT ${LORARELAY_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "single-channel LoRa gateway for Raspberry Pi-class boards")
# The extended description, lines of at most 80 characters.
set(CPACK_PACKAGE_DESCRIPTION "lorarelay listens on one frequency and spreading factor through an
SX1276 or SX1272 transceiver on SPI and forwards every packet received with a
good CRC to two network servers over UDP, with a status report every 30 s; with
downlink on, it also transmits what the servers send. It runs as the systemd
service lorarelay, sandboxed, as the user lorarelay, with its settings in
/etc/default/lorarelay (lorarelay --help lists them).")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${LORARELAY_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The debug symbols stay in the build folder's program.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm ${CMAKE_SOURCE_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Read when the package is made: the version the last build took, and the dependencies, the C
# library version read off the built program (packaging/Depends.cmake; a static build needs none)
# and adduser, which postinst uses to make the user.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/CPackAtPackaging.cmake
     CONTENT "file(READ ${CMAKE_BINARY_DIR}/generated/version.txt CPACK_PACKAGE_VERSION)
set(CPACK_DEBIAN_FILE_NAME \"lorarelay_\${CPACK_PACKAGE_VERSION}_${LORARELAY_DEB_ARCH}.deb\")
set(LORARELAY_PROGRAM \"$<TARGET_FILE:lorarelay>\")
set(LORARELAY_STATIC \"${LORARELAY_STATIC}\")
include(${CMAKE_SOURCE_DIR}/packaging/Depends.cmake)
")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackAtPackaging.cmake)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed under DESTDIR with the real prefix, so the unit names /usr/bin/lorarelay.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
include(CPack)
