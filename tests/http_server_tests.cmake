# Tests of the embedded HTTP server (pm_http) and the statistics file (pm_stats).
nemra_add_gtest(test_http_con SOURCES test_http_con.cpp LIBS pm_http LABELS tsan)
nemra_add_gtest(test_http_svc SOURCES test_http_svc.cpp LIBS pm_http LABELS tsan)
# The per-thread CPU-time helper is internal to the library.
target_include_directories(test_http_svc PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../http_server)
nemra_add_gtest(test_http_url SOURCES test_http_url.cpp LIBS pm_http)
nemra_add_gtest(test_pm_alloc SOURCES test_pm_alloc.cpp LIBS pm_stats ${CMAKE_DL_LIBS} LABELS tsan)
# The statistics file in a module of its own, loaded and unloaded by a test.
add_library(nemra_stats_probe MODULE ${CMAKE_CURRENT_LIST_DIR}/probe/stats_probe.cpp)
target_link_libraries(nemra_stats_probe PRIVATE pm_stats)
target_compile_options(nemra_stats_probe PRIVATE -fvisibility=hidden -fno-gnu-unique)
target_compile_definitions(test_pm_alloc PRIVATE NEMRA_STATS_PROBE="$<TARGET_FILE:nemra_stats_probe>")
add_dependencies(test_pm_alloc nemra_stats_probe)
