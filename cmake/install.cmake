# What `cmake --install` puts on a user's machine: the programs, the udev
# rule that lets the logged-in user open the oscilloscope, and the window
# program's desktop entry and icon.
include(GNUInstallDirs)

# virtual-scope installs itself (tools/virtual-scope).
install(TARGETS romwrite romwrite-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# udev reads /usr/lib/udev/rules.d and /etc/udev/rules.d, not a prefix of
# ours: with a prefix other than /usr, point this at one of them.
set(ROMWRITE_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rule goes (relative to the install prefix, or absolute)")
install(FILES ${CMAKE_SOURCE_DIR}/udev/60-romwrite.rules DESTINATION ${ROMWRITE_UDEV_RULES_DIR})

install(FILES ${CMAKE_SOURCE_DIR}/data/romwrite.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/data/romwrite.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
