# The USB/IP wire format, the USB/IP road against scripted servers, and the
# road suite over the in-process virtual-scope server.
add_executable(usbip_protocol_test ${CMAKE_CURRENT_LIST_DIR}/usbip_protocol_test.cpp)
target_link_libraries(usbip_protocol_test PRIVATE usbip_protocol test_support GTest::gtest_main)
gtest_discover_tests(usbip_protocol_test NO_PRETTY_VALUES)

if(TARGET windrvr_usbip AND TARGET virtual_scope_server)
  add_executable(usbip_bus_test ${CMAKE_CURRENT_LIST_DIR}/usbip_bus_test.cpp)
  target_link_libraries(usbip_bus_test PRIVATE windrvr_usbip test_support GTest::gtest_main Threads::Threads)
  gtest_discover_tests(usbip_bus_test NO_PRETTY_VALUES)

  add_executable(usbip_road_test ${CMAKE_CURRENT_LIST_DIR}/usbip_road_test.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/road_suite.cpp)
  target_link_libraries(usbip_road_test PRIVATE windrvr_usbip windrvr virtual_scope_server
                        GTest::gtest_main)
  gtest_discover_tests(usbip_road_test NO_PRETTY_VALUES)
endif()
