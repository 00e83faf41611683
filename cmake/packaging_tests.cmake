# Tests of what an installation lays out and of the Debian package.
add_test(NAME install_tree
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DTEST_DIR=${CMAKE_BINARY_DIR}/install-tree-test
          -DVERSION=${PROJECT_VERSION} -P ${CMAKE_CURRENT_LIST_DIR}/check_install_tree.cmake)

find_program(KST_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(KST_LINTIAN lintian)
if(KST_DPKG_SHLIBDEPS)
  add_test(NAME debian_package
    COMMAND ${CMAKE_COMMAND} -DCPACK=${CMAKE_CPACK_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
            -DOUT_DIR=${CMAKE_BINARY_DIR}/package-test -DHARDENED=${KST_HARDENED}
            -DVERSION=${PROJECT_VERSION} -P ${CMAKE_CURRENT_LIST_DIR}/check_debian_package.cmake)
  set_tests_properties(debian_package PROPERTIES FIXTURES_SETUP kst_deb)
  # lintian comes with the test set-up (scripts/setup.sh); on a machine
  # without it this test reports itself skipped.
  add_test(NAME debian_package_lintian
    COMMAND ${CMAKE_COMMAND} -DLINTIAN=${KST_LINTIAN} -DOUT_DIR=${CMAKE_BINARY_DIR}/package-test
            -DHARDENED=${KST_HARDENED} -DVERSION=${PROJECT_VERSION} -P ${CMAKE_CURRENT_LIST_DIR}/check_lintian.cmake)
  set_tests_properties(debian_package_lintian PROPERTIES
    FIXTURES_REQUIRED kst_deb SKIP_REGULAR_EXPRESSION "lintian is not installed")
else()
  message(WARNING "dpkg-shlibdeps not found: no Debian package test (bash scripts/setup.sh installs dpkg-dev)")
endif()
