# The dependency script refuses a zstd package other than the pinned one.
add_test(NAME deps_pinned_zstd COMMAND ${CMAKE_CURRENT_LIST_DIR}/deps_pin_test.sh)
set_tests_properties(deps_pinned_zstd PROPERTIES LABELS unit)

# A configure without the zstd sources or a test dependency fails with a
# message naming it.
add_test(NAME configure_requires_dependencies
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/configure_test.sh ${CMAKE_SOURCE_DIR} ${BOOT_DEPS_DIR})
set_tests_properties(configure_requires_dependencies PROPERTIES LABELS unit TIMEOUT 120)
