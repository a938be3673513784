# The formatting check finds and names a file that differs from .clang-format.
add_test(NAME check_format_script COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_format_test.sh)
set_tests_properties(check_format_script PROPERTIES LABELS unit
                     ENVIRONMENT CLANG_FORMAT=${BOOT_CLANG_FORMAT})
