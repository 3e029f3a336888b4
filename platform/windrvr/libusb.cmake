# The road to real USB devices through libusb: the only target that links it.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)

add_library(windrvr_libusb STATIC ${CMAKE_CURRENT_LIST_DIR}/bus_libusb.cpp)
target_include_directories(windrvr_libusb PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(windrvr_libusb PUBLIC windrvr PRIVATE PkgConfig::LIBUSB)

if(TARGET windrvr_system)
  target_link_libraries(windrvr_system PUBLIC windrvr_libusb)
endif()
