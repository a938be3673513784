# The stub's core against the fake firmware in both widths: call rule and
# primitives, console and logger, options, memory map, exit and rows. The
# measurement and PCI steps it calls are the real ones (through the core's
# own link), observed through the fake's TCG2 and PCI protocols.
set(uefi_core_libs host_uefi_firmware stub_fixture fake_uefi host_tdx host_format host_cmdline host_strings)
foreach(t firmware console options memory_map exit_boot)
    boot_unit_test(uefi_${t}_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/${t}_test.cpp
        LIBS ${uefi_core_libs})
endforeach()
