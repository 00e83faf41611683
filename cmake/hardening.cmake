# Debian's hardening for everything compiled here, taken from dpkg-buildflags
# (package dpkg-dev) as a Debian package build would: fortified libc calls,
# a stack protector, RELRO with immediate binding, and source paths recorded
# relative to the source tree, so that where it was built leaves no trace in
# the programs. Their optimisation and debug flags are left to the build
# type. Sanitizer builds go without: they instrument the same places.
option(KST_HARDENING "Compile with Debian's hardening flags from dpkg-buildflags" ON)
# Whether this build is hardened, for the package tests.
set(KST_HARDENED OFF)
if(NOT KST_HARDENING OR KST_SANITIZE)
  return()
endif()
set(KST_HARDENED ON)
find_program(KST_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT KST_DPKG_BUILDFLAGS)
  message(FATAL_ERROR "dpkg-buildflags not found: run 'bash scripts/setup.sh' (package dpkg-dev), "
                      "or configure with -DKST_HARDENING=OFF for an unhardened build")
endif()

function(kst_buildflags kind out)
  # Run in the source tree: its -ffile-prefix-map names the current directory.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                          ${KST_DPKG_BUILDFLAGS} --get ${kind}
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-g$|^-O[0-9s]?$")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

kst_buildflags(CPPFLAGS cppflags)
kst_buildflags(CXXFLAGS cxxflags)
kst_buildflags(LDFLAGS ldflags)
# Fortification needs the optimiser; a Debug build would only warn about it.
list(TRANSFORM cppflags REPLACE "^(-D_FORTIFY_SOURCE=.*)$" "$<$<NOT:$<CONFIG:Debug>>:\\1>")
add_compile_options(${cppflags} ${cxxflags})
# The build directory, which the compiler records as its working directory,
# is named `build` wherever it is, so that builds in different directories
# give the same programs. Given after the source tree's map, it wins for
# paths under both.
add_compile_options(-ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
add_link_options(${ldflags})
# Control-flow protection (CET): Debian 12's dpkg-buildflags does not add it
# yet on amd64, later releases do. Its C start files are built without it,
# so the linker leaves the programs unmarked, but every function of ours
# gets its landing pad.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
  add_compile_options(-fcf-protection=full)
endif()
