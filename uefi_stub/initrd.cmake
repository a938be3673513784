# The initrd step: the LoadFile2 provider or the "initrd=" files. The
# firmware-calling part needs the stub's firmware access.
set(uefi_initrd_sources ${CMAKE_CURRENT_LIST_DIR}/initrd_names.cpp)
if(TARGET img_uefi_firmware)
    list(APPEND uefi_initrd_sources ${CMAKE_CURRENT_LIST_DIR}/initrd.cpp)
endif()
boot_component(uefi_initrd
    SOURCES ${uefi_initrd_sources}
    HOST_LIBS $<TARGET_NAME_IF_EXISTS:host_uefi_measure> $<TARGET_NAME_IF_EXISTS:host_uefi_firmware>
              host_strings)
