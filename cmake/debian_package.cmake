# The Debian packages: `cpack -G DEB` in the build directory makes one per
# install component. Their run-time dependencies are computed by
# dpkg-shlibdeps (package dpkg-dev) from each package's linked libraries, so
# the client never depends on the service's metrics library.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrix-speedtest)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "kestrix-speedtest developers")
set(CPACK_PACKAGE_CONTACT ${KST_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# cpack runs this file too: the archives' time stamps are the release's.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/packaging/cpack_release.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE} "set(ENV{SOURCE_DATE_EPOCH} ${KST_RELEASE_EPOCH})\n")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client)
if(TARGET kestrix-speedtest-server)
  list(APPEND CPACK_COMPONENTS_ALL server)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KST_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The client. CPack puts each summary above its description as the first line.
set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME kestrix-speedtest)
set(CPACK_COMPONENT_CLIENT_DESCRIPTION "HTTP/HTTPS throughput test for embedding in other programs
kestrix-speedtest measures the download or upload throughput of the network
path to an HTTP or HTTPS speed-test service over up to 16 parallel HTTP/1.1
connections. It is made to be started by another program (a desktop
application, a router's web interface, a monitoring agent), prints live
readings and the result in megabits per second or as one JSON record, and
never outlives the program that started it.
.
The speed-test service to host one's own endpoint is in the package
kestrix-speedtest-server.")
# https test services are verified against the system's trusted roots.
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SUGGESTS kestrix-speedtest-server)

# The service.
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME kestrix-speedtest-server)
set(CPACK_COMPONENT_SERVER_DESCRIPTION "speed-test service for kestrix-speedtest
kestrix-speedtest-server answers the exchanges of kestrix-speedtest (latency,
download, upload) over HTTP or HTTPS, to host one's own test endpoint. It
limits sizes, time and connections per client, logs and counts what it
serves (Prometheus metrics) and renews its certificate without dropping
tests. A hardened systemd unit comes with it, not enabled on installation.
.
The recipe in kestrix-speedtest-server(8) that lets the service read
certificates kept for the group ssl-cert needs the package ssl-cert.")
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS ssl-cert)
# Maintainer scripts: what debhelper's systemd addon does for a unit that is
# not enabled on installation (stop on removal, restart on upgrade); the
# options file in /etc is a conffile.
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/prerm ${PROJECT_SOURCE_DIR}/packaging/postrm
    ${PROJECT_SOURCE_DIR}/packaging/conffiles)

include(CPack)
