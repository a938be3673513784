# 32-bit firmware: the IA32 and 32-bit handover entries, the switch into long
# mode, the thunk of each firmware call and the landing of a returning Exit
# (image only), and the host-side model of the switch's table arithmetic,
# which shares its numbers with the assembly (mixed_mode_defs.h).
boot_component(uefi_mixed_mode
    HOST_SOURCES ${CMAKE_CURRENT_LIST_DIR}/mixed_mode_layout.cpp
    IMAGE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/mixed_mode.S ${CMAKE_CURRENT_LIST_DIR}/mixed_mode_exit.cpp
    HOST_LIBS host_strings)
