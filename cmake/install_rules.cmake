# Where everything goes under the install prefix (/usr in the Debian
# packages), in two components, one per package: `client` is the program
# alone (kestrix-speedtest), `server` the service with its unit and options
# (kestrix-speedtest-server). Every install() names its component.

# The Debian change log and copyright notice, in each package's own
# documentation directory; the change log of a native package is
# changelog.gz, compressed like the pages.
set(KST_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${KST_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND sh -c "\"$0\" -9nc \"$1\" >\"$2\"" ${KST_GZIP} ${PROJECT_SOURCE_DIR}/packaging/changelog
          ${KST_CHANGELOG_GZ}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(kst_changelog ALL DEPENDS ${KST_CHANGELOG_GZ})

# A program of a package. Stripped installs (CPACK_STRIP_FILES, `cmake
# --install --strip`) also drop the compiler's .comment and .note sections,
# as Debian's own packaging does: nothing reads them at run time.
function(kst_install_program target component)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
  set(file "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${target}>")
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                              \"${file}\" COMMAND_ERROR_IS_FATAL ANY)
    endif()" COMPONENT ${component})
endfunction()
function(kst_install_package_notes component package)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${KST_CHANGELOG_GZ}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endfunction()

# The client package: the program, its manual page, completion, the result
# record's description and the embedding examples.
set(KST_CLIENT_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/kestrix-speedtest)
kst_install_program(kestrix-speedtest client)
install(FILES ${KST_MAN_DIR}/kestrix-speedtest.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT client)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/kestrix-speedtest.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kestrix-speedtest
        COMPONENT client)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/result-record.md
        DESTINATION ${KST_CLIENT_DOCDIR} COMPONENT client)
install(FILES ${PROJECT_SOURCE_DIR}/examples/embed.py ${PROJECT_SOURCE_DIR}/examples/embed.c
        DESTINATION ${KST_CLIENT_DOCDIR}/examples COMPONENT client)
kst_install_package_notes(client kestrix-speedtest)

# The collector, which runs the program as its parent for monitoring: its
# unit and timer are not enabled on installation (they need the service URL
# first).
kst_install_program(kestrix-speedtest-collect client)
install(FILES ${KST_MAN_DIR}/kestrix-speedtest-collect.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT client)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/kestrix-speedtest-collect.env
        DESTINATION ${KST_CLIENT_DOCDIR}/examples COMPONENT client)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/kestrix-speedtest-collect.service
              ${PROJECT_SOURCE_DIR}/packaging/kestrix-speedtest-collect.timer
        DESTINATION lib/systemd/system COMPONENT client)

# The server package: the service, its manual page, the systemd unit and its
# options file.
if(TARGET kestrix-speedtest-server)
  kst_install_program(kestrix-speedtest-server server)
  install(FILES ${KST_MAN_DIR}/kestrix-speedtest-server.8.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT server)
  # Relative to the prefix on purpose: with /usr it is /usr/lib/systemd/system,
  # where Debian's systemd looks for packaged units.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/kestrix-speedtest-server.service
          DESTINATION lib/systemd/system COMPONENT server)
  # The unit reads its options from /etc/default whatever the prefix: the
  # package marks the file a conffile (kept on upgrade when edited, removed
  # on purge). Install trees other than the package's use DESTDIR.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/kestrix-speedtest-server.default
          DESTINATION /etc/default RENAME kestrix-speedtest-server COMPONENT server)
  kst_install_package_notes(server kestrix-speedtest-server)
endif()

