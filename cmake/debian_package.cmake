# The Debian package: `cpack -G DEB` in the build directory. Its run-time
# dependencies are computed by dpkg-shlibdeps (package dpkg-dev) from the
# programs' linked libraries, not written down here. No maintainer script is
# needed beyond the unit's bookkeeping below.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrix-speedtest)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "kestrix-speedtest developers")
set(CPACK_PACKAGE_CONTACT ${KST_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KST_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# https test services are verified against the system's trusted roots.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP/HTTPS throughput test for embedding in other programs")
# CPack puts the summary above this as the description's first line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "kestrix-speedtest measures the download or upload throughput of the network
path to an HTTP or HTTPS speed-test service over up to 16 parallel HTTP/1.1
connections. It is made to be started by another program (a desktop
application, a router's web interface, a monitoring agent), prints live
readings and the result in megabits per second or as one JSON record, and
never outlives the program that started it.
.
The package also holds kestrix-speedtest-server, a small speed-test service
to host one's own test endpoint, with a hardened systemd unit.")

# Maintainer scripts: what debhelper's systemd addon does for a unit that is
# not enabled on installation (stop on removal, restart on upgrade).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/prerm ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
