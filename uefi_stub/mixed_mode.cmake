# 32-bit firmware: the IA32 and 32-bit handover entries, the switch into long
# mode and the thunk of each firmware call (assembly, image only), and the
# model of its table arithmetic that the host tests check.
boot_component(uefi_mixed_mode
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/mixed_mode_layout.cpp
    IMAGE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/mixed_mode.S ${CMAKE_CURRENT_LIST_DIR}/mixed_mode_exit.cpp
    HOST_LIBS host_strings)
