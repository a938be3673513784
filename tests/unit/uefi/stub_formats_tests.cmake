boot_unit_test(uefi_stub_formats_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/stub_formats_test.cpp
    LIBS host_uefi_initrd host_uefi_graphics host_uefi_measure host_uefi_quirks stub_fixture)
