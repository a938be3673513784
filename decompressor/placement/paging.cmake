# Identity page tables, the early interrupt table and the paging-depth
# switch. They call each other and the SEV entry points; the host libraries
# name each other so the link resolves the cycles.
set(boot_paging_host_libs host_sev host_console host_strings host_cmdline host_boot_info)
boot_component(paging_switch
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/paging_switch.cpp
            ${CMAKE_CURRENT_LIST_DIR}/paging_trampoline.S
    HOST_LIBS ${boot_paging_host_libs})
boot_component(ident_map
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ident_map.cpp
            ${CMAKE_CURRENT_LIST_DIR}/pgtable_area.S
    HOST_LIBS host_paging_switch ${boot_paging_host_libs})
boot_component(early_idt
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/early_idt.cpp
            ${CMAKE_CURRENT_LIST_DIR}/early_idt_entry.S
    HOST_LIBS host_ident_map host_paging_switch ${boot_paging_host_libs})
# The run-time start of the protected-mode part, which the head and the
# image's linker script define.
boot_image_provides(_head)
