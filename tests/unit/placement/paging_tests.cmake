# Identity maps, early exceptions and the paging-depth switch.
boot_unit_test(ident_map_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ident_map_test.cpp
    LIBS host_ident_map host_early_idt host_paging_switch host_sev)
boot_unit_test(early_idt_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/early_idt_test.cpp
    LIBS host_early_idt host_ident_map host_paging_switch host_sev)
# The switch test disassembles the assembled trampoline with Capstone (the
# top-level CMakeLists.txt requires it).
boot_unit_test(paging_switch_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/paging_switch_test.cpp
    LIBS host_paging_switch host_ident_map host_sev)
target_compile_definitions(paging_switch_test PRIVATE PAGING_TEST_CAPSTONE)
target_include_directories(paging_switch_test PRIVATE ${BOOT_CAPSTONE_LIB_INCLUDE})
target_link_libraries(paging_switch_test PRIVATE ${BOOT_CAPSTONE_LIB})
