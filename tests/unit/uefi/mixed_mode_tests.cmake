boot_unit_test(uefi_mixed_mode_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/mixed_mode_test.cpp
    LIBS host_uefi_mixed_mode)
