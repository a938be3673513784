# SEV-ES/SNP guest support against the simulated platform.
boot_unit_test(sev_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sev_setup_test.cpp ${CMAKE_CURRENT_LIST_DIR}/sev_cpuid_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/sev_pages_test.cpp ${CMAKE_CURRENT_LIST_DIR}/vc_handler_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/sev_boot_sequence_test.cpp ${CMAKE_CURRENT_LIST_DIR}/vc_entry_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/sev_termination_death_test.cpp
    LIBS host_sev host_ident_map host_paging_switch host_early_idt host_tdx)
# The 32-bit handler, run in 32-bit mode with its privileged instructions
# answered from a signal handler; a program of its own, as it takes over
# SIGSEGV, SIGILL and SIGTRAP.
boot_unit_test(vc_handler_32_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/vc_handler_32_test.cpp
    LIBS host_sev host_ident_map host_paging_switch host_early_idt)
