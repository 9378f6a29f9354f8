# The gateway's build-time settings, as cache variables made from the table of settings
# (src/settings.h), and the checks that keep a build from producing a broken gateway.

set(LORARELAY_BOARD linux CACHE STRING "what lorarelay is linked with: linux, wiringpi or sim")
set_property(CACHE LORARELAY_BOARD PROPERTY STRINGS linux wiringpi sim)

set(LORARELAY_TOOLS ON CACHE BOOL "build the simulated board, the companion tools and the tests; OFF: the gateway alone")

# The table and the gateway's own rules (src/settings.cpp) are compiled for this machine with its
# compiler, also in a cross build, into the settings check: it gives the table to this script and
# checks the values by the rules that check the environment at start-up.
set(checker_dir ${CMAKE_BINARY_DIR}/settingscheck)
set(checker ${checker_dir}/settingscheck)
set(checker_sources ${CMAKE_SOURCE_DIR}/cmake/settingscheck.cpp ${CMAKE_SOURCE_DIR}/src/settings.cpp
                    ${CMAKE_SOURCE_DIR}/src/pinrules.cpp ${CMAKE_SOURCE_DIR}/src/presets.cpp)
set(checker_stale FALSE)
foreach(source ${checker_sources} ${CMAKE_SOURCE_DIR}/src/settings.h ${CMAKE_SOURCE_DIR}/src/pinrules.h
                            ${CMAKE_SOURCE_DIR}/src/presets.h ${CMAKE_SOURCE_DIR}/src/pins.h)
  if(NOT EXISTS ${checker} OR ${source} IS_NEWER_THAN ${checker})
    set(checker_stale TRUE)
  endif()
endforeach()
if(checker_stale)
  if(CMAKE_CROSSCOMPILING)
    find_program(LORARELAY_HOST_CXX NAMES c++ g++ clang++ REQUIRED)
  else()
    set(LORARELAY_HOST_CXX ${CMAKE_CXX_COMPILER})
  endif()
  file(MAKE_DIRECTORY ${checker_dir})
  execute_process(COMMAND ${LORARELAY_HOST_CXX} -std=c++17 -O1 -I${CMAKE_SOURCE_DIR}/src
                          ${checker_sources} -o ${checker}
                  RESULT_VARIABLE built OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(NOT built EQUAL 0)
    message(FATAL_ERROR "cannot build the settings check with ${LORARELAY_HOST_CXX}:\n${log}")
  endif()
endif()

execute_process(COMMAND ${checker} --cmake OUTPUT_FILE ${checker_dir}/settings.cmake
                RESULT_VARIABLE listed)
if(NOT listed EQUAL 0)
  message(FATAL_ERROR "the settings check could not list the settings (${listed})")
endif()
include(${checker_dir}/settings.cmake)

# Each setting's cache variable, its value given to the check, and its build value in defaults.h
# as <name>_DEFAULT: a C string, its backslashes and double quotes escaped.
set(check_args)
if(LORARELAY_BOARD STREQUAL "wiringpi")
  list(APPEND check_args --any-pin)
endif()
set(LORARELAY_BUILD_VALUES "")
foreach(name IN LISTS LORARELAY_SETTINGS)
  set(${name} "${setting_value_${name}}" CACHE STRING "${setting_meaning_${name}}")
  string(HEX "${${name}}" hex)
  list(APPEND check_args "${name}=${hex}")
  string(REPLACE "\\" "\\\\" escaped "${${name}}")
  string(REPLACE "\"" "\\\"" escaped "${escaped}")
  string(APPEND LORARELAY_BUILD_VALUES "#define ${name}_DEFAULT \"${escaped}\"\n")
endforeach()
execute_process(COMMAND ${checker} ${check_args} RESULT_VARIABLE verdict OUTPUT_VARIABLE said
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(verdict EQUAL 78)
  message(FATAL_ERROR "${said}")
elseif(NOT verdict EQUAL 0)
  message(FATAL_ERROR "the settings check failed (${verdict}): ${said}")
endif()
if(said)
  string(REPLACE "\n" ";" warnings "${said}")
  foreach(w IN LISTS warnings)
    string(REGEX REPLACE "^warning: " "" w "${w}")
    message(WARNING "${w}")
  endforeach()
endif()
if(LORARELAY_BOARD STREQUAL "wiringpi")
  set(LORARELAY_ANY_PIN true)
else()
  set(LORARELAY_ANY_PIN false)
endif()
