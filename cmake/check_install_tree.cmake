# Installs each component of the build (one per Debian package) into a fresh
# tree, as the package would under /usr, and checks what it lays out: exactly
# the expected files, programs that run, manual pages that man reads without
# a warning, a completion that completes, and a unit that systemd accepts and
# whose reload works with what every Debian system has.
# Run by CTest: cmake -DBUILD_DIR=... -DTEST_DIR=... -DVERSION=... -P this file
cmake_minimum_required(VERSION 3.25)
set(expected_client
  usr/bin/kestrix-speedtest
  usr/bin/kestrix-speedtest-collect
  usr/lib/systemd/system/kestrix-speedtest-collect.service
  usr/lib/systemd/system/kestrix-speedtest-collect.timer
  usr/share/bash-completion/completions/kestrix-speedtest
  usr/share/doc/kestrix-speedtest/README.md
  usr/share/doc/kestrix-speedtest/changelog.gz
  usr/share/doc/kestrix-speedtest/copyright
  usr/share/doc/kestrix-speedtest/examples/embed.c
  usr/share/doc/kestrix-speedtest/examples/embed.py
  usr/share/doc/kestrix-speedtest/examples/kestrix-speedtest-collect.env
  usr/share/doc/kestrix-speedtest/result-record.md
  usr/share/man/man1/kestrix-speedtest-collect.1.gz
  usr/share/man/man1/kestrix-speedtest.1.gz)
set(expected_server
  etc/default/kestrix-speedtest-server
  usr/bin/kestrix-speedtest-server
  usr/lib/systemd/system/kestrix-speedtest-server.service
  usr/share/doc/kestrix-speedtest-server/changelog.gz
  usr/share/doc/kestrix-speedtest-server/copyright
  usr/share/man/man8/kestrix-speedtest-server.8.gz)

set(failures "")
macro(fail what)
  string(APPEND failures "  ${what}\n")
endmacro()

# Each component alone into its own tree, then both into the tree the rest
# of the checks read. DESTDIR keeps /etc inside the tree.
set(test_dir ${TEST_DIR})
file(REMOVE_RECURSE ${test_dir})
foreach(component client server "")
  set(tree ${test_dir}/${component})
  if(component STREQUAL "")
    set(tree ${test_dir}/all)
    set(only "")
  else()
    set(only --component ${component})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${tree}
                          ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr ${only}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install ${only} failed (${rc}):\n${err}")
  endif()
  if(component STREQUAL "")
    continue()
  endif()
  file(GLOB_RECURSE found RELATIVE ${tree} ${tree}/*)
  foreach(f IN LISTS expected_${component})
    if(NOT f IN_LIST found)
      fail("${component} lacks ${f}")
    endif()
  endforeach()
  foreach(f IN LISTS found)
    if(NOT f IN_LIST expected_${component})
      fail("${component} holds ${f}, not expected")
    endif()
  endforeach()
endforeach()
# The rest reads the whole installation's /usr.
set(PREFIX ${test_dir}/all/usr)

# The installed programs run from their new place.
execute_process(COMMAND ${PREFIX}/bin/kestrix-speedtest --version
                RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "kestrix-speedtest ${VERSION}\n")
  fail("kestrix-speedtest --version gave status ${rc} and \"${out}\"")
endif()
execute_process(COMMAND ${PREFIX}/bin/kestrix-speedtest-server --help
                RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "--max-connections")
  fail("kestrix-speedtest-server --help gave status ${rc}")
endif()

# Manual pages: valid gzip holding roff that man formats without a warning,
# with the sections a reader looks for.
find_program(MAN man)
set(sections "kestrix-speedtest.1.gz\;man1\;ENVIRONMENT\;EXIT STATUS\;EMBEDDING"
             "kestrix-speedtest-server.8.gz\;man8\;OPTIONS\;EXCHANGES\;SIGNALS\;LIMITS")
foreach(entry IN LISTS sections)
  list(POP_FRONT entry page dir)
  set(path ${PREFIX}/share/man/${dir}/${page})
  if(NOT EXISTS ${path})
    continue()
  endif()
  execute_process(COMMAND gzip -dc ${path} RESULT_VARIABLE rc OUTPUT_VARIABLE roff)
  if(NOT rc EQUAL 0 OR NOT roff MATCHES "\n\\.TH ")
    fail("${page} is not gzip-compressed roff")
  endif()
  foreach(heading IN LISTS entry)
    if(NOT roff MATCHES "\\.SH \"?${heading}")
      fail("${page} has no section ${heading}")
    endif()
  endforeach()
  if(MAN)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env MANWIDTH=80 LC_ALL=C.UTF-8
                            ${MAN} --warnings -E UTF-8 -l ${path}
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE warnings)
    if(NOT rc EQUAL 0 OR NOT warnings STREQUAL "")
      fail("man -l ${page} (status ${rc}):\n${warnings}")
    endif()
  endif()
endforeach()

# The completion offers the fixed words, and --json only after a test word.
set(completion ${PREFIX}/share/bash-completion/completions/kestrix-speedtest)
foreach(case "d\;1\;down" "-\;1\;--version" "up --\;2\;--json" "--version -\;2\;" "down --json \;3\;")
  list(POP_FRONT case words cword want)
  execute_process(
    COMMAND bash -c "source \"$0\"; COMP_WORDS=(kestrix-speedtest $1); COMP_CWORD=$2
                     [[ $1 == *' ' ]] && COMP_WORDS+=('')
                     _kestrix_speedtest; echo -n \"\${COMPREPLY[*]}\""
            ${completion} "${words}" ${cword}
    RESULT_VARIABLE rc OUTPUT_VARIABLE got)
  if(NOT rc EQUAL 0 OR NOT got STREQUAL "${want}")
    fail("completing \"kestrix-speedtest ${words}\" gave \"${got}\", not \"${want}\"")
  endif()
endforeach()

# The unit runs the installed service under the usual hardening.
file(READ ${PREFIX}/lib/systemd/system/kestrix-speedtest-server.service unit)
foreach(line "ExecStart=/usr/bin/kestrix-speedtest-server " "Type=exec" "DynamicUser=yes"
             "NoNewPrivileges=yes" "ProtectSystem=strict" "PrivateTmp=yes" "CapabilityBoundingSet=\n"
             "RestrictAddressFamilies=AF_INET AF_INET6")
  string(FIND "${unit}" "\n${line}" at)
  if(at EQUAL -1)
    fail("the service unit lacks ${line}")
  endif()
endforeach()

# systemd's own check, with the unit pointed at the installed program (the
# unit names /usr/bin) and its manual page found in the tree.
find_program(SYSTEMD_ANALYZE systemd-analyze)
if(SYSTEMD_ANALYZE)
  set(check_dir ${PREFIX}/unit-check)
  string(REPLACE "/usr/bin/" "${PREFIX}/bin/" unit_here "${unit}")
  file(WRITE ${check_dir}/kestrix-speedtest-server.service "${unit_here}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env MANPATH=${PREFIX}/share/man
                          ${SYSTEMD_ANALYZE} verify ${check_dir}/kestrix-speedtest-server.service
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    fail("systemd-analyze verify (status ${rc}):\n${out}")
  endif()
endif()

# Reload (SIGHUP) with what the unit runs for it.
execute_process(COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/check_unit_reload.sh
                        ${PREFIX}/lib/systemd/system/kestrix-speedtest-server.service
                        ${PREFIX}/bin/kestrix-speedtest-server
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  fail("the unit's reload: ${err}")
endif()

if(failures)
  message(FATAL_ERROR "install trees under ${test_dir}:\n${failures}")
endif()
file(REMOVE_RECURSE ${test_dir})
