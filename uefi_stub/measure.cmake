# Measurements into PCR 9, the firmware's security state for the kernel and
# the record of the tables this boot installed. The firmware-calling part
# needs the stub's firmware access.
set(uefi_measure_sources ${CMAKE_CURRENT_LIST_DIR}/event_log_format.cpp)
if(TARGET img_uefi_firmware)
    list(APPEND uefi_measure_sources ${CMAKE_CURRENT_LIST_DIR}/measure.cpp
         ${CMAKE_CURRENT_LIST_DIR}/installed_tables.cpp)
endif()
boot_component(uefi_measure
    SOURCES ${uefi_measure_sources}
    HOST_LIBS $<TARGET_NAME_IF_EXISTS:host_uefi_firmware> host_strings)
