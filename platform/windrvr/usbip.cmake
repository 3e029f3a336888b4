# The USB/IP road, linked into the driver as the programs install it.
if(NOT TARGET usbip_protocol)
  add_subdirectory(${CMAKE_SOURCE_DIR}/platform/usbip ${CMAKE_BINARY_DIR}/platform/usbip)
endif()

add_library(windrvr_usbip STATIC ${CMAKE_CURRENT_LIST_DIR}/bus_usbip.cpp)
target_include_directories(windrvr_usbip PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(windrvr_usbip PUBLIC usbip_protocol)

if(TARGET windrvr_system)
  target_link_libraries(windrvr_system PUBLIC windrvr_usbip)
endif()
