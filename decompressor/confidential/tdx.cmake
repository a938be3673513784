# TDX port hypercalls and acceptance of unaccepted memory.
boot_component(tdx
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tdx.cpp
    HOST_LIBS host_console host_format
              host_cpu_features host_firmware_tables
              host_strings host_boot_info host_sev)
