# The ACPI root pointer, the SRAT's fixed memory and the UEFI configuration
# tables, read through the boot information block.
boot_component(firmware_tables
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/firmware_tables.cpp
    HOST_LIBS host_cmdline host_strings host_console host_boot_info)
