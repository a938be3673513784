# The graphics output step and the frame buffer's description.
boot_component(uefi_graphics
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/graphics_modes.cpp
            ${CMAKE_CURRENT_LIST_DIR}/graphics.cpp
    HOST_LIBS host_uefi_firmware host_strings)
