# Measurements into PCR 9 and the firmware's security state for the kernel.
boot_component(uefi_measure
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/event_log_format.cpp
            ${CMAKE_CURRENT_LIST_DIR}/measure.cpp
    HOST_LIBS host_uefi_firmware host_strings)
