# The version of the sources being built, run at every build (the target "version") as well as
# when the build is configured: the project's number and, where the sources are a git checkout,
# the number of commits and the commit, so that a package made after a new commit carries that
# commit's number, newer than the one before, whatever the number was when CMake configured.
# Writes, each only where its content changed (so nothing is rebuilt for an unchanged version):
#   generated/version.h   LORARELAY_VERSION for the program's --version and --help
#   generated/version.txt the version alone, read when the package is made
#   generated/changelog.gz the package's changelog: one entry, this version and its commit
#
#   cmake -DSOURCE_DIR=... -DBINARY_DIR=... -DPROJECT_VERSION=... -DMAINTAINER=... -P Version.cmake
set(version ${PROJECT_VERSION})
set(commit "")
set(date "")
find_program(GIT_PROGRAM git)
if(GIT_PROGRAM AND EXISTS ${SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_PROGRAM} rev-list --count HEAD WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE commits OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_PROGRAM} describe --always --dirty=.dirty
                  WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE described
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_PROGRAM} log -1 --format=%H%n%aD WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(commits AND described)
    set(version "${PROJECT_VERSION}+${commits}.g${described}")
    string(REPLACE "\n" ";" head "${head}")
    list(GET head 0 commit)
    list(GET head 1 date)
  endif()
endif()
if(NOT date)
  string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()

function(write_if_changed path content)
  if(EXISTS ${path})
    file(READ ${path} old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE ${path} "${content}")
endfunction()

set(generated ${BINARY_DIR}/generated)
write_if_changed(${generated}/version.h "// Generated at every build by cmake/Version.cmake.
#pragma once
#define LORARELAY_VERSION \"${version}\"
")
write_if_changed(${generated}/version.txt "${version}")

if(commit)
  set(entry "Built from commit ${commit}.")
else()
  set(entry "Built from sources outside a git checkout.")
endif()
set(changelog "lorarelay (${version}) stable; urgency=medium

  * ${entry}

 -- ${MAINTAINER}  ${date}
")
if(NOT EXISTS ${generated}/changelog OR NOT EXISTS ${generated}/changelog.gz)
  file(REMOVE ${generated}/changelog)
endif()
write_if_changed(${generated}/changelog "${changelog}")
if(${generated}/changelog IS_NEWER_THAN ${generated}/changelog.gz)
  # gzip -n: no name or time stamp in the header, so the same changelog gives the same bytes.
  execute_process(COMMAND gzip -9n -c ${generated}/changelog OUTPUT_FILE ${generated}/changelog.gz
                  RESULT_VARIABLE zipped)
  if(NOT zipped EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${generated}/changelog")
  endif()
endif()
