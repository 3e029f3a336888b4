# The update through the USB/IP road against the simulated road, and the
# round trip of one transfer. Included from bench/CMakeLists.txt.
find_package(benchmark REQUIRED)
if(TARGET windrvr_usbip AND TARGET virtual_scope_server)
  add_executable(bench_usbip ${CMAKE_CURRENT_LIST_DIR}/usbip.cpp)
  target_link_libraries(bench_usbip PRIVATE romwrite_usb windrvr windrvr_usbip virtual_scope_server
                        benchmark::benchmark)
endif()
