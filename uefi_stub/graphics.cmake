# The graphics output step and the frame buffer's description. The
# firmware-calling part needs the stub's firmware access.
set(uefi_graphics_sources ${CMAKE_CURRENT_LIST_DIR}/graphics_modes.cpp)
if(TARGET img_uefi_firmware)
    list(APPEND uefi_graphics_sources ${CMAKE_CURRENT_LIST_DIR}/graphics.cpp)
endif()
boot_component(uefi_graphics
    SOURCES ${uefi_graphics_sources}
    HOST_LIBS $<TARGET_NAME_IF_EXISTS:host_uefi_firmware> host_strings)
