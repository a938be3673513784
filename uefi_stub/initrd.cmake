# The initrd step: the LoadFile2 provider or the "initrd=" files.
boot_component(uefi_initrd
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/initrd_names.cpp
    HOST_LIBS host_strings)
