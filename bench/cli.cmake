# Re-running an update with --only-changed against a full update.
add_executable(bench_cli ${CMAKE_CURRENT_SOURCE_DIR}/cli.cpp)
target_link_libraries(bench_cli PRIVATE romwrite_cli_core windrvr_system test_support benchmark::benchmark)
