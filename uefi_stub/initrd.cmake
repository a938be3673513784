# The initrd step: the LoadFile2 provider or the "initrd=" files.
boot_component(uefi_initrd
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/initrd_names.cpp
            ${CMAKE_CURRENT_LIST_DIR}/initrd.cpp
    HOST_LIBS host_uefi_measure host_uefi_firmware host_strings)
