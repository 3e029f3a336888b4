# What `cmake --install` puts on a user's machine: the programs, the udev
# rule that lets the logged-in user open the oscilloscope, the window
# program's desktop entry and icon, and the AppStream metainfo of both
# updaters. The manual pages are installed with their rules (man.cmake).
# debian/*.install shares these files out among the packages.
include(GNUInstallDirs)

install(TARGETS romwrite-cli virtual-scope scope-gadget make-sample-image
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# udev reads /usr/lib/udev/rules.d and /etc/udev/rules.d, not a prefix of
# ours: with a prefix other than /usr, point this at one of them.
set(ROMWRITE_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rule goes (relative to the install prefix, or absolute)")
install(FILES ${CMAKE_SOURCE_DIR}/udev/60-romwrite.rules DESTINATION ${ROMWRITE_UDEV_RULES_DIR})

if(ROMWRITE_WINDOW)
  install(TARGETS romwrite RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/data/romwrite.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${CMAKE_SOURCE_DIR}/data/romwrite.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()

# The release (version and date) comes from project(VERSION) and
# debian/changelog (version.cmake).
set(ROMWRITE_METAINFO org.example.romwrite.cli.metainfo.xml)
if(ROMWRITE_WINDOW)
  list(PREPEND ROMWRITE_METAINFO org.example.romwrite.metainfo.xml)
endif()
foreach(file ${ROMWRITE_METAINFO})
  configure_file(${CMAKE_SOURCE_DIR}/data/${file}.in ${CMAKE_BINARY_DIR}/data/${file} @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/data/${file} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
endforeach()
