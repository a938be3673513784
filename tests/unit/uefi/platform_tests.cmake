# The initrd, graphics, measurement and quirk steps against the fake
# firmware in both widths.
set(uefi_platform_libs host_uefi_initrd host_uefi_graphics host_uefi_quirks host_uefi_measure
    host_uefi_firmware stub_fixture fake_uefi host_tdx host_format host_cmdline host_strings)
foreach(t initrd measure graphics quirks)
    boot_unit_test(uefi_${t}_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/${t}_test.cpp
        LIBS ${uefi_platform_libs})
endforeach()
