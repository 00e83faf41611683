# How the programs are installed and packaged: manual pages built from their
# scdoc sources, the install tree, the two Debian packages, and the embedding
# examples with the tests that run them against the local service.
include(GNUInstallDirs)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)
include(${CMAKE_CURRENT_LIST_DIR}/release.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/manual_pages.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/install_rules.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/debian_package.cmake)
if(KST_TESTS)
  include(${CMAKE_CURRENT_LIST_DIR}/packaging_tests.cmake)
  add_subdirectory(examples)
endif()
