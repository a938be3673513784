boot_unit_test(console_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/console_test.cpp
    LIBS host_console)
boot_unit_test(format_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/format_test.cpp
    LIBS host_format host_console)
boot_unit_test(cpu_features_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/cpu_features_test.cpp
    LIBS host_cpu_features)
