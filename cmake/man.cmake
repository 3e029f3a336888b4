# Manual pages: hand-written roff in docs/man/, the version filled in from
# project(VERSION), compressed as Debian ships them (gzip -9n: no name or
# time stamp inside, so the same source gives the same file).
include(GNUInstallDirs)
set(ROMWRITE_MAN_PAGES romwrite-cli.1 virtual-scope.1 scope-gadget.1 make-sample-image.1)
if(ROMWRITE_WINDOW)
  list(PREPEND ROMWRITE_MAN_PAGES romwrite.1)
endif()
set(ROMWRITE_MAN_DIR ${CMAKE_BINARY_DIR}/man)

set(compressed)
foreach(page ${ROMWRITE_MAN_PAGES})
  configure_file(${CMAKE_SOURCE_DIR}/docs/man/${page}.in ${ROMWRITE_MAN_DIR}/${page} @ONLY)
  add_custom_command(OUTPUT ${ROMWRITE_MAN_DIR}/${page}.gz
    COMMAND gzip -9n -f -k ${page}
    DEPENDS ${ROMWRITE_MAN_DIR}/${page}
    WORKING_DIRECTORY ${ROMWRITE_MAN_DIR}
    COMMENT "Compressing the manual page ${page}")
  list(APPEND compressed ${ROMWRITE_MAN_DIR}/${page}.gz)
endforeach()
add_custom_target(man ALL DEPENDS ${compressed})
install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
