# The dependency script refuses a zstd package other than the pinned one.
add_test(NAME deps_pinned_zstd COMMAND ${CMAKE_CURRENT_LIST_DIR}/deps_pin_test.sh)
set_tests_properties(deps_pinned_zstd PROPERTIES LABELS unit)
