# Run by CPack when it makes the package: the package depends on adduser (postinst makes the
# user with it) and on the C library in the newest symbol version the built program asks for
# (GLIBC_2.34 gives "libc6 (>= 2.34)"), so that it refuses to install where it could not start.
# readelf reads the program of any architecture.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
if(LORARELAY_STATIC)
  return()
endif()
execute_process(COMMAND readelf --version-info --wide ${LORARELAY_PROGRAM}
                OUTPUT_VARIABLE versions RESULT_VARIABLE read)
if(NOT read EQUAL 0)
  message(FATAL_ERROR "cannot read the symbol versions of ${LORARELAY_PROGRAM}")
endif()
string(REGEX MATCHALL "GLIBC_[0-9]+\\.[0-9]+(\\.[0-9]+)?" needed "${versions}")
set(newest 0)
foreach(v IN LISTS needed)
  string(REPLACE "GLIBC_" "" v "${v}")
  if(v VERSION_GREATER newest)
    set(newest ${v})
  endif()
endforeach()
if(newest VERSION_EQUAL 0)
  message(FATAL_ERROR "${LORARELAY_PROGRAM} names no GLIBC symbol version")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libc6 (>= ${newest})")
# With the Basics Station client: libwebsockets, OpenSSL and c-ares, the packages named by their
# sonames (libwebsockets.so.17 is libwebsockets17's; libssl.so.3 and libcrypto.so.3 are libssl3's;
# libcares.so.2 is libc-ares2's).
execute_process(COMMAND readelf -d ${LORARELAY_PROGRAM} OUTPUT_VARIABLE dynamic)
string(REGEX MATCH "libwebsockets\\.so\\.([0-9]+)" websockets "${dynamic}")
if(websockets)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CPACK_DEBIAN_PACKAGE_DEPENDS}, libwebsockets${CMAKE_MATCH_1}")
endif()
string(REGEX MATCH "libssl\\.so\\.([0-9]+)" openssl "${dynamic}")
if(openssl)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CPACK_DEBIAN_PACKAGE_DEPENDS}, libssl${CMAKE_MATCH_1}")
endif()
string(REGEX MATCH "libcares\\.so\\.([0-9]+)" cares "${dynamic}")
if(cares)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CPACK_DEBIAN_PACKAGE_DEPENDS}, libc-ares${CMAKE_MATCH_1}")
endif()
