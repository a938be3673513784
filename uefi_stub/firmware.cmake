# The stub's core: firmware access under the call rule, console and logger,
# command line and options, memory map and random allocation, the exit from
# boot services with the memory-map rows, and the record of the tables this
# boot installed. The mixed-mode thunk is assembly (mixed_mode.cmake); host
# tests get it from the fake firmware.
boot_component(uefi_firmware
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/firmware.cpp
            ${CMAKE_CURRENT_LIST_DIR}/stub_console.cpp
            ${CMAKE_CURRENT_LIST_DIR}/stub_options.cpp
            ${CMAKE_CURRENT_LIST_DIR}/memory_map.cpp
            ${CMAKE_CURRENT_LIST_DIR}/exit_boot.cpp
            ${CMAKE_CURRENT_LIST_DIR}/installed_tables.cpp
    HOST_LIBS host_format host_cmdline host_strings host_tdx host_boot_info fake_uefi)
