# Builds the Debian package of this build with CPack and checks its control
# fields (computed dependencies included) and its file list.
# Run by CTest: cmake -DCPACK=... -DBUILD_DIR=... -DOUT_DIR=... -DVERSION=... -P this file
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${OUT_DIR})
execute_process(COMMAND ${CPACK} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${OUT_DIR}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(deb ${OUT_DIR}/kestrix-speedtest_${VERSION}_amd64.deb)
if(NOT rc EQUAL 0 OR NOT EXISTS ${deb})
  message(FATAL_ERROR "cpack -G DEB failed (${rc}):\n${out}\n${err}")
endif()

set(failures "")
macro(fail what)
  string(APPEND failures "  ${what}\n")
endmacro()

macro(field name var)
  execute_process(COMMAND dpkg-deb --field ${deb} ${name} OUTPUT_VARIABLE ${var}
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endmacro()
field(Package package)
field(Version version)
field(Depends depends)
field(Recommends recommends)
field(Maintainer maintainer)
field(Description description)
if(NOT package STREQUAL "kestrix-speedtest" OR NOT version STREQUAL VERSION)
  fail("package ${package} ${version}")
endif()
# Computed from the linked libraries: OpenSSL's, the service's metrics
# registry and the C and C++ run times.
foreach(lib libssl3 libprometheus-cpp-core1.0 libc6 libstdc\\+\\+6 libgcc-s1)
  if(NOT depends MATCHES "(^|, )${lib}( |,|$)")
    fail("Depends lacks ${lib}: ${depends}")
  endif()
endforeach()
if(NOT recommends STREQUAL "ca-certificates")
  fail("Recommends is \"${recommends}\"")
endif()
if(maintainer STREQUAL "" OR NOT description MATCHES "\n .*\n \\.\n")
  fail("maintainer \"${maintainer}\" or a description without its long part:\n${description}")
endif()

# The files land where Debian keeps them, owned by root.
execute_process(COMMAND dpkg-deb --contents ${deb} OUTPUT_VARIABLE listing)
foreach(path usr/bin/kestrix-speedtest usr/bin/kestrix-speedtest-server
             usr/share/man/man1/kestrix-speedtest.1.gz usr/share/man/man8/kestrix-speedtest-server.8.gz
             usr/lib/systemd/system/kestrix-speedtest-server.service
             usr/share/doc/kestrix-speedtest/copyright usr/share/doc/kestrix-speedtest/changelog.gz
             usr/share/bash-completion/completions/kestrix-speedtest)
  if(NOT listing MATCHES " root/root [^\n]* \\./${path}\n")
    fail("${path} is missing or not owned by root")
  endif()
endforeach()
if(listing MATCHES "\\./usr/include|\\.a\n|/gtest")
  fail("the package holds build or test files:\n${listing}")
endif()

# The unit's bookkeeping scripts, executable and valid shell.
execute_process(COMMAND dpkg-deb --info ${deb} OUTPUT_VARIABLE info)
foreach(script postinst prerm postrm)
  if(NOT info MATCHES "\\* +${script} +#!/bin/sh\n")
    fail("no executable ${script} script:\n${info}")
  endif()
  execute_process(COMMAND sh -c "dpkg-deb --info \"$0\" ${script} | sh -n" ${deb} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    fail("${script} is not valid shell")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${deb}:\n${failures}")
endif()
message(STATUS "${deb}\nDepends: ${depends}\nRecommends: ${recommends}\n${listing}")
