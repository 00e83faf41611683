# How the programs are installed and packaged: manual pages built from their
# scdoc sources, the install tree, the Debian package, and the embedding
# examples with the tests that run them against the local service.
include(GNUInstallDirs)
# The date of this release (2026-12-17 12:00 UTC), for the manual pages and
# the package's change log: rebuilding the same release gives the same files.
set(KST_RELEASE_EPOCH 1797508800)
include(${CMAKE_CURRENT_LIST_DIR}/manual_pages.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/install_rules.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/debian_package.cmake)
if(KST_TESTS)
  include(${CMAKE_CURRENT_LIST_DIR}/packaging_tests.cmake)
  add_subdirectory(examples)
endif()
