# PCI option ROMs, early PCI DMA, SMBIOS and the Apple firmware quirks. The
# firmware-calling part needs the stub's firmware access.
set(uefi_quirks_sources ${CMAKE_CURRENT_LIST_DIR}/smbios_apple.cpp)
if(TARGET img_uefi_firmware)
    list(APPEND uefi_quirks_sources ${CMAKE_CURRENT_LIST_DIR}/quirks.cpp)
endif()
boot_component(uefi_quirks
    SOURCES ${uefi_quirks_sources}
    HOST_LIBS $<TARGET_NAME_IF_EXISTS:host_uefi_firmware> host_strings)

# The main flow calls the steps of these units; its host library is made
# after this fragment is read.
function(uefi_link_platform_steps)
    if(TARGET host_uefi_main)
        target_link_libraries(host_uefi_main PUBLIC host_uefi_initrd host_uefi_graphics host_uefi_measure
                              host_uefi_quirks)
    endif()
endfunction()
cmake_language(DEFER CALL uefi_link_platform_steps)
