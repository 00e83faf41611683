# Runs lintian on the package that the debian_package test built: no error
# may be reported (warnings are printed for a reader).
# Run by CTest: cmake -DLINTIAN=... -DOUT_DIR=... -DVERSION=... -P this file
cmake_minimum_required(VERSION 3.25)
if(NOT LINTIAN OR NOT EXISTS "${LINTIAN}")
  message(STATUS "lintian is not installed (bash scripts/setup.sh installs it)")
  return()
endif()
set(deb ${OUT_DIR}/kestrix-speedtest_${VERSION}_amd64.deb)
execute_process(COMMAND ${LINTIAN} --tag-display-limit 0 --fail-on error --display-info ${deb}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message(STATUS "lintian ${deb}:\n${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "lintian reports errors (status ${rc})")
endif()
