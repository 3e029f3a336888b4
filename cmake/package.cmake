# The Debian package: one package "romwrite" holding what cmake --install
# puts under /usr (programs, udev rule, menu entry and icon, manual pages,
# documentation). scripts/package.sh runs it: cpack -G DEB.
include(GNUInstallDirs)

set(ROMWRITE_MAINTAINER "romwrite developers <romwrite@example.org>")

# /usr/share/doc/romwrite: the README, the copyright and the changelog a
# Debian package carries (gzip -9n, as the manual pages).
string(TIMESTAMP ROMWRITE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in
               ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND gzip -9n -f -k changelog
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
add_custom_target(changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/copyright
              ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME romwrite)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ROMWRITE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for a USB PC oscilloscope's EEPROM")
set(CPACK_PACKAGE_DESCRIPTION
  "romwrite writes a firmware boot image (an .iic file) into the configuration\n"
  "EEPROM of a USB PC oscilloscope (USB vendor 0x0DA8), one byte per USB vendor\n"
  "request. The package holds the window program romwrite, the command-line\n"
  "updater romwrite-cli (verify, backup, device list) and virtual-scope, a\n"
  "USB/IP server of simulated oscilloscopes to try them without the hardware.\n"
  "A udev rule gives the user at the machine's seat access to the device.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # romwrite_VERSION_amd64.deb
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs link, from dpkg-shlibdeps. Qt's platform
# plugins, which the window loads at run time, need nothing more: on Debian 12
# the xcb and offscreen ones are in libqt6gui6, which that list holds
# (qt6-qpa-plugins has only vnc and a touch plugin).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
