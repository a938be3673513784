# PCI option ROMs, early PCI DMA, SMBIOS and the Apple firmware quirks.
boot_component(uefi_quirks
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/smbios_apple.cpp
            ${CMAKE_CURRENT_LIST_DIR}/quirks.cpp
    HOST_LIBS host_uefi_firmware host_strings)
