# SEV-ES/SNP guest support: set-up and the GHCB MSR protocol, the CPUID
# table, page state and the GHCB page, and the #VC handlers.
boot_component(sev
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sev.cpp
            ${CMAKE_CURRENT_LIST_DIR}/sev_cpuid.cpp
            ${CMAKE_CURRENT_LIST_DIR}/sev_pages.cpp
            ${CMAKE_CURRENT_LIST_DIR}/vc_handler.cpp
            ${CMAKE_CURRENT_LIST_DIR}/vc_handler_32.S
    HOST_LIBS host_ident_map host_console host_insn host_cpu_features host_firmware_tables
              host_strings host_boot_info)
