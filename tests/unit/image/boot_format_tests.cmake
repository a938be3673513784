boot_unit_test(boot_format_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/boot_format_test.cpp
    LIBS host_boot_info host_strings host_console)
