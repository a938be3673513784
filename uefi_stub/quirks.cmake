# PCI option ROMs, early PCI DMA, SMBIOS and the Apple firmware quirks.
boot_component(uefi_quirks
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/smbios_apple.cpp
    HOST_LIBS host_strings)
