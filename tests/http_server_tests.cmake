# Tests of the embedded HTTP server (pm_http) and the statistics file (pm_stats).
nemra_add_gtest(test_http_con SOURCES test_http_con.cpp LIBS pm_http)
