# The stub's core: firmware access under the call rule and the run state,
# console and logger, command line and options, memory map and random
# allocation, the exit from boot services with the memory-map rows, and the
# record of the tables this boot installed. The mixed-mode thunk is assembly
# (mixed_mode.cmake); host tests get it from the fake firmware. The options
# measure the load options and the exit stops PCI bus mastering: the core
# links the measurement and quirk units, which build on it in turn.
boot_component(uefi_firmware
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/firmware.cpp
            ${CMAKE_CURRENT_LIST_DIR}/stub_console.cpp
            ${CMAKE_CURRENT_LIST_DIR}/stub_options.cpp
            ${CMAKE_CURRENT_LIST_DIR}/memory_map.cpp
            ${CMAKE_CURRENT_LIST_DIR}/exit_boot.cpp
            ${CMAKE_CURRENT_LIST_DIR}/installed_tables.cpp
    HOST_LIBS host_format host_cmdline host_strings host_tdx host_boot_info fake_uefi host_uefi_measure host_uefi_quirks)
