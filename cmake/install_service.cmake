# Runs at install time: writes the systemd unit for the prefix being
# installed to and places it with the environment file it names. Under the
# prefix /usr (the Debian package) the environment file goes to /etc.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(MELZO_SYSCONFDIR /etc)
else()
  set(MELZO_SYSCONFDIR "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(MELZO_BINDIR "${CMAKE_INSTALL_PREFIX}/${MELZO_INSTALL_BINDIR}")

configure_file("${MELZO_SOURCE_DIR}/packaging/melzo.service.in" "${MELZO_BINARY_DIR}/melzo.service" @ONLY)
file(INSTALL "${MELZO_BINARY_DIR}/melzo.service" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")

# It holds the admin token: readable by root only. systemd reads it before
# the service starts under its dynamic user. An operator's own file, token
# and options, is never overwritten.
if(NOT EXISTS "$ENV{DESTDIR}${MELZO_SYSCONFDIR}/melzo/melzo.env")
  file(INSTALL "${MELZO_SOURCE_DIR}/packaging/melzo.env" DESTINATION "${MELZO_SYSCONFDIR}/melzo"
       PERMISSIONS OWNER_READ OWNER_WRITE)
endif()
