# Runs lintian on the packages that the debian_package test built: no error
# may be reported, nor any tag of a weakness Debian's build would have
# avoided (hardening, unstripped sections). Other warnings are printed for a
# reader. A build without the hardening (sanitizers, -DKST_HARDENING=OFF)
# is not held to it.
# Run by CTest: cmake -DLINTIAN=... -DOUT_DIR=... -DHARDENED=ON|OFF -DVERSION=... -P this file
cmake_minimum_required(VERSION 3.25)
if(NOT LINTIAN OR NOT EXISTS "${LINTIAN}")
  message(STATUS "lintian is not installed (bash scripts/setup.sh installs it)")
  return()
endif()
set(debs ${OUT_DIR}/kestrix-speedtest_${VERSION}_amd64.deb
         ${OUT_DIR}/kestrix-speedtest-server_${VERSION}_amd64.deb)
execute_process(COMMAND ${LINTIAN} --tag-display-limit 0 --fail-on error --display-info ${debs}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message(STATUS "lintian:\n${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "lintian reports errors (status ${rc})")
endif()
string(REGEX MATCHALL "[A-Z]: [^ ]+: (hardening-[a-z-]+|binary-has-unneeded-section|unstripped-[a-z-]+)"
       weak "${out}")
if(weak AND HARDENED)
  list(JOIN weak "\n" weak)
  message(FATAL_ERROR "lintian finds what a Debian build would not ship:\n${weak}")
endif()
