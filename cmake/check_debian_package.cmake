# Builds the Debian packages of this build with CPack, twice, and checks that
# both runs give the same bytes, then each package's control fields (computed
# dependencies included), its files, conffiles and maintainer scripts, and
# the hardening of its programs.
# Run by CTest: cmake -DCPACK=... -DBUILD_DIR=... -DOUT_DIR=... -DHARDENED=ON|OFF -DVERSION=... -P this file
cmake_minimum_required(VERSION 3.25)
set(failures "")
macro(fail what)
  string(APPEND failures "  ${what}\n")
endmacro()

set(packages kestrix-speedtest kestrix-speedtest-server)
file(REMOVE_RECURSE ${OUT_DIR} ${OUT_DIR}-again)
foreach(out ${OUT_DIR} ${OUT_DIR}-again)
  execute_process(COMMAND ${CPACK} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${out}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE err)
  foreach(package IN LISTS packages)
    if(NOT rc EQUAL 0 OR NOT EXISTS ${out}/${package}_${VERSION}_amd64.deb)
      message(FATAL_ERROR "cpack -G DEB gave no ${package} (${rc}):\n${log}\n${err}")
    endif()
  endforeach()
endforeach()
# Reproducible: the second run gives the same bytes.
foreach(package IN LISTS packages)
  set(deb ${package}_${VERSION}_amd64.deb)
  execute_process(COMMAND cmp ${OUT_DIR}/${deb} ${OUT_DIR}-again/${deb} RESULT_VARIABLE rc OUTPUT_VARIABLE diff)
  if(NOT rc EQUAL 0)
    fail("two cpack runs made different ${deb}: ${diff}")
  endif()
endforeach()
file(REMOVE_RECURSE ${OUT_DIR}-again)

# Per package: libraries its Depends must name (computed from what its
# programs link: the client never needs the service's metrics library),
# libraries it must not name, its other relations, and the files it holds,
# each owned by root.
set(client_package kestrix-speedtest)
set(client_depends libssl3 libc6 libstdc\\+\\+6 libgcc-s1)
set(client_never libprometheus)
set(client_relations "Recommends: ca-certificates" "Suggests: kestrix-speedtest-server")
set(client_files usr/bin/kestrix-speedtest usr/share/man/man1/kestrix-speedtest.1.gz
    usr/bin/kestrix-speedtest-collect usr/share/man/man1/kestrix-speedtest-collect.1.gz
    usr/lib/systemd/system/kestrix-speedtest-collect.service
    usr/lib/systemd/system/kestrix-speedtest-collect.timer
    usr/share/doc/kestrix-speedtest/copyright usr/share/doc/kestrix-speedtest/changelog.gz
    usr/share/doc/kestrix-speedtest/README.md
    usr/share/bash-completion/completions/kestrix-speedtest)
set(client_programs usr/bin/kestrix-speedtest usr/bin/kestrix-speedtest-collect)
set(server_package kestrix-speedtest-server)
set(server_depends libssl3 libprometheus-cpp-core1.0 libc6 libstdc\\+\\+6 libgcc-s1)
set(server_never procps)
set(server_relations "Suggests: ssl-cert")
set(server_files usr/bin/kestrix-speedtest-server usr/share/man/man8/kestrix-speedtest-server.8.gz
    usr/lib/systemd/system/kestrix-speedtest-server.service etc/default/kestrix-speedtest-server
    usr/share/doc/kestrix-speedtest-server/copyright usr/share/doc/kestrix-speedtest-server/changelog.gz)
set(server_programs usr/bin/kestrix-speedtest-server)

set(summary "")
foreach(which client server)
  set(deb ${OUT_DIR}/${${which}_package}_${VERSION}_amd64.deb)
  execute_process(COMMAND dpkg-deb --field ${deb} Package Version Depends Maintainer
                  OUTPUT_VARIABLE fields)
  if(NOT fields MATCHES "Package: ${${which}_package}\nVersion: ${VERSION}\n")
    fail("${deb}: fields\n${fields}")
  endif()
  if(NOT fields MATCHES "\nMaintainer: [^\n]+ <[^>]+>\n")
    fail("${deb}: no maintainer")
  endif()
  string(REGEX MATCH "Depends: [^\n]*" depends "${fields}")
  foreach(lib IN LISTS ${which}_depends)
    if(NOT depends MATCHES "(: |, )${lib}( |,|$)")
      fail("${deb}: Depends lacks ${lib}: ${depends}")
    endif()
  endforeach()
  foreach(never IN LISTS ${which}_never)
    if(depends MATCHES "${never}")
      fail("${deb}: Depends names ${never}: ${depends}")
    endif()
  endforeach()
  execute_process(COMMAND dpkg-deb --field ${deb} Recommends Suggests Description OUTPUT_VARIABLE more)
  foreach(relation IN LISTS ${which}_relations)
    string(FIND "${more}" "${relation}\n" at)
    if(at EQUAL -1)
      fail("${deb}: no \"${relation}\" in\n${more}")
    endif()
  endforeach()
  if(NOT more MATCHES "Description: [^\n]+\n .*\n \\.\n")
    fail("${deb}: a description without its long part:\n${more}")
  endif()

  execute_process(COMMAND dpkg-deb --contents ${deb} OUTPUT_VARIABLE listing)
  foreach(path IN LISTS ${which}_files)
    if(NOT listing MATCHES " root/root [^\n]* \\./${path}\n")
      fail("${deb}: ${path} is missing or not owned by root")
    endif()
  endforeach()
  if(listing MATCHES "\\./usr/include|\\.a\n|/gtest")
    fail("${deb} holds build or test files:\n${listing}")
  endif()
  string(APPEND summary "${deb}\n${depends}\n${listing}")

  # The programs as installed: no symbols, no .comment, and every hardening
  # feature: RELRO with immediate binding and a position-independent
  # executable. Control-flow protection shows as an endbr64 at each
  # function's entry (hundreds at least; a build without it has a handful from the
  # C start files). Debian 12's C start files carry no CET property, so the
  # linker cannot mark the programs as a whole: the instructions are checked.
  # Builds without the hardening (sanitizers) are only checked for sections.
  set(unpacked ${OUT_DIR}/unpacked-${which})
  file(REMOVE_RECURSE ${unpacked})
  execute_process(COMMAND dpkg-deb --extract ${deb} ${unpacked} COMMAND_ERROR_IS_FATAL ANY)
  foreach(program IN LISTS ${which}_programs)
    execute_process(COMMAND readelf --wide --file-header --sections --dynamic --program-headers
                            ${unpacked}/${program}
                    OUTPUT_VARIABLE elf COMMAND_ERROR_IS_FATAL ANY)
    set(patterns "GNU_RELRO" "FLAGS_1[^\n]*NOW" "Type: *DYN")
    set(features "a RELRO segment" "immediate binding" "position-independent code")
    foreach(pattern feature IN ZIP_LISTS patterns features)
      if(HARDENED AND NOT elf MATCHES "${pattern}")
        fail("${program} lacks ${feature} (${pattern})")
      endif()
    endforeach()
    execute_process(COMMAND sh -c "objdump -d \"$0\" | grep -c endbr64" ${unpacked}/${program}
                    OUTPUT_VARIABLE landing_pads OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(HARDENED AND NOT landing_pads GREATER 100)
      fail("${program} has ${landing_pads} endbr64: built without -fcf-protection")
    endif()
    if(elf MATCHES "\\] \\.(comment|symtab|debug_[a-z]+) ")
      fail("${program} keeps the section .${CMAKE_MATCH_1}")
    endif()
  endforeach()
  file(REMOVE_RECURSE ${unpacked})
endforeach()

# The service's package: its /etc file is a conffile, and the unit's
# bookkeeping scripts are executable and valid shell.
set(deb ${OUT_DIR}/kestrix-speedtest-server_${VERSION}_amd64.deb)
execute_process(COMMAND dpkg-deb --info ${deb} conffiles OUTPUT_VARIABLE conffiles)
if(NOT conffiles STREQUAL "/etc/default/kestrix-speedtest-server\n")
  fail("${deb}: conffiles is \"${conffiles}\"")
endif()
execute_process(COMMAND dpkg-deb --info ${deb} OUTPUT_VARIABLE info)
foreach(script postinst prerm postrm)
  if(NOT info MATCHES "\\* +${script} +#!/bin/sh\n")
    fail("${deb}: no executable ${script} script:\n${info}")
  endif()
  execute_process(COMMAND sh -c "dpkg-deb --info \"$0\" ${script} | sh -n" ${deb} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    fail("${deb}: ${script} is not valid shell")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "the Debian packages:\n${failures}")
endif()
message(STATUS "${summary}")
