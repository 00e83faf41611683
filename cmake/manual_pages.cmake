# The manual pages are written in scdoc and turned into roff here, compressed
# the way Debian ships them (gzip -9n: no name or time stamp, so the same
# source gives the same bytes), dated by the release, not by the build.
find_program(KST_SCDOC scdoc)
find_program(KST_GZIP gzip)

set(KST_MAN_DIR ${CMAKE_BINARY_DIR}/man)
set(KST_MAN_PAGES kestrix-speedtest.1 kestrix-speedtest-collect.1 kestrix-speedtest-server.8)
set(KST_MAN_OUTPUTS)
if(NOT KST_SCDOC OR NOT KST_GZIP)
  # A package without its manual pages is not one to ship: no quiet fallback.
  message(FATAL_ERROR "scdoc or gzip not found: the manual pages cannot be built. "
                      "Run 'bash scripts/setup.sh' (or apt-get install scdoc gzip) and configure again.")
endif()
foreach(page IN LISTS KST_MAN_PAGES)
  set(source ${PROJECT_SOURCE_DIR}/man/${page}.scd)
  set(output ${KST_MAN_DIR}/${page}.gz)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KST_MAN_DIR}
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${KST_RELEASE_EPOCH}
            sh -c "\"$0\" <\"$1\" >\"$3\" && \"$2\" -9nf \"$3\"" ${KST_SCDOC} ${source} ${KST_GZIP}
            ${KST_MAN_DIR}/${page}
    DEPENDS ${source}
    COMMENT "Manual page ${page}"
    VERBATIM)
  list(APPEND KST_MAN_OUTPUTS ${output})
endforeach()
add_custom_target(kst_manual_pages ALL DEPENDS ${KST_MAN_OUTPUTS})
