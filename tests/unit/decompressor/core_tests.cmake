# The console comes last among the libraries: it calls back into the string
# routines and needs the fakes' port functions that follow it on the line.
boot_unit_test(string_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/string_test.cpp
    LIBS host_strings host_console)
boot_unit_test(cmdline_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/cmdline_test.cpp
    LIBS host_cmdline host_boot_info host_strings host_console)
