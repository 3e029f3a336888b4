# The one version number, project(VERSION), as a header in the build tree:
# #include "romwrite/version.h" after linking romwrite_version.
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in
               ${CMAKE_BINARY_DIR}/generated/romwrite/version.h @ONLY)
add_library(romwrite_version INTERFACE)
target_include_directories(romwrite_version INTERFACE ${CMAKE_BINARY_DIR}/generated)
