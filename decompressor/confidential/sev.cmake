# SEV-ES/SNP guest support: set-up and the GHCB MSR protocol, the CPUID
# table, page state and the GHCB page, and the #VC handlers.
boot_component(sev
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sev.cpp
            ${CMAKE_CURRENT_LIST_DIR}/sev_cpuid.cpp
            ${CMAKE_CURRENT_LIST_DIR}/sev_pages.cpp
            ${CMAKE_CURRENT_LIST_DIR}/vc_handler.cpp
            ${CMAKE_CURRENT_LIST_DIR}/vc_handler_32.S
    HOST_LIBS $<TARGET_NAME_IF_EXISTS:host_ident_map> $<TARGET_NAME_IF_EXISTS:host_console>
              $<TARGET_NAME_IF_EXISTS:host_insn> $<TARGET_NAME_IF_EXISTS:host_cpu_features>
              $<TARGET_NAME_IF_EXISTS:host_firmware_tables> $<TARGET_NAME_IF_EXISTS:host_strings>
              $<TARGET_NAME_IF_EXISTS:host_boot_info>)
