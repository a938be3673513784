# TDX port hypercalls and acceptance of unaccepted memory.
boot_component(tdx
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tdx.cpp
    HOST_LIBS $<TARGET_NAME_IF_EXISTS:host_console> $<TARGET_NAME_IF_EXISTS:host_format>
              $<TARGET_NAME_IF_EXISTS:host_cpu_features> $<TARGET_NAME_IF_EXISTS:host_firmware_tables>
              $<TARGET_NAME_IF_EXISTS:host_strings> $<TARGET_NAME_IF_EXISTS:host_boot_info>
              $<TARGET_NAME_IF_EXISTS:host_sev>)
