# TDX port hypercalls and acceptance of unaccepted memory.
boot_component(tdx
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tdx.cpp ${CMAKE_CURRENT_LIST_DIR}/tdx_call.S
    HOST_LIBS host_console host_format
              host_cpu_features host_firmware_tables
              host_strings host_boot_info)
# Acceptance on SEV-SNP goes through the page-state machinery.
target_link_libraries(host_tdx PUBLIC host_sev)
