# The window's benchmark: a whole update through the window against the same
# writes without it, and the cost of one Refresh. Included from
# bench/CMakeLists.txt.
find_package(benchmark REQUIRED)
find_package(GTest REQUIRED)
find_package(Qt6 REQUIRED COMPONENTS Widgets)
add_executable(bench_window ${CMAKE_CURRENT_LIST_DIR}/window.cpp
               ${CMAKE_SOURCE_DIR}/tests/tools/romwrite/device_rig.cpp)
target_link_libraries(bench_window PRIVATE romwrite_app test_support benchmark::benchmark)
target_compile_features(bench_window PRIVATE cxx_std_20)
