# Installation and the Debian package: `cmake --install build` and
# `cpack -G DEB` in the build directory.
include(GNUInstallDirs)

install(TARGETS melzo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES docs/melzo.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The systemd unit and its environment file depend on the prefix, which is
# known only when installing (cpack installs under /usr, a plain install
# defaults to /usr/local), so a script places them then.
install(CODE "
  set(MELZO_SOURCE_DIR \"${CMAKE_CURRENT_SOURCE_DIR}\")
  set(MELZO_BINARY_DIR \"${CMAKE_CURRENT_BINARY_DIR}\")
  set(MELZO_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
")
install(SCRIPT cmake/install_service.cmake)

set(CPACK_PACKAGE_NAME melzo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Melzo maintainers <maintainers@melzo.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TCP load balancer with least-connections choice and an admin API")
set(CPACK_PACKAGE_DESCRIPTION [[
Melzo relays every TCP client connection to the online backend with the
fewest relayed connections, fails over to the next backend when a connect
fails, brings failed backends back when they accept connections again, and
lets an operator list, add and delete backends over a token-guarded HTTP API.]])
# Staged with DESTDIR under the real prefix, so that the install script
# writes /usr/bin/melzo into the unit.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/packaging/conffiles
                                      ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postinst)
set(CPACK_STRIP_FILES ON)
include(CPack)
