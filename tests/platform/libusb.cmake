# The libusb road on emulated usbfs devices: umockdev's preload library
# stands in for the kernel, so these tests run under umockdev-wrapper.
if(TARGET windrvr_libusb)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(UMOCKDEV REQUIRED IMPORTED_TARGET umockdev-1.0)
  find_program(UMOCKDEV_WRAPPER umockdev-wrapper REQUIRED)

  add_library(umockdev_scope STATIC ${CMAKE_CURRENT_LIST_DIR}/umockdev_scope.cpp)
  target_link_libraries(umockdev_scope PUBLIC windrvr_libusb scope_model PRIVATE PkgConfig::UMOCKDEV)

  # Listing the tests runs them too: both go through the wrapper.
  set(_umockdev_emulator sh ${CMAKE_CURRENT_LIST_DIR}/umockdev_wrapper.sh)

  add_executable(libusb_road_test ${CMAKE_CURRENT_LIST_DIR}/libusb_road_test.cpp
                                  ${CMAKE_CURRENT_LIST_DIR}/road_suite.cpp)
  target_link_libraries(libusb_road_test PRIVATE umockdev_scope windrvr GTest::gtest_main)

  add_executable(libusb_umockdev_test ${CMAKE_CURRENT_LIST_DIR}/libusb_umockdev_test.cpp)
  target_link_libraries(libusb_umockdev_test PRIVATE umockdev_scope romwrite_usb test_support
                        GTest::gtest_main)

  foreach(t libusb_road_test libusb_umockdev_test)
    set_target_properties(${t} PROPERTIES CROSSCOMPILING_EMULATOR "${_umockdev_emulator}")
    # Keeps the options a sanitizer run sets, adding the one the preload needs.
    gtest_discover_tests(${t} NO_PRETTY_VALUES PROPERTIES ENVIRONMENT_MODIFICATION
                         "ASAN_OPTIONS=string_append::verify_asan_link_order=0")
  endforeach()
endif()
