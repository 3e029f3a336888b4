# The one version number, project(VERSION), as a header in the build tree:
# #include "romwrite/version.h" after linking romwrite_version. The newest
# entry of debian/changelog must carry the same version; its date is the
# release date (ROMWRITE_RELEASE_DATE, YYYY-MM-DD).
include(${CMAKE_CURRENT_LIST_DIR}/changelog.cmake)
romwrite_changelog(${CMAKE_SOURCE_DIR}/debian/changelog ${PROJECT_VERSION} ROMWRITE_RELEASE_DATE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/debian/changelog)

configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in
               ${CMAKE_BINARY_DIR}/generated/romwrite/version.h @ONLY)
add_library(romwrite_version INTERFACE)
target_include_directories(romwrite_version INTERFACE ${CMAKE_BINARY_DIR}/generated)
