# The mixed-mode assembly, run in 32-bit mode: linked -no-pie, so that its
# code and data lie below 4 GiB.
boot_unit_test(uefi_mixed_mode_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/mixed_mode_test.cpp
    LIBS host_uefi_mixed_mode)
target_link_options(uefi_mixed_mode_test PRIVATE -no-pie)
