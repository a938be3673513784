# TDX port hypercalls and memory acceptance (decompressor/confidential/tdx).
boot_unit_test(tdx_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tdx_test.cpp
    LIBS host_tdx host_console host_format host_cpu_features host_firmware_tables
         host_strings host_boot_info)
