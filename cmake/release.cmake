# The release this tree builds, as the top entry of packaging/changelog
# states it: its version must be the project's, its date is the date of
# every file made for it (SOURCE_DATE_EPOCH: manual pages, packages) and its
# signer the packages' maintainer. Rebuilding a release gives the same bytes.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog kst_changelog_lines)
list(GET kst_changelog_lines 0 kst_top)
if(NOT kst_top MATCHES "^kestrix-speedtest \\(([^)]+)\\) ")
  message(FATAL_ERROR "packaging/changelog: the first line is not \"kestrix-speedtest (VERSION) ...\"")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/changelog's top entry is release ${CMAKE_MATCH_1}, the project is "
                      "${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION} at the top")
endif()
list(FILTER kst_changelog_lines INCLUDE REGEX "^ -- ")
list(GET kst_changelog_lines 0 kst_signature)
if(NOT kst_signature MATCHES "^ -- (.+ <[^>]+>)  (.+)$")
  message(FATAL_ERROR "packaging/changelog: no \" -- NAME <MAIL>  DATE\" line ends the top entry")
endif()
set(KST_PACKAGE_MAINTAINER "${CMAKE_MATCH_1}")
set(KST_RELEASE_DATE "${CMAKE_MATCH_2}")
execute_process(COMMAND date -u -d "${KST_RELEASE_DATE}" +%s
                OUTPUT_VARIABLE KST_RELEASE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR NOT KST_RELEASE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "packaging/changelog: \"${KST_RELEASE_DATE}\" is not a date")
endif()
