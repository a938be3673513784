# The entries, the main flow, memory protection and the paging-level switch.
boot_component(uefi_main
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/stub_entry.cpp
            ${CMAKE_CURRENT_LIST_DIR}/memory_protection.cpp
            ${CMAKE_CURRENT_LIST_DIR}/pending_calls.cpp
    IMAGE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/efi_entry.S
    HOST_LIBS host_uefi_firmware host_paging_switch host_sev host_entropy host_unpack host_strings
              host_boot_info $<TARGET_NAME_IF_EXISTS:host_uefi_initrd> $<TARGET_NAME_IF_EXISTS:host_uefi_graphics>
              $<TARGET_NAME_IF_EXISTS:host_uefi_measure> $<TARGET_NAME_IF_EXISTS:host_uefi_quirks>)
