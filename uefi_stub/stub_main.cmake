# The entries, the main flow, memory protection and the paging-level switch.
boot_component(uefi_main
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/stub_entry.cpp
            ${CMAKE_CURRENT_LIST_DIR}/memory_protection.cpp
    IMAGE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/efi_entry.S
    HOST_LIBS host_uefi_firmware host_paging_switch host_sev host_entropy host_unpack host_strings
              host_boot_info host_uefi_initrd host_uefi_graphics
              host_uefi_measure host_uefi_quirks)
