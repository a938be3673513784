# The console comes last among the libraries: it calls back into the string
# routines and needs the fakes' port functions that follow it on the line.
boot_unit_test(string_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/string_test.cpp
    LIBS host_strings host_console)
boot_unit_test(cmdline_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/cmdline_test.cpp
    LIBS host_cmdline host_boot_info host_strings host_console)

# The object check itself: throwaway objects with an SSE instruction, stray
# undefined symbols and absolute relocations must each be refused.
string(JOIN "," boot_selftest_flags ${BOOT_IMAGE_CFLAGS})
add_test(NAME check_image_objects_selftest
         COMMAND python3 ${CMAKE_SOURCE_DIR}/cmake/check_image_objects.py
                 --self-test ${CMAKE_C_COMPILER} --self-test-flags=${boot_selftest_flags})
set_tests_properties(check_image_objects_selftest PROPERTIES LABELS unit)
