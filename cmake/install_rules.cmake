# Where everything goes under the install prefix (/usr in the Debian package).
set(KST_DOC_FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/result-record.md)

install(TARGETS kestrix-speedtest RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET kestrix-speedtest-server)
  install(TARGETS kestrix-speedtest-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

foreach(page IN LISTS KST_MAN_PAGES)
  if(KST_MAN_OUTPUTS)
    string(REGEX MATCH "[0-9]$" section ${page})
    install(FILES ${KST_MAN_DIR}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endif()
endforeach()

# The Debian change log and copyright notice belong beside the README; the
# change log of a native package is changelog.gz, compressed like the pages.
set(KST_PACKAGE_MAINTAINER "kestrix-speedtest developers <dev@kestrix.example>"
    CACHE STRING "Maintainer named in the Debian package and its change log")
# string(TIMESTAMP) gives the time of SOURCE_DATE_EPOCH when that is set.
set(saved "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${KST_RELEASE_EPOCH})
string(TIMESTAMP KST_RELEASE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${saved}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
set(KST_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${KST_CHANGELOG_GZ}
  COMMAND ${KST_GZIP} -9nkf ${CMAKE_BINARY_DIR}/packaging/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(kst_changelog ALL DEPENDS ${KST_CHANGELOG_GZ})

install(FILES ${KST_DOC_FILES} ${PROJECT_SOURCE_DIR}/packaging/copyright ${KST_CHANGELOG_GZ}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/examples/embed.py ${PROJECT_SOURCE_DIR}/examples/embed.c
              ${PROJECT_SOURCE_DIR}/packaging/kestrix-speedtest-server.env
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/kestrix-speedtest.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kestrix-speedtest)
if(TARGET kestrix-speedtest-server)
  # Relative to the prefix on purpose: with /usr it is /usr/lib/systemd/system,
  # where Debian's systemd looks for packaged units.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/kestrix-speedtest-server.service
          DESTINATION lib/systemd/system)
endif()
